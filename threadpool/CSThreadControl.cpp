// The private pool, cleanup group and callback environment that both workers run on.
#include "MoxSharedMemory.h"
#include "platform/common/this_module.h"
#include "platform/platform.h"

CSThreadControl::CSThreadControl(int nThreadCount)
    : m_nThreadCount(nThreadCount),
      m_nCreateState(0),
      m_pPool(nullptr),
      m_CallbackEnv(),
      m_pCleanupGroup(nullptr),
      m_dwCreatorProcessId(GetCurrentProcessId()) {
    CreateThread(m_nThreadCount);
}

CSThreadControl::~CSThreadControl() { CloseThread(); }

int CSThreadControl::GetThreadCount() const { return m_nThreadCount; }

BOOL CSThreadControl::IsCreatorProcess() const {
    return GetCurrentProcessId() == m_dwCreatorProcessId ? TRUE : FALSE;
}

void CSThreadControl::CreateThread(int nThreadCount) {
    InitializeThreadpoolEnvironment(&m_CallbackEnv);
    m_pPool = CreateThreadpool(nullptr);
    if (!m_pPool) {
        CloseThread();
        return;
    }
    m_nCreateState = 1;
    // Passed on unchanged: what a count below 1 means is the pool's business.
    SetThreadpoolThreadMaximum(m_pPool, static_cast<DWORD>(nThreadCount));
    if (!SetThreadpoolThreadMinimum(m_pPool, 1)) {
        CloseThread();
        return;
    }
    m_pCleanupGroup = CreateThreadpoolCleanupGroup();
    if (!m_pCleanupGroup) {
        CloseThread();
        return;
    }
    m_nCreateState = 2;
    SetThreadpoolCallbackPool(&m_CallbackEnv, m_pPool);
    SetThreadpoolCallbackCleanupGroup(&m_CallbackEnv, m_pCleanupGroup, nullptr);
    // Every callback of this environment runs code of this library, and the last one can still be
    // returning when its object's destructor has returned: the pool holds the module loaded until
    // then, so that a host may unload the library right after destroying its last object.
    SetThreadpoolCallbackLibrary(&m_CallbackEnv, MoxThisModule());
    m_nCreateState = 3;
}

void CSThreadControl::CloseThread() {
    switch (m_nCreateState) {
        case 3:
            // Members still open are released after all their callbacks, queued ones included.
            CloseThreadpoolCleanupGroupMembers(m_pCleanupGroup, FALSE, nullptr);
            // fall through
        case 2:
            CloseThreadpoolCleanupGroup(m_pCleanupGroup);
            m_pCleanupGroup = nullptr;
            // fall through
        case 1:
            CloseThreadpool(m_pPool);
            m_pPool = nullptr;
            break;
        default: break;
    }
    m_nCreateState = 0;
}
