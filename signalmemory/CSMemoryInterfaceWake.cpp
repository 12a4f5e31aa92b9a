// Wake on change for the monitor: something sleeps on the memory type's event count
// (signalmemory/WakeCount.h) and, when a writer wakes it and the block differs from what it
// saw last, brings the monitor's next timer tick forward to now. On Linux that is the monitor's
// own pool thread, which sleeps on the count beside its timer (platform/posix/pool_watch.h), so
// the writer's wake-up reaches the thread that runs the tick; elsewhere, and on a kernel without
// futex_waitv, a waiter thread per started monitor, which then brings the timer forward.
//
// The exported class keeps its layout, so the per-object state lives in a table of this file,
// keyed by the object. An entry lives as long as its object; its start and stop are serialised
// by the entry's own mutex.
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "MoxSharedMemory.h"
#include "platform/common/atomics.h"
#include "platform/platform.h"
#if !defined(_WIN32)
#include "platform/posix/pool_watch.h"
#endif
#include "signalmemory/MemoryState.h"
#include "signalmemory/SignalWords.h"
#include "signalmemory/WakeCount.h"

namespace {

// A sleeper also wakes after this long without a wake-up, so that one lost to a writer that died
// between taking the announcements and waking costs this much, not the rest of the run (the
// periodic ticks report the change meanwhile). Long, so that an idle monitor costs no more CPU
// than a polling one.
constexpr DWORD kLongestSleepMs = 10000;

struct WakeMonitor {
    CSMemoryInterface* pOwner = nullptr;
    bool bWanted = false;
    std::mutex startStop;            // one StartWake or StopWake at a time
    std::thread waiter;              // runs while the monitor is started with a region
    std::atomic<bool> bStop{false};  // set by StopWake, read by the waiter
    moxsm::wake::Object* pObject = nullptr;
    bool bPoolWatch = false;  // the pool's thread sleeps on the count, no waiter
    // The pool watch's state, used by the pool's poller alone (one at a time).
    unsigned long long seen[moxsm::kSignalWords] = {};
    uint32_t seq = 0;  // the announcement of the poller's present sleep
    std::chrono::steady_clock::time_point lastWake;  // the latest wake-up
    bool bNapDue = false;   // the latest two came within kBurst: start napping
    bool bNapping = false;  // looking every kNapUs while the block keeps changing
};

// Guards s_monitors itself; the entries' fields belong to their object's start and stop.
std::mutex s_monitorsMutex;
std::map<const CSMemoryInterface*, std::unique_ptr<WakeMonitor>>* s_monitors = nullptr;

WakeMonitor* Find(const CSMemoryInterface* pObject) {
    std::lock_guard<std::mutex> guard(s_monitorsMutex);
    if (!s_monitors) return nullptr;
    auto it = s_monitors->find(pObject);
    return it == s_monitors->end() ? nullptr : it->second.get();
}

void CopyWords(unsigned long long* pTo, const void* pBlock) {
    const unsigned long long* pShared = static_cast<const unsigned long long*>(pBlock);
    // Sequentially consistent, after the announcement: see wake::Notify.
    for (int i = 0; i < moxsm::kSignalWords; ++i)
        pTo[i] = __atomic_load_n(pShared + i, __ATOMIC_SEQ_CST);
}

}  // namespace

// The inline GetSignalData's process check (see the header): set when the library loads, renewed
// in a child made by fork.
DWORD CSMemoryInterface::InitProcessId() {
    moxsm::wake::CallInForkChild(&CSMemoryInterface::RenewProcessId);
    return GetCurrentProcessId();
}

void CSMemoryInterface::RenewProcessId() {
    __atomic_store_n(&ms_dwProcessId, GetCurrentProcessId(), __ATOMIC_RELAXED);
}

DWORD CSMemoryInterface::ms_dwProcessId = CSMemoryInterface::InitProcessId();

BOOL CSMemoryInterface::SetWakeOnChange(BOOL bWakeOnChange) {
    if (!IsCreatorProcess()) return FALSE;
    if (m_pTimer) return FALSE;  // started: the waiter follows the setting of the start
    try {
        std::lock_guard<std::mutex> guard(s_monitorsMutex);
        if (!s_monitors)
            s_monitors = new std::map<const CSMemoryInterface*, std::unique_ptr<WakeMonitor>>;
        std::unique_ptr<WakeMonitor>& pMonitor = (*s_monitors)[this];
        if (!pMonitor) pMonitor.reset(new WakeMonitor);
        pMonitor->pOwner = this;
        pMonitor->bWanted = bWakeOnChange != 0;
    } catch (...) {  // bad_alloc: nothing recorded, wake on change stays as it was
        return FALSE;
    }
    return TRUE;
}

BOOL CSMemoryInterface::WakeBlockChanged(unsigned long long* pSeen, BOOL bAnnounced) {
    SMoxMemoryState* st = m_pMemoryState;
    if (!st) return FALSE;
    unsigned long long now[moxsm::kSignalWords];
    {
        // Under the copy lock, as the tick: DeleteMemory takes the view away under it.
        moxsm::CopyGuard guard(st);
        const void* pBlock = GetSignalData();
        if (!pBlock) return FALSE;
        // The view is held, and with it the lock, until the guard is let go.
        if (bAnnounced) moxsm::wake::AfterAnnounce(m_pLock);
        CopyWords(now, pBlock);
    }
    if (memcmp(now, pSeen, sizeof now) == 0) return FALSE;
    memcpy(pSeen, now, sizeof now);
    return TRUE;
}

// A wake-up brings the timer's next tick forward rather than running a tick of its own, so that
// every tick is the timer's, with one set of rules for stopping and destroying from inside it.
void CSMemoryInterface::WakeWaiterMain(void* pContext) {
    using namespace moxsm::wake;
    WakeMonitor* pMonitor = static_cast<WakeMonitor*>(pContext);
    CSMemoryInterface* pThis = pMonitor->pOwner;
    uint64_t* pWord = Word(pMonitor->pObject);
    unsigned long long seen[moxsm::kSignalWords] = {};
    pThis->WakeBlockChanged(seen, FALSE);
    for (;;) {
        uint32_t seq = Announce(pWord);
        // Announced first, then looked: a change made before the announcement is seen here, one
        // made after it finds the announcement and wakes us.
        if (pMonitor->bStop.load()) {
            if (!Withdraw(pWord, seq)) TakeLateWake(pMonitor->pObject);
            return;
        }
        if (pThis->WakeBlockChanged(seen, TRUE)) {
            pThis->FireTimerNow();
            if (!Withdraw(pWord, seq)) {
                // A writer took the announcement as we looked: its call answered by this tick.
                TakeLateWake(pMonitor->pObject);
                CountWakeUp();
                PassWake(pMonitor->pObject, seq, true);
            }
            continue;
        }
        WaitResult r = WaitFor(pMonitor->pObject, seq, kLongestSleepMs);
        if (Withdraw(pWord, seq)) {
            // Not taken by a writer: a time-out, or a wake-up meant for another sleeper.
            if (r == WaitResult::Woken) {
                ReturnWake(pMonitor->pObject);
                PassWake(pMonitor->pObject, seq, false);
            }
            continue;
        }
        if (r == WaitResult::TimedOut) TakeLateWake(pMonitor->pObject);
        CountWakeUp();
        PassWake(pMonitor->pObject, seq, true);
        if (pMonitor->bStop.load()) return;
        if (pThis->WakeBlockChanged(seen, FALSE)) pThis->FireTimerNow();
    }
}

#if !defined(_WIN32)
namespace {
// A monitor woken twice within kBurst naps: it takes its next look kNapUs after the second one's
// tick, unannounced, and naps on while each look finds the block changed, instead of going back
// to sleep announced at once. The writers of a burst then make no call while it lasts (an
// announcement spread over the cycle of each of dozens of monitors would cost them one call
// each), each nap's tick reports every change made meanwhile, and the first quiet nap puts the
// monitor back to sleep announced. A single change, or changes further apart, still wake the
// monitor as soon as they are made.
constexpr auto kBurst = std::chrono::milliseconds(1);
constexpr DWORD kNapUs = 100;
}  // namespace

// The pool watch's hooks, on the monitor's pool thread before and after each of its sleeps: the
// waiter's loop, cut at its sleep. Announced first, then looked, as there.
bool CSMemoryInterface::WakePrepare(void* pContext, unsigned int** ppWord, unsigned int* pValue) {
    using namespace moxsm::wake;
    WakeMonitor* pMonitor = static_cast<WakeMonitor*>(pContext);
    CSMemoryInterface* pThis = pMonitor->pOwner;
    if (pMonitor->bNapping) {
        // After a nap's tick: while the block goes on changing, nap on, announcing nothing, so
        // that the burst's writers make no call; one quiet nap ends it.
        if (pThis->WakeBlockChanged(pMonitor->seen, FALSE)) {
            pThis->FireTimerIn(kNapUs);
            return false;
        }
        pMonitor->bNapping = false;
    } else if (pMonitor->bNapDue) {
        pMonitor->bNapDue = false;
        pMonitor->bNapping = true;
        pThis->FireTimerIn(kNapUs);
        return false;
    }
    uint64_t* pWord = Word(pMonitor->pObject);
    uint32_t seq = Announce(pWord);
    if (!pThis->WakeBlockChanged(pMonitor->seen, TRUE)) {
        pMonitor->seq = seq;
        *ppWord = SequenceWord(pMonitor->pObject);
        *pValue = seq;
        return true;
    }
    pThis->FireTimerNow();  // the pool sees the tick due and runs it before it sleeps
    if (!Withdraw(pWord, seq)) {
        CountWakeUp();  // a writer took the announcement as we looked: answered by this tick
        PassWake(pMonitor->pObject, seq, true);
    }
    return false;
}

void CSMemoryInterface::WakeAfter(void* pContext) {
    using namespace moxsm::wake;
    WakeMonitor* pMonitor = static_cast<WakeMonitor*>(pContext);
    CSMemoryInterface* pThis = pMonitor->pOwner;
    uint32_t seq = pMonitor->seq;
    // Standing: a time-out, a kick of the pool, or a wake-up meant for another sleeper.
    bool bTaken = !Withdraw(Word(pMonitor->pObject), seq);
    PassWake(pMonitor->pObject, seq, bTaken);
    if (!bTaken) return;
    CountWakeUp();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    pMonitor->bNapDue = now - pMonitor->lastWake < kBurst;
    pMonitor->lastWake = now;
    if (pThis->WakeBlockChanged(pMonitor->seen, FALSE)) pThis->FireTimerNow();
}
#endif

// Called by StartThread once the timer runs. TRUE when no waiter is wanted or it runs.
BOOL CSMemoryInterface::StartWake() {
    if (!IsCreatorProcess()) return TRUE;  // a forked child's StartThread has refused already
    WakeMonitor* pMonitor = Find(this);
    if (!pMonitor || !pMonitor->bWanted) return TRUE;
    std::lock_guard<std::mutex> guard(pMonitor->startStop);
    if (pMonitor->waiter.joinable() || pMonitor->bPoolWatch)
        return TRUE;                    // another StartThread set it up
    if (!GetSignalData()) return TRUE;  // no region: the monitor ticks on its period, as before
    // The waiter's own hold: the count stays open while it sleeps on it, also when DeleteMemory
    // releases the region's hold meanwhile.
    moxsm::wake::Acquire(m_nMemoryType, moxsm::RegionName(m_nMemoryType));
    pMonitor->pObject = moxsm::wake::Get(m_nMemoryType);
#if !defined(_WIN32)
    if (pMonitor->pObject) {
        memset(pMonitor->seen, 0, sizeof pMonitor->seen);
        pMonitor->lastWake = std::chrono::steady_clock::now() - kBurst;
        pMonitor->bNapDue = false;
        pMonitor->bNapping = false;
        WakeBlockChanged(pMonitor->seen, FALSE);
        MoxPoolWatch watch{&CSMemoryInterface::WakePrepare, &CSMemoryInterface::WakeAfter,
                           pMonitor};
        pMonitor->bPoolWatch = MoxSetPoolWatch(m_pPool, &watch) != FALSE;
        if (pMonitor->bPoolWatch) return TRUE;
    }
#endif
    if (pMonitor->pObject) {
        pMonitor->bStop.store(false);
        try {
            pMonitor->waiter = std::thread(WakeWaiterMain, pMonitor);
            return TRUE;
        } catch (...) {  // no thread
        }
    }
    pMonitor->pObject = nullptr;
    moxsm::wake::Release(m_nMemoryType);
    return FALSE;
}

void CSMemoryInterface::StopWake() {
    // In a child made by fork the waiter is not there to join, and the table's mutex may be held
    // for ever by a thread of the parent.
    if (!IsCreatorProcess()) return;
    WakeMonitor* pMonitor = Find(this);
    if (!pMonitor) return;
    // The waiter never waits for a tick, so this also serves a stop from inside one.
    std::lock_guard<std::mutex> guard(pMonitor->startStop);
#if !defined(_WIN32)
    if (pMonitor->bPoolWatch) {
        // Returns once the pool's thread is out of the hooks, which never wait for a tick.
        MoxSetPoolWatch(m_pPool, nullptr);
        pMonitor->bPoolWatch = false;
        pMonitor->pObject = nullptr;
        moxsm::wake::Release(m_nMemoryType);
        return;
    }
#endif
    if (!pMonitor->waiter.joinable()) return;
    pMonitor->bStop.store(true);
    // Our waiter sleeps among the type's other sleepers: wake them all, as a writer would; the
    // others find nothing changed and sleep again.
    moxsm::wake::WakeAll(m_nMemoryType);
    pMonitor->waiter.join();
    pMonitor->pObject = nullptr;
    moxsm::wake::Release(m_nMemoryType);
}

namespace moxsm {
namespace wake {

// The destructor's last step: the object's entry goes with it.
void ForgetMonitor(const CSMemoryInterface* pObject) {
    std::lock_guard<std::mutex> guard(s_monitorsMutex);
    if (s_monitors) s_monitors->erase(pObject);
}

}  // namespace wake
}  // namespace moxsm
