// The named semaphore object on Linux: a binary lock in a small named shared-memory object, so
// that it has the same lifetime rules as the regions. The lock word holds 0 when free, else the
// holder's slot number, with the top bit set once someone may be waiting.
//
// Holders are known by slots that the kernel vouches for, not by process ids: every object that
// opens the lock takes an exclusive open-file-description lock on a byte of its own past the
// shared struct (its slot), held for as long as the object is open. The kernel drops that lock
// when the last descriptor of the description goes, that is when the holder's process ends,
// however it ends. So a waiter whose sleep times out probes the holder's slot byte: if it can lock
// it, nobody holds the slot, the holder is gone, and the waiter takes the lock over. Neither a
// main thread that ended while others run, nor a reused process id, nor holders in different pid
// namespaces sharing /dev/shm can mislead this. A holder that is stopped (SIGSTOP, a debugger)
// still holds its slot, and so keeps the lock, as a Windows mutex would. An object that takes a
// free slot whose last owner died holding the lock releases that lock first, so that a reused
// slot never looks like a live holder. The word a dead holder was updating is still whole, since
// signal words are written by single aligned stores.
//
// The lock's mapping is not inherited by a forked child, and the child closes its copy of the
// descriptor as it starts (see named_object.h): a child can keep none of its parent's slots
// alive, and its inherited lock objects refuse every operation.
//
// Contended writers take the word in turn: each draws a ticket and waits until the turn counter
// reaches it before it competes for the word, so a process that has just released the lock
// cannot take it back ahead of those already waiting. The tickets only order the waiters; the
// word alone keeps them apart, so a turn whose owner died or stalls is simply skipped after a
// short wait and costs the others no more than that.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <linux/futex.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "platform/common/atomics.h"
#include "platform/common/fault.h"
#include "platform/common/framework.h"
#include "platform/posix/named_object.h"
#include "platform/posix/sys.h"

namespace {

namespace sys = moxsm::posix::sys;

constexpr uint32_t kContended = 0x80000000u;
constexpr int kSpins = 200;
constexpr int kMaxPause = 16;  // pauses between two looks at the word, at most
// How long a waiter sleeps before it checks whether the holder is gone.
constexpr long kLivenessCheckNs = 20 * 1000 * 1000;

// How long a waiter waits for a turn that does not move before it skips it, in spins (about
// 50 us).
constexpr int kTurnWaitSpins = 2000;
// How many times in a row a process takes the word without a turn: enough to keep most updates
// on one core's cache, few enough that every waiter gets its share.
constexpr int kMaxStreak = 32;

// Slot bytes lie past the struct and past the named object's own lock bytes (0 and 1); locks
// may lie past the end of a file.
constexpr off_t kSlotBase = 4096;
constexpr uint32_t kMaxSlots = 1u << 16;

// The word has a cache line of its own, so that waiters watching the turn counter do not slow
// the holder down.
struct SharedLock {
    std::atomic<uint32_t> word;  // 0, or the holder's slot + 1 (| kContended)
    char pad[60];
    std::atomic<uint32_t> next;     // the next ticket to draw
    std::atomic<uint32_t> serving;  // the ticket whose turn it is
    char pad2[56];
};
static_assert(sizeof(SharedLock) == 128, "two cache lines");

struct PosixLock {
    std::unique_ptr<moxsm::posix::NamedObject> object;
    SharedLock* shared;
    uint32_t self;        // this object's slot + 1: the value its takes write into the word
    uint32_t generation;  // the fork generation it was opened in
    // This object's takes without a turn since its last turn; written only by the holder.
    std::atomic<int> streak{0};
};

// Locks (F_WRLCK) or unlocks (F_UNLCK) a slot byte without waiting.
bool SlotLock(int fd, uint32_t slot, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kSlotBase + static_cast<off_t>(slot);
    fl.l_len = 1;
    for (;;) {
        if (sys::fcntl_lock(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool Taken(int err) { return err == EAGAIN || err == EACCES; }

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, long ns) {
    timespec ts{ns / 1000000000, ns % 1000000000};
    sys::futex(reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

__attribute__((noinline)) void FutexWake(std::atomic<uint32_t>* word, int count) {
    sys::futex(reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, static_cast<uint32_t>(count), nullptr, nullptr, 0);
}

// The word names a holder that is gone: frees it and wakes every waiter to compete again.
void FreeAbandoned(SharedLock* s, uint32_t v) {
    if (s->word.compare_exchange_strong(v, 0, std::memory_order_acq_rel) && (v & kContended))
        FutexWake(&s->word, INT_MAX);
}

// Takes the first free slot; on success the slot is ours until the descriptor closes.
bool TakeSlot(int fd, SharedLock* s, uint32_t* self) {
    for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
        if (SlotLock(fd, slot, F_WRLCK)) {
            // Its previous owner is gone; if it died holding the lock, the word still names it.
            uint32_t v = s->word.load(std::memory_order_acquire);
            if ((v & ~kContended) == slot + 1) FreeAbandoned(s, v);
            *self = slot + 1;
            return true;
        }
        if (!Taken(errno)) return false;
    }
    errno = ENOSPC;
    return false;
}

// After a sleep that timed out on the word `v`: takes the lock over if its holder's slot has no
// owner. The probe lock on the slot stays ours until the exchange is done, so that no new owner
// of the slot can take the lock in between and be robbed.
bool TryTakeOver(PosixLock* lock, uint32_t v) {
    uint32_t holder = v & ~kContended;
    if (holder == lock->self) return false;  // one of our own threads: alive by definition
    if (holder == 0 || holder > kMaxSlots) {
        // Not a slot at all: nobody can hold it.
        return lock->shared->word.compare_exchange_strong(v, lock->self | kContended,
                                                          std::memory_order_acquire);
    }
    int fd = lock->object->fd();
    if (!SlotLock(fd, holder - 1, F_WRLCK)) return false;  // the holder still lives
    bool taken = lock->shared->word.compare_exchange_strong(v, lock->self | kContended,
                                                            std::memory_order_acquire);
    SlotLock(fd, holder - 1, F_UNLCK);
    return taken;
}

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the word: spin, then sleep on it and, after each sleep that times out, check whether the
// holder is gone.
BOOL LockWord(PosixLock* lock, DWORD timeout, int64_t start) {
    if (timeout != INFINITE && start == 0) start = MonotonicNs();
    const uint32_t self = lock->self;
    std::atomic<uint32_t>& w = lock->shared->word;
    // Backing off between looks leaves the word's cache line to the holder, which then
    // releases it sooner.
    for (int i = 0, pause = 1; i < kSpins; ++i) {
        uint32_t expected = 0;
        if (w.load(std::memory_order_relaxed) == 0 &&
            w.compare_exchange_weak(expected, self, std::memory_order_acquire))
            return TRUE;
        for (int j = 0; j < pause; ++j) moxsm::CpuRelax();
        if (pause < kMaxPause) pause *= 2;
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
        if (w.load(std::memory_order_relaxed) == v && TryTakeOver(lock, v)) return TRUE;
    }
}

// Kept out of line, so that the uncontended Lock stays a few instructions without a frame.
__attribute__((noinline)) BOOL LockSlow(PosixLock* lock, DWORD timeout) {
    SharedLock* s = lock->shared;
    int64_t start = timeout == INFINITE ? 0 : MonotonicNs();
    uint32_t ticket = s->next.fetch_add(1, std::memory_order_relaxed);
    uint32_t seen = s->serving.load(std::memory_order_acquire);
    int still = 0;  // spins since the turn last moved
    for (unsigned spins = 1; static_cast<int32_t>(seen - ticket) < 0; ++spins) {
        moxsm::CpuRelax();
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
    if (!LockWord(lock, timeout, start)) {
        s->serving.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel);
        return FALSE;
    }
    lock->streak.store(0, std::memory_order_relaxed);
    // Ours now: the next in line may start for the word while we hold it. A turn we were
    // passed over in is not ours to advance.
    s->serving.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel);
    return TRUE;
}

// Whether the object may be used: not one that a forked child inherited.
inline bool Usable(const PosixLock* lock) {
    return lock && lock->generation == moxsm::posix::g_forkGeneration.load(std::memory_order_relaxed);
}

PosixLock* OpenLock(const char* pstrName) {
    auto object = moxsm::posix::NamedObject::Open(pstrName, sizeof(SharedLock), sizeof(SharedLock));
    if (!object) return nullptr;
    void* p = sys::mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, object->fd(), 0);
    if (p == MAP_FAILED) return nullptr;
    auto* shared = static_cast<SharedLock*>(p);
    uint32_t self = 0;
    // A forked child gets no copy of the mapping, so none of its parent's lock words.
    if (sys::madvise(p, sizeof(SharedLock), MADV_DONTFORK) != 0 || !TakeSlot(object->fd(), shared, &self)) {
        moxsm::posix::KeepErrno keep;
        sys::munmap(p, sizeof(SharedLock));
        return nullptr;
    }
    auto* lock = new (std::nothrow) PosixLock{std::move(object), shared, self,
                                              moxsm::posix::g_forkGeneration.load(std::memory_order_relaxed)};
    if (!lock) {
        sys::munmap(p, sizeof(SharedLock));
        errno = ENOMEM;
    }
    return lock;
}

}  // namespace

CMoxNamedSemaphore::CMoxNamedSemaphore(LONG lInitialCount, LONG lMaxCount, const char* pstrName,
                                       LPSECURITY_ATTRIBUTES lpsaAttributes)
    : m_hObject(nullptr) {
    (void)lpsaAttributes;  // owner-only, always
    // Only the binary form is offered: a count of 1 at most, free at creation.
    if (lMaxCount != 1 || lInitialCount != 1) {
        errno = EINVAL;
        return;
    }
    if (moxsm::fault::ShouldFail(moxsm::fault::Op::CreateNamedLock)) return;
    m_hObject = OpenLock(pstrName);
}

CMoxNamedSemaphore::~CMoxNamedSemaphore() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return;
    moxsm::posix::KeepErrno keep;
    // An inherited lock's mapping stayed with the parent.
    if (Usable(lock)) sys::munmap(lock->shared, sizeof(SharedLock));
    delete lock;  // releases the named object, and with its descriptor the slot
}

BOOL CMoxNamedSemaphore::IsValid() const { return m_hObject != nullptr; }

// Everything but the uncontended take: kept out of line so that Lock stays small enough to be
// inlined into its callers.
static __attribute__((noinline)) BOOL LockContended(PosixLock* lock, DWORD dwTimeout) {
    if (!Usable(lock)) {
        errno = ECHILD;
        return FALSE;
    }
    SharedLock* s = lock->shared;
    int streak = lock->streak.load(std::memory_order_relaxed);
    uint32_t expected = 0;
    // A try-lock never waits for a turn.
    if (dwTimeout == 0) {
        if (!s->word.compare_exchange_strong(expected, lock->self, std::memory_order_acquire)) return FALSE;
        lock->streak.store(streak + 1, std::memory_order_relaxed);
        return TRUE;
    }
    return LockSlow(lock, dwTimeout);
}

BOOL CMoxNamedSemaphore::Lock(DWORD dwTimeout) {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return FALSE;
    // Straight to the word, but every so many takes through a turn, so that a process that
    // keeps writing cannot keep those already waiting for their turn out. With nobody waiting
    // the turn comes at once. An inherited object goes the slow way, which refuses it.
    int streak = lock->streak.load(std::memory_order_relaxed);
    uint32_t expected = 0;
    if (streak < kMaxStreak && Usable(lock) &&
        lock->shared->word.compare_exchange_strong(expected, lock->self, std::memory_order_acquire)) {
        lock->streak.store(streak + 1, std::memory_order_relaxed);
        return TRUE;
    }
    return LockContended(lock, dwTimeout);
}

BOOL CMoxNamedSemaphore::Unlock() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!Usable(lock)) return FALSE;
    uint32_t old = lock->shared->word.exchange(0, std::memory_order_release);
    if (old == 0) return FALSE;
    if (old & kContended) FutexWake(&lock->shared->word, 1);
    return TRUE;
}
