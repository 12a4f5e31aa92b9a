// Pools and their threads: creating and closing a pool, starting, reaping and joining its
// threads, and the loop of a pool thread with its two ways of sleeping (the poller on the
// timerfd and eventfd, the others on the pool's futex condition), plus the callback environment.
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/common/atomics.h"
#include "platform/common/fault.h"
#include "platform/posix/threadpool_internal.h"

using moxsm::fault::Live;
using moxsm::fault::Op;

namespace moxsm {
namespace pool {

namespace {

thread_local MoxTpPool* t_pool = nullptr;  // the pool of the calling pool thread

// Bumped in the child of every fork: a pool made in an earlier generation is a parent's.
std::atomic<uint64_t> g_generation{1};
void OnForkChild() { g_generation.fetch_add(1, std::memory_order_relaxed); }
struct ForkWatch {
    ForkWatch() { pthread_atfork(nullptr, nullptr, OnForkChild); }
} g_forkWatch;

uint64_t Generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace

MoxTpPool* CurrentPool() { return t_pool; }

bool Foreign(const MoxTpPool* pool) { return pool->generation != Generation(); }

namespace {
// One write of the whole line, unbuffered: it must come out even if the process aborts next.
void Say(const char* what, const char* tail) {
    char line[512];
    int n = snprintf(line, sizeof line, "MoxSharedMemory: %s%s\n", what, tail);
    if (n > 0) (void)!::write(2, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}
}  // namespace

void Refuse(const char* what) {
    Say(what, ": refused (nothing was closed)");
#if MOXSM_POOL_CHECKS
    abort();
#endif
}

void ReportOnce(std::atomic<bool>& once, const char* what) {
    if (!once.exchange(true)) Say(what, "");
}

// A few microseconds of spinning: the holder is normally out by then, and a holder that was
// preempted is better waited for asleep.
constexpr int kMutexSpins = 200;

void PoolMutex::LockSlow() {
    for (int i = 0; i < kMutexSpins; ++i) {
        moxsm::CpuRelax();
        uint32_t c = 0;
        if (m_state.load(std::memory_order_relaxed) == 0 &&
            m_state.compare_exchange_strong(c, 1, std::memory_order_acquire))
            return;
    }
    // Mark it contended; whoever unlocks then wakes one sleeper.
    uint32_t c = m_state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        timespec bound{0, 10 * 1000 * 1000};
        sys::futex(&m_state, FUTEX_WAIT_PRIVATE, 2, &bound, nullptr, 0);
        c = m_state.exchange(2, std::memory_order_acquire);
    }
}

void PoolMutex::UnlockSlow() {
    m_state.store(0, std::memory_order_release);
    sys::futex(&m_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void FutexCondition::Wake(int count) {
    // A failed wake would leave a sleeper asleep; every sleep is bounded, but try once more.
    if (sys::futex(&m_seq, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(count), nullptr, nullptr, 0) <
        0)
        sys::futex(&m_seq, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(count), nullptr, nullptr, 0);
}

void FutexCondition::Wait(PoolLock& lock, int64_t timeoutNs) {
    uint32_t seen = m_seq.load(std::memory_order_relaxed);
    ++m_sleepers;
    lock.unlock();
    timespec ts{};
    timespec* pts = nullptr;
    if (timeoutNs >= 0) {
        ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
        ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
        pts = &ts;
    }
    // EAGAIN (a Notify came first), EINTR and ETIMEDOUT all return to the caller's check.
    sys::futex(&m_seq, FUTEX_WAIT_PRIVATE, seen, pts, nullptr, 0);
    lock.lock();
    --m_sleepers;
}

namespace {

void* ThreadMain(void* arg);

// May this thread leave? Never below the minimum, and never the last thread while a timer is
// armed, since a due timer needs a thread to notice it.
bool MayLeave(const MoxTpPool* pool) {
    if (static_cast<DWORD>(pool->threadCount) <= pool->minimum) return false;
    return pool->threadCount > 1 || !HasArmedTimer(pool);
}

// After a work item a thread watches the queue for a few tens of microseconds before it sleeps:
// items often come in bursts (pulses), and an awake thread takes the next one without the
// wake-up system call that would cost the submitter microseconds. Timer threads do not, so an
// idle monitor stays at no CPU between ticks.
constexpr int kSpinRounds = 1000;

// Watches for up to `rounds` rounds; returns with the mutex held and the rounds left when it
// saw a queued callback (0 when it saw none). A watcher goes for the mutex only when it looks
// free, so that several watchers do not all queue up on it behind the submitter; and one that
// finds the callback taken by another watches on for the rest of its rounds (ThreadMain), so
// that the next callback of a burst again finds a thread awake.
int WatchQueue(MoxTpPool* pool, PoolLock& lock, int rounds) {
    ++pool->spinning;
    lock.unlock();
    bool locked = false;
    while (rounds > 0) {
        if (pool->queuedNow.load(std::memory_order_acquire) != 0 && pool->mutex.LooksFree() &&
            lock.try_lock()) {
            locked = true;
            break;
        }
        moxsm::CpuRelax();
        --rounds;
    }
    if (!locked) lock.lock();
    --pool->spinning;
    return rounds;
}

// The poller's turn: first empty what the last poll found readable (before due timers are looked
// at again, so that an expiry during the callbacks is never read away unseen), then re-arm the
// timerfd if the timers moved, then sleep in poll(). True when the thread should leave.
bool PollerTurn(MoxTpPool* pool, PoolLock& lock, bool extra) {
    pool->pollerBusy = true;
    int tfd = pool->timerFd.Get(), efd = pool->eventFd.Get();
    if (pool->drainTimer || pool->drainEvent) {
        bool t = pool->drainTimer, e = pool->drainEvent;
        pool->drainTimer = pool->drainEvent = false;
        lock.unlock();
        uint64_t value;
        // EAGAIN: already empty, which is as good; another failure leaves it readable, and the
        // next turn tries again.
        bool tAgain = t && sys::read(tfd, &value, sizeof value) < 0 && errno != EAGAIN;
        bool eAgain = e && sys::read(efd, &value, sizeof value) < 0 && errno != EAGAIN;
        lock.lock();
        pool->drainTimer = pool->drainTimer || tAgain;
        pool->drainEvent = pool->drainEvent || eAgain;
        pool->pollerBusy = false;
        return false;
    }
    if (pool->fdStale) RearmTimerFd(pool);
    int timeout = PollTimeoutMs(pool, extra);
    bool idleExit = extra && timeout == static_cast<int>(kIdleExit.count());
    pool->pollerIdle = true;
    lock.unlock();
    pollfd fds[2] = {{tfd, POLLIN, 0}, {efd, POLLIN, 0}};
    int n = sys::poll(fds, 2, timeout);
    lock.lock();
    bool kicked = !pool->pollerIdle;
    pool->pollerBusy = false;
    pool->pollerIdle = false;
    if (n > 0) {
        pool->drainTimer = pool->drainTimer || (fds[0].revents & POLLIN);
        pool->drainEvent = pool->drainEvent || (fds[1].revents & POLLIN);
    }
    return n == 0 && idleExit && !kicked && pool->queuedTotal == 0 && MayLeave(pool);
}

// The kernel's futex_waitv (Linux 5.16 and later), looked for once.
bool HaveWaitv() {
    static const bool s_have = [] {
        // No waiters is invalid: EINVAL where the call exists, ENOSYS (or a filter's EPERM) where not.
        long r = ::syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC);
        return r < 0 && errno == EINVAL;
    }();
    return s_have;
}

// The poller's turn while the pool has a watch: the watch prepares its word, then the poller
// sleeps in futex_waitv on the pool's kick word and the watched one, timed to the earliest due
// timer (or its idle exit), so that a wake of the word, a kick and a due timer each wake this
// thread directly. True when the thread should leave.
bool WatchTurn(MoxTpPool* pool, PoolLock& lock, bool extra) {
    pool->pollerBusy = true;
    if (pool->fd.armed) DisarmTimerFd(pool);  // its expiries would wake nobody
    MoxPoolWatch w = pool->watch;
    ++pool->watchBusy;
    lock.unlock();
    uint32_t* word = nullptr;
    uint32_t value = 0;
    bool onWord = w.pfnPrepare(w.pContext, &word, &value);
    lock.lock();
    Clock::time_point now = Clock::now(), first;
    bool timed = EarliestDue(pool, &first);
    bool idleExit = false;
    if (extra && (!timed || first > now + kIdleExit)) {
        first = now + kIdleExit;
        timed = idleExit = true;
    }
    bool leave = false;
    // Prepare may have brought a timer forward, and work may have come meanwhile.
    if (pool->watched && !pool->shutdown && pool->queuedTotal == 0 && (!timed || first > now)) {
        pool->pollerIdle = true;
        pool->pollerOnFutex = true;
        futex_waitv waiters[2] = {};
        waiters[0].val = pool->kickWord.load(std::memory_order_relaxed);
        waiters[0].uaddr = reinterpret_cast<uintptr_t>(&pool->kickWord);
        waiters[0].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        if (onWord) {
            waiters[1].val = value;
            waiters[1].uaddr = reinterpret_cast<uintptr_t>(word);
            waiters[1].flags = FUTEX_32;  // shared: its wakers may be other processes
        }
        timespec until{};
        if (timed) {
            int64_t ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch())
                    .count();
            until =
                timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        lock.unlock();
        long r =
            sys::futex_waitv(waiters, onWord ? 2 : 1, 0, timed ? &until : nullptr, CLOCK_MONOTONIC);
        int err = r < 0 ? errno : 0;
        lock.lock();
        bool kicked = !pool->pollerIdle;
        pool->pollerIdle = false;
        pool->pollerOnFutex = false;
        // Another failure would come back at once: the next turn sleeps in poll() instead.
        if (r < 0 && err != EAGAIN && err != ETIMEDOUT && err != EINTR) pool->watchFailed = true;
        leave = r < 0 && err == ETIMEDOUT && idleExit && !kicked && pool->queuedTotal == 0 &&
                MayLeave(pool);
    }
    if (onWord) {
        lock.unlock();
        w.pfnAfter(w.pContext);
        lock.lock();
    }
    if (--pool->watchBusy == 0) NotifyIdle(pool);
    pool->pollerBusy = false;
    return leave;
}

// Sleeps on `wake` until signalled or, for a thread beyond the minimum, until it has been idle
// long enough to leave. True when the thread should leave.
bool IdleTurn(MoxTpPool* pool, PoolLock& lock, bool extra) {
    ++pool->idleThreads;
    Clock::time_point end = Clock::now() + kIdleExit;
    bool timedOut = false;
    while (pool->signals == 0 && !pool->shutdown) {
        Clock::duration left = end - Clock::now();
        if (left <= Clock::duration::zero()) {
            if (extra) {
                timedOut = true;
                break;
            }
            end = Clock::now() + kIdleExit;  // the minimum stays; the bound only limits a lost wake
            left = kIdleExit;
        }
        pool->wake.Wait(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    if (pool->signals > 0) {
        --pool->signals;  // the signaller already counted this thread as no longer idle
        return false;
    }
    --pool->idleThreads;
    return timedOut && pool->queuedTotal == 0 && MayLeave(pool);
}

void* ThreadMain(void* arg) {
    auto* self = static_cast<PoolThread*>(arg);
    MoxTpPool* pool = self->pool;
    t_pool = pool;
    // Ticks are the reason these threads sleep; wake them as close to the due time as the
    // kernel can.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    PoolLock lock(pool->mutex);
    int watch = 0;  // rounds left to watch the queue before sleeping
    for (;;) {
        MOXSM_POOL_CHECK(pool);
        Kick kick;
        QueueDueTimers(pool, &kick, 1);
        if (!kick.Empty()) {
            lock.unlock();
            Deliver(pool, kick);
            lock.lock();
        }
        if (pool->queuedTotal > 0) {
            watch = RunOne(pool, lock) ? kSpinRounds : 0;  // only work items come in bursts
            continue;
        }
        if (pool->shutdown) break;
        if (watch > 0) {
            watch = WatchQueue(pool, lock, watch);
            continue;
        }
        bool extra = static_cast<DWORD>(pool->threadCount) > pool->minimum;
        bool leave;
        if (pool->pollerBusy) {
            leave = IdleTurn(pool, lock, extra);
        } else if (pool->watched && !pool->watchFailed && !pool->drainTimer && !pool->drainEvent) {
            leave = WatchTurn(pool, lock, extra);
        } else {
            pool->watchFailed = false;
            leave = PollerTurn(pool, lock, extra);
        }
        if (leave) break;
    }
    --pool->threadCount;
    moxsm::fault::LiveAdd(Live::PoolThread, -1);
    self->exited = true;  // joined by ReapExited or CloseThreadpool, never by itself
    NotifyIdle(pool);
    return nullptr;
}

void JoinAndFree(PoolThread* list) {
    while (list) {
        PoolThread* next = list->next;
        pthread_join(list->id, nullptr);
        delete list;
        list = next;
    }
}

}  // namespace

bool SpawnThread(MoxTpPool* pool) {
    auto* rec = new (std::nothrow) PoolThread;
    if (!rec) return false;
    rec->pool = pool;
    // The new thread starts by taking the pool's mutex, which the caller holds until the record
    // is linked.
    if (sys::pthread_create(&rec->id, nullptr, ThreadMain, rec) != 0) {
        delete rec;
        return false;
    }
    rec->next = pool->threads;
    pool->threads = rec;
    ++pool->threadCount;
    moxsm::fault::LiveAdd(Live::PoolThread, 1);
    return true;
}

// Joins threads that have left; quick, since they only had their return left to run.
void ReapExited(MoxTpPool* pool) {
    PoolThread** link = &pool->threads;
    while (*link) {
        PoolThread* rec = *link;
        if (!rec->exited) {
            link = &rec->next;
            continue;
        }
        *link = rec->next;
        pthread_join(rec->id, nullptr);
        delete rec;
    }
}

}  // namespace pool
}  // namespace moxsm

using namespace moxsm::pool;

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
    pool->generation = Generation();
    pool->timerFd.Reset(sys::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    pool->eventFd.Reset(sys::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!pool->timerFd.Valid() || !pool->eventFd.Valid()) {
        delete pool;  // the owners close what was opened
        return nullptr;
    }
    moxsm::fault::LiveAdd(Live::Pool, 1);
    return pool;
}

void SetThreadpoolThreadMaximum(PTP_POOL ptpp, DWORD cthrdMost) {
    if (!ptpp || Foreign(ptpp)) return;
    std::lock_guard<PoolMutex> lock(ptpp->mutex);
    // A count below 1 would let no callback run at all; such a pool runs one at a time.
    ptpp->maximum = cthrdMost;
    if (ptpp->minimum > std::max<DWORD>(cthrdMost, 1))
        ptpp->minimum = std::max<DWORD>(cthrdMost, 1);
}

BOOL SetThreadpoolThreadMinimum(PTP_POOL ptpp, DWORD cthrdMic) {
    if (!ptpp || Foreign(ptpp) || moxsm::fault::ShouldFail(Op::SetThreadpoolThreadMinimum))
        return FALSE;
    std::lock_guard<PoolMutex> lock(ptpp->mutex);
    ptpp->minimum = cthrdMic;
    if (ptpp->maximum < cthrdMic) ptpp->maximum = cthrdMic;
    while (static_cast<DWORD>(ptpp->threadCount) < cthrdMic)
        if (!SpawnThread(ptpp)) return FALSE;
    return TRUE;
}

void CloseThreadpool(PTP_POOL ptpp) {
    if (!ptpp) return;
    // From one of its own callbacks the pool would be freed under the thread that runs it.
    if (ptpp == CurrentPool()) {
        Refuse("CloseThreadpool called from one of the pool's own callbacks");
        return;
    }
    moxsm::fault::NoteClose("CloseThreadpool");
    if (Foreign(ptpp)) {
        // A forked child: the threads are its parent's. Forget them, free what was inherited.
        for (PoolThread* rec = ptpp->threads; rec;) {
            PoolThread* next = rec->next;
            if (!rec->exited) moxsm::fault::LiveAdd(Live::PoolThread, -1);
            delete rec;
            rec = next;
        }
        moxsm::fault::LiveAdd(Live::Pool, -1);
        delete ptpp;
        return;
    }
    PoolThread* threads;
    int wakes;
    Kick kick;
    {
        std::lock_guard<PoolMutex> lock(ptpp->mutex);
        ptpp->shutdown = true;
        threads = ptpp->threads;
        ptpp->threads = nullptr;
        wakes = ptpp->wake.Notify(1 << 30);
        if (ptpp->pollerOnFutex) KickPoller(ptpp, &kick);
    }
    ptpp->wake.Wake(wakes);
    Deliver(ptpp, kick);
    uint64_t one = 1;
    (void)!sys::write(ptpp->eventFd.Get(), &one, sizeof one);  // the poller, if one sleeps
    JoinAndFree(threads);
    moxsm::fault::LiveAdd(Live::Pool, -1);
    delete ptpp;
}

BOOL MoxSetPoolWatch(PTP_POOL pool, const MoxPoolWatch* pWatch) {
    if (!pool || Foreign(pool)) return FALSE;
    if (pWatch && (!pWatch->pfnPrepare || !pWatch->pfnAfter || !HaveWaitv())) return FALSE;
    Kick kick;
    PoolLock lock(pool->mutex);
    pool->watched = pWatch != nullptr;
    if (pWatch) pool->watch = *pWatch;
    // A poller asleep the old way wakes to sleep the new one (or to let go of the word).
    if (pool->pollerIdle) KickPoller(pool, &kick);
    lock.unlock();
    Deliver(pool, kick);
    lock.lock();
    if (!pWatch)
        while (pool->watchBusy > 0) pool->idle.Wait(lock, 10 * 1000 * 1000);
    return TRUE;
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

void SetThreadpoolCallbackLibrary(PTP_CALLBACK_ENVIRON pcbe, PVOID mod) {
    // Nothing to hold here: this pool's threads are the library's own, and CloseThreadpool joins
    // every one of them, so no callback (nor any code of the library) runs on them after the
    // last object that owns a pool is destroyed; a dlclose after that is safe.
    (void)pcbe;
    (void)mod;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
