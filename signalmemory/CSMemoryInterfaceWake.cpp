// Wake on change for the monitor: a waiter thread per started monitor that sleeps on the memory
// type's event count (platform/common/wake_event.h) and, when a writer wakes it and the block
// differs from what it saw last, submits one tick to the monitor's pool, where it runs one at a
// time with the periodic ticks.
//
// The exported class keeps its layout, so the per-object state lives in a table of this file,
// keyed by the object. StartThread, StopThread and destruction of one object come one at a time
// (the monitor's contract), so an entry found under the table's mutex is used without it.
#include <string.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/common/atomics.h"
#include "platform/common/wake_event.h"
#include "platform/platform.h"
#include "signalmemory/SignalWords.h"

namespace {

// A sleeper also wakes after this long without a wake-up, so that one lost to a writer that died
// between taking the announcements and waking costs this much, not the rest of the run (the
// periodic ticks report the change meanwhile). Long, so that an idle monitor costs no more CPU
// than a polling one.
constexpr DWORD kLongestSleepMs = 10000;

struct WakeMonitor {
    CSMemoryInterface* pOwner = nullptr;
    bool bWanted = false;
    std::atomic<bool> bTickQueued{false};  // set by the waiter's submit, cleared as the tick starts
    std::thread waiter;               // runs while the monitor is started with a region
    std::atomic<bool> bStop{false};   // set by StopWake, read by the waiter
    PTP_WORK pWork = nullptr;         // the tick a wake-up submits; owned while the waiter runs
    moxsm::wake::Object* pObject = nullptr;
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
    for (int i = 0; i < moxsm::kSignalWords; ++i) pTo[i] = __atomic_load_n(pShared + i, __ATOMIC_SEQ_CST);
}

// True (and the copy brought up to date) when the block's signal words differ from the copy.
bool Changed(unsigned long long* pSeen, const void* pBlock) {
    unsigned long long now[moxsm::kSignalWords];
    CopyWords(now, pBlock);
    if (memcmp(now, pSeen, sizeof now) == 0) return false;
    memcpy(pSeen, now, sizeof now);
    return true;
}

bool SubmitTick(WakeMonitor* pMonitor) {
    if (pMonitor->bTickQueued.exchange(true)) return false;
    SubmitThreadpoolWork(pMonitor->pWork);
    return true;
}

void WaiterMain(WakeMonitor* pMonitor, const void* pBlock) {
    using namespace moxsm::wake;
    uint64_t* pWord = Word(pMonitor->pObject);
    unsigned long long seen[moxsm::kSignalWords];
    CopyWords(seen, pBlock);
    for (;;) {
        uint32_t seq = Announce(pWord);
        // Announced first, then looked: a change made before the announcement is seen here, one
        // made after it finds the announcement and wakes us.
        if (pMonitor->bStop.load()) {
            if (!Withdraw(pWord, seq)) TakeLateWake(pMonitor->pObject);
            return;
        }
        // A tick still queued reads the block after this change: no second one, and sleep.
        if (Changed(seen, pBlock) && SubmitTick(pMonitor)) {
            if (!Withdraw(pWord, seq)) {
                // A writer took the announcement as we looked: its call answered by this tick.
                TakeLateWake(pMonitor->pObject);
                CountWakeUp();
            }
            continue;
        }
        WaitResult r = WaitFor(pMonitor->pObject, seq, kLongestSleepMs);
        if (Withdraw(pWord, seq)) {
            // Not taken by a writer: a time-out, or a wake-up meant for another sleeper.
            if (r == WaitResult::Woken) ReturnWake(pMonitor->pObject);
            continue;
        }
        if (r == WaitResult::TimedOut) TakeLateWake(pMonitor->pObject);
        CountWakeUp();
        if (pMonitor->bStop.load()) return;
        if (Changed(seen, pBlock)) SubmitTick(pMonitor);
    }
}

}  // namespace

// The inline GetSignalData's process check (see the header): set when the library loads, renewed
// in a child made by fork.
DWORD CSMemoryInterface::InitProcessId() {
    // First, so that the platform's own renewal is registered, and so runs in a child, before
    // ours, which reads it.
    DWORD dwId = GetCurrentProcessId();
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, &CSMemoryInterface::RenewProcessId);
#endif
    return dwId;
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
        if (!s_monitors) s_monitors = new std::map<const CSMemoryInterface*, std::unique_ptr<WakeMonitor>>;
        std::unique_ptr<WakeMonitor>& pMonitor = (*s_monitors)[this];
        if (!pMonitor) pMonitor.reset(new WakeMonitor);
        pMonitor->pOwner = this;
        pMonitor->bWanted = bWakeOnChange != 0;
    } catch (...) {  // bad_alloc: nothing recorded, wake on change stays as it was
        return FALSE;
    }
    return TRUE;
}

void CALLBACK CSMemoryInterface::WakeTickCallback(PTP_CALLBACK_INSTANCE, void* pContext, PTP_WORK) {
    WakeMonitor* pMonitor = static_cast<WakeMonitor*>(pContext);
    // Cleared before the tick reads the block, so that a change the waiter sees from now on
    // gets a tick of its own.
    pMonitor->bTickQueued.store(false);
    CSMemoryInterface* pThis = pMonitor->pOwner;
    pThis->TimerThreadProcess(static_cast<CSTimerThread*>(pThis));
}

// Called by StartThread once the timer runs. TRUE when no waiter is wanted or it runs.
BOOL CSMemoryInterface::StartWake() {
    if (!IsCreatorProcess()) return TRUE;  // a forked child's StartThread has refused already
    WakeMonitor* pMonitor = Find(this);
    if (!pMonitor || !pMonitor->bWanted) return TRUE;
    const void* pBlock = GetSignalData();
    if (!pBlock) return TRUE;  // no region: the monitor ticks on its period, as before
    // The waiter's own hold: the count stays open while it sleeps on it (the region's hold does
    // too, but a DeleteMemory made against the rules while started must not pull it away).
    moxsm::wake::Acquire(m_nMemoryType, moxsm::RegionName(m_nMemoryType));
    pMonitor->pObject = moxsm::wake::Get(m_nMemoryType);
    if (pMonitor->pObject)
        pMonitor->pWork = CreateThreadpoolWork(WakeTickCallback, pMonitor, &m_CallbackEnv);
    if (pMonitor->pWork) {
        pMonitor->bStop.store(false);
        pMonitor->bTickQueued.store(false);
        try {
            pMonitor->waiter = std::thread(WaiterMain, pMonitor, pBlock);
            return TRUE;
        } catch (...) {  // no thread
        }
        CloseThreadpoolWork(pMonitor->pWork);
        pMonitor->pWork = nullptr;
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
    if (!pMonitor || !pMonitor->waiter.joinable()) return;
    pMonitor->bStop.store(true);
    // Our waiter sleeps among the type's other sleepers: wake them all, as a writer would; the
    // others find nothing changed and sleep again.
    moxsm::wake::WakeAll(m_nMemoryType);
    pMonitor->waiter.join();
    WaitForThreadpoolWorkCallbacks(pMonitor->pWork, TRUE);
    CloseThreadpoolWork(pMonitor->pWork);
    pMonitor->pWork = nullptr;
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
