// Thread and process identities under the Windows names.
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/win32_api.h"

DWORD GetCurrentThreadId() {
    static thread_local DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
