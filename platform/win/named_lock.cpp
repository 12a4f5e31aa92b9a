// The named semaphore object on Windows: a named mutex, not a semaphore, because only a mutex is
// released by the system when its holder dies; a wait then reports WAIT_ABANDONED and owns it,
// which counts as taken. The word that holder was updating is still whole, since signal words are
// written by single aligned stores. Differences from a binary semaphore that the library never
// relies on: the owning thread may take it again (it counts), and only that thread can release it.
#include "platform/common/fault.h"
#include "platform/common/framework.h"

CMoxNamedSemaphore::CMoxNamedSemaphore(LONG lInitialCount, LONG lMaxCount, const char* pstrName,
                                       LPSECURITY_ATTRIBUTES lpsaAttributes)
    : m_hObject(nullptr) {
    // Only the binary form is offered: a count of 1 at most, free at creation.
    if (lMaxCount != 1 || lInitialCount != 1) return;
    if (moxsm::fault::ShouldFail(moxsm::fault::Op::CreateNamedLock)) return;
    // Created unowned, or opened when another holder of the memory type made it first.
    m_hObject = CreateMutexA(lpsaAttributes, FALSE, pstrName);
}

CMoxNamedSemaphore::~CMoxNamedSemaphore() {
    if (m_hObject) CloseHandle(m_hObject);
}

BOOL CMoxNamedSemaphore::IsValid() const { return m_hObject != nullptr; }

BOOL CMoxNamedSemaphore::Lock(DWORD dwTimeout) {
    if (!m_hObject) return FALSE;
    DWORD dwResult = WaitForSingleObject(m_hObject, dwTimeout);
    return dwResult == WAIT_OBJECT_0 || dwResult == WAIT_ABANDONED;
}

BOOL CMoxNamedSemaphore::Unlock() {
    if (!m_hObject) return FALSE;
    return ReleaseMutex(m_hObject) ? TRUE : FALSE;
}

// A mutex is taken and released by system calls only.
BOOL CMoxNamedSemaphore::TryLockFast() { return FALSE; }
int CMoxNamedSemaphore::UnlockFast() { return kNotUnlocked; }
void CMoxNamedSemaphore::WakeAfterUnlock() {}
