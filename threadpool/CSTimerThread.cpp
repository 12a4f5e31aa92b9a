// The periodic timer worker: one pool timer whose ticks run TimerThreadProcess.
//
// Start and stop may come from several threads at once, and from inside a tick. m_pTimer is
// guarded by the state's mutex, which is never held while anything waits for a tick: a stop takes
// the timer out under the mutex, then waits and releases it outside, and counts itself in
// nClosing meanwhile so that a concurrent stop can wait for it to finish. A stop from inside a
// tick cannot wait for that tick; it hands the timer to the reaper, a process-wide pool of one
// thread that waits for the tick's end and releases the timer there. An object destroyed from
// inside its own tick hands its pool to the reaper as well, since a pool thread cannot release
// its own pool.
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>

#include "MoxSharedMemory.h"
#include "platform/common/atomics.h"
#include "platform/platform.h"
#include "threadpool/TickFrame.h"

struct SMoxTimerState {
    std::mutex mutex;            // guards everything here and the object's m_pTimer
    std::condition_variable cv;  // nClosing went down
    int nClosing = 0;            // timers taken out of m_pTimer and not yet released
    // Set when the object was destroyed from inside a tick while a timer was still being closed:
    // that closer then frees this state and releases the pool below.
    bool bOrphan = false;
    PTP_POOL pPool = nullptr;
    PTP_CLEANUP_GROUP pGroup = nullptr;
    int nCreateState = 0;
    const void* pRetired = nullptr;
};

namespace {

// The flag of m_nTimerCalls; the bits below it count the calls inside.
constexpr int kDestroying = 1 << 30;

#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local moxsm::TickFrame* t_pFrame = nullptr;

// Objects destroyed from inside their own tick whose timer the reaper has not released yet: an
// expiry that the platform queued before the disarm must not reach them. Rarely non-empty, so a
// tick reads one counter and takes the mutex only then.
int g_nRetired = 0;                           // atomically accessed: g_pRetired->size()
std::set<const void*>* g_pRetired = nullptr;  // guarded by RetiredMutex(); never freed

// Never destroyed, so that no static destructor runs while a pool thread may still be ending.
std::mutex& RetiredMutex() {
    static std::mutex* s_pMutex = new std::mutex;
    return *s_pMutex;
}

void Retire(const void* p, bool bRetire) {
    std::lock_guard<std::mutex> lock(RetiredMutex());
    if (!g_pRetired) g_pRetired = new (std::nothrow) std::set<const void*>;
    if (!g_pRetired) return;
    try {
        if (bRetire)
            g_pRetired->insert(p);
        else
            g_pRetired->erase(p);
    } catch (...) {
    }
    moxsm::StoreRelease(&g_nRetired, static_cast<int>(g_pRetired->size()));
}

bool IsRetired(const void* p) {
    if (moxsm::LoadAcquire(&g_nRetired) == 0) return false;
    std::lock_guard<std::mutex> lock(RetiredMutex());
    return g_pRetired && g_pRetired->count(p) != 0;
}

void ClosePool(PTP_POOL pPool, PTP_CLEANUP_GROUP pGroup, int nCreateState) {
    // The same steps, in the same order, as the pool environment's own release.
    if (nCreateState >= 3) CloseThreadpoolCleanupGroupMembers(pGroup, FALSE, nullptr);
    if (nCreateState >= 2) CloseThreadpoolCleanupGroup(pGroup);
    if (nCreateState >= 1) CloseThreadpool(pPool);
}

// What the reaper releases once the tick that handed it over has returned.
struct ReapJob {
    PTP_TIMER pTimer = nullptr;        // wait for its callbacks, then release it
    SMoxTimerState* pState = nullptr;  // the closer to count out of pState->nClosing
    const void* pRetired = nullptr;    // drop from the retired set after the timer is gone
    PTP_POOL pPool = nullptr;          // then release this pool
    PTP_CLEANUP_GROUP pGroup = nullptr;
    int nCreateState = 0;
};

void RunJob(ReapJob* job) {
    if (job->pTimer) {
        WaitForThreadpoolTimerCallbacks(job->pTimer, TRUE);
        CloseThreadpoolTimer(job->pTimer);
    }
    if (SMoxTimerState* s = job->pState) {
        std::unique_lock<std::mutex> lock(s->mutex);
        --s->nClosing;
        if (s->bOrphan && s->nClosing == 0) {
            job->pPool = s->pPool;
            job->pGroup = s->pGroup;
            job->nCreateState = s->nCreateState;
            job->pRetired = s->pRetired;
            lock.unlock();
            delete s;
        } else {
            s->cv.notify_all();  // under the mutex: a waiter may free s as soon as it sees 0
        }
    }
    if (job->pRetired) Retire(job->pRetired, false);
    ClosePool(job->pPool, job->pGroup, job->nCreateState);
    delete job;
}

void CALLBACK ReapCallback(PTP_CALLBACK_INSTANCE, void* pContext, PTP_WORK) {
    RunJob(static_cast<ReapJob*>(pContext));
}

// A pool of one thread, so that jobs run one after another; built on first use and kept for the
// process's life.
class CReaper {
public:
    CReaper() : m_env(), m_pPool(nullptr) {
        InitializeThreadpoolEnvironment(&m_env);
        m_pPool = CreateThreadpool(nullptr);
        if (!m_pPool) return;
        SetThreadpoolThreadMaximum(m_pPool, 1);
        SetThreadpoolCallbackPool(&m_env, m_pPool);
    }
    bool Submit(ReapJob* job) {
        if (!m_pPool) return false;
        PTP_WORK pWork = CreateThreadpoolWork(ReapCallback, job, &m_env);
        if (!pWork) return false;
        SubmitThreadpoolWork(pWork);
        CloseThreadpoolWork(pWork);  // freed by the pool once the job has run
        return true;
    }

private:
    TP_CALLBACK_ENVIRON m_env;
    PTP_POOL m_pPool;
};

bool SubmitToReaper(ReapJob* job) {
    static CReaper* s_pReaper = new (std::nothrow) CReaper;
    return s_pReaper && s_pReaper->Submit(job);
}

}  // namespace

namespace moxsm {

TickFrame* CurrentTickFrame() { return t_pFrame; }

bool InTickOf(const CSTimerThread* pOwner) {
    for (TickFrame* f = t_pFrame; f; f = f->pOuter)
        if (f->pOwner == pOwner) return true;
    return false;
}

}  // namespace moxsm

CSTimerThread::CSTimerThread(DWORD dwPeriod, int nThreadCount)
    : CSThreadControl(nThreadCount),
      m_dwPeriod(dwPeriod),
      m_pTimer(nullptr),
      m_pTimerState(new (std::nothrow) SMoxTimerState),
      m_nTimerCalls(0) {}

CSTimerThread::~CSTimerThread() {
    // No start or stop enters from now on; those already inside (on other threads) end first.
    // From inside a tick, a stop on another thread may be waiting for this very tick: no wait.
    moxsm::FetchOrSeqCst(&m_nTimerCalls, kDestroying);
    if (!moxsm::InTickOf(this) && IsCreatorProcess())
        while ((moxsm::LoadAcquire(&m_nTimerCalls) & ~kDestroying) != 0) Sleep(1);
    DisarmTimer();
    SMoxTimerState* s = m_pTimerState;
    m_pTimerState = nullptr;
    if (!IsCreatorProcess()) return;  // its mutex may be held for ever: left to the child's exit
    if (!moxsm::InTickOf(this)) {
        delete s;
        return;
    }
    // Destroyed from inside its own tick: the tick's code must not touch the object again, and
    // the pool that runs the tick is released elsewhere once the tick has returned.
    for (moxsm::TickFrame* f = t_pFrame; f; f = f->pOuter)
        if (f->pOwner == this) f->bDestroyed = true;
    Retire(this, true);
    ReapJob* job = new (std::nothrow) ReapJob;
    if (s) {
        std::unique_lock<std::mutex> lock(s->mutex);
        if (s->nClosing > 0) {
            // A closer is still on its way: it frees the state and releases the pool.
            s->bOrphan = true;
            s->pPool = m_pPool;
            s->pGroup = m_pCleanupGroup;
            s->nCreateState = m_nCreateState;
            s->pRetired = this;
            lock.unlock();
            delete job;
            job = nullptr;
        } else {
            lock.unlock();
            delete s;
        }
    }
    if (job) {
        job->pPool = m_pPool;
        job->pGroup = m_pCleanupGroup;
        job->nCreateState = m_nCreateState;
        job->pRetired = this;
        // Without a reaper the pool is left behind: a leak, where releasing it here would free
        // the pool under its own running thread.
        if (!SubmitToReaper(job)) {
            delete job;
            Retire(this, false);
        }
    }
    m_pPool = nullptr;
    m_pCleanupGroup = nullptr;
    m_nCreateState = 0;  // the base's destructor finds nothing left to release
}

namespace {
// A due time relative to now, in (negative) units of 100 ns, as SetThreadpoolTimer takes it.
FILETIME RelativeDueTime(long long llUnits) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(llUnits));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(llUnits) >> 32);
    return ft;
}
}  // namespace

BOOL CSTimerThread::StartThread() { return CreateTimerThread(this); }

void CSTimerThread::StopThread() { CloseTimerThread(); }

// Counts a start or stop call in; FALSE once destruction has begun.
bool CSTimerThread::EnterTimerCall() {
    if (moxsm::FetchAddSeqCst(&m_nTimerCalls, 1) & kDestroying) {
        moxsm::FetchAdd(&m_nTimerCalls, -1);
        return false;
    }
    return true;
}

void CSTimerThread::LeaveTimerCall() { moxsm::FetchAdd(&m_nTimerCalls, -1); }

DWORD CSTimerThread::GetPeriod() const { return m_dwPeriod; }

BOOL CSTimerThread::CreateTimerThread(void* pContext) {
    if (!EnterTimerCall()) return FALSE;
    BOOL bOk = ArmTimer(pContext);
    LeaveTimerCall();
    return bOk;
}

void CSTimerThread::CloseTimerThread() {
    if (!EnterTimerCall()) return;
    DisarmTimer();
    LeaveTimerCall();
}

BOOL CSTimerThread::ArmTimer(void* pContext) {
    SMoxTimerState* s = m_pTimerState;
    if (!s || !IsCreatorProcess()) return FALSE;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (m_pTimer) return FALSE;
    if (!m_pPool || !m_pCleanupGroup) return FALSE;
    PTP_TIMER pTimer = CreateThreadpoolTimer(TimerCallback, pContext, &m_CallbackEnv);
    if (!pTimer) return FALSE;
    // -10,000,000 units of 100 ns: the first expiry comes 1 second after this call.
    FILETIME FileDueTime = RelativeDueTime(-10000000LL);
    SetThreadpoolTimer(pTimer, &FileDueTime, m_dwPeriod, 0);
    m_pTimer = pTimer;
    return TRUE;
}

// One unit of 100 ns from now: at once, and the period counts on from that tick.
void CSTimerThread::FireTimerNow() { FireTimerIn(0); }

void CSTimerThread::FireTimerIn(DWORD dwMicroseconds) {
    SMoxTimerState* s = m_pTimerState;
    if (!s || !IsCreatorProcess()) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!m_pTimer) return;
    FILETIME FileDueTime = RelativeDueTime(-1LL - 10LL * static_cast<long long>(dwMicroseconds));
    SetThreadpoolTimer(m_pTimer, &FileDueTime, m_dwPeriod, 0);
}

void CSTimerThread::DisarmTimer() {
    SMoxTimerState* s = m_pTimerState;
    if (!s) return;  // no state, no timer: CreateTimerThread refuses without one
    if (!IsCreatorProcess()) {
        // A child made by fork: the pool's threads are gone, so no tick runs to wait for, and the
        // state's mutex may have been held at the fork by one of them. Release what was inherited.
        PTP_TIMER pTimer = m_pTimer;
        m_pTimer = nullptr;
        if (pTimer) CloseThreadpoolTimer(pTimer);
        return;
    }
    const bool bInTick = moxsm::InTickOf(this);
    const bool bWait = !bInTick;
    std::unique_lock<std::mutex> lock(s->mutex);
    PTP_TIMER pTimer = m_pTimer;
    m_pTimer = nullptr;
    if (!pTimer) {
        // Another stop may still be closing the timer: return only once no tick can start.
        if (bWait) s->cv.wait(lock, [s] { return s->nClosing == 0; });
        return;
    }
    // Disarm first: an expiry between the wait and the release could otherwise still queue a
    // tick that starts after we return.
    SetThreadpoolTimer(pTimer, nullptr, 0, 0);
    ++s->nClosing;
    lock.unlock();
    if (bInTick) {
        ReapJob* job = new (std::nothrow) ReapJob;
        if (job) {
            job->pTimer = pTimer;
            job->pState = s;
            if (SubmitToReaper(job)) return;
            delete job;
        }
        // No reaper: release without the wait. No tick of ours is queued behind this one on the
        // single thread of a monitor's pool, since the timer is disarmed.
    } else if (bWait) {
        WaitForThreadpoolTimerCallbacks(pTimer, TRUE);
    }
    CloseThreadpoolTimer(pTimer);
    lock.lock();
    --s->nClosing;
    s->cv.notify_all();
}

void CALLBACK CSTimerThread::TimerCallback(PTP_CALLBACK_INSTANCE pInstance, void* pContext,
                                           PTP_TIMER pTimer) {
    (void)pInstance;
    (void)pTimer;
    if (!pContext || IsRetired(pContext)) return;
    CSTimerThread* pOwner = static_cast<CSTimerThread*>(pContext);
    moxsm::TickFrame frame{pOwner, false, t_pFrame};
    t_pFrame = &frame;
    pOwner->TimerThreadProcess(pContext);
    t_pFrame = frame.pOuter;
}
