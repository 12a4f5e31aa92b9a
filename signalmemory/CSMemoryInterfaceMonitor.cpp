// The change monitor (a tick that compares the signal block with the previous copy and reports
// every changed signal), the clear that must stay apart from it, and the delayed pulses.
// MemoryState.h says which of them may run together and who waits for whom.
#include <limits.h>
#include <string.h>

#include "MoxSharedMemory.h"
#include "platform/common/atomics.h"
#include "platform/platform.h"
#include "signalmemory/MemoryState.h"
#include "signalmemory/SignalWords.h"
#include "signalmemory/WakeCount.h"
#include "threadpool/TickFrame.h"

namespace {

// The object that ClearSignalData last cleared on this thread: a tick watches it across each call
// of the parent, so that a clear made from inside the notification ends the rest of the tick.
#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local const CSMemoryInterface* t_pLastCleared = nullptr;

// The value a notification carries for a signal that is now on: never 0.
int OnValue(int nBit) {
    if (nBit < 31) return 1 << nBit;
    if (nBit == 31) return INT_MIN;
    return static_cast<int>(1u << (nBit - 32));
}

}  // namespace

BOOL CSMemoryInterface::StartThread() {
    if (!m_pParent || !m_pMemoryState) return FALSE;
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
    SMoxMemoryState* st = m_pMemoryState;
    if (!m_pParent || !st) return;
    // Our own tick's marker, to notice a destruction from inside the notification.
    moxsm::TickFrame* pFrame = moxsm::CurrentTickFrame();
    if (pFrame && pFrame->pOwner != static_cast<const CSTimerThread*>(this)) pFrame = nullptr;

    SSignalBlock cur, prev;
    unsigned nClears;
    {
        // The copy and the baseline are taken as one against a clear, and against DeleteMemory
        // taking the view away.
        moxsm::CopyGuard guard(st);
        void* const pBlock = GetSignalData();
        if (!pBlock) return;
        // Without the named lock: every word is read whole, the reserved ones are copied along.
        unsigned long long* pCur = moxsm::BlockWords(m_CurSignal);
        const unsigned long long* pShared = static_cast<const unsigned long long*>(pBlock);
        for (int i = 0; i < moxsm::kBlockWords; ++i) pCur[i] = moxsm::LoadAcquire(pShared + i);
        cur = m_CurSignal;
        prev = m_PrevSignal;
        nClears = moxsm::LoadRelaxed(&st->clears);
    }

    // The calls work on the tick's own copies, with no lock held: a clear on another thread
    // never waits for the parent. It counts as having run after this tick: the calls go on, and
    // the cleared baseline stays.
    for (int j = 0; j < moxsm::kSignalWords; ++j) {
        if (cur.m_ullSignal[j] == prev.m_ullSignal[j]) continue;
        for (int k = 0; k < 64; ++k) {
            unsigned long long ullMask = 1ull << k;
            unsigned long long ullCur = cur.m_ullSignal[j] & ullMask;
            if (ullCur == (prev.m_ullSignal[j] & ullMask)) continue;
            t_pLastCleared = nullptr;
            m_pParent->ISMI2P_ProcessSignalChange(m_nMemoryType, j, k, ullCur ? OnValue(k) : 0);
            if (pFrame && pFrame->bDestroyed) return;  // the object is gone: touch nothing
            // A clear from inside the notification ends the rest of this tick's calls.
            if (t_pLastCleared == this) return;
        }
    }
    moxsm::CopyGuard guard(st);
    if (moxsm::LoadRelaxed(&st->clears) == nClears) m_PrevSignal = cur;
}

BOOL CSMemoryInterface::ClearSignalData() {
    SMoxMemoryState* st = m_pMemoryState;
    void* pBlock = GetMemoryAddress(0);
    if (!pBlock || !st) return FALSE;
    // The named lock first, which may wait for other processes; the copy lock only for the
    // zeroing, so that a tick never waits for more than that.
    LockMemory();
    {
        moxsm::CopyGuard guard(st);
        unsigned long long* pShared = static_cast<unsigned long long*>(pBlock);
        for (int i = 0; i < moxsm::kBlockWords; ++i) moxsm::StoreRelease(pShared + i, 0ull);
        m_CurSignal = SSignalBlock();
        m_PrevSignal = SSignalBlock();
        moxsm::StoreRelaxed(&st->clears, moxsm::LoadRelaxed(&st->clears) + 1u);
    }
    UnlockMemory();
    t_pLastCleared = this;
    moxsm::wake::Notify(m_nMemoryType);
    return TRUE;
}

BOOL CSMemoryInterface::SendSignal(int nIndex, int nBit, int bOn, DWORD dwDelay, DWORD dwHoldTime) {
    if (!m_pWorkThread) return FALSE;
    // A delay of INFINITE would never write anything, yet hold a pool thread and the object's
    // destruction for ever. A hold of INFINITE is a first write that is never reverted.
    if (dwDelay == INFINITE) return FALSE;
    return m_pWorkThread->AddThreadData(nIndex, nBit, bOn, dwDelay, dwHoldTime);
}

void CSMemoryInterface::ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                                     DWORD dwHoldTime) {
    Sleep(dwDelay);
    SMoxMemoryState* st = m_pMemoryState;
    if (!st) return;
    {
        // From the first write to the second, DeleteMemory and CreateMemory wait for this
        // pulse; while they change the region, a pulse that has not written yet writes nothing.
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->bGate) return;
        ++st->nHolding;
    }
    if (SendSignal(nIndex, nBit, bOn) && dwHoldTime != INFINITE) {
        Sleep(dwHoldTime);
        SendSignal(nIndex, nBit, bOn == 0 ? 1 : 0);
    }
    std::lock_guard<std::mutex> lock(st->mutex);
    if (--st->nHolding == 0) st->cv.notify_all();
}
