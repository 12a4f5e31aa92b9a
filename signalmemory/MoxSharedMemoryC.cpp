// The C interface: each handle wraps CSMemoryInterface objects, so signals, the monitor and the
// pulses are the classes' own. A handle holds one object for its writes and pulses and, while a
// watch runs, a second object of the same memory type whose monitor runs with the watch's period
// (a CSMemoryInterface's period is fixed when it is constructed).
#include <limits.h>

#include <mutex>
#include <new>

#include "MoxSharedMemory.h"
#include "MoxSharedMemoryC.h"
#include "platform/common/failure.h"
#include "signalmemory/SignalWords.h"

#include "moxsm_version.h"  // written by the build from the project's version
#ifndef MOXSM_VERSION_STRING
#error "the build defines MOXSM_VERSION_STRING (the project version)"
#endif

namespace {

// The system error of this thread's latest failing C call, for moxsm_last_system_error.
thread_local int t_nSystemError = 0;

int Fail(int nCode, int nSystemError = 0) {
    t_nSystemError = nSystemError;
    return nCode;
}

// The reason the latest CreateMemory of this thread gave; never OK for a failure.
int FailFromCore() {
    moxsm::Failure f = moxsm::GetLastFailure();
    if (f.nReason == MOXSM_OK) return Fail(MOXSM_E_SYSTEM, f.nSystemError);
    return Fail(f.nReason, f.nSystemError);
}

bool SignalInRange(int nIndex, int nBit) {
    return nIndex >= 0 && nIndex < moxsm::kSignalWords && nBit >= 0 && nBit < 64;
}

// A CSMemoryInterface with the protected steps a handle needs made reachable.
class CMoxCObject : public CSMemoryInterface {
public:
    CMoxCObject(int nMemoryType, ISMemoryInterface2Parent* pParent, DWORD dwPeriod)
        : CSMemoryInterface(nMemoryType, pParent, dwPeriod) {}
    BOOL Open(size_t nDataSize) { return CreateMemory(nDataSize); }
    // The real size of the data area: an existing region may be smaller than asked.
    size_t DataSize() const { return m_pView ? m_dwMemorySize - m_dwHeaderSize : 0; }
};

// Forwards one watch's reports to its C callback. Declared before the object it serves, so that
// it exists before that object's monitor can call it.
struct CMoxCParent : ISMemoryInterface2Parent {
    moxsm_change_fn pCallback;
    void* pUser;
    const moxsm_region* pRegion;
    CMoxCObject* pObject;  // the object whose monitor calls this parent

    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override;
};

// The watch whose change callback runs on this thread, if any: moxsm_watch, moxsm_unwatch and
// moxsm_close of its handle would wait for the callback itself.
thread_local const CMoxCParent* t_pInCallback = nullptr;

void CMoxCParent::ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) {
    const CMoxCParent* pOuter = t_pInCallback;
    t_pInCallback = this;
    pCallback(pUser, nMemoryType, nIndex, nBit, bOn ? 1 : 0);
    t_pInCallback = pOuter;
}

bool InOwnCallback(const moxsm_region* r) { return t_pInCallback && t_pInCallback->pRegion == r; }

struct CMoxCWatch {
    CMoxCParent parent;
    CMoxCObject object;
    CMoxCWatch(int nMemoryType, DWORD dwPeriod, moxsm_change_fn pCallback, void* pUser,
               const moxsm_region* pRegion)
        : parent(), object(nMemoryType, &parent, dwPeriod) {
        parent.pCallback = pCallback;
        parent.pUser = pUser;
        parent.pRegion = pRegion;
        parent.pObject = &object;
    }
};

const unsigned kLiveMagic = 0x4D4F5853u;  // a handle that moxsm_close has not freed

}  // namespace

struct moxsm_region {
    unsigned nMagic;
    int nMemoryType;
    size_t nDataSize;
    CMoxCObject* pMain;   // writes, reads and pulses; owned
    std::mutex watchLock;  // guards pWatch: its creation, its removal and clears made through it
    CMoxCWatch* pWatch;   // the running watch, or null; owned
};

namespace {

bool Live(const moxsm_region* r) { return r && r->nMagic == kLiveMagic; }

// Stops and frees the handle's watch, if any. Not from inside the handle's callback.
void StopWatch(moxsm_region* r) {
    CMoxCWatch* pWatch;
    {
        std::lock_guard<std::mutex> hold(r->watchLock);
        pWatch = r->pWatch;
        r->pWatch = nullptr;
    }
    // Outside the lock: stopping waits for a running tick, whose callback may clear.
    if (pWatch) {
        pWatch->object.StopThread();
        delete pWatch;
    }
}

}  // namespace

extern "C" {

int moxsm_open(int memory_type, size_t data_size, moxsm_region** out) {
    if (!out) return Fail(MOXSM_E_INVALID_ARGUMENT);
    *out = nullptr;
    if (memory_type < MOXSM_MEMORY_TYPE_INSPECT || memory_type > MOXSM_MEMORY_TYPE_CONTROL ||
        data_size > MOXSM_MAX_DATA_SIZE)
        return Fail(MOXSM_E_INVALID_ARGUMENT);
    try {
        moxsm_region* r = new (std::nothrow) moxsm_region();
        if (!r) return Fail(MOXSM_E_NO_RESOURCES);
        r->nMemoryType = memory_type;
        r->nDataSize = data_size;
        r->pWatch = nullptr;
        // The period is never used: this object's monitor is not started.
        r->pMain = new (std::nothrow) CMoxCObject(memory_type, nullptr, 100);
        if (!r->pMain) {
            delete r;
            return Fail(MOXSM_E_NO_RESOURCES);
        }
        if (!r->pMain->Open(data_size)) {
            int nCode = FailFromCore();
            delete r->pMain;
            delete r;
            return nCode;
        }
        if (r->pMain->DataSize() < data_size) {
            delete r->pMain;
            delete r;
            return Fail(MOXSM_E_REGION_TOO_SMALL);
        }
        r->nMagic = kLiveMagic;
        *out = r;
        return MOXSM_OK;
    } catch (...) {
        return Fail(MOXSM_E_NO_RESOURCES);
    }
}

int moxsm_close(moxsm_region* r) {
    if (!r) return MOXSM_OK;
    if (!Live(r)) return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (InOwnCallback(r)) return Fail(MOXSM_E_IN_CALLBACK);
    StopWatch(r);
    r->nMagic = 0;
    delete r->pMain;
    delete r;
    return MOXSM_OK;
}

int moxsm_set(moxsm_region* r, int index, int bit, int on) {
    if (!Live(r) || !SignalInRange(index, bit)) return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (!r->pMain->SendSignal(index, bit, on)) return Fail(MOXSM_E_NOT_HELD);
    return MOXSM_OK;
}

int moxsm_get(moxsm_region* r, int index, int bit, int* on) {
    if (!Live(r) || !on || !SignalInRange(index, bit)) return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (!r->pMain->GetSignalData(index, bit, *on)) return Fail(MOXSM_E_NOT_HELD);
    return MOXSM_OK;
}

int moxsm_pulse(moxsm_region* r, int index, int bit, int on, unsigned int delay_ms,
                unsigned int hold_ms) {
    if (!Live(r) || !SignalInRange(index, bit) || delay_ms == 0xFFFFFFFFu)
        return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (!r->pMain->SendSignal(index, bit, on, delay_ms, hold_ms)) {
        if (!r->pMain->GetSignalData()) return Fail(MOXSM_E_NOT_HELD);
        // A hold without end is refused by the class: it would keep a pool thread for ever.
        if (hold_ms == 0xFFFFFFFFu) return Fail(MOXSM_E_INVALID_ARGUMENT);
        return Fail(MOXSM_E_NO_RESOURCES);
    }
    return MOXSM_OK;
}

int moxsm_clear(moxsm_region* r) {
    if (!Live(r)) return Fail(MOXSM_E_INVALID_ARGUMENT);
    BOOL bCleared;
    if (InOwnCallback(r)) {
        // Inside the watch's own tick: the watch cannot go away before the callback returns, and
        // the lock may be held by a clear on another thread that waits for this very tick.
        bCleared = t_pInCallback->pObject->ClearSignalData();
    } else {
        // Through the watch's object when one runs, so that the watch does not report the
        // signals this clear turns off, as a CSMemoryInterface's own monitor does not.
        std::lock_guard<std::mutex> hold(r->watchLock);
        bCleared = r->pWatch ? r->pWatch->object.ClearSignalData() : r->pMain->ClearSignalData();
    }
    return bCleared ? MOXSM_OK : Fail(MOXSM_E_NOT_HELD);
}

void* moxsm_data(moxsm_region* r, size_t* size) {
    if (size) *size = 0;
    if (!Live(r)) return nullptr;
    void* pData = r->pMain->GetMemoryData(0);
    if (pData && size) *size = r->pMain->DataSize();
    return pData;
}

void* moxsm_signals(moxsm_region* r) {
    if (!Live(r)) return nullptr;
    return r->pMain->GetSignalData();
}

int moxsm_watch(moxsm_region* r, unsigned int period_ms, moxsm_change_fn callback, void* user) {
    return moxsm_watch_ex(r, period_ms, 0, callback, user);
}

int moxsm_watch_ex(moxsm_region* r, unsigned int period_ms, unsigned int flags,
                   moxsm_change_fn callback, void* user) {
    if (!Live(r) || !callback || (flags & ~static_cast<unsigned>(MOXSM_WATCH_WAKE)) != 0)
        return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (InOwnCallback(r)) return Fail(MOXSM_E_IN_CALLBACK);
    try {
        std::lock_guard<std::mutex> hold(r->watchLock);
        if (r->pWatch) return Fail(MOXSM_E_ALREADY_WATCHING);
        CMoxCWatch* pWatch =
            new (std::nothrow) CMoxCWatch(r->nMemoryType, period_ms, callback, user, r);
        if (!pWatch) return Fail(MOXSM_E_NO_RESOURCES);
        // The same region as the handle's: it is held, so this opens it at its real size.
        if (!pWatch->object.Open(r->pMain->DataSize())) {
            int nCode = FailFromCore();
            delete pWatch;
            return nCode;
        }
        if (!pWatch->object.SetWakeOnChange((flags & MOXSM_WATCH_WAKE) ? TRUE : FALSE) ||
            !pWatch->object.StartThread()) {
            delete pWatch;
            return Fail(MOXSM_E_NO_RESOURCES);
        }
        r->pWatch = pWatch;
        return MOXSM_OK;
    } catch (...) {
        return Fail(MOXSM_E_NO_RESOURCES);
    }
}

int moxsm_unwatch(moxsm_region* r) {
    if (!Live(r)) return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (InOwnCallback(r)) return Fail(MOXSM_E_IN_CALLBACK);
    try {
        StopWatch(r);
    } catch (...) {
        return Fail(MOXSM_E_NO_RESOURCES);
    }
    return MOXSM_OK;
}

const char* moxsm_strerror(int code) {
    switch (code) {
        case MOXSM_OK: return "success";
        case MOXSM_E_INVALID_ARGUMENT: return "invalid argument";
        case MOXSM_E_NOT_HELD: return "the handle holds no usable region";
        case MOXSM_E_ACCESS: return "the region or its lock belongs to another user or has a refused mode";
        case MOXSM_E_NO_SPACE: return "no space for the region";
        case MOXSM_E_FILE_SIZE_LIMIT: return "the region exceeds the file size limit";
        case MOXSM_E_REGION_TOO_SMALL: return "the existing region is smaller than asked";
        case MOXSM_E_BAD_NAME: return "the system refused the region's name";
        case MOXSM_E_NO_RESOURCES: return "out of memory, threads or timers";
        case MOXSM_E_ALREADY_WATCHING: return "a watch runs already";
        case MOXSM_E_IN_CALLBACK: return "not allowed from inside the handle's own change callback";
        case MOXSM_E_SYSTEM: return "system error";
        case MOXSM_E_NO_SLOTS: return "every holder slot of the region's lock is taken";
        case MOXSM_E_DAMAGED: return "the region's lock or wake object is damaged (wrong size)";
        case MOXSM_E_WRONG_TYPE: return "the name is taken by something other than a shared-memory object";
        default: return "unknown error code";
    }
}

int moxsm_last_system_error(void) { return t_nSystemError; }

int moxsm_last_create_result(int* system_error) {
    moxsm::Failure f = moxsm::GetLastFailure();
    if (system_error) *system_error = f.nSystemError;
    return f.nReason;
}

const char* moxsm_version(void) { return MOXSM_VERSION_STRING; }

}  // extern "C"
