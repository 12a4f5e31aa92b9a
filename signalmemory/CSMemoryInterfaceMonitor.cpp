// The change monitor (a tick that compares the signal block with the previous copy and reports
// every changed signal), the clear that must stay apart from it, and the delayed pulses.
#include <limits.h>
#include <string.h>

#include "platform/common/atomics.h"
#include "platform/common/wake_event.h"
#include "platform/platform.h"
#include "signalmemory/SignalWords.h"

namespace {

// Bits of m_nTickState. A clear that finds a tick running sets kClearWanted, and no new tick
// starts while it is set, so that a monitor whose ticks follow one another without a pause
// cannot keep the clear waiting for ever.
enum TickState { kIdle = 0, kTicking = 1, kClearing = 2, kClearWanted = 4 };

// Clears `bits` of the state, keeping the others (a clear's wish in particular).
void DropState(int* pState, int bits) {
    moxsm::FetchAnd(pState, ~bits);
}

// The object whose tick runs on this thread, if any: a ClearSignalData made from inside the
// parent's notification must neither wait for that tick nor be kept apart from it.
// The initial-exec model makes it one thread-pointer-relative access instead of a call: the
// library is small and its one such variable fits the static TLS reserve even when loaded late.
#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local const CSMemoryInterface* t_pTicking = nullptr;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The value a notification carries for a signal that is now on: never 0.
int OnValue(int nBit) {
    if (nBit < 31) return 1 << nBit;
    if (nBit == 31) return INT_MIN;
    return static_cast<int>(1u << (nBit - 32));
}

}  // namespace

BOOL CSMemoryInterface::StartThread() {
    if (!m_pParent) return FALSE;
    if (!CreateTimerThread(static_cast<CSTimerThread*>(this))) return FALSE;
    if (StartWake()) return TRUE;
    CSTimerThread::StopThread();  // wake on change was asked for and cannot be had
    return FALSE;
}

void CSMemoryInterface::StopThread() {
    StopWake();  // before the timer: no wake-up submits a tick once the monitor stops
    CSTimerThread::StopThread();
}

void CSMemoryInterface::TimerThreadProcess(void* pContext) {
    (void)pContext;
    if (!m_pParent) return;
    void* const pBlock = GetSignalData();
    if (!pBlock) return;
    // A clear on another thread holds the state only while it zeroes 240 bytes; let it finish,
    // so that it counts as having run wholly before this tick.
    while (!moxsm::CompareExchange(&m_nTickState, static_cast<int>(kIdle),
                                   static_cast<int>(kTicking)))
        CpuRelax();
    t_pTicking = this;

    // Without the lock: every word is read whole, the reserved ones are copied along.
    unsigned long long* pCur = moxsm::BlockWords(m_CurSignal);
    const unsigned long long* pShared = static_cast<const unsigned long long*>(pBlock);
    for (int i = 0; i < moxsm::kBlockWords; ++i) pCur[i] = moxsm::LoadAcquire(pShared + i);

    for (int j = 0; j < moxsm::kSignalWords; ++j) {
        if (m_CurSignal.m_ullSignal[j] == m_PrevSignal.m_ullSignal[j]) continue;
        for (int k = 0; k < 64; ++k) {
            unsigned long long ullMask = 1ull << k;
            // Both words are read afresh: a ClearSignalData from inside the parent zeroes them,
            // which ends the rest of this tick's calls.
            unsigned long long ullCur = m_CurSignal.m_ullSignal[j] & ullMask;
            if (ullCur != (m_PrevSignal.m_ullSignal[j] & ullMask))
                m_pParent->ISMI2P_ProcessSignalChange(m_nMemoryType, j, k,
                                                      ullCur ? OnValue(k) : 0);
        }
    }
    m_PrevSignal = m_CurSignal;

    t_pTicking = nullptr;
    DropState(&m_nTickState, kTicking);
}

BOOL CSMemoryInterface::ClearSignalData() {
    void* pBlock = GetMemoryAddress(0);
    if (!pBlock) return FALSE;
    bool bFromTick = t_pTicking == this;
    if (!bFromTick) {
        // Wait for a running tick, which may be inside the parent's notification for a while;
        // once our wish is set, no further tick starts before we have cleared.
        for (;;) {
            int s = moxsm::LoadAcquire(&m_nTickState);
            if ((s & (kTicking | kClearing)) == 0) {
                if (moxsm::CompareExchange(&m_nTickState, s, static_cast<int>(kClearing))) break;
                continue;
            }
            if (!(s & kClearWanted)) {
                if (!moxsm::CompareExchange(&m_nTickState, s, s | kClearWanted)) continue;
            }
            Sleep(1);
        }
    }
    LockMemory();
    unsigned long long* pShared = static_cast<unsigned long long*>(pBlock);
    for (int i = 0; i < moxsm::kBlockWords; ++i) moxsm::StoreRelease(pShared + i, 0ull);
    m_CurSignal = SSignalBlock();
    m_PrevSignal = SSignalBlock();
    UnlockMemory();
    if (!bFromTick) DropState(&m_nTickState, kClearing);
    moxsm::wake::Notify(m_nMemoryType);
    return TRUE;
}

BOOL CSMemoryInterface::SendSignal(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                   DWORD dwHoldTime) {
    if (!m_pWorkThread) return FALSE;
    // INFINITE would hold a pool thread, and the object's destruction, for ever.
    if (dwDelay == INFINITE || dwHoldTime == INFINITE) return FALSE;
    return m_pWorkThread->AddThreadData(nIndex, nBit, bOn, dwDelay, dwHoldTime);
}

void CSMemoryInterface::ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn,
                                                     DWORD dwDelay, DWORD dwHoldTime) {
    Sleep(dwDelay);
    if (!SendSignal(nIndex, nBit, bOn)) return;
    Sleep(dwHoldTime);
    SendSignal(nIndex, nBit, bOn == 0 ? 1 : 0);
}
