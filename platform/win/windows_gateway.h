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

#endif
