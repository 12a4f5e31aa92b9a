// The work-item worker: each item runs once on the worker's pool and reaches the parent.
//
// Work objects are released as soon as they are no longer the latest: the code that replaces
// m_pWork (the next AddThreadData) closes the one it took out, which the pool frees once its
// item has run. So the worker holds at most one work object however many items it has run.
// m_pWork is only ever changed by atomic exchange, so every work object is taken out of it by
// exactly one caller, who alone closes it.
#include "threadpool/CSWorkThreadData.h"

#include "MoxSharedMemory.h"
#include "platform/common/atomics.h"
#include "platform/common/sharded_count.h"
#include "platform/platform.h"

namespace {
// Items made by client threads are freed by pool threads: a shared counter would move a cache
// line between them on every item.
moxsm::ShardedCount g_liveItems;
}  // namespace

CSWorkThreadData::CSWorkThreadData(CSWorkThread* pOwner)
    : m_pOwner(pOwner), m_dwDelay(0), m_dwHoldTime(1000), m_nIndex(-1), m_nBit(-1), m_bOn(1) {
    g_liveItems.Add(1);
}

CSWorkThreadData::~CSWorkThreadData() {
    m_pOwner = nullptr;
    g_liveItems.Add(-1);
}

void* CSWorkThreadData::operator new(size_t size, const char* file, int line) noexcept {
    return MoxDebugAlloc(size, file, line);
}
void CSWorkThreadData::operator delete(void* p, const char*, int) noexcept { MoxDebugFree(p); }
void CSWorkThreadData::operator delete(void* p) noexcept { MoxDebugFree(p); }

int CSWorkThreadData::LiveCount() { return g_liveItems.Get(); }

CSWorkThread::CSWorkThread(ISWorkThread2Parent* pParent, int nThreadCount)
    : CSThreadControl(nThreadCount), m_pWork(nullptr), m_pParent(pParent), m_nPendingItems(0) {}

CSWorkThread::~CSWorkThread() {
    // Withdraw every item that has not started: from now on items reach nobody and are freed.
    moxsm::StoreRelease(&m_pParent, static_cast<ISWorkThread2Parent*>(nullptr));
    CloseWorkThread();
    // In a child made by fork the items counted here belong to the parent's threads, which do
    // not exist in the child: nothing will end them, and none runs here.
    if (!IsCreatorProcess()) return;
    // Items that were running when the parent was cleared (earlier ones included) end first;
    // none may touch this worker once its own part is gone.
    while (moxsm::LoadAcquire(&m_nPendingItems) != 0) Sleep(1);
}

BOOL CSWorkThread::AddThreadData(int nIndex, int nBit, int bOn, DWORD dwDelay, DWORD dwHoldTime) {
    if (!moxsm::LoadAcquire(&m_pParent)) return FALSE;
    // A child made by fork has none of the pool's threads: an item queued there would never run.
    if (!IsCreatorProcess()) return FALSE;
    CSWorkThreadData* pItem = new (__FILE__, __LINE__) CSWorkThreadData(this);
    if (!pItem) return FALSE;
    pItem->m_nIndex = nIndex;
    pItem->m_nBit = nBit;
    pItem->m_bOn = bOn;
    pItem->m_dwDelay = dwDelay;
    pItem->m_dwHoldTime = dwHoldTime;
    if (!CreateWorkThread(pItem)) {
        delete pItem;
        return FALSE;
    }
    return TRUE;
}

BOOL CSWorkThread::CreateWorkThread(void* pContext) {
    if (!m_pPool || !m_pCleanupGroup) return FALSE;
    // Without an item the callback could not tell which worker it ran for, and the destructor
    // would wait for it for ever.
    if (!pContext) return FALSE;
    PTP_WORK pWork = CreateThreadpoolWork(WorkCallback, pContext, &m_CallbackEnv);
    if (!pWork) {
        PTP_WORK pOld = moxsm::Exchange(&m_pWork, static_cast<PTP_WORK>(nullptr));
        if (pOld) CloseThreadpoolWork(pOld);
        return FALSE;
    }
    moxsm::FetchAdd(&m_nPendingItems, 1);
    // Submit before publishing: once in m_pWork, CloseWorkThread may wait on it at any moment.
    SubmitThreadpoolWork(pWork);
    PTP_WORK pOld = moxsm::Exchange(&m_pWork, pWork);
    // The replaced work object still runs its item; closing only lets the pool free it then.
    if (pOld) CloseThreadpoolWork(pOld);
    return TRUE;
}

void CSWorkThread::CloseWorkThread() {
    PTP_WORK pWork = moxsm::Exchange(&m_pWork, static_cast<PTP_WORK>(nullptr));
    if (!pWork) return;
    // The destructor clears the parent first, so a latest item that has not started runs to
    // nothing and is freed; waiting for it, rather than cancelling it, leaves no item behind.
    if (IsCreatorProcess()) WaitForThreadpoolWorkCallbacks(pWork, FALSE);
    CloseThreadpoolWork(pWork);
}

void CSWorkThread::RunWorkThread(void* pContext) {
    if (!pContext) return;
    CSWorkThreadData* pItem = static_cast<CSWorkThreadData*>(pContext);
    if (pItem->m_pOwner) pItem->m_pOwner->WorkThreadProcess(pContext);
    delete pItem;
}

void CALLBACK CSWorkThread::WorkCallback(PTP_CALLBACK_INSTANCE pInstance, void* pContext,
                                         PTP_WORK pWork) {
    (void)pInstance;
    (void)pWork;
    if (!pContext) return;
    CSWorkThread* pOwner = static_cast<CSWorkThreadData*>(pContext)->m_pOwner;
    if (!pOwner) {
        delete static_cast<CSWorkThreadData*>(pContext);
        return;
    }
    pOwner->RunWorkThread(pContext);
    pOwner->ItemFinished();  // the last touch of the owner: its destructor may end right after
}

void CSWorkThread::WorkThreadProcess(void* pContext) {
    ISWorkThread2Parent* pParent = moxsm::LoadAcquire(&m_pParent);
    if (!pParent || !pContext) return;
    CSWorkThreadData* pItem = static_cast<CSWorkThreadData*>(pContext);
    pParent->ISWT2P_ProcessSendSignalData(pItem->m_nIndex, pItem->m_nBit, pItem->m_bOn,
                                          pItem->m_dwDelay, pItem->m_dwHoldTime);
}

void CSWorkThread::ItemFinished() { moxsm::FetchAdd(&m_nPendingItems, -1); }
