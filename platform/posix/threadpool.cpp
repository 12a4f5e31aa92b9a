// Our own Windows-style thread pool on POSIX: private pools with a thread maximum and minimum,
// cleanup groups, callback environments, timers and work objects, with the effects that the
// library's workers rely on.
//
// Each pool has one mutex that guards everything of the pool: its queue, its threads' counts and
// every object bound to it. Callbacks always run with no lock of the layer held. A cleanup group
// has a mutex of its own for its member list; it is never taken while a pool's mutex is held.
//
// Timers need no thread of their own: each pool has one timerfd armed to its earliest due timer,
// and one idle pool thread (the "poller") waits on it and on an eventfd that wakes it for work.
// Other idle threads wait on the pool's condition variable. So a due timer's callback runs on the
// thread that the kernel woke, and a pool with no work and no due timer sleeps without CPU.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/common/fault.h"
#include "platform/posix/win32_api.h"

using moxsm::fault::Live;
using moxsm::fault::Op;
using Clock = std::chrono::steady_clock;

namespace {
// Threads beyond the pool's minimum leave after this long without work.
constexpr auto kIdleExit = std::chrono::milliseconds(2000);
constexpr DWORD kDefaultMaximum = 500;

enum class Kind { Timer, Work };
}  // namespace

struct MoxTpObject {
    Kind kind;
    MoxTpPool* pool;
    MoxTpCleanupGroup* group;  // guarded by the group's mutex; null once out of the group
    void* context;
    int queued = 0;   // entries of this object in the pool's queue
    int running = 0;  // callbacks of this object running now
    bool closed = false;  // released by its owner: freed when nothing is queued or running
    // A wait covers the callbacks outstanding when it began, not those of later expiries or
    // submissions: callbacks are numbered as they start (entries of one object start in queue
    // order), waits cover every number up to `mark`, and `outstanding` counts the covered ones
    // that are queued or running. Invariant: mark <= started + queued, so later entries are
    // never covered.
    uint64_t started = 0;
    uint64_t mark = 0;
    int outstanding = 0;
};

struct MoxTpTimer : MoxTpObject {
    PTP_TIMER_CALLBACK callback;
    bool armed = false;
    Clock::time_point due;
    DWORD periodMs = 0;
};

struct MoxTpWork : MoxTpObject {
    PTP_WORK_CALLBACK callback;
};

struct MoxTpPool {
    std::mutex mutex;
    std::condition_variable wake;  // idle threads that are not the poller
    std::condition_variable idle;  // waiters for an object's callbacks to end
    std::deque<MoxTpObject*> queue;
    std::vector<MoxTpTimer*> timers;  // every open timer of the pool
    std::vector<std::thread> threads;
    std::vector<std::thread::id> exited;  // threads that left and wait to be joined
    DWORD maximum = kDefaultMaximum;
    DWORD minimum = 0;
    int threadCount = 0;
    int cvIdle = 0;        // threads waiting on `wake` and not yet signalled
    int cvSignals = 0;     // signals given to such threads and not yet taken
    int spinning = 0;      // threads that just ran a work item and watch the queue before sleeping
    std::atomic<size_t> queued{0};  // queue.size(), for spinners that watch without the mutex
    bool pollerBusy = false;   // a thread holds the poller's role
    bool pollerIdle = false;   // ...and waits in poll(), not yet woken for work
    bool shutdown = false;
    int timerFd = -1;
    int eventFd = -1;
};

struct MoxTpCleanupGroup {
    std::mutex mutex;
    std::vector<MoxTpObject*> members;
};

struct MoxTpCallbackInstance {};

namespace {

void ThreadMain(MoxTpPool* pool);

// Starts one pool thread; the caller holds the pool's mutex.
bool SpawnThread(MoxTpPool* pool) {
    try {
        pool->threads.emplace_back(ThreadMain, pool);
    } catch (...) {
        return false;
    }
    ++pool->threadCount;
    moxsm::fault::LiveAdd(Live::PoolThread, 1);
    return true;
}

// Joins threads that have left; the caller holds the mutex, and joining them is quick since they
// only had their return left to run.
void ReapExited(MoxTpPool* pool) {
    for (std::thread::id id : pool->exited) {
        auto it = std::find_if(pool->threads.begin(), pool->threads.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
        if (it == pool->threads.end()) continue;
        it->join();
        pool->threads.erase(it);
    }
    pool->exited.clear();
}

void KickPoller(MoxTpPool* pool) {
    uint64_t one = 1;
    ssize_t n = write(pool->eventFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the poller
}

// One more entry is in the queue: wake an idle thread for it, or start one. Caller holds mutex.
void WakeForWork(MoxTpPool* pool) {
    // A thread that watches the queue takes the entry without being woken.
    if (pool->queue.size() <= static_cast<size_t>(pool->spinning)) return;
    if (pool->cvIdle > 0) {
        --pool->cvIdle;
        ++pool->cvSignals;
        pool->wake.notify_one();
    } else if (pool->pollerIdle) {
        pool->pollerIdle = false;
        KickPoller(pool);
    } else if (static_cast<DWORD>(pool->threadCount) < std::max<DWORD>(pool->maximum, 1)) {
        SpawnThread(pool);
    }
}

void Enqueue(MoxTpPool* pool, MoxTpObject* obj) {
    pool->queue.push_back(obj);
    pool->queued.store(pool->queue.size(), std::memory_order_release);
    ++obj->queued;
    WakeForWork(pool);
}

// Removes every queued entry of obj; caller holds the mutex.
void Withdraw(MoxTpPool* pool, MoxTpObject* obj) {
    if (obj->queued == 0) return;
    pool->queue.erase(std::remove(pool->queue.begin(), pool->queue.end(), obj), pool->queue.end());
    pool->queued.store(pool->queue.size(), std::memory_order_relaxed);
    if (obj->mark > obj->started) {
        uint64_t covered = std::min<uint64_t>(obj->queued, obj->mark - obj->started);
        obj->outstanding -= static_cast<int>(covered);
        obj->mark = obj->started;
        if (obj->outstanding == 0) pool->idle.notify_all();
    }
    obj->queued = 0;
}

void Free(MoxTpObject* obj) {
    if (obj->kind == Kind::Timer) {
        moxsm::fault::LiveAdd(Live::Timer, -1);
        delete static_cast<MoxTpTimer*>(obj);
    } else {
        moxsm::fault::LiveAdd(Live::Work, -1);
        delete static_cast<MoxTpWork*>(obj);
    }
}

// Arms the pool's timerfd to its earliest due timer, or disarms it. Caller holds the mutex.
void RearmTimerFd(MoxTpPool* pool) {
    bool any = false;
    Clock::time_point earliest;
    for (MoxTpTimer* t : pool->timers) {
        if (!t->armed) continue;
        if (!any || t->due < earliest) earliest = t->due;
        any = true;
    }
    itimerspec spec{};
    if (any) {
        // steady_clock is CLOCK_MONOTONIC here; a zero value would disarm, so keep it positive.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch())
                      .count();
        if (ns <= 0) ns = 1;
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000;
    }
    timerfd_settime(pool->timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// When t is due, moves it to its next expiry after now (a periodic one) or disarms it (a single
// one), so that late expiries never pile up, and returns true. Caller holds the mutex.
bool Expire(MoxTpTimer* t, Clock::time_point now) {
    if (!t->armed || t->due > now) return false;
    if (t->periodMs == 0) {
        t->armed = false;
    } else {
        auto period = std::chrono::milliseconds(t->periodMs);
        auto missed = (now - t->due) / period + 1;
        t->due += period * missed;
    }
    return true;
}

// Queues the callback of every due timer, at most one entry per timer.
void QueueDueTimers(MoxTpPool* pool) {
    Clock::time_point now = Clock::now();
    bool changed = false;
    for (MoxTpTimer* t : pool->timers) {
        if (!Expire(t, now)) continue;
        changed = true;
        if (t->queued == 0) Enqueue(pool, t);
    }
    if (changed) RearmTimerFd(pool);
}

// Runs the first queued callback; true when it was a work item's.
bool RunOne(MoxTpPool* pool, std::unique_lock<std::mutex>& lock) {
    MoxTpObject* obj = pool->queue.front();
    pool->queue.pop_front();
    pool->queued.store(pool->queue.size(), std::memory_order_relaxed);
    --obj->queued;
    ++obj->running;
    uint64_t number = ++obj->started;
    lock.unlock();
    MoxTpCallbackInstance instance;
    if (obj->kind == Kind::Timer) {
        auto* t = static_cast<MoxTpTimer*>(obj);
        t->callback(&instance, t->context, t);
    } else {
        auto* w = static_cast<MoxTpWork*>(obj);
        w->callback(&instance, w->context, w);
    }
    lock.lock();
    bool work = obj->kind == Kind::Work;
    bool waitEnds = number <= obj->mark && --obj->outstanding == 0;
    if (--obj->running == 0 && obj->queued == 0) {
        pool->idle.notify_all();
        if (obj->closed) Free(obj);
    } else if (waitEnds) {
        pool->idle.notify_all();
    }
    return work;
}

bool HasArmedTimer(const MoxTpPool* pool) {
    for (const MoxTpTimer* t : pool->timers)
        if (t->armed) return true;
    return false;
}

// May this thread leave? Never below the minimum, and never the last thread while a timer is
// armed, since a due timer needs a thread to notice it.
bool MayLeave(const MoxTpPool* pool) {
    if (static_cast<DWORD>(pool->threadCount) <= pool->minimum) return false;
    return pool->threadCount > 1 || !HasArmedTimer(pool);
}

// One read empties an eventfd's counter or a timerfd's expiry count; only descriptors that poll
// reported readable are read, so that a tick's wake-up costs one system call here, not three.
void DrainIfReadable(const pollfd& p) {
    if (!(p.revents & POLLIN)) return;
    uint64_t value;
    ssize_t n = read(p.fd, &value, sizeof value);
    (void)n;  // EAGAIN: someone else emptied it first, which is as good
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// After a work item a thread watches the queue for a few tens of microseconds before it sleeps:
// items often come in bursts (pulses), and an awake thread takes the next one without the
// wake-up system call that would cost the submitter microseconds. Timer threads do not, so an
// idle monitor stays at no CPU between ticks.
constexpr int kSpinRounds = 1000;

void WatchQueue(MoxTpPool* pool, std::unique_lock<std::mutex>& lock) {
    ++pool->spinning;
    lock.unlock();
    for (int i = 0; i < kSpinRounds && pool->queued.load(std::memory_order_acquire) == 0; ++i)
        CpuRelax();
    lock.lock();
    --pool->spinning;
}

void ThreadMain(MoxTpPool* pool) {
    // Ticks are the reason these threads sleep; wake them as close to the due time as the
    // kernel can.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        QueueDueTimers(pool);
        if (!pool->queue.empty()) {
            if (RunOne(pool, lock) && pool->queue.empty() && !pool->shutdown)
                WatchQueue(pool, lock);
            continue;
        }
        if (pool->shutdown) break;
        bool extra = static_cast<DWORD>(pool->threadCount) > pool->minimum;
        if (!pool->pollerBusy) {
            pool->pollerBusy = true;
            pool->pollerIdle = true;
            lock.unlock();
            pollfd fds[2] = {{pool->timerFd, POLLIN, 0}, {pool->eventFd, POLLIN, 0}};
            int n = poll(fds, 2, extra ? static_cast<int>(kIdleExit.count()) : -1);
            DrainIfReadable(fds[0]);
            DrainIfReadable(fds[1]);
            lock.lock();
            bool kicked = !pool->pollerIdle;
            pool->pollerBusy = false;
            pool->pollerIdle = false;
            if (n == 0 && !kicked && pool->queue.empty() && MayLeave(pool)) break;
            continue;
        }
        ++pool->cvIdle;
        bool signalled;
        if (extra) {
            signalled = pool->wake.wait_for(lock, kIdleExit, [pool] {
                return pool->cvSignals > 0 || pool->shutdown;
            });
        } else {
            pool->wake.wait(lock, [pool] { return pool->cvSignals > 0 || pool->shutdown; });
            signalled = true;
        }
        if (pool->cvSignals > 0) {
            --pool->cvSignals;  // the signaller already counted this thread as no longer idle
        } else {
            --pool->cvIdle;
            if (!signalled && pool->queue.empty() && MayLeave(pool)) break;
        }
    }
    --pool->threadCount;
    moxsm::fault::LiveAdd(Live::PoolThread, -1);
    if (!pool->shutdown) pool->exited.push_back(std::this_thread::get_id());
    pool->idle.notify_all();
}

MoxTpPool* PoolOf(PTP_CALLBACK_ENVIRON env) { return env ? env->Pool : nullptr; }

void JoinGroup(MoxTpObject* obj, MoxTpCleanupGroup* group) {
    obj->group = group;
    if (!group) return;
    std::lock_guard<std::mutex> lock(group->mutex);
    group->members.push_back(obj);
}

void LeaveGroup(MoxTpObject* obj) {
    // A member's group pointer is written under the group's mutex only, and a group is closed
    // only after its members stop changing, so reading it here without that mutex is safe.
    MoxTpCleanupGroup* group = obj->group;
    if (!group) return;
    std::lock_guard<std::mutex> lock(group->mutex);
    auto& m = group->members;
    m.erase(std::remove(m.begin(), m.end(), obj), m.end());
    obj->group = nullptr;
}

// Stops a timer's expiries; caller holds the mutex. An expiry that has come due while every
// thread was busy counts as queued, so it ends with them.
void Disarm(MoxTpPool* pool, MoxTpObject* obj) {
    if (obj->kind != Kind::Timer) return;
    auto* t = static_cast<MoxTpTimer*>(obj);
    if (Expire(t, Clock::now()) && t->queued == 0) Enqueue(pool, t);
    t->armed = false;
    RearmTimerFd(pool);
}

// Waits for the callbacks of obj outstanding now (running, and queued unless cancelled), not
// for those of expiries or submissions that come later. Caller holds the mutex.
void WaitLocked(MoxTpObject* obj, bool cancelPending, std::unique_lock<std::mutex>& lock) {
    MoxTpPool* pool = obj->pool;
    if (cancelPending) {
        // An expiry that is due but not yet queued (every thread busy) is pending too.
        if (obj->kind == Kind::Timer && Expire(static_cast<MoxTpTimer*>(obj), Clock::now()))
            RearmTimerFd(pool);
        Withdraw(pool, obj);
    }
    obj->mark = std::max(obj->mark, obj->started + static_cast<uint64_t>(obj->queued));
    obj->outstanding = obj->running + obj->queued;
    pool->idle.wait(lock, [obj] { return obj->outstanding == 0; });
}

void WaitForCallbacks(MoxTpObject* obj, bool cancelPending) {
    std::unique_lock<std::mutex> lock(obj->pool->mutex);
    WaitLocked(obj, cancelPending, lock);
}

// Releases an object: nothing queued starts afterwards for timers; queued work still runs.
void Release(MoxTpObject* obj) {
    LeaveGroup(obj);
    MoxTpPool* pool = obj->pool;
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (obj->kind == Kind::Timer) {
        auto* t = static_cast<MoxTpTimer*>(obj);
        t->armed = false;
        Withdraw(pool, t);
        pool->timers.erase(std::remove(pool->timers.begin(), pool->timers.end(), t),
                           pool->timers.end());
        RearmTimerFd(pool);
    }
    obj->closed = true;
    if (obj->running == 0 && obj->queued == 0) Free(obj);
}

Clock::time_point DueFromFileTime(const FILETIME& ft) {
    int64_t v = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                     ft.dwLowDateTime);
    Clock::time_point now = Clock::now();
    if (v < 0) return now + std::chrono::nanoseconds(-v * 100);
    // Absolute: 100-ns units since 1601-01-01 UTC.
    constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto target = std::chrono::nanoseconds((v - kUnixEpochIn100ns) * 100);
    return now + std::chrono::duration_cast<Clock::duration>(target - wall);
}

}  // namespace

void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON pcbe) {
    if (!pcbe) return;
    *pcbe = TP_CALLBACK_ENVIRON{};
    pcbe->Version = 3;
    pcbe->CallbackPriority = 1;  // normal
    pcbe->Size = sizeof(TP_CALLBACK_ENVIRON);
}

PTP_POOL CreateThreadpool(void* reserved) {
    (void)reserved;
    if (moxsm::fault::ShouldFail(Op::CreateThreadpool)) return nullptr;
    auto* pool = new (std::nothrow) MoxTpPool;
    if (!pool) return nullptr;
    pool->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    pool->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pool->timerFd < 0 || pool->eventFd < 0) {
        if (pool->timerFd >= 0) close(pool->timerFd);
        if (pool->eventFd >= 0) close(pool->eventFd);
        delete pool;
        return nullptr;
    }
    moxsm::fault::LiveAdd(Live::Pool, 1);
    return pool;
}

void SetThreadpoolThreadMaximum(PTP_POOL ptpp, DWORD cthrdMost) {
    if (!ptpp) return;
    std::lock_guard<std::mutex> lock(ptpp->mutex);
    // A count below 1 would let no callback run at all; such a pool runs one at a time.
    ptpp->maximum = cthrdMost;
    if (ptpp->minimum > std::max<DWORD>(cthrdMost, 1)) ptpp->minimum = std::max<DWORD>(cthrdMost, 1);
}

BOOL SetThreadpoolThreadMinimum(PTP_POOL ptpp, DWORD cthrdMic) {
    if (!ptpp || moxsm::fault::ShouldFail(Op::SetThreadpoolThreadMinimum)) return FALSE;
    std::lock_guard<std::mutex> lock(ptpp->mutex);
    ptpp->minimum = cthrdMic;
    if (ptpp->maximum < cthrdMic) ptpp->maximum = cthrdMic;
    while (static_cast<DWORD>(ptpp->threadCount) < cthrdMic)
        if (!SpawnThread(ptpp)) return FALSE;
    return TRUE;
}

void CloseThreadpool(PTP_POOL ptpp) {
    if (!ptpp) return;
    moxsm::fault::NoteClose("CloseThreadpool");
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(ptpp->mutex);
        ptpp->shutdown = true;
        ptpp->exited.clear();
        threads.swap(ptpp->threads);
        ptpp->wake.notify_all();
        KickPoller(ptpp);
    }
    for (std::thread& t : threads) {
        // Closing a pool from one of its own callbacks must not join that thread with itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    close(ptpp->timerFd);
    close(ptpp->eventFd);
    moxsm::fault::LiveAdd(Live::Pool, -1);
    delete ptpp;
}

PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup() {
    if (moxsm::fault::ShouldFail(Op::CreateThreadpoolCleanupGroup)) return nullptr;
    auto* group = new (std::nothrow) MoxTpCleanupGroup;
    if (group) moxsm::fault::LiveAdd(Live::CleanupGroup, 1);
    return group;
}

void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP ptpcg, BOOL fCancelPendingCallbacks,
                                        void* pvCleanupContext) {
    (void)pvCleanupContext;
    if (!ptpcg) return;
    moxsm::fault::NoteClose("CloseThreadpoolCleanupGroupMembers");
    std::vector<MoxTpObject*> members;
    {
        std::lock_guard<std::mutex> lock(ptpcg->mutex);
        members.swap(ptpcg->members);
        for (MoxTpObject* obj : members) obj->group = nullptr;
    }
    // Stop every timer and, when asked, cancel every queued callback before waiting for any
    // member: otherwise the pool would start members' queued callbacks during the waits, and a
    // timer whose callback outlasts its period would never let its wait end.
    bool cancel = fCancelPendingCallbacks != FALSE;
    for (MoxTpObject* obj : members) {
        std::lock_guard<std::mutex> lock(obj->pool->mutex);
        Disarm(obj->pool, obj);
        if (cancel) Withdraw(obj->pool, obj);
    }
    for (MoxTpObject* obj : members) {
        WaitForCallbacks(obj, cancel);
        Release(obj);
    }
}

void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP ptpcg) {
    if (!ptpcg) return;
    moxsm::fault::NoteClose("CloseThreadpoolCleanupGroup");
    moxsm::fault::LiveAdd(Live::CleanupGroup, -1);
    delete ptpcg;
}

void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON pcbe, PTP_POOL ptpp) {
    if (pcbe) pcbe->Pool = ptpp;
}

void SetThreadpoolCallbackCleanupGroup(PTP_CALLBACK_ENVIRON pcbe, PTP_CLEANUP_GROUP ptpcg,
                                       PTP_CLEANUP_GROUP_CANCEL_CALLBACK pfng) {
    if (!pcbe) return;
    pcbe->CleanupGroup = ptpcg;
    pcbe->CleanupGroupCancelCallback = reinterpret_cast<void*>(pfng);
}

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK pfnti, void* pv, PTP_CALLBACK_ENVIRON pcbe) {
    MoxTpPool* pool = PoolOf(pcbe);
    if (!pool || !pfnti || moxsm::fault::ShouldFail(Op::CreateThreadpoolTimer)) return nullptr;
    auto* t = new (std::nothrow) MoxTpTimer;
    if (!t) return nullptr;
    t->kind = Kind::Timer;
    t->pool = pool;
    t->context = pv;
    t->callback = pfnti;
    moxsm::fault::LiveAdd(Live::Timer, 1);
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->timers.push_back(t);
    }
    JoinGroup(t, pcbe->CleanupGroup);
    return t;
}

void SetThreadpoolTimer(PTP_TIMER pti, PFILETIME pftDueTime, DWORD msPeriod, DWORD msWindowLength) {
    (void)msWindowLength;  // expiries are never deferred to batch them
    if (!pti) return;
    MoxTpPool* pool = pti->pool;
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (!pftDueTime) {
        pti->armed = false;  // stops new expiries; queued callbacks are left alone
    } else {
        pti->armed = true;
        pti->due = DueFromFileTime(*pftDueTime);
        pti->periodMs = msPeriod;
        ReapExited(pool);
        if (pool->threadCount == 0) SpawnThread(pool);
    }
    RearmTimerFd(pool);
}

void WaitForThreadpoolTimerCallbacks(PTP_TIMER pti, BOOL fCancelPendingCallbacks) {
    if (pti) WaitForCallbacks(pti, fCancelPendingCallbacks != FALSE);
}

void CloseThreadpoolTimer(PTP_TIMER pti) {
    if (pti) Release(pti);
}

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK pfnwk, void* pv, PTP_CALLBACK_ENVIRON pcbe) {
    MoxTpPool* pool = PoolOf(pcbe);
    if (!pool || !pfnwk || moxsm::fault::ShouldFail(Op::CreateThreadpoolWork)) return nullptr;
    auto* w = new (std::nothrow) MoxTpWork;
    if (!w) return nullptr;
    w->kind = Kind::Work;
    w->pool = pool;
    w->context = pv;
    w->callback = pfnwk;
    moxsm::fault::LiveAdd(Live::Work, 1);
    JoinGroup(w, pcbe->CleanupGroup);
    return w;
}

void SubmitThreadpoolWork(PTP_WORK pwk) {
    if (!pwk) return;
    std::lock_guard<std::mutex> lock(pwk->pool->mutex);
    ReapExited(pwk->pool);
    Enqueue(pwk->pool, pwk);
}

void WaitForThreadpoolWorkCallbacks(PTP_WORK pwk, BOOL fCancelPendingCallbacks) {
    if (pwk) WaitForCallbacks(pwk, fCancelPendingCallbacks != FALSE);
}

void CloseThreadpoolWork(PTP_WORK pwk) {
    if (pwk) Release(pwk);
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
