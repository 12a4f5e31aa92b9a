// The names of the layer's objects on Windows: $MOXSM_NAME_PREFIX + name, as on Linux. The prefix
// may start with a namespace, "Global\" (shared by every session: a service and the desktop
// programs) or "Local\" (the session's own, which is also where a name without one goes); the
// rest of it, like the name, is letters, digits, '_', '-' and '.', so that no prefix can reach
// another folder of the object namespace ("Session\...", "BaseNamedObjects\...").
#define MOXSM_WIN_NAMES_IMPLEMENTATION
#include "platform/win/windows_gateway.h"

#include <string.h>

namespace moxsm {
namespace win {
namespace {

bool PlainName(const char* s) {
    for (; *s; ++s) {
        const char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

// The namespace part of a prefix, or 0 when it has none.
size_t NamespaceLength(const std::string& prefix) {
    for (const char* ns : {"Global\\", "Local\\"}) {
        const size_t n = strlen(ns);
        // Spelt exactly so: Windows would also take other cases, Wine would not.
        if (prefix.compare(0, n, ns) == 0) return n;
    }
    return 0;
}

// $MOXSM_NAME_PREFIX as the system keeps it for this process (read there, not from a C runtime's
// copy, so that the DLL and the program that loads it always agree). False when it is unset.
bool Prefix(std::string* prefix) {
    char buffer[512];
    DWORD n = GetEnvironmentVariableA("MOXSM_NAME_PREFIX", buffer, sizeof buffer);
    if (n == 0) {
        prefix->clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;  // set, but empty
    }
    if (n >= sizeof buffer) {
        prefix->assign(1, '\\');  // longer than any usable prefix: refused below
        return true;
    }
    prefix->assign(buffer, n);
    return true;
}

bool PrefixUsable(const std::string& prefix) {
    return PlainName(prefix.c_str() + NamespaceLength(prefix));
}

}  // namespace

std::string SystemName(const char* name) {
    std::string prefix;
    Prefix(&prefix);
    if (!*name || !PlainName(name) || !PrefixUsable(prefix)) {
        SetLastError(ERROR_INVALID_NAME);
        return std::string();
    }
    std::string full = prefix + name;
    if (full.size() >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::string();
    }
    return full;
}

std::string NamePrefixProblem() {
    std::string prefix;
    if (Prefix(&prefix) && !PrefixUsable(prefix))
        return "MOXSM_NAME_PREFIX '" + prefix +
               "' is not a plain name (letters, digits, '_', '-', '.', after Global\\ or Local\\)";
    return std::string();
}

}  // namespace win
}  // namespace moxsm

// Each passes an unnamed object (a null name) through as it is.
#define MOXSM_NAMED(call, name)                             \
    do {                                                    \
        if (!(name)) return call(nullptr);                  \
        std::string full = moxsm::win::SystemName(name);    \
        return full.empty() ? nullptr : call(full.c_str()); \
    } while (0)

HANDLE WINAPI MoxsmCreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes,
                                      DWORD flProtect, DWORD dwMaximumSizeHigh,
                                      DWORD dwMaximumSizeLow, LPCSTR lpName) {
    auto call = [&](LPCSTR n) {
        return CreateFileMappingA(hFile, lpAttributes, flProtect, dwMaximumSizeHigh,
                                  dwMaximumSizeLow, n);
    };
    MOXSM_NAMED(call, lpName);
}

HANDLE WINAPI MoxsmOpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    auto call = [&](LPCSTR n) { return OpenFileMappingA(dwDesiredAccess, bInheritHandle, n); };
    MOXSM_NAMED(call, lpName);
}

HANDLE WINAPI MoxsmCreateMutexA(LPSECURITY_ATTRIBUTES lpAttributes, BOOL bInitialOwner,
                                LPCSTR lpName) {
    auto call = [&](LPCSTR n) { return CreateMutexA(lpAttributes, bInitialOwner, n); };
    MOXSM_NAMED(call, lpName);
}

HANDLE WINAPI MoxsmOpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    auto call = [&](LPCSTR n) { return OpenMutexA(dwDesiredAccess, bInheritHandle, n); };
    MOXSM_NAMED(call, lpName);
}

HANDLE WINAPI MoxsmCreateSemaphoreA(LPSECURITY_ATTRIBUTES lpAttributes, LONG lInitialCount,
                                    LONG lMaximumCount, LPCSTR lpName) {
    auto call = [&](LPCSTR n) {
        return CreateSemaphoreA(lpAttributes, lInitialCount, lMaximumCount, n);
    };
    MOXSM_NAMED(call, lpName);
}

HANDLE WINAPI MoxsmOpenSemaphoreA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    auto call = [&](LPCSTR n) { return OpenSemaphoreA(dwDesiredAccess, bInheritHandle, n); };
    MOXSM_NAMED(call, lpName);
}
