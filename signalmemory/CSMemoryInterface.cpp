// The signal memory object: its named region and lock, the address accessors, and the signal
// bits at the head of the region.
#include <string.h>

#include "MoxSharedMemory.h"
#include "MoxSharedMemoryResult.h"
#include "platform/common/atomics.h"
#include "platform/common/failure.h"
#include "platform/platform.h"
#include "signalmemory/MemoryState.h"
#include "signalmemory/SignalWords.h"
#include "signalmemory/WakeCount.h"

// The const accessors return "void* const" and "const int" as declared in the public header.
#pragma GCC diagnostic ignored "-Wignored-qualifiers"

namespace {

// Semaphores and mappings share one namespace on Windows, so the lock's name must differ from
// every region name; the suffix keeps it distinct from the other types' locks as well.
const char kLockSuffix[] = "_Lock";

// Sizes up to this leave the total (data + 80-byte block) below 0xFFFFFFFF.
const unsigned long long kLargestDataSize = 0xFFFFFFAEull;

}  // namespace

CSMemoryInterface::CSMemoryInterface(int nMemoryType, ISMemoryInterface2Parent* pParent,
                                     DWORD dwPeriod)
    : CSTimerThread(dwPeriod, 1),
      ISWorkThread2Parent(),
      m_pParent(pParent),
      m_nMemoryType(nMemoryType),
      m_CurSignal(),
      m_PrevSignal(),
      m_dwMemorySize(0),
      m_dwHeaderSize(moxsm::kSignalBlockSize),
      m_pWorkThread(nullptr),
      m_pLock(nullptr),
      m_hMapping(nullptr),
      m_pView(nullptr),
      m_pMemoryState(new (std::nothrow) SMoxMemoryState) {
    m_pWorkThread =
        MoxNew<CSWorkThread>(__FILE__, __LINE__, static_cast<ISWorkThread2Parent*>(this), 5);
}

CSMemoryInterface::~CSMemoryInterface() {
    // Pulses first (they write through the view and the lock), then the monitor (it reads the
    // view), and only then the region itself.
    if (m_pWorkThread) {
        MoxDelete(m_pWorkThread);
        m_pWorkThread = nullptr;
    }
    CSMemoryInterface::StopThread();
    DeleteMemory();
    // In a child made by fork its mutex may be held for ever by a thread of the parent: left to
    // the child's exit.
    if (IsCreatorProcess()) delete m_pMemoryState;
    m_pMemoryState = nullptr;
    if (IsCreatorProcess()) moxsm::wake::ForgetMonitor(this);
}

BOOL CSMemoryInterface::BeginRegionChange() {
    SMoxMemoryState* st = m_pMemoryState;
    // In a child made by fork no pulse of this object runs, and a mutex that a thread of the
    // parent held at the fork stays held for ever: nothing to wait for, nothing to take.
    if (!st || !IsCreatorProcess()) return FALSE;
    std::unique_lock<std::mutex> lock(st->mutex);
    st->bGate = true;
    // A pulse that made its first write makes its second before the view goes.
    st->cv.wait(lock, [st] { return st->nHolding == 0; });
    return TRUE;
}

void CSMemoryInterface::EndRegionChange() {
    SMoxMemoryState* st = m_pMemoryState;
    std::lock_guard<std::mutex> lock(st->mutex);
    st->bGate = false;
}

void CSMemoryInterface::ReleaseRegion(BOOL bGuarded) {
    void* pView = m_pView;
    // Only an OpenRegion that reached its wake-up count publishes the view (see there). A child
    // made by fork leaves the count, as the region, to the process that opened it.
    if (pView && IsCreatorProcess()) moxsm::wake::Release(m_nMemoryType);
    if (pView) {
        // Take the view away from the tick first; it copies the block under the same lock.
        if (bGuarded) {
            moxsm::CopyGuard guard(m_pMemoryState);
            m_pView = nullptr;
            m_dwMemorySize = 0;
        } else {
            m_pView = nullptr;
        }
        UnmapViewOfFile(pView);
    }
    if (m_hMapping) {
        CloseHandle(m_hMapping);
        m_hMapping = nullptr;
    }
    if (m_pLock) {
        MoxDelete(m_pLock);
        m_pLock = nullptr;
    }
    m_dwMemorySize = 0;
}

BOOL CSMemoryInterface::CreateMemory(size_t nDataSize) {
    DeleteMemory();
    // The reason of a failure is kept for the C interface; the result stays a plain BOOL.
    moxsm::SetLastFailure(MOXSM_OK, 0);
    if (!BeginRegionChange()) {
        // No state, or an object that a forked child inherited and may not use.
        moxsm::SetLastFailure(m_pMemoryState ? MOXSM_E_INVALID_ARGUMENT : MOXSM_E_NO_RESOURCES, 0);
        return FALSE;
    }
    BOOL bOk = OpenRegion(nDataSize);
    EndRegionChange();
    return bOk;
}

BOOL CSMemoryInterface::OpenRegion(size_t nDataSize) {
    // Compared before adding, so that sizes near the largest 64-bit value cannot wrap.
    if (static_cast<unsigned long long>(nDataSize) > kLargestDataSize) {
        moxsm::SetLastFailure(MOXSM_E_INVALID_ARGUMENT, 0);
        return FALSE;
    }
    m_dwMemorySize = static_cast<DWORD>(nDataSize + m_dwHeaderSize);

    const char* strMemoryName = moxsm::RegionName(m_nMemoryType);
    if (!strMemoryName) {
        moxsm::SetLastFailure(MOXSM_E_INVALID_ARGUMENT, 0);
        m_dwMemorySize = 0;
        return FALSE;
    }

    m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    m_dwMemorySize, strMemoryName);
    if (!m_hMapping) {
        moxsm::NoteSystemFailure();
        ReleaseRegion(TRUE);
        return FALSE;
    }
    // Held in a local until the lock exists too: the tick and the pulses see a view only
    // together with its lock.
    void* pView = MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!pView) {
        moxsm::NoteSystemFailure();
        ReleaseRegion(TRUE);
        return FALSE;
    }
    // An existing region keeps the size its creator gave it. Bound every accessor by what was
    // really mapped, and refuse a region too small to hold the signal block.
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(pView, &mbi, sizeof mbi) == 0) {
        moxsm::NoteSystemFailure();
        UnmapViewOfFile(pView);
        ReleaseRegion(TRUE);
        return FALSE;
    }
    if (mbi.RegionSize < m_dwHeaderSize) {
        moxsm::SetLastFailure(MOXSM_E_REGION_TOO_SMALL, 0);
        UnmapViewOfFile(pView);
        ReleaseRegion(TRUE);
        return FALSE;
    }
    if (mbi.RegionSize < m_dwMemorySize) m_dwMemorySize = static_cast<DWORD>(mbi.RegionSize);

    char strLockName[64];
    strcpy(strLockName, strMemoryName);
    strcat(strLockName, kLockSuffix);
    m_pLock = MoxNew<CMoxNamedSemaphore>(__FILE__, __LINE__, 1, 1, strLockName, nullptr);
    if (!m_pLock || !m_pLock->IsValid()) {
        if (m_pLock)
            moxsm::NoteSystemFailure();
        else
            moxsm::SetLastFailure(MOXSM_E_NO_RESOURCES, 0);
        UnmapViewOfFile(pView);
        ReleaseRegion(TRUE);
        return FALSE;
    }
    // Whoever holds the region may write, and a write wakes the type's sleeping monitors, through
    // the type's wake-up count; the hold goes with the published view, which ReleaseRegion gives
    // back (a failed open's hold is given back here).
    if (!moxsm::wake::Acquire(m_nMemoryType, strMemoryName)) {
        moxsm::NoteSystemFailure();
        moxsm::wake::Release(m_nMemoryType);
        UnmapViewOfFile(pView);
        ReleaseRegion(TRUE);
        return FALSE;
    }
    moxsm::CopyGuard guard(m_pMemoryState);
    m_pView = pView;
    return TRUE;
}

void CSMemoryInterface::DeleteMemory() {
    if (BeginRegionChange()) {
        ReleaseRegion(TRUE);
        EndRegionChange();
    } else {
        // A child made by fork releases what it inherited, with no other thread to keep off.
        ReleaseRegion(FALSE);
    }
}

// Every signal operation comes here. The process check reads the id the inline GetSignalData
// compares with, which the library keeps current (a forked child renews it); the call is only
// asked when the two differ, in case a static object of a client is used before the library's
// own initialisation has set it.
inline bool CSMemoryInterface::InCreatorProcess() const {
    return m_dwCreatorProcessId == ms_dwProcessId || m_dwCreatorProcessId == GetCurrentProcessId();
}

void* CSMemoryInterface::GetMemoryAddress(DWORD dwOffset) {
    if (!m_pView || !InCreatorProcess()) return nullptr;
    if (dwOffset >= m_dwMemorySize) return nullptr;
    return static_cast<char*>(m_pView) + dwOffset;
}

void* const CSMemoryInterface::GetMemoryAddress(DWORD dwOffset) const {
    if (!m_pView || !InCreatorProcess()) return nullptr;
    if (dwOffset >= m_dwMemorySize) return nullptr;
    return static_cast<char*>(m_pView) + dwOffset;
}

void* CSMemoryInterface::GetMemoryData(DWORD dwOffset) {
    if (!m_pView) return nullptr;
    // While a view is held the size is at least the header, and an offset below the data size
    // keeps the header + offset sum from wrapping.
    if (dwOffset >= m_dwMemorySize - m_dwHeaderSize) return nullptr;
    return GetMemoryAddress(m_dwHeaderSize + dwOffset);
}

void* const CSMemoryInterface::GetMemoryData(DWORD dwOffset) const {
    if (!m_pView) return nullptr;
    if (dwOffset >= m_dwMemorySize - m_dwHeaderSize) return nullptr;
    return GetMemoryAddress(m_dwHeaderSize + dwOffset);
}

BOOL CSMemoryInterface::LockMemory() {
    if (!m_pLock) return FALSE;
    return m_pLock->Lock(INFINITE);
}

BOOL CSMemoryInterface::UnlockMemory() {
    if (!m_pLock) return FALSE;
    return m_pLock->Unlock();
}

namespace {

// Under the lock: one aligned store, so that readers never see a mixture. Release, so that a
// reader who sees the new value also sees what the writer did before (its data area writes).
inline void WriteSignal(void* pBlock, int nIndex, int nBit, int bOn) {
    unsigned long long* pWord = moxsm::SignalWord(pBlock, nIndex);
    unsigned long long ullMask = 1ull << nBit;
    unsigned long long ullWord = moxsm::LoadRelaxed(pWord);
    ullWord = bOn ? (ullWord | ullMask) : (ullWord & ~ullMask);
    moxsm::StoreRelease(pWord, ullWord);
}

// SendSignal's ways out of its fast path, out of line, so that the fast path needs no frame: each
// is its last call, with no more arguments than registers carry. nBitOn is the bit, plus
// kBitOn when it is to be set.
constexpr int kBitOn = 0x100;

__attribute__((noinline)) BOOL SendSignalLocked(void* pBlock, CMoxNamedSemaphore* pLock,
                                                DWORD dwCreator, int nMemoryType, int nIndex,
                                                int nBitOn) {
    if (!pBlock || dwCreator != GetCurrentProcessId()) return FALSE;
    int nBit = nBitOn & 0xff, bOn = nBitOn & kBitOn;
    if (pLock) pLock->Lock(INFINITE);
    WriteSignal(pBlock, nIndex, nBit, bOn);
    if (pLock) pLock->Unlock();
    moxsm::wake::NotifyAfterUnlock(nMemoryType);
    return TRUE;
}

__attribute__((noinline)) BOOL SendSignalUnlock(CMoxNamedSemaphore* pLock, int nUnlocked,
                                                int nMemoryType) {
    if (nUnlocked == CMoxNamedSemaphore::kUnlockedWake)
        pLock->WakeAfterUnlock();
    else
        pLock->Unlock();
    moxsm::wake::NotifyAfterUnlock(nMemoryType);
    return TRUE;
}

__attribute__((noinline)) BOOL SendSignalWake(int nMemoryType, uint64_t* pWord) {
    moxsm::wake::WakeSlow(nMemoryType, pWord);
    return TRUE;
}

}  // namespace

BOOL CSMemoryInterface::SendSignal(int nIndex, int nBit, int bOn) {
    if (static_cast<unsigned>(nIndex) >= static_cast<unsigned>(moxsm::kSignalWords) ||
        static_cast<unsigned>(nBit) >= 64u)
        return FALSE;
    // m_pView is non-null exactly while a region of at least the block is held.
    void* pBlock = m_pView;
    CMoxNamedSemaphore* pLock = m_pLock;
    if (!pBlock || !pLock || m_dwCreatorProcessId != ms_dwProcessId || !pLock->TryLockFast())
        return SendSignalLocked(pBlock, pLock, m_dwCreatorProcessId, m_nMemoryType, nIndex,
                                nBit | (bOn ? kBitOn : 0));
    WriteSignal(pBlock, nIndex, nBit, bOn);
    int nUnlocked = pLock->UnlockFast();
    if (nUnlocked != CMoxNamedSemaphore::kUnlocked)
        return SendSignalUnlock(pLock, nUnlocked, m_nMemoryType);
    if (uint64_t* pWord = moxsm::wake::SleepersAfterUnlock(m_nMemoryType))
        return SendSignalWake(m_nMemoryType, pWord);
    return TRUE;
}

const int CSMemoryInterface::GetSignalData(int nIndex, int nBit, int& bOn) const {
    if (nIndex < 0 || nIndex >= moxsm::kSignalWords || nBit < 0 || nBit >= 64) return FALSE;
    void* const pBlock = GetSignalData();
    if (!pBlock) return FALSE;
    unsigned long long ullMask = 1ull << nBit;
    unsigned long long ullWord = moxsm::LoadAcquire(moxsm::SignalWord(pBlock, nIndex));
    bOn = (ullWord & ullMask) == ullMask ? 1 : 0;
    return TRUE;
}

void* const CSMemoryInterface::GetSignalData() const { return GetMemoryAddress(0); }
