// The signal memory object: its named region and lock, the address accessors, and the signal
// bits at the head of the region.
#include <string.h>

#include "MoxSharedMemoryC.h"
#include "platform/common/atomics.h"
#include "platform/common/failure.h"
#include "platform/common/wake_event.h"
#include "platform/platform.h"
#include "signalmemory/SignalWords.h"

// The const accessors return "void* const" and "const int" as declared in the public header.
#pragma GCC diagnostic ignored "-Wignored-qualifiers"

SSignalBlock::SSignalBlock() : m_ullSignal(), m_byReserved() {}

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
      m_nTickState(0) {
    m_pWorkThread = MoxNew<CSWorkThread>(__FILE__, __LINE__,
                                         static_cast<ISWorkThread2Parent*>(this), 5);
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
    moxsm::wake::ForgetMonitor(this);
}

BOOL CSMemoryInterface::CreateMemory(size_t nDataSize) {
    DeleteMemory();
    // The reason of a failure is kept for the C interface; the result stays a plain BOOL.
    moxsm::SetLastFailure(MOXSM_OK, 0);
    // Compared before adding, so that sizes near the largest 64-bit value cannot wrap.
    if (static_cast<unsigned long long>(nDataSize) > kLargestDataSize) {
        moxsm::SetLastFailure(MOXSM_E_INVALID_ARGUMENT, 0);
        return FALSE;
    }
    m_dwMemorySize = static_cast<DWORD>(nDataSize + m_dwHeaderSize);

    const char* strMemoryName = moxsm::RegionName(m_nMemoryType);
    if (!strMemoryName) {
        moxsm::SetLastFailure(MOXSM_E_INVALID_ARGUMENT, 0);
        return FALSE;
    }

    m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    m_dwMemorySize, strMemoryName);
    if (!m_hMapping) {
        moxsm::NoteSystemFailure();
        DeleteMemory();
        return FALSE;
    }
    m_pView = MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!m_pView) {
        moxsm::NoteSystemFailure();
        DeleteMemory();
        return FALSE;
    }
    // An existing region keeps the size its creator gave it. Bound every accessor by what was
    // really mapped, and refuse a region too small to hold the signal block.
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(m_pView, &mbi, sizeof mbi) == 0) {
        moxsm::NoteSystemFailure();
        DeleteMemory();
        return FALSE;
    }
    if (mbi.RegionSize < m_dwHeaderSize) {
        moxsm::SetLastFailure(MOXSM_E_REGION_TOO_SMALL, 0);
        DeleteMemory();
        return FALSE;
    }
    if (mbi.RegionSize < m_dwMemorySize) m_dwMemorySize = static_cast<DWORD>(mbi.RegionSize);

    char strLockName[64];
    strcpy(strLockName, strMemoryName);
    strcat(strLockName, kLockSuffix);
    m_pLock = MoxNew<CMoxNamedSemaphore>(__FILE__, __LINE__, 1, 1, strLockName, nullptr);
    if (!m_pLock || !m_pLock->IsValid()) {
        if (m_pLock) moxsm::NoteSystemFailure();
        else moxsm::SetLastFailure(MOXSM_E_NO_RESOURCES, 0);
        DeleteMemory();
        return FALSE;
    }
    // Whoever holds the region may write, and a write wakes the type's sleeping monitors, through
    // the type's wake-up count. The last step: the hold goes with a region and a valid lock,
    // which DeleteMemory recognises (and releases, also when the count could not be opened).
    if (!moxsm::wake::Acquire(m_nMemoryType, strMemoryName)) {
        moxsm::NoteSystemFailure();
        DeleteMemory();
        return FALSE;
    }
    return TRUE;
}

void CSMemoryInterface::DeleteMemory() {
    // Only a CreateMemory that reached its wake-up count leaves a valid lock with a view.
    if (m_pView && m_pLock && m_pLock->IsValid()) moxsm::wake::Release(m_nMemoryType);
    if (m_pView) {
        UnmapViewOfFile(m_pView);
        m_pView = nullptr;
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

void* CSMemoryInterface::GetMemoryAddress(DWORD dwOffset) {
    if (!m_pView) return nullptr;
    if (dwOffset >= m_dwMemorySize) return nullptr;
    return static_cast<char*>(m_pView) + dwOffset;
}

void* const CSMemoryInterface::GetMemoryAddress(DWORD dwOffset) const {
    if (!m_pView) return nullptr;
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

BOOL CSMemoryInterface::SendSignal(int nIndex, int nBit, int bOn) {
    if (nIndex < 0 || nIndex >= moxsm::kSignalWords) return FALSE;
    if (nBit < 0 || nBit >= 64) return FALSE;
    void* pBlock = GetMemoryAddress(0);
    if (!pBlock) return FALSE;
    LockMemory();
    unsigned long long* pWord = moxsm::SignalWord(pBlock, nIndex);
    unsigned long long ullMask = 1ull << nBit;
    unsigned long long ullWord = moxsm::LoadRelaxed(pWord);
    ullWord = bOn ? (ullWord | ullMask) : (ullWord & ~ullMask);
    // One aligned store: readers never see a mixture. Release, so that a reader who sees the
    // new value also sees what the writer did before (its data area writes, for one).
    moxsm::StoreRelease(pWord, ullWord);
    UnlockMemory();
    moxsm::wake::NotifyAfterUnlock(m_nMemoryType);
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
