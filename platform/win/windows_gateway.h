// The library's one include of <windows.h>, with the settings every file of the Windows build must
// see the same: the thread pool needs Vista's API level, and the lean, macro-free form keeps
// <windows.h> from renaming std::min/max or pulling in COM, sockets and the like.
//
// mingw-w64 notes:
// - its headers default _WIN32_WINNT to a level of their own choosing (0x502 in older releases,
//   which hides the thread-pool API); we set it ourselves unless the build asks for more.
// - the thread-pool environment helpers (InitializeThreadpoolEnvironment, SetThreadpoolCallback*)
//   are inline functions of its <winbase.h>, not imports: nothing to link for them.
// - <windows.h> maps generic names to their A or W forms with macros. The library calls the A
//   forms by name, and some generic names are also names of ours (the test seam's
//   Op::CreateFileMapping), so the colliding macros are removed here.
// - with the posix threading model std::mutex sits on winpthread; the DLL links it statically, so
//   it imports only the system's DLLs.
#ifndef MOXSM_WIN_WINDOWS_GATEWAY_H
#define MOXSM_WIN_WINDOWS_GATEWAY_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7: the thread pool (0x0600) and nothing newer
#endif

#include <windows.h>

#undef CreateFileMapping

// Named objects get this process's $MOXSM_NAME_PREFIX before their name, as on Linux: every call
// by name of a file that includes this header goes to the layer's version (platform/win/names.cpp),
// which passes the prefixed name to the system. The default, no prefix, leaves names as they are.
// A name the prefix makes invalid fails with ERROR_INVALID_NAME (too long: ERROR_FILENAME_EXCED_RANGE).
#include <string>

namespace moxsm {
namespace win {
// The name the system sees for `name`, or empty (with the error set) when the prefix or the
// result breaks the rule: [Global\ or Local\] then letters, digits, '_', '-', '.'.
std::string SystemName(const char* name);
// Empty when $MOXSM_NAME_PREFIX is usable, else what is wrong with it.
std::string NamePrefixProblem();
}  // namespace win
}  // namespace moxsm

HANDLE WINAPI MoxsmCreateFileMappingA(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
HANDLE WINAPI MoxsmOpenFileMappingA(DWORD, BOOL, LPCSTR);
HANDLE WINAPI MoxsmCreateMutexA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
HANDLE WINAPI MoxsmOpenMutexA(DWORD, BOOL, LPCSTR);
HANDLE WINAPI MoxsmCreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR);
HANDLE WINAPI MoxsmOpenSemaphoreA(DWORD, BOOL, LPCSTR);
#ifndef MOXSM_WIN_NAMES_IMPLEMENTATION
#define CreateFileMappingA MoxsmCreateFileMappingA
#define OpenFileMappingA MoxsmOpenFileMappingA
#define CreateMutexA MoxsmCreateMutexA
#define OpenMutexA MoxsmOpenMutexA
#define CreateSemaphoreA MoxsmCreateSemaphoreA
#define OpenSemaphoreA MoxsmOpenSemaphoreA
#endif

#endif
