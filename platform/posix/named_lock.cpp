// The named semaphore object on Linux: a binary lock in a small named shared-memory object, so
// that it has the same lifetime rules as the regions. The lock word holds 0 when free, else the
// holder's process id, with the top bit set once someone may be waiting. Waiters sleep on the
// word with a futex and, each time their wait times out, check whether the holder's process
// still lives: a dead holder's lock is taken over, so no writer waits for ever. The word a dead
// holder was updating is still whole, since signal words are written by single aligned stores.
//
// Contended writers take the word in turn: each draws a ticket and waits until the turn counter
// reaches it before it competes for the word, so a process that has just released the lock
// cannot take it back ahead of those already waiting. The tickets only order the waiters; the
// word alone keeps them apart, so a turn whose owner died or stalls is simply skipped after a
// short wait and costs the others no more than that.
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
#include <memory>

#include "platform/common/fault.h"
#include "platform/common/framework.h"
#include "platform/posix/named_object.h"

namespace {

constexpr uint32_t kContended = 0x80000000u;
constexpr int kSpins = 200;
// How long a waiter sleeps before it checks whether the holder died.
constexpr long kLivenessCheckNs = 20 * 1000 * 1000;

// How long a waiter waits for a turn that does not move before it skips it, in spins (about
// 50 us).
constexpr int kTurnWaitSpins = 2000;
// How many times in a row a process takes the word without a turn: enough to keep most updates
// on one core's cache, few enough that every waiter gets its share.
constexpr int kMaxStreak = 32;

// The word has a cache line of its own, so that waiters watching the turn counter do not slow
// the holder down.
struct SharedLock {
    std::atomic<uint32_t> word;
    char pad[60];
    std::atomic<uint32_t> next;     // the next ticket to draw
    std::atomic<uint32_t> serving;  // the ticket whose turn it is
    char pad2[56];
};
static_assert(sizeof(SharedLock) == 128, "two cache lines");

struct PosixLock {
    std::unique_ptr<moxsm::posix::NamedObject> object;
    SharedLock* shared;
    // This process's takes without a turn since its last turn; written only by the holder.
    std::atomic<int> streak{0};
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

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the word: spin, then sleep on it and check the holder's life after each sleep.
BOOL LockWord(SharedLock* s, uint32_t self, DWORD timeout, int64_t start) {
    if (timeout != INFINITE && start == 0) start = MonotonicNs();
    std::atomic<uint32_t>& w = s->word;
    for (int i = 0; i < kSpins; ++i) {
        uint32_t expected = 0;
        if (w.load(std::memory_order_relaxed) == 0 &&
            w.compare_exchange_weak(expected, self, std::memory_order_acquire))
            return TRUE;
        CpuRelax();
    }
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
            long left = static_cast<long>(timeout) * 1000000L - static_cast<long>(MonotonicNs() - start);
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

// Kept out of line, so that the uncontended Lock stays a few instructions without a frame.
__attribute__((noinline)) BOOL LockSlow(PosixLock* lock, uint32_t self, DWORD timeout) {
    SharedLock* s = lock->shared;
    int64_t start = timeout == INFINITE ? 0 : MonotonicNs();
    uint32_t ticket = s->next.fetch_add(1, std::memory_order_relaxed);
    uint32_t seen = s->serving.load(std::memory_order_acquire);
    int still = 0;  // spins since the turn last moved
    for (unsigned spins = 1; static_cast<int32_t>(seen - ticket) < 0; ++spins) {
        CpuRelax();
        if (timeout != INFINITE && (spins & 63) == 0 &&
            MonotonicNs() - start >= static_cast<int64_t>(timeout) * 1000000) {
            // Our turn stays drawn; those behind pass over it.
            return FALSE;
        }
        uint32_t now = s->serving.load(std::memory_order_acquire);
        if (now != seen) {
            seen = now;
            still = 0;
            continue;
        }
        if (++still > kTurnWaitSpins) {
            // The turn's owner died, gave up or is not running: pass over it.
            s->serving.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel);
            seen = s->serving.load(std::memory_order_acquire);
            still = 0;
        }
    }
    if (!LockWord(s, self, timeout, start)) {
        s->serving.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel);
        return FALSE;
    }
    lock->streak.store(0, std::memory_order_relaxed);
    // Ours now: the next in line may start for the word while we hold it. A turn we were
    // passed over in is not ours to advance.
    s->serving.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel);
    return TRUE;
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

// Everything but the uncontended take: kept out of line so that Lock stays small enough to be
// inlined into its callers.
static __attribute__((noinline)) BOOL LockContended(PosixLock* lock, DWORD dwTimeout) {
    SharedLock* s = lock->shared;
    uint32_t self = SelfId();
    int streak = lock->streak.load(std::memory_order_relaxed);
    uint32_t expected = 0;
    // A try-lock never waits for a turn.
    if (dwTimeout == 0) {
        if (!s->word.compare_exchange_strong(expected, self, std::memory_order_acquire)) return FALSE;
        lock->streak.store(streak + 1, std::memory_order_relaxed);
        return TRUE;
    }
    return LockSlow(lock, self, dwTimeout);
}

BOOL CMoxNamedSemaphore::Lock(DWORD dwTimeout) {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return FALSE;
    // Straight to the word, but every so many takes through a turn, so that a process that
    // keeps writing cannot keep those already waiting for their turn out. With nobody waiting
    // the turn comes at once.
    int streak = lock->streak.load(std::memory_order_relaxed);
    uint32_t expected = 0;
    if (streak < kMaxStreak &&
        lock->shared->word.compare_exchange_strong(expected, SelfId(), std::memory_order_acquire)) {
        lock->streak.store(streak + 1, std::memory_order_relaxed);
        return TRUE;
    }
    return LockContended(lock, dwTimeout);
}

BOOL CMoxNamedSemaphore::Unlock() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return FALSE;
    uint32_t old = lock->shared->word.exchange(0, std::memory_order_release);
    if (old == 0) return FALSE;
    if (old & kContended) FutexWakeOne(&lock->shared->word);
    return TRUE;
}
