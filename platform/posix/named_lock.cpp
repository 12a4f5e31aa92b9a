// The named semaphore object on Linux: a binary lock in a small named shared-memory object, so
// that it has the same lifetime rules as the regions. The lock word holds 0 when free, else the
// holder's process id, with the top bit set once someone may be waiting. Waiters sleep on the
// word with a futex and, each time their wait times out, check whether the holder's process
// still lives: a dead holder's lock is taken over, so no writer waits for ever. The word a dead
// holder was updating is still whole, since signal words are written by single aligned stores.
#include <errno.h>
#include <pthread.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/common/fault.h"
#include "platform/common/framework.h"
#include "platform/posix/named_object.h"

namespace {

constexpr uint32_t kContended = 0x80000000u;
constexpr int kSpins = 200;
// How long a waiter sleeps before it checks whether the holder died.
constexpr long kLivenessCheckNs = 20 * 1000 * 1000;

struct SharedLock {
    std::atomic<uint32_t> word;
    char pad[60];  // the object is one cache line
};
static_assert(sizeof(SharedLock) == 64, "one cache line");

struct PosixLock {
    std::unique_ptr<moxsm::posix::NamedObject> object;
    SharedLock* shared;
};

// The process id, read once per process: a system call on every lock would cost more than the
// whole update it guards. A forked child forgets the parent's value before it runs.
std::atomic<uint32_t> g_cachedPid{0};

void ForgetPid() { g_cachedPid.store(0, std::memory_order_relaxed); }

__attribute__((noinline)) uint32_t ReadPid() {
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetPid);
    (void)registered;
    uint32_t pid = static_cast<uint32_t>(syscall(SYS_getpid));
    g_cachedPid.store(pid, std::memory_order_relaxed);
    return pid;
}

inline uint32_t SelfId() {
    uint32_t pid = g_cachedPid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : ReadPid();
}

// A process counts as alive unless it is gone or a zombie waiting to be reaped.
bool ProcessAlive(uint32_t pid) {
    if (pid == 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return errno != ENOENT;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* close = nullptr;  // the state follows the last ')' of the command name
    for (const char* p = buf; *p; ++p)
        if (*p == ')') close = p;
    return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, long ns) {
    timespec ts{ns / 1000000000, ns % 1000000000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

__attribute__((noinline)) void FutexWakeOne(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Kept out of line, so that the uncontended Lock stays a few instructions without a frame.
__attribute__((noinline)) BOOL LockSlow(SharedLock* s, uint32_t self, DWORD timeout) {
    std::atomic<uint32_t>& w = s->word;
    for (int i = 0; i < kSpins; ++i) {
        CpuRelax();
        uint32_t expected = 0;
        if (w.load(std::memory_order_relaxed) == 0 &&
            w.compare_exchange_weak(expected, self, std::memory_order_acquire))
            return TRUE;
    }
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        uint32_t v = w.load(std::memory_order_relaxed);
        if (v == 0) {
            // Others may still sleep on the word: keep the flag so that our unlock wakes one.
            if (w.compare_exchange_weak(v, self | kContended, std::memory_order_acquire))
                return TRUE;
            continue;
        }
        if (!(v & kContended)) {
            if (!w.compare_exchange_weak(v, v | kContended, std::memory_order_relaxed)) continue;
            v |= kContended;
        }
        long waitNs = kLivenessCheckNs;
        if (timeout != INFINITE) {
            auto spent = std::chrono::steady_clock::now() - start;
            long left = static_cast<long>(timeout) * 1000000L -
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
            if (left <= 0) return FALSE;
            if (left < waitNs) waitNs = left;
        }
        FutexWait(&w, v, waitNs);
        if (w.load(std::memory_order_relaxed) == v && !ProcessAlive(v & ~kContended)) {
            // The holder died with the lock taken: take it over.
            if (w.compare_exchange_strong(v, self | kContended, std::memory_order_acquire))
                return TRUE;
        }
    }
}

}  // namespace

CMoxNamedSemaphore::CMoxNamedSemaphore(LONG lInitialCount, LONG lMaxCount, const char* pstrName,
                                       LPSECURITY_ATTRIBUTES lpsaAttributes)
    : m_hObject(nullptr) {
    (void)lpsaAttributes;  // owner-only, always
    // Only the binary form is offered: a count of 1 at most, free at creation.
    if (lMaxCount != 1 || lInitialCount != 1) return;
    if (moxsm::fault::ShouldFail(moxsm::fault::Op::CreateNamedLock)) return;
    auto object = moxsm::posix::NamedObject::Open(pstrName, sizeof(SharedLock), sizeof(SharedLock));
    if (!object) return;
    void* p = mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, object->fd(), 0);
    if (p == MAP_FAILED) return;
    auto* lock = new (std::nothrow) PosixLock{std::move(object), static_cast<SharedLock*>(p)};
    if (!lock) {
        munmap(p, sizeof(SharedLock));
        return;
    }
    m_hObject = lock;
}

CMoxNamedSemaphore::~CMoxNamedSemaphore() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return;
    munmap(lock->shared, sizeof(SharedLock));
    delete lock;  // releases the named object
}

BOOL CMoxNamedSemaphore::IsValid() const { return m_hObject != nullptr; }

BOOL CMoxNamedSemaphore::Lock(DWORD dwTimeout) {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return FALSE;
    uint32_t self = SelfId();
    uint32_t expected = 0;
    if (lock->shared->word.compare_exchange_strong(expected, self, std::memory_order_acquire))
        return TRUE;
    if (dwTimeout == 0) return FALSE;
    return LockSlow(lock->shared, self, dwTimeout);
}

BOOL CMoxNamedSemaphore::Unlock() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return FALSE;
    uint32_t old = lock->shared->word.exchange(0, std::memory_order_release);
    if (old == 0) return FALSE;
    if (old & kContended) FutexWakeOne(&lock->shared->word);
    return TRUE;
}
