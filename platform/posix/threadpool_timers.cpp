// The pool's timers: their expiries, and the one timerfd per pool that the poller sleeps on.
// A pool's lone periodic timer gets an interval timerfd, so that its ticks cost no re-arming;
// otherwise the timerfd holds the earliest due time. Only the poller sets the timerfd, before it
// sleeps: after an expiry once the due callbacks have started, so that a tick never waits for
// it, and after a change of the timers (which can only have woken it early, or wakes it).
#include <algorithm>

#include "platform/common/fault.h"
#include "platform/posix/threadpool_internal.h"

using moxsm::fault::Live;
using moxsm::fault::Op;

namespace moxsm {
namespace pool {

namespace {

int64_t Ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

timespec Spec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Does the timerfd's present setting already deliver `want`?
bool Delivers(const FdSetting& have, const FdSetting& want) {
    if (!want.armed) return !have.armed;
    if (!have.armed || have.periodNs != want.periodNs) return false;
    if (want.periodNs == 0) return have.first == want.first;
    // An interval timerfd expires on its lattice: any later point of it is already set.
    int64_t d = Ns(want.first) - Ns(have.first);
    return d >= 0 && d % want.periodNs == 0;
}

Clock::time_point DueFromFileTime(const FILETIME& ft) {
    int64_t v =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    Clock::time_point now = Clock::now();
    if (v < 0) return now + std::chrono::nanoseconds(-v * 100);
    // Absolute: 100-ns units since 1601-01-01 UTC.
    constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto target = std::chrono::nanoseconds((v - kUnixEpochIn100ns) * 100);
    return now + std::chrono::duration_cast<Clock::duration>(target - wall);
}

}  // namespace

void RearmTimerFd(MoxTpPool* pool) {
    pool->fdStale = false;
    int count = 0;
    MoxTpTimer* first = nullptr;
    for (MoxTpTimer* t = pool->timers; t; t = t->timerNext) {
        if (!t->armed) continue;
        ++count;
        if (!first || t->due < first->due) first = t;
    }
    FdSetting want;
    if (first) {
        want.armed = true;
        want.first = first->due;
        want.periodNs = count == 1 ? static_cast<int64_t>(first->periodMs) * 1000000 : 0;
    }
    if (!pool->fdFailed && Delivers(pool->fd, want)) return;
    itimerspec spec{};
    if (want.armed) {
        // steady_clock is CLOCK_MONOTONIC here; a zero value would disarm, so keep it positive.
        spec.it_value = Spec(std::max<int64_t>(Ns(want.first), 1));
        spec.it_interval = Spec(want.periodNs);
    }
    if (sys::timerfd_settime(pool->timerFd.Get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        // The poller then times its sleep to the earliest due time itself and tries again.
        pool->fdFailed = true;
        pool->fdStale = true;
        return;
    }
    pool->fdFailed = false;
    pool->fd = want;
}

void DisarmTimerFd(MoxTpPool* pool) {
    itimerspec spec{};
    if (sys::timerfd_settime(pool->timerFd.Get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return;
    pool->fd = FdSetting();
    pool->fdStale = true;  // for when the pool goes back to poll()
}

bool EarliestDue(const MoxTpPool* pool, Clock::time_point* first) {
    bool any = false;
    for (const MoxTpTimer* t = pool->timers; t; t = t->timerNext) {
        if (!t->armed) continue;
        if (!any || t->due < *first) *first = t->due;
        any = true;
    }
    return any;
}

// When t is due, moves it to its next expiry after now (a periodic one) or disarms it (a single
// one), so that late expiries never pile up, and returns true.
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

void QueueDueTimers(MoxTpPool* pool, Kick* kick, int selfTakes) {
    if (!pool->timers) return;
    Clock::time_point now = Clock::now();
    for (MoxTpTimer* t = pool->timers; t; t = t->timerNext) {
        if (!Expire(t, now)) continue;
        pool->fdStale = true;
        if (t->queued == 0) Enqueue(pool, t, kick, selfTakes);  // at most one entry per timer
    }
}

bool HasArmedTimer(const MoxTpPool* pool) {
    for (const MoxTpTimer* t = pool->timers; t; t = t->timerNext)
        if (t->armed) return true;
    return false;
}

int PollTimeoutMs(const MoxTpPool* pool, bool extra) {
    int64_t ms = extra ? static_cast<int64_t>(kIdleExit.count()) : -1;
    if (!pool->fdFailed) return static_cast<int>(ms);
    Clock::time_point now = Clock::now();
    for (const MoxTpTimer* t = pool->timers; t; t = t->timerNext) {
        if (!t->armed) continue;
        int64_t until = std::chrono::duration_cast<std::chrono::milliseconds>(
                            t->due - now + std::chrono::microseconds(999))
                            .count();
        until = std::max<int64_t>(until, 0);
        if (ms < 0 || until < ms) ms = until;
    }
    return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

void UnlinkTimer(MoxTpPool* pool, MoxTpTimer* t) {
    if (t->timerPrev)
        t->timerPrev->timerNext = t->timerNext;
    else if (pool->timers == t)
        pool->timers = t->timerNext;
    if (t->timerNext) t->timerNext->timerPrev = t->timerPrev;
    t->timerPrev = t->timerNext = nullptr;
}

}  // namespace pool
}  // namespace moxsm

using namespace moxsm::pool;

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK pfnti, void* pv, PTP_CALLBACK_ENVIRON pcbe) {
    MoxTpPool* pool = pcbe ? pcbe->Pool : nullptr;
    if (!pool || !pfnti || Foreign(pool) || moxsm::fault::ShouldFail(Op::CreateThreadpoolTimer))
        return nullptr;
    auto* t = new (std::nothrow) MoxTpTimer;
    if (!t) return nullptr;
    t->callback = pfnti;
    moxsm::fault::LiveAdd(Live::Timer, 1);
    {
        std::lock_guard<PoolMutex> lock(pool->mutex);
        t->timerNext = pool->timers;
        if (pool->timers) pool->timers->timerPrev = t;
        pool->timers = t;
    }
    InitObject(t, Kind::Timer, pool, pv, pcbe);
    return t;
}

void SetThreadpoolTimer(PTP_TIMER pti, PFILETIME pftDueTime, DWORD msPeriod, DWORD msWindowLength) {
    (void)msWindowLength;  // expiries are never deferred to batch them
    if (!pti) return;
    MoxTpPool* pool = pti->pool;
    if (Foreign(pool)) {
        static std::atomic<bool> once{false};
        ReportOnce(once,
                   "SetThreadpoolTimer in a forked child was ignored: the pool's threads run "
                   "only in the process that created it");
        return;
    }
    // A relative due time counts from the call, not from when the mutex was had.
    Clock::time_point due = pftDueTime ? DueFromFileTime(*pftDueTime) : Clock::time_point();
    Kick kick;
    {
        std::lock_guard<PoolMutex> lock(pool->mutex);
        if (!pftDueTime) {
            pti->armed = false;  // stops new expiries; queued callbacks are left alone
        } else {
            pti->armed = true;
            pti->due = due;
            pti->periodMs = msPeriod;
            ReapExited(pool);
            if (pool->threadCount == 0) SpawnThread(pool);
        }
        // The poller sets the timerfd itself, from its own CPU: the kernel then runs the
        // timer's expiries there, and the wake-up at a tick needs no interrupt sent to another
        // CPU (several microseconds on a virtual machine). The new setting may be earlier than
        // the one the poller sleeps on: wake it to apply it.
        pool->fdStale = true;
        if (pool->pollerIdle) KickPoller(pool, &kick);
        MOXSM_POOL_CHECK(pool);
    }
    Deliver(pool, kick);
}

void WaitForThreadpoolTimerCallbacks(PTP_TIMER pti, BOOL fCancelPendingCallbacks) {
    if (pti) WaitForCallbacks(pti, fCancelPendingCallbacks != FALSE);
}

void CloseThreadpoolTimer(PTP_TIMER pti) {
    if (pti) Release(pti);
}
