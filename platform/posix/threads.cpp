// Thread and process identities under the Windows names.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/win32_api.h"

DWORD GetCurrentThreadId() {
    static thread_local DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}

namespace {
// The process id, cached: the core asks for it on every signal operation (to refuse them in a
// child made by fork), and getpid() is a system call. A fork's child handler renews it.
DWORD g_dwProcessId = 0;  // atomically accessed

void RenewAfterFork() {
    __atomic_store_n(&g_dwProcessId, static_cast<DWORD>(getpid()), __ATOMIC_RELAXED);
}

DWORD InitProcessId() {
    static const bool registered = pthread_atfork(nullptr, nullptr, RenewAfterFork) == 0;
    DWORD id = static_cast<DWORD>(getpid());
    // Without the handler a cached id could go stale in a child: ask the kernel every time.
    if (registered) __atomic_store_n(&g_dwProcessId, id, __ATOMIC_RELAXED);
    return id;
}
}  // namespace

DWORD GetCurrentProcessId() {
    DWORD id = __atomic_load_n(&g_dwProcessId, __ATOMIC_RELAXED);
    return id ? id : InitProcessId();
}
