// The periodic timer worker: one pool timer whose ticks run TimerThreadProcess.
#include "platform/platform.h"

CSTimerThread::CSTimerThread(DWORD dwPeriod, int nThreadCount)
    : CSThreadControl(nThreadCount), m_dwPeriod(dwPeriod), m_pTimer(nullptr) {}

CSTimerThread::~CSTimerThread() { CSTimerThread::StopThread(); }

BOOL CSTimerThread::StartThread() { return CreateTimerThread(this); }

void CSTimerThread::StopThread() { CloseTimerThread(); }

DWORD CSTimerThread::GetPeriod() const { return m_dwPeriod; }

BOOL CSTimerThread::CreateTimerThread(void* pContext) {
    if (m_pTimer) return FALSE;
    if (!m_pPool || !m_pCleanupGroup) return FALSE;
    m_pTimer = CreateThreadpoolTimer(TimerCallback, pContext, &m_CallbackEnv);
    if (!m_pTimer) return FALSE;
    // -10,000,000 units of 100 ns: the first expiry comes 1 second after this call.
    long long ulDueTime = -10000000LL;
    FILETIME FileDueTime;
    FileDueTime.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ulDueTime));
    FileDueTime.dwHighDateTime =
        static_cast<DWORD>(static_cast<unsigned long long>(ulDueTime) >> 32);
    SetThreadpoolTimer(m_pTimer, &FileDueTime, m_dwPeriod, 0);
    return TRUE;
}

void CSTimerThread::CloseTimerThread() {
    if (!m_pTimer) return;
    // Disarm first: an expiry between the wait and the release could otherwise still queue a
    // tick that starts after we return.
    SetThreadpoolTimer(m_pTimer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(m_pTimer, TRUE);
    CloseThreadpoolTimer(m_pTimer);
    m_pTimer = nullptr;
}

void CALLBACK CSTimerThread::TimerCallback(PTP_CALLBACK_INSTANCE pInstance, void* pContext,
                                           PTP_TIMER pTimer) {
    (void)pInstance;
    (void)pTimer;
    if (!pContext) return;
    static_cast<CSTimerThread*>(pContext)->TimerThreadProcess(pContext);
}
