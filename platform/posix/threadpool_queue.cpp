// The pool's queue of callbacks and what waits on it: work objects, running one callback, the
// waits for an object's callbacks, releasing objects, and cleanup groups.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <new>

#include <linux/futex.h>
#include "platform/common/fault.h"

#include "platform/posix/threadpool_internal.h"

using moxsm::fault::Live;
using moxsm::fault::Op;

namespace moxsm {
namespace pool {

namespace {

void LinkQueue(MoxTpPool* pool, MoxTpObject* obj) {
    obj->queueNext = nullptr;
    obj->queuePrev = pool->queueTail;
    if (pool->queueTail)
        pool->queueTail->queueNext = obj;
    else
        pool->queueHead = obj;
    pool->queueTail = obj;
}

void UnlinkQueue(MoxTpPool* pool, MoxTpObject* obj) {
    if (obj->queuePrev)
        obj->queuePrev->queueNext = obj->queueNext;
    else
        pool->queueHead = obj->queueNext;
    if (obj->queueNext)
        obj->queueNext->queuePrev = obj->queuePrev;
    else
        pool->queueTail = obj->queuePrev;
    obj->queuePrev = obj->queueNext = nullptr;
}

void SetQueued(MoxTpPool* pool, int total) {
    pool->queuedTotal = total;
    pool->queuedNow.store(total, std::memory_order_release);
}

// Threads that are sure to look at the queue before they sleep again: those watching it, those
// signalled and not yet awake, and a poller woken for work (or reading its descriptors) that has
// not yet come back to the queue. Each of them runs queued callbacks until the queue is empty.
int Lookers(const MoxTpPool* pool) {
    return pool->spinning + pool->signals + (pool->pollerBusy && !pool->pollerIdle ? 1 : 0);
}

// Gets one more thread to the queue: signals an idle one, wakes the poller, or starts a thread.
void WakeOne(MoxTpPool* pool, Kick* kick) {
    if (pool->idleThreads > 0) {
        --pool->idleThreads;
        ++pool->signals;
        kick->futexWakes += pool->wake.Notify(1);
    } else if (pool->pollerIdle) {
        KickPoller(pool, kick);
    } else if (static_cast<DWORD>(pool->threadCount) < std::max<DWORD>(pool->maximum, 1)) {
        SpawnThread(pool);
    }
}

// One more callback is queued. When some thread is on its way to the queue, the submitter leaves
// the rest to it: that thread wakes helpers for what it finds queued beyond itself (WakeHelpers)
// before it runs its callback, so a burst of submissions costs its submitter no wake-up system
// call while a pool thread is awake. Otherwise wake one thread for it.
void WakeForWork(MoxTpPool* pool, Kick* kick, int selfTakes) {
    if (Lookers(pool) + selfTakes > 0) return;
    WakeOne(pool, kick);
}

}  // namespace

void WakeHelpers(MoxTpPool* pool, Kick* kick) {
    int excess = pool->queuedTotal - Lookers(pool);
    for (int i = 0; i < excess; ++i) {
        int before = Lookers(pool), threads = pool->threadCount;
        WakeOne(pool, kick);
        if (Lookers(pool) == before && pool->threadCount == threads) break;  // none left to wake
    }
}

void Enqueue(MoxTpPool* pool, MoxTpObject* obj, Kick* kick, int selfTakes) {
    obj->life.fetch_add(kHold, std::memory_order_relaxed);
    if (obj->queued++ == 0) LinkQueue(pool, obj);
    SetQueued(pool, pool->queuedTotal + 1);
    WakeForWork(pool, kick, selfTakes);
}

void KickPoller(MoxTpPool* pool, Kick* kick) {
    pool->pollerIdle = false;
    kick->poller = true;
    if (pool->pollerOnFutex) {
        pool->kickWord.fetch_add(1, std::memory_order_relaxed);
        kick->pollerFutex = true;
    }
}

void Deliver(MoxTpPool* pool, const Kick& kick) {
    if (kick.futexWakes > 0) pool->wake.Wake(kick.futexWakes);
    if (!kick.poller) return;
    if (kick.pollerFutex) {
        // A failed wake leaves the poller asleep until its earliest timer at worst: try twice.
        if (sys::futex(&pool->kickWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) < 0)
            sys::futex(&pool->kickWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        return;
    }
    uint64_t one = 1;
    // A full counter still wakes the poller. Should the write fail otherwise, the poller sleeps
    // on: set the timerfd from here, and start a thread for the work when the maximum allows.
    if (sys::write(pool->eventFd.Get(), &one, sizeof one) == sizeof one || errno == EAGAIN) return;
    std::lock_guard<PoolMutex> lock(pool->mutex);
    if (pool->fdStale) RearmTimerFd(pool);
    if (pool->queuedTotal > 0 &&
        static_cast<DWORD>(pool->threadCount) < std::max<DWORD>(pool->maximum, 1))
        SpawnThread(pool);
}

void NotifyIdle(MoxTpPool* pool) {
    // Waiters for callbacks are rare and never on a latency path: wake them under the mutex.
    int n = pool->idle.Notify(1 << 30);
    if (n > 0) pool->idle.Wake(n);
}

// Removes every queued callback of obj.
void Withdraw(MoxTpPool* pool, MoxTpObject* obj) {
    if (obj->queued == 0) return;
    UnlinkQueue(pool, obj);
    SetQueued(pool, pool->queuedTotal - obj->queued);
    if (obj->mark > obj->started) {
        uint64_t covered =
            std::min<uint64_t>(static_cast<uint64_t>(obj->queued), obj->mark - obj->started);
        obj->outstanding -= static_cast<int>(covered);
        obj->mark = obj->started;
        if (obj->outstanding == 0) NotifyIdle(pool);
    }
    // Never the last hold of a closed object: its owner withdraws only what it has not closed.
    (void)Unhold(obj, obj->queued);
    obj->queued = 0;
}

void FreeObject(MoxTpObject* obj) {
    if (obj->kind == Kind::Timer) {
        moxsm::fault::LiveAdd(Live::Timer, -1);
        delete static_cast<MoxTpTimer*>(obj);
    } else {
        moxsm::fault::LiveAdd(Live::Work, -1);
        MoxTpPool* pool = obj->pool;
        auto* w = static_cast<MoxTpWork*>(obj);
        w->~MoxTpWork();
        pool->works.Put(w);
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define MOXSM_KEEP_WORKS 0
#else
#define MOXSM_KEEP_WORKS 1
#endif

void* WorkCache::Allocate() {
    return ::operator new(sizeof(MoxTpWork), std::align_val_t(alignof(MoxTpWork)), std::nothrow);
}

void WorkCache::Free(void* mem) {
    if (mem) ::operator delete(mem, std::align_val_t(alignof(MoxTpWork)));
}

WorkCache::~WorkCache() {
    Free(m_slot.load(std::memory_order_relaxed));
    for (Node* n = m_stack.load(std::memory_order_relaxed); n;) {
        Node* next = n->next;
        Free(n);
        n = next;
    }
}

void* WorkCache::Take() {
    if (!MOXSM_KEEP_WORKS || !m_slot.load(std::memory_order_relaxed)) return nullptr;
    return m_slot.exchange(nullptr, std::memory_order_acquire);
}

void WorkCache::Put(void* mem) {
    if (!MOXSM_KEEP_WORKS || m_kept.load(std::memory_order_relaxed) >= kMaxKept) {
        Free(mem);
        return;
    }
    m_kept.fetch_add(1, std::memory_order_relaxed);
    Node* n = static_cast<Node*>(mem);
    n->next = m_stack.load(std::memory_order_relaxed);
    while (!m_stack.compare_exchange_weak(n->next, n, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
}

void WorkCache::Refill() {
    if (m_slot.load(std::memory_order_relaxed)) return;
    Node* n = m_stack.load(std::memory_order_acquire);
    // Pushers only put nodes on top, and no other pop runs: a failed exchange means a new top.
    while (n && !m_stack.compare_exchange_weak(n, n->next, std::memory_order_acquire,
                                               std::memory_order_acquire)) {
    }
    if (!n) return;
    m_kept.fetch_sub(1, std::memory_order_relaxed);
    // Only Refill fills the slot, under the mutex, and it was empty: nothing to overwrite.
    m_slot.store(n, std::memory_order_release);
}

bool RunOne(MoxTpPool* pool, PoolLock& lock) {
    MoxTpObject* obj = pool->queueHead;
    // An object with more callbacks queued goes to the back, so that objects take turns.
    UnlinkQueue(pool, obj);
    if (--obj->queued > 0) LinkQueue(pool, obj);
    SetQueued(pool, pool->queuedTotal - 1);
    Kick kick;
    WakeHelpers(pool, &kick);
    ++obj->running;
    uint64_t number = ++obj->started;
    lock.unlock();
    Deliver(pool, kick);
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
    if ((--obj->running == 0 && obj->queued == 0) || waitEnds) NotifyIdle(pool);
    if (Unhold(obj, 1)) FreeObject(obj);
    return work;
}

void CheckInvariants(const MoxTpPool* pool) {
    auto fail = [](const char* what) {
        fprintf(stderr, "MoxSharedMemory: thread pool invariant broken: %s\n", what);
        abort();
    };
    int total = 0;
    for (const MoxTpObject* o = pool->queueHead; o; o = o->queueNext) {
        if (o->queued <= 0) fail("an object in the queue has nothing queued");
        if (o->queueNext ? o->queueNext->queuePrev != o : pool->queueTail != o) fail("queue links");
        total += o->queued;
    }
    if (total != pool->queuedTotal) fail("queuedTotal differs from the queue");
    if (pool->queuedNow.load(std::memory_order_relaxed) != total) fail("queuedNow differs");
    if (pool->idleThreads < 0 || pool->signals < 0 || pool->spinning < 0 || pool->threadCount < 0)
        fail("a negative thread count");
    if (pool->idleThreads + pool->signals + pool->spinning + (pool->pollerBusy ? 1 : 0) >
        pool->threadCount)
        fail("more idle roles than threads");
    if (pool->pollerIdle && !pool->pollerBusy) fail("an idle poller without the poller's role");
    if (pool->pollerOnFutex && !pool->pollerIdle) fail("a poller on the futex that is not idle");
    if (pool->watchBusy < 0 || pool->watchBusy > 1)
        fail("a watch's hooks run on more than the poller");
    if (!pool->shutdown) {  // a closing pool has handed its records to CloseThreadpool
        int live = 0;
        for (const PoolThread* t = pool->threads; t; t = t->next) live += t->exited ? 0 : 1;
        if (live != pool->threadCount) fail("threadCount differs from the live thread records");
    }
    for (const MoxTpTimer* t = pool->timers; t; t = t->timerNext) {
        if (t->closed || (t->life.load(std::memory_order_relaxed) & kClosed))
            fail("a closed timer in the timer list");
        if (t->timerNext && t->timerNext->timerPrev != t) fail("timer links");
    }
    auto checkObject = [&](const MoxTpObject* o) {
        if (o->queued < 0 || o->running < 0) fail("an object's negative count");
        if (o->mark > o->started + static_cast<uint64_t>(o->queued)) fail("a wait covers too much");
        if (o->outstanding < 0 || o->outstanding > o->running + o->queued)
            fail("an object's outstanding count");
        if (o->life.load(std::memory_order_relaxed) / kHold !=
            static_cast<uint32_t>(o->queued + o->running))
            fail("an object's holds differ from its queued and running callbacks");
    };
    for (const MoxTpObject* o = pool->queueHead; o; o = o->queueNext) checkObject(o);
    for (const MoxTpTimer* t = pool->timers; t; t = t->timerNext) checkObject(t);
}

// Waits for the callbacks of obj outstanding now (running, and queued unless cancelled), not
// for those of expiries or submissions that come later. Caller holds the mutex.
void WaitLocked(MoxTpObject* obj, bool cancelPending, PoolLock& lock) {
    MoxTpPool* pool = obj->pool;
    if (cancelPending) {
        // An expiry that is due but not yet queued (every thread busy) is pending too.
        if (obj->kind == Kind::Timer && Expire(static_cast<MoxTpTimer*>(obj), Clock::now()))
            pool->fdStale = true;
        Withdraw(pool, obj);
    }
    obj->mark = std::max(obj->mark, obj->started + static_cast<uint64_t>(obj->queued));
    obj->outstanding = obj->running + obj->queued;
    MOXSM_POOL_CHECK(pool);
    // Bounded sleeps: a wake-up that failed costs a delay, never a hang.
    while (obj->outstanding != 0) pool->idle.Wait(lock, 100 * 1000 * 1000);
}

void WaitForCallbacks(MoxTpObject* obj, bool cancelPending) {
    if (Foreign(obj->pool)) return;  // no callback of it runs in this process
    PoolLock lock(obj->pool->mutex);
    WaitLocked(obj, cancelPending, lock);
}

namespace {

void JoinGroup(MoxTpObject* obj, MoxTpCleanupGroup* group) {
    if (!group) return;
    std::lock_guard<std::mutex> lock(group->mutex);
    obj->group = group;
    obj->groupPrev = nullptr;
    obj->groupNext = group->members;
    if (group->members) group->members->groupPrev = obj;
    group->members = obj;
    group->pool = obj->pool;
}

void UnlinkGroup(MoxTpObject* obj) {
    MoxTpCleanupGroup* group = obj->group;
    if (obj->groupPrev)
        obj->groupPrev->groupNext = obj->groupNext;
    else
        group->members = obj->groupNext;
    if (obj->groupNext) obj->groupNext->groupPrev = obj->groupPrev;
    obj->group = nullptr;
    obj->groupPrev = obj->groupNext = nullptr;
}

void LeaveGroup(MoxTpObject* obj) {
    // A member's group pointer is written under the group's mutex only, and a group is closed
    // only after its members stop changing, so reading it here without that mutex is safe.
    MoxTpCleanupGroup* group = obj->group;
    if (!group) return;
    std::lock_guard<std::mutex> lock(group->mutex);
    UnlinkGroup(obj);
}

}  // namespace

// Releases an object: nothing queued starts afterwards for timers; queued work still runs.
void Release(MoxTpObject* obj) {
    MoxTpPool* pool = obj->pool;
    if (Foreign(pool)) {
        ReleaseForeign(obj);
        return;
    }
    LeaveGroup(obj);
    if (obj->kind == Kind::Work) {
        // Without the pool's mutex: a client that submits a work item and closes the one it
        // replaces (CSWorkThread) would otherwise meet, on the mutex, the pool thread that the
        // submission just sent to the queue.
        if (obj->life.fetch_or(kClosed, std::memory_order_acq_rel) == 0) FreeObject(obj);
        return;
    }
    std::lock_guard<PoolMutex> lock(pool->mutex);
    auto* t = static_cast<MoxTpTimer*>(obj);
    t->armed = false;
    Withdraw(pool, t);
    UnlinkTimer(pool, t);
    pool->fdStale = true;
    obj->closed = true;
    MOXSM_POOL_CHECK(pool);
    if (obj->life.fetch_or(kClosed, std::memory_order_acq_rel) == 0) FreeObject(obj);
}

// A forked child has none of the threads that could run or be running obj's callbacks, and any
// mutex may have been held by one of them at the fork: unlink and free without locking.
void ReleaseForeign(MoxTpObject* obj) {
    if (obj->group) UnlinkGroup(obj);
    MoxTpPool* pool = obj->pool;
    if (obj->queued > 0) {
        UnlinkQueue(pool, obj);
        SetQueued(pool, pool->queuedTotal - obj->queued);
    }
    if (obj->kind == Kind::Timer && !obj->closed) UnlinkTimer(pool, static_cast<MoxTpTimer*>(obj));
    FreeObject(obj);
}

MoxTpObject* InitObject(MoxTpObject* obj, Kind kind, MoxTpPool* pool, void* context,
                        PTP_CALLBACK_ENVIRON env) {
    obj->kind = kind;
    obj->pool = pool;
    obj->context = context;
    JoinGroup(obj, env->CleanupGroup);
    return obj;
}

}  // namespace pool
}  // namespace moxsm

using namespace moxsm::pool;

PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup() {
    if (moxsm::fault::ShouldFail(Op::CreateThreadpoolCleanupGroup)) return nullptr;
    auto* group = new (std::nothrow) MoxTpCleanupGroup;
    if (!group) return nullptr;
    moxsm::fault::LiveAdd(Live::CleanupGroup, 1);
    return group;
}

void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP ptpcg, BOOL fCancelPendingCallbacks,
                                        void* pvCleanupContext) {
    (void)pvCleanupContext;
    if (!ptpcg) return;
    // From a callback of the group's own pool, the waits below would wait for that callback.
    if (ptpcg->pool && ptpcg->pool == CurrentPool()) {
        Refuse("CloseThreadpoolCleanupGroupMembers called from a callback of the group's pool");
        return;
    }
    moxsm::fault::NoteClose("CloseThreadpoolCleanupGroupMembers");
    MoxTpObject* members;
    {
        std::unique_lock<std::mutex> lock(ptpcg->mutex, std::defer_lock);
        // In a forked child the mutex may have been held at the fork by a thread that is gone.
        if (!ptpcg->pool || !Foreign(ptpcg->pool)) lock.lock();
        members = ptpcg->members;
        ptpcg->members = nullptr;
        for (MoxTpObject* obj = members; obj; obj = obj->groupNext) obj->group = nullptr;
    }
    if (members && Foreign(members->pool)) {
        while (members) {
            MoxTpObject* next = members->groupNext;
            ReleaseForeign(members);
            members = next;
        }
        return;
    }
    // Stop every timer and, when asked, cancel every queued callback before waiting for any
    // member: otherwise the pool would start members' queued callbacks during the waits, and a
    // timer whose callback outlasts its period would never let its wait end.
    bool cancel = fCancelPendingCallbacks != FALSE;
    for (MoxTpObject* obj = members; obj; obj = obj->groupNext) {
        Kick kick;
        {
            std::lock_guard<PoolMutex> lock(obj->pool->mutex);
            if (obj->kind == Kind::Timer) {
                auto* t = static_cast<MoxTpTimer*>(obj);
                if (Expire(t, Clock::now()) && t->queued == 0) Enqueue(obj->pool, t, &kick);
                t->armed = false;
                obj->pool->fdStale = true;
            }
            if (cancel) Withdraw(obj->pool, obj);
        }
        Deliver(obj->pool, kick);
    }
    while (members) {
        MoxTpObject* next = members->groupNext;
        members->groupPrev = members->groupNext = nullptr;
        WaitForCallbacks(members, cancel);
        Release(members);
        members = next;
    }
}

void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP ptpcg) {
    if (!ptpcg) return;
    if (ptpcg->pool && ptpcg->pool == CurrentPool()) {
        Refuse("CloseThreadpoolCleanupGroup called from a callback of the group's pool");
        return;
    }
    moxsm::fault::NoteClose("CloseThreadpoolCleanupGroup");
    moxsm::fault::LiveAdd(Live::CleanupGroup, -1);
    delete ptpcg;
}

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK pfnwk, void* pv, PTP_CALLBACK_ENVIRON pcbe) {
    MoxTpPool* pool = pcbe ? pcbe->Pool : nullptr;
    if (!pool || !pfnwk || Foreign(pool) || moxsm::fault::ShouldFail(Op::CreateThreadpoolWork))
        return nullptr;
    void* mem = pool->works.Take();
    if (!mem) mem = WorkCache::Allocate();
    if (!mem) return nullptr;
    auto* w = new (mem) MoxTpWork;
    w->callback = pfnwk;
    moxsm::fault::LiveAdd(Live::Work, 1);
    InitObject(w, Kind::Work, pool, pv, pcbe);
    return w;
}

void SubmitThreadpoolWork(PTP_WORK pwk) {
    if (!pwk) return;
    MoxTpPool* pool = pwk->pool;
    if (Foreign(pool)) {
        // Accepting it would lose it: the pool's threads are in the parent.
        static std::atomic<bool> once{false};
        ReportOnce(once,
                   "SubmitThreadpoolWork in a forked child was refused: the pool's threads "
                   "run only in the process that created it");
        return;
    }
    Kick kick;
    {
        std::lock_guard<PoolMutex> lock(pool->mutex);
        ReapExited(pool);
        Enqueue(pool, pwk, &kick);
        pool->works.Refill();  // for the next item of a burst
        MOXSM_POOL_CHECK(pool);
    }
    Deliver(pool, kick);
}

void WaitForThreadpoolWorkCallbacks(PTP_WORK pwk, BOOL fCancelPendingCallbacks) {
    if (pwk) WaitForCallbacks(pwk, fCancelPendingCallbacks != FALSE);
}

void CloseThreadpoolWork(PTP_WORK pwk) {
    if (pwk) Release(pwk);
}
