// Internals of our Windows-style thread pool on POSIX, shared by its three files:
//   threadpool_queue.cpp   the queue of callbacks, work objects, waits and cleanup groups
//   threadpool_timers.cpp  timers and the pool's timerfd
//   threadpool_threads.cpp pools, their threads, and how an idle thread waits
//
// Each pool has one mutex that guards everything of the pool: its queue, its threads' counts and
// every object bound to it, but for an object's `life` (atomic: who frees it) and the pool's
// WorkCache (atomic: kept memory). Callbacks always run with no lock of the layer held. A cleanup group
// has a mutex of its own for its member list; it is never taken while a pool's mutex is held.
// Nothing on these paths allocates with a throwing new: objects come from new (std::nothrow) and
// every list is intrusive, so a failed allocation is a failed create and nothing else can fail.
//
// Timers need no thread of their own: each pool has one timerfd armed to its earliest due timer
// (an interval timerfd when the pool has one periodic timer armed), and one idle pool thread, the
// "poller", waits on it and on an eventfd that wakes it for work. Other idle threads wait on the
// pool's futex condition `wake`; a thread that has just run a work item first watches the queue
// for a moment ("spinning"). So a due timer's callback runs on the thread that the kernel woke,
// and a pool with no work and no due timer sleeps without CPU.
//
// Invariants, all under the pool's mutex (CheckInvariants verifies them when MOXSM_POOL_CHECKS is
// on, which it is in every build without NDEBUG):
//  1. queuedTotal == the sum of `queued` over the queue's objects; an object is linked into the
//     queue exactly when its `queued` > 0; `queuedNow` mirrors queuedTotal for spinners.
//  2. Thread roles: idle (waiting on `wake`, not yet signalled) + signals (signalled, not yet
//     awake) + spinning + (pollerBusy ? 1 : 0) <= threadCount; each count >= 0; pollerIdle
//     implies pollerBusy. A signal is given only to a counted idle thread, which moves it from
//     idle to signals; the woken thread takes it back out.
//  3. threadCount == the pool's thread records not marked exited; exited records are joined by
//     ReapExited or CloseThreadpool, never by the thread itself.
//  4. Per object: queued >= 0, running >= 0; mark <= started + queued (a wait never covers a
//     callback queued after it began); 0 <= outstanding <= running + queued.
//  5. A timer is in the pool's timer list exactly while it is not closed; a closed object is
//     freed as soon as nothing of it is queued or running. An object's `life` holds one kHold
//     per queued or running callback (plus kClosed once released), so that a work object can
//     be released without the mutex and whoever drops the last hold of a released one frees it.
//     A submitter wakes no thread while Lookers() > 0: each thread counted there looks at the
//     queue before it sleeps again, and the one that takes an item wakes helpers for the rest.
//  7. With a watch (pool_watch.h), the poller sleeps in futex_waitv on kickWord and the watched
//     word, timed to the earliest due timer, and the timerfd stays disarmed. pollerOnFutex
//     implies pollerIdle; a kick of such a poller bumps kickWord under the mutex. watchBusy
//     counts pollers between a watch's pfnPrepare and the end of its pfnAfter.
//  6. fd describes what the timerfd was last set to; fdStale says that the armed timers may want
//     another setting, which the poller applies before it sleeps. Only the poller sets the
//     timerfd, so that its expiries fire on the poller's CPU. A stale setting can only wake the
//     poller early (timers removed or moved later); an earlier one is made by waking it.
#ifndef MOXSM_POSIX_THREADPOOL_INTERNAL_H
#define MOXSM_POSIX_THREADPOOL_INTERNAL_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/posix/owners.h"
#include "platform/posix/pool_watch.h"
#include "platform/posix/sys.h"
#include "platform/posix/win32_api.h"

#if !defined(MOXSM_POOL_CHECKS) && !defined(NDEBUG)
#define MOXSM_POOL_CHECKS 1
#endif

namespace moxsm {
namespace pool {
namespace sys = ::moxsm::posix::sys;

using Clock = std::chrono::steady_clock;

// Threads beyond the pool's minimum leave after this long without work.
constexpr auto kIdleExit = std::chrono::milliseconds(2000);
constexpr DWORD kDefaultMaximum = 500;

enum class Kind { Timer, Work };

// A descriptor with one owner; closed with it.
using Fd = ::moxsm::posix::ScopedFd;

// The pool's mutex: a futex word that a locker spins on briefly before it sleeps. Its holders
// keep it for a few hundred nanoseconds at most (callbacks run without it), so a contender
// almost always gets it while spinning, and neither side makes a system call: a submitter
// that closes a replaced work object just as the woken poller takes the queue's next entry
// costs no futex sleep and wake-up. A sleep is bounded, so that a failed wake only delays.
// Like FutexCondition, its destruction waits for nobody.
class PoolMutex {
public:
    void lock() {
        uint32_t c = 0;
        if (m_state.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
        LockSlow();
    }
    bool try_lock() {
        uint32_t c = 0;
        return m_state.compare_exchange_strong(c, 1, std::memory_order_acquire);
    }
    // A read only, which leaves the holder's cache line alone: for watchers that poll it.
    bool LooksFree() const { return m_state.load(std::memory_order_relaxed) == 0; }
    void unlock() {
        if (m_state.fetch_sub(1, std::memory_order_release) != 1) UnlockSlow();
    }

private:
    void LockSlow();
    void UnlockSlow();
    std::atomic<uint32_t> m_state{0};  // 0 free, 1 held, 2 held and someone may sleep on it
};
using PoolLock = std::unique_lock<PoolMutex>;

// A condition variable on a futex word. Notify bumps the word under the pool's mutex; the system
// call that wakes a sleeper is made after the mutex is released (Wake), so that the woken thread
// does not block at once on the mutex its waker still holds. A waiter samples the word under the
// mutex and sleeps only while it is unchanged. Its destruction waits for nobody, so a forked
// child can free a pool whose waiters exist only in its parent.
class FutexCondition {
public:
    // Caller holds the pool's mutex; returns how many sleepers to wake after unlocking.
    int Notify(int count) {
        m_seq.fetch_add(1, std::memory_order_relaxed);
        return m_sleepers < count ? m_sleepers : count;
    }
    void Wake(int count);  // no lock needed
    // Caller holds `lock`; sleeps until a Notify, a spurious wake-up or the time-out (ns, < 0:
    // none). Returns with the lock held.
    void Wait(PoolLock& lock, int64_t timeoutNs);
    int Sleepers() const { return m_sleepers; }

private:
    std::atomic<uint32_t> m_seq{0};
    int m_sleepers = 0;  // guarded by the pool's mutex
};

// The memory of freed work objects, kept for the pool's next CreateThreadpoolWork: a client that
// submits work items in a burst would otherwise allocate each one on its thread while pool
// threads free the ones that ran, and meet them on the allocator's lock. A stack that any thread
// pushes on, popped only under the pool's mutex (so no pop can meet another: no ABA), which
// refills one slot that CreateThreadpoolWork takes without a lock. Holds a bounded number; the
// rest goes back to the allocator. Off under AddressSanitizer, which should see every free.
class WorkCache {
public:
    WorkCache() = default;
    WorkCache(const WorkCache&) = delete;
    WorkCache& operator=(const WorkCache&) = delete;
    ~WorkCache();
    void* Take();             // any thread; null when nothing is kept
    void Put(void* mem);      // any thread; memory of a MoxTpWork from Allocate
    static void* Allocate();  // a MoxTpWork's memory, or null
    static void Free(void* mem);
    void Refill();  // caller holds the pool's mutex

private:
    struct Node {
        Node* next;
    };
    static constexpr int kMaxKept = 64;
    alignas(64) std::atomic<Node*> m_stack{nullptr};  // pushed by pool threads
    std::atomic<int> m_kept{0};  // on the stack, roughly: a bound, not a count to rely on
    alignas(64) std::atomic<void*> m_slot{nullptr};  // taken by clients
    char m_slotLine[64 - sizeof(std::atomic<void*>)];
};

// One pool thread; owned by its pool's list of threads.
struct PoolThread {
    pthread_t id{};
    MoxTpPool* pool = nullptr;
    bool exited = false;  // it left its loop and has only its return to run
    PoolThread* next = nullptr;
};

// What the pool's timerfd was last set to.
struct FdSetting {
    bool armed = false;
    Clock::time_point first;  // its (first) expiry
    int64_t periodNs = 0;     // its interval; 0: a single expiry
};

// True in a process other than the one that created the pool (fork without exec): its threads
// are not there, and its mutex may have been held by one of them at the fork.
bool Foreign(const MoxTpPool* pool);

// A misuse that the layer refuses instead of crashing: a message on stderr, and an abort in
// builds with pool checks, so that the fault shows where it is made.
void Refuse(const char* what);
// The message only, once per process for each `once` flag.
void ReportOnce(std::atomic<bool>& once, const char* what);

}  // namespace pool
}  // namespace moxsm

// Two cache lines: the first is its owner's (what creation sets and group changes write), the
// second the pool's (the queue and the counts of its callbacks). A client that closes one work
// object and creates the next then writes no line that the pool thread running it writes.
struct alignas(64) MoxTpObject {
    moxsm::pool::Kind kind;
    MoxTpPool* pool;
    void* context;
    // Guarded by the group's mutex; null once out of the group.
    MoxTpCleanupGroup* group = nullptr;
    MoxTpObject* groupPrev = nullptr;
    MoxTpObject* groupNext = nullptr;
    // The pool's queue, guarded by the pool's mutex.
    alignas(64) MoxTpObject* queuePrev = nullptr;
    MoxTpObject* queueNext = nullptr;
    int queued = 0;       // callbacks of this object waiting in the pool's queue
    int running = 0;      // callbacks of this object running now
    bool closed = false;  // a timer released by its owner (works: kClosed in `life` only)
    // Who frees it: kHold for each queued or running callback plus kClosed once its owner has
    // released it. Changed atomically, so that a work object can be released without the pool's
    // mutex; whoever brings it to exactly kClosed frees it (Unhold, Release).
    std::atomic<uint32_t> life{0};
    // A wait covers the callbacks outstanding when it began, not those of later expiries or
    // submissions: callbacks are numbered as they start (callbacks of one object start in the
    // order they were queued), waits cover every number up to `mark`, and `outstanding` counts
    // the covered ones that are queued or running.
    uint64_t started = 0;
    uint64_t mark = 0;
    int outstanding = 0;
};

namespace moxsm {
namespace pool {
constexpr uint32_t kClosed = 1;
constexpr uint32_t kHold = 2;
// Drops n holds; true when that leaves a released object with none, which the caller frees.
inline bool Unhold(MoxTpObject* obj, int n) {
    if (n == 0) return false;
    uint32_t d = kHold * static_cast<uint32_t>(n);
    return obj->life.fetch_sub(d, std::memory_order_acq_rel) - d == kClosed;
}
}  // namespace pool
}  // namespace moxsm

struct MoxTpTimer : MoxTpObject {
    PTP_TIMER_CALLBACK callback;
    bool armed = false;
    moxsm::pool::Clock::time_point due;
    DWORD periodMs = 0;
    MoxTpTimer* timerPrev = nullptr;  // the pool's list of open timers
    MoxTpTimer* timerNext = nullptr;
};

struct MoxTpWork : MoxTpObject {
    PTP_WORK_CALLBACK callback;
};

// Laid out by who writes what: what is set at creation, then the mutex and what it guards, then
// the word that watchers poll, each on lines of its own, so that a submitting client and the
// pool threads move as few cache lines between them as they can.
struct MoxTpPool {
    uint64_t generation = 0;  // the process generation that created the pool (Foreign)
    moxsm::pool::Fd timerFd;
    moxsm::pool::Fd eventFd;
    moxsm::pool::WorkCache works;
    alignas(64) moxsm::pool::PoolMutex mutex;
    moxsm::pool::FutexCondition wake;  // idle threads that are not the poller
    moxsm::pool::FutexCondition idle;  // waiters for an object's callbacks to end
    MoxTpObject* queueHead = nullptr;
    MoxTpObject* queueTail = nullptr;
    int queuedTotal = 0;
    MoxTpTimer* timers = nullptr;  // every open timer of the pool
    moxsm::pool::PoolThread* threads = nullptr;
    DWORD maximum = moxsm::pool::kDefaultMaximum;
    DWORD minimum = 0;
    int threadCount = 0;
    int idleThreads = 0;  // threads waiting on `wake` and not yet signalled
    int signals = 0;      // signals given to such threads and not yet taken
    int spinning = 0;     // threads that just ran a work item and watch the queue before sleeping
    bool pollerBusy = false;  // a thread holds the poller's role
    bool pollerIdle = false;  // ...and waits in poll(), not yet woken for work
    bool drainTimer = false;  // the last poll saw the timerfd readable; not yet read
    bool drainEvent = false;  // ...the eventfd
    bool shutdown = false;
    moxsm::pool::FdSetting fd;
    bool fdStale = false;
    bool fdFailed = false;  // the last setting failed: the poller times its sleep itself
    MoxPoolWatch watch{};   // valid while `watched`
    bool watched = false;
    bool watchFailed = false;  // the last futex_waitv failed: one turn in poll() instead
    bool pollerOnFutex = false;
    int watchBusy = 0;
    std::atomic<uint32_t> kickWord{0};  // bumped under the mutex to wake a poller on the futex
    // queuedTotal, for watchers that poll it without the mutex: on a line of its own, so that
    // their reads do not pull the mutex's line away from the thread that holds it.
    alignas(64) std::atomic<int> queuedNow{0};
    char queuedNowLine[64 - sizeof(std::atomic<int>)];
};

struct MoxTpCleanupGroup {
    std::mutex mutex;
    MoxTpObject* members = nullptr;
    MoxTpPool* pool = nullptr;  // the pool of the latest member to join (a refusal check only)
    uint64_t generation = 0;
};

struct MoxTpCallbackInstance {};

namespace moxsm {
namespace pool {
namespace sys = ::moxsm::posix::sys;

// The pool whose callback the calling thread runs, or null.
MoxTpPool* CurrentPool();

// Queue (threadpool_queue.cpp); callers hold the pool's mutex unless said otherwise.
// The wake-ups that queued callbacks need, made once the mutex is released (Deliver).
struct Kick {
    int futexWakes = 0;
    bool poller = false;
    bool pollerFutex = false;  // the poller sleeps on kickWord, not in poll()
    bool Empty() const { return futexWakes == 0 && !poller; }
};
// Caller holds the mutex and has seen pollerIdle: the poller is woken by Deliver.
void KickPoller(MoxTpPool* pool, Kick* kick);
// Queues one callback of obj. `selfTakes`: the calling pool thread runs the queue's next entry
// itself, so that one needs no other thread.
void Enqueue(MoxTpPool* pool, MoxTpObject* obj, Kick* kick, int selfTakes = 0);
void Deliver(MoxTpPool* pool, const Kick& kick);  // without the mutex
// Wakes or starts threads for the callbacks queued beyond those that threads already head for.
void WakeHelpers(MoxTpPool* pool, Kick* kick);
void Withdraw(MoxTpPool* pool, MoxTpObject* obj);
bool RunOne(MoxTpPool* pool, PoolLock& lock);  // true: a work item's
void FreeObject(MoxTpObject* obj);
void ReleaseForeign(MoxTpObject* obj);  // in a forked child: unlinks and frees, no lock, no wait
void NotifyIdle(MoxTpPool* pool);
// Without the mutex: waits for obj's outstanding callbacks; releases obj (freed once idle).
void WaitForCallbacks(MoxTpObject* obj, bool cancelPending);
void Release(MoxTpObject* obj);
// A new object's common part; joins the environment's cleanup group.
MoxTpObject* InitObject(MoxTpObject* obj, Kind kind, MoxTpPool* pool, void* context,
                        PTP_CALLBACK_ENVIRON env);
void CheckInvariants(const MoxTpPool* pool);

// Timers (threadpool_timers.cpp).
// Queues every due timer; the timerfd's re-arming is left to the poller (fdStale).
void QueueDueTimers(MoxTpPool* pool, Kick* kick, int selfTakes);
bool Expire(MoxTpTimer* t, Clock::time_point now);
void RearmTimerFd(MoxTpPool* pool);
void DisarmTimerFd(MoxTpPool* pool);  // while the poller sleeps on a watch's futex
bool EarliestDue(const MoxTpPool* pool, Clock::time_point* first);  // false: no timer armed
bool HasArmedTimer(const MoxTpPool* pool);
int PollTimeoutMs(const MoxTpPool* pool, bool extra);
void UnlinkTimer(MoxTpPool* pool, MoxTpTimer* t);

// Threads (threadpool_threads.cpp).
bool SpawnThread(MoxTpPool* pool);
void ReapExited(MoxTpPool* pool);

#if MOXSM_POOL_CHECKS
#define MOXSM_POOL_CHECK(pool) ::moxsm::pool::CheckInvariants(pool)
#else
#define MOXSM_POOL_CHECK(pool) ((void)0)
#endif

}  // namespace pool
}  // namespace moxsm

#endif
