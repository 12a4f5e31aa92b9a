// The C interface: each handle wraps CSMemoryInterface objects, so signals, the monitor and the
// pulses are the classes' own. A handle holds one object for its writes and pulses and, while a
// watch runs, a second object of the same memory type whose monitor runs with the watch's period
// (a CSMemoryInterface's period is fixed when it is constructed).
//
// A handle is no pointer but a slot number and that slot's generation, so that a closed or stale
// handle is refused and never reaches the region that took its slot later. Each call counts
// itself into the slot's use count while it works; a close retires the slot first, then waits
// for the uses to end before it releases anything. A close or an unwatch from inside a change
// callback (any handle's, or any tick of the classes) does not wait: the release, or the stop of
// the watch, runs on a closer thread.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "MoxSharedMemory.h"
#include "MoxSharedMemoryC.h"
#include "platform/common/failure.h"
#include "platform/common/name_prefix.h"
#include "platform/common/sharded_count.h"
#include "platform/platform.h"
#include "signalmemory/PendingCloses.h"
#include "signalmemory/SignalWords.h"
#include "threadpool/TickFrame.h"

#include "moxsm_version.h"  // written by the build from the project's version
#ifndef MOXSM_VERSION_STRING
#error "the build defines MOXSM_VERSION_STRING (the project version)"
#endif

struct CMoxCRegion;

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
    CMoxCRegion* pRegion;  // outlives the watch: a watch left to the closer holds a reference
    CMoxCObject* pObject;  // the object whose monitor calls this parent
    std::atomic<bool> bStopped{false};  // set by an unwatch that could not wait: report no more

    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override;
};

// The watch whose change callback runs on this thread, if any: moxsm_watch and moxsm_unwatch of
// its handle would wait for the callback itself.
thread_local const CMoxCParent* t_pInCallback = nullptr;

struct CMoxCWatch {
    CMoxCParent parent;
    CMoxCObject object;
    CMoxCWatch(int nMemoryType, DWORD dwPeriod, moxsm_change_fn pCallback, void* pUser,
               CMoxCRegion* pRegion)
        : parent(), object(nMemoryType, &parent, dwPeriod) {
        parent.pCallback = pCallback;
        parent.pUser = pUser;
        parent.pRegion = pRegion;
        parent.pObject = &object;
    }
};

}  // namespace

// What a handle stands for while its slot is live.
struct CMoxCRegion {
    int nMemoryType = 0;
    size_t nDataSize = 0;
    bool bPrefix = false;  // opened with a prefix of its own (moxsm_open_ex), for its watches
    std::string strPrefix;
    CMoxCObject* pMain = nullptr;  // writes, reads and pulses; owned
    std::mutex watchLock;  // guards pWatch: its creation, its removal and clears made through it
    CMoxCWatch* pWatch = nullptr;      // the running watch, or null; owned
    std::atomic<bool> bClosed{false};  // set by moxsm_close: the watch reports nothing more
    // The handle's reference, and one for each watch that an unwatch left to the closer: the
    // last one out deletes the region.
    std::atomic<int> nRefs{1};

    const char* Prefix() const { return bPrefix ? strPrefix.c_str() : nullptr; }
};

namespace {

void CMoxCParent::ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) {
    // A close that could not wait for this tick has begun: the caller is done with the handle.
    if (bStopped.load(std::memory_order_acquire) ||
        pRegion->bClosed.load(std::memory_order_acquire))
        return;
    const CMoxCParent* pOuter = t_pInCallback;
    t_pInCallback = this;
    pCallback(pUser, nMemoryType, nIndex, nBit, bOn ? 1 : 0);
    t_pInCallback = pOuter;
}

bool InOwnCallback(const CMoxCRegion* r) { return t_pInCallback && t_pInCallback->pRegion == r; }

// Whether this thread runs a change callback or any tick: a close here must not wait for a tick,
// since that tick may be waiting for this one.
bool InAnyCallback() { return t_pInCallback || moxsm::CurrentTickFrame(); }

// --- The handle table ---
// A handle is (generation << kIndexBits) | (slot + 1). Slots live in chunks that are made on
// demand and never freed, so that a stale handle can always be checked against its slot.
constexpr int kIndexBits = 20;
constexpr uint32_t kMaxSlots = (1u << kIndexBits) - 1;
constexpr uint32_t kChunkSlots = 64;
constexpr uint32_t kChunks = (kMaxSlots + kChunkSlots - 1) / kChunkSlots;
constexpr int kPointerBits = static_cast<int>(sizeof(uintptr_t) * CHAR_BIT);
// A slot's state: its generation << 1 | live.
using State = uint64_t;
// A slot's generation wraps after this many closes; 0 is never used. A stale handle could only
// then reach a later one: the free list gives one slot back to an open-close loop each time, and
// one open and close takes some 230 us (2^31 of them: 6 days; 2^44: 130 years).
constexpr int kGenerationBits = kPointerBits - kIndexBits;
constexpr State kGenerationMask = (State(1) << kGenerationBits) - 1;
static_assert(kPointerBits < 64 || kGenerationBits >= 40, "a generation that wraps in years");

struct Slot {
    // generation << 1 | live. Written by open (live) and close (retired, then the next
    // generation); the uses only read it.
    std::atomic<State> state{State(1) << 1};
    std::atomic<uint32_t> nextFree{0};           // the free list's link: slot + 1 of the next, or 0
    std::atomic<CMoxCRegion*> pRegion{nullptr};  // set while live and until the close's release
    // The calls working with the slot's region, counted per thread shard so that threads that
    // call through one handle at once share no counter.
    struct alignas(64) Uses {
        std::atomic<int> n{0};
    } uses[moxsm::kCountShards];
};

struct Chunk {
    Slot slots[kChunkSlots];
};

std::atomic<Chunk*> g_chunks[kChunks];
std::atomic<uint32_t> g_nFresh{0};  // slots handed out at least once
// The free list (slot + 1 in the low half, 0 for none), with a count in the high half against
// a slot that was taken and put back between a reader's load and its exchange.
std::atomic<uint64_t> g_freeHead{0};

inline Slot* SlotAt(uint32_t nSlot) {
    if (nSlot >= kMaxSlots) return nullptr;
    Chunk* pChunk = g_chunks[nSlot / kChunkSlots].load(std::memory_order_acquire);
    return pChunk ? &pChunk->slots[nSlot % kChunkSlots] : nullptr;
}

Slot* MakeSlotAt(uint32_t nSlot) {
    std::atomic<Chunk*>& entry = g_chunks[nSlot / kChunkSlots];
    Chunk* pChunk = entry.load(std::memory_order_acquire);
    if (!pChunk) {
        Chunk* pNew = new (std::nothrow) Chunk;
        if (!pNew) return nullptr;
        if (entry.compare_exchange_strong(pChunk, pNew, std::memory_order_acq_rel))
            pChunk = pNew;
        else
            delete pNew;  // another open made it first
    }
    return &pChunk->slots[nSlot % kChunkSlots];
}

// A free slot's number, or kMaxSlots when none can be had.
uint32_t TakeSlot() {
    uint64_t head = g_freeHead.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(head) != 0) {
        uint32_t nSlot = static_cast<uint32_t>(head) - 1;
        uint64_t next =
            ((head >> 32) + 1) << 32 | SlotAt(nSlot)->nextFree.load(std::memory_order_relaxed);
        if (g_freeHead.compare_exchange_weak(head, next, std::memory_order_acq_rel)) return nSlot;
    }
    uint32_t nSlot = g_nFresh.fetch_add(1, std::memory_order_relaxed);
    if (nSlot >= kMaxSlots) {
        g_nFresh.store(kMaxSlots, std::memory_order_relaxed);
        return kMaxSlots;
    }
    return MakeSlotAt(nSlot) ? nSlot : kMaxSlots;  // a chunk that could not be made: lost, rare
}

void PutSlot(uint32_t nSlot) {
    Slot* s = SlotAt(nSlot);
    uint64_t head = g_freeHead.load(std::memory_order_relaxed);
    do {
        s->nextFree.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
    } while (!g_freeHead.compare_exchange_weak(head, ((head >> 32) + 1) << 32 | (nSlot + 1),
                                               std::memory_order_acq_rel));
}

State Generation(State nState) { return nState >> 1; }

moxsm_region* HandleOf(uint32_t nSlot, State nGeneration) {
    uintptr_t h = static_cast<uintptr_t>(nGeneration) << kIndexBits | (nSlot + 1);
    return reinterpret_cast<moxsm_region*>(h);
}

// The slot a handle names and the state it has while the handle is live; null for anything
// that was never a handle.
Slot* Decode(const moxsm_region* h, State* pLiveState, uint32_t* pSlot) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uintptr_t nIndex = v & ((uintptr_t(1) << kIndexBits) - 1);
    uintptr_t nGeneration = v >> kIndexBits;
    if (nIndex == 0 || nGeneration == 0 || nGeneration > kGenerationMask) return nullptr;
    *pSlot = static_cast<uint32_t>(nIndex - 1);
    *pLiveState = static_cast<State>(nGeneration) << 1 | 1u;
    return SlotAt(*pSlot);
}

// This thread's shard of the use counts, looked up once: every call passes here.
#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local int t_nShard = -1;

int Shard() {
    if (t_nShard < 0) t_nShard = moxsm::ThisThreadShard();
    return t_nShard;
}

// One call's use of a live handle: while it lasts, the handle's region is not released.
class Use {
public:
    explicit Use(const moxsm_region* h) {
        State nLive;
        uint32_t nSlot;
        m_pSlot = Decode(h, &nLive, &nSlot);
        if (!m_pSlot) return;
        m_nShard = Shard();
        // Count in, then look: a close retires the slot, then looks at the count. Sequentially
        // consistent on both sides, so that at least one of the two sees the other.
        m_pSlot->uses[m_nShard].n.fetch_add(1, std::memory_order_seq_cst);
        if (m_pSlot->state.load(std::memory_order_seq_cst) == nLive) {
            m_pRegion = m_pSlot->pRegion.load(std::memory_order_acquire);
            return;
        }
        m_pSlot->uses[m_nShard].n.fetch_sub(1, std::memory_order_release);
        m_pSlot = nullptr;
    }
    ~Use() {
        if (m_pRegion) m_pSlot->uses[m_nShard].n.fetch_sub(1, std::memory_order_release);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    CMoxCRegion* operator->() const { return m_pRegion; }
    CMoxCRegion* Get() const { return m_pRegion; }
    explicit operator bool() const { return m_pRegion != nullptr; }

private:
    Slot* m_pSlot = nullptr;
    int m_nShard = 0;
    CMoxCRegion* m_pRegion = nullptr;
};

void WaitForUses(Slot* s) {
    for (int nRound = 0;; ++nRound) {
        int n = 0;
        for (auto& u : s->uses) n += u.n.load(std::memory_order_seq_cst);
        if (n == 0) return;
        // Uses are short: a write, a read, a queued pulse, an unwatch's wait for a tick.
        Sleep(nRound < 100 ? 0 : 1);
    }
}

void DeleteRegion(CMoxCRegion* r) {
    delete r->pMain;
    delete r;
}

void DropRegion(CMoxCRegion* r) {
    if (r->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) DeleteRegion(r);
}

// Whether this thread is the closer's: it must not wait for the jobs queued behind its own.
thread_local bool t_bOnCloser = false;

// Stops and frees the handle's watch, if any. Not from inside the handle's callback.
void StopWatch(CMoxCRegion* r) {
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

// The second half of a close, once the slot is retired: waits for the calls still using the
// region, releases it and hands the slot to the next open with the next generation.
void Release(uint32_t nSlot) {
    Slot* s = SlotAt(nSlot);
    WaitForUses(s);
    CMoxCRegion* r = s->pRegion.load(std::memory_order_acquire);
    StopWatch(r);
    // A watch that a callback's unwatch left to the closer still holds the region: elsewhere
    // than on the closer (which stops it later), wait for it, so that the region is gone when
    // the close returns.
    if (!t_bOnCloser)
        while (r->nRefs.load(std::memory_order_acquire) > 1) Sleep(1);
    DropRegion(r);
    s->pRegion.store(nullptr, std::memory_order_relaxed);
    State nNext = (Generation(s->state.load(std::memory_order_relaxed)) + 1) & kGenerationMask;
    s->state.store((nNext == 0 ? State(1) : nNext) << 1, std::memory_order_release);
    PutSlot(nSlot);
}

std::atomic<int> g_nPendingCloses{0};  // releases and stops handed to the closer, not finished

void CALLBACK ReleaseCallback(PTP_CALLBACK_INSTANCE, void* pContext, PTP_WORK) {
    t_bOnCloser = true;
    Release(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pContext)));
    g_nPendingCloses.fetch_sub(1, std::memory_order_release);
}

void CALLBACK StopWatchCallback(PTP_CALLBACK_INSTANCE, void* pContext, PTP_WORK) {
    t_bOnCloser = true;
    CMoxCWatch* pWatch = static_cast<CMoxCWatch*>(pContext);
    CMoxCRegion* r = pWatch->parent.pRegion;
    pWatch->object.StopThread();
    delete pWatch;
    DropRegion(r);
    g_nPendingCloses.fetch_sub(1, std::memory_order_release);
}

// The closer: a pool of one thread that runs the releases a close could not wait for, one after
// another (so one that waits for a long pulse delays those behind it), as the classes' reaper
// does. Built on first use and kept for the process's life, so that no static destructor runs
// while its thread may still run.
class CCloser {
public:
    CCloser() : m_env(), m_pPool(nullptr) {
        InitializeThreadpoolEnvironment(&m_env);
        m_pPool = CreateThreadpool(nullptr);
        if (!m_pPool) return;
        SetThreadpoolThreadMaximum(m_pPool, 1);
        // Kept, not left idle: an idle thread beyond the minimum would end, and nothing joins it.
        if (!SetThreadpoolThreadMinimum(m_pPool, 1)) {
            CloseThreadpool(m_pPool);
            m_pPool = nullptr;
            return;
        }
        SetThreadpoolCallbackPool(&m_env, m_pPool);
    }
    // A job not yet submitted, or null when it cannot be had.
    PTP_WORK Make(PTP_WORK_CALLBACK pfnJob, void* pContext) {
        return m_pPool ? CreateThreadpoolWork(pfnJob, pContext, &m_env) : nullptr;
    }

private:
    TP_CALLBACK_ENVIRON m_env;
    PTP_POOL m_pPool;
};

// At the process's exit, the releases still on the closer would leave their regions' names
// behind, as a crash does: waited for, for a while, unless the exit comes from inside a callback
// (a release may wait for that very tick).
void FinishPendingCloses() {
    if (InAnyCallback() || t_bOnCloser) return;
    for (int nMs = 0; nMs < 2000 && g_nPendingCloses.load(std::memory_order_acquire) > 0; ++nMs)
        Sleep(1);
}

PTP_WORK MakeLater(PTP_WORK_CALLBACK pfnJob, void* pContext) {
    static CCloser* s_pCloser = new (std::nothrow) CCloser;
    static const bool s_bAtExit =
        moxsm::kNamesOutliveTheProcess && atexit(FinishPendingCloses) == 0;
    (void)s_bAtExit;
    return s_pCloser ? s_pCloser->Make(pfnJob, pContext) : nullptr;
}

void RunLater(PTP_WORK pWork) {
    g_nPendingCloses.fetch_add(1, std::memory_order_relaxed);
    SubmitThreadpoolWork(pWork);
    CloseThreadpoolWork(pWork);  // freed by the pool once it has run
}

bool ReleaseLater(uint32_t nSlot) {
    PTP_WORK pWork =
        MakeLater(ReleaseCallback, reinterpret_cast<void*>(static_cast<uintptr_t>(nSlot)));
    if (!pWork) return false;
    RunLater(pWork);
    return true;
}

// An unwatch from inside a callback: the watch reports nothing more from now on and is stopped
// on the closer, since its running tick may be waiting for this one.
int UnwatchLater(CMoxCRegion* r) {
    PTP_WORK pWork;
    {
        std::lock_guard<std::mutex> hold(r->watchLock);
        CMoxCWatch* pWatch = r->pWatch;
        if (!pWatch) return MOXSM_OK;
        pWork = MakeLater(StopWatchCallback, pWatch);
        if (!pWork) return Fail(MOXSM_E_NO_RESOURCES);
        r->pWatch = nullptr;
        pWatch->parent.bStopped.store(true, std::memory_order_release);
        r->nRefs.fetch_add(1, std::memory_order_relaxed);
    }
    RunLater(pWork);
    return MOXSM_OK;
}

int Open(int memory_type, size_t data_size, const char* prefix, moxsm_region** out) {
    if (!out) return Fail(MOXSM_E_INVALID_ARGUMENT);
    *out = nullptr;
    if (memory_type < MOXSM_MEMORY_TYPE_INSPECT || memory_type > MOXSM_MEMORY_TYPE_CONTROL ||
        data_size > MOXSM_MAX_DATA_SIZE)
        return Fail(MOXSM_E_INVALID_ARGUMENT);
    // Named objects without a prefix: only the empty one names them as asked.
    if (prefix && *prefix && !moxsm::kNamePrefixes) return Fail(MOXSM_E_BAD_NAME);
    try {
        CMoxCRegion* r = new (std::nothrow) CMoxCRegion();
        if (!r) return Fail(MOXSM_E_NO_RESOURCES);
        r->nMemoryType = memory_type;
        r->nDataSize = data_size;
        r->bPrefix = prefix != nullptr;
        if (prefix) r->strPrefix = prefix;
        // The period is never used: this object's monitor is not started.
        r->pMain = new (std::nothrow) CMoxCObject(memory_type, nullptr, 100);
        if (!r->pMain) {
            delete r;
            return Fail(MOXSM_E_NO_RESOURCES);
        }
        BOOL bOpened;
        {
            moxsm::NamePrefixScope scope(r->Prefix());
            bOpened = r->pMain->Open(data_size);
        }
        if (!bOpened) {
            int nCode = FailFromCore();
            DeleteRegion(r);
            return nCode;
        }
        if (r->pMain->DataSize() < data_size) {
            DeleteRegion(r);
            return Fail(MOXSM_E_REGION_TOO_SMALL);
        }
        uint32_t nSlot = TakeSlot();
        if (nSlot == kMaxSlots) {
            DeleteRegion(r);
            return Fail(MOXSM_E_NO_RESOURCES);
        }
        Slot* s = SlotAt(nSlot);
        s->pRegion.store(r, std::memory_order_relaxed);
        State nState = s->state.load(std::memory_order_relaxed) | 1u;
        s->state.store(nState, std::memory_order_seq_cst);
        *out = HandleOf(nSlot, Generation(nState));
        return MOXSM_OK;
    } catch (...) {
        return Fail(MOXSM_E_NO_RESOURCES);
    }
}

}  // namespace

int moxsm::PendingCloses() { return g_nPendingCloses.load(std::memory_order_acquire); }

extern "C" {

int moxsm_open(int memory_type, size_t data_size, moxsm_region** out) {
    return Open(memory_type, data_size, nullptr, out);
}

int moxsm_open_ex(int memory_type, size_t data_size, const char* name_prefix, moxsm_region** out) {
    return Open(memory_type, data_size, name_prefix, out);
}

int moxsm_close(moxsm_region* h) {
    if (!h) return MOXSM_OK;
    State nLive;
    uint32_t nSlot;
    Slot* s = Decode(h, &nLive, &nSlot);
    if (!s) return Fail(MOXSM_E_INVALID_ARGUMENT);
    // Retired at once: from here on every call with the handle is refused, a second close too.
    State nExpected = nLive;
    if (!s->state.compare_exchange_strong(nExpected, nLive & ~State(1), std::memory_order_seq_cst))
        return Fail(MOXSM_E_INVALID_ARGUMENT);
    CMoxCRegion* r = s->pRegion.load(std::memory_order_acquire);
    r->bClosed.store(true, std::memory_order_release);
    if (!InAnyCallback()) {
        Release(nSlot);
        return MOXSM_OK;
    }
    // A tick runs on this thread: the release would wait for a tick, perhaps for this one.
    if (ReleaseLater(nSlot)) return MOXSM_OK;
    r->bClosed.store(false, std::memory_order_release);
    s->state.store(nLive, std::memory_order_seq_cst);
    return Fail(MOXSM_E_NO_RESOURCES);
}

int moxsm_set(moxsm_region* h, int index, int bit, int on) {
    Use r(h);
    if (!r || !SignalInRange(index, bit)) return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (!r->pMain->SendSignal(index, bit, on)) return Fail(MOXSM_E_NOT_HELD);
    return MOXSM_OK;
}

int moxsm_get(moxsm_region* h, int index, int bit, int* on) {
    Use r(h);
    if (!r || !on || !SignalInRange(index, bit)) return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (!r->pMain->GetSignalData(index, bit, *on)) return Fail(MOXSM_E_NOT_HELD);
    return MOXSM_OK;
}

int moxsm_pulse(moxsm_region* h, int index, int bit, int on, unsigned int delay_ms,
                unsigned int hold_ms) {
    Use r(h);
    if (!r || !SignalInRange(index, bit) || delay_ms == 0xFFFFFFFFu)
        return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (!r->pMain->SendSignal(index, bit, on, delay_ms, hold_ms)) {
        if (!r->pMain->GetSignalData()) return Fail(MOXSM_E_NOT_HELD);
        // A hold without end is refused by the class: it would keep a pool thread for ever.
        if (hold_ms == 0xFFFFFFFFu) return Fail(MOXSM_E_INVALID_ARGUMENT);
        return Fail(MOXSM_E_NO_RESOURCES);
    }
    return MOXSM_OK;
}

int moxsm_clear(moxsm_region* h) {
    Use r(h);
    if (!r) return Fail(MOXSM_E_INVALID_ARGUMENT);
    BOOL bCleared;
    if (InOwnCallback(r.Get())) {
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

void* moxsm_data(moxsm_region* h, size_t* size) {
    if (size) *size = 0;
    Use r(h);
    if (!r) return nullptr;
    void* pData = r->pMain->GetMemoryData(0);
    if (pData && size) *size = r->pMain->DataSize();
    return pData;
}

void* moxsm_signals(moxsm_region* h) {
    Use r(h);
    if (!r) return nullptr;
    return r->pMain->GetSignalData();
}

int moxsm_watch(moxsm_region* h, unsigned int period_ms, moxsm_change_fn callback, void* user) {
    return moxsm_watch_ex(h, period_ms, 0, callback, user);
}

int moxsm_watch_ex(moxsm_region* h, unsigned int period_ms, unsigned int flags,
                   moxsm_change_fn callback, void* user) {
    Use r(h);
    if (!r || !callback || (flags & ~static_cast<unsigned>(MOXSM_WATCH_WAKE)) != 0)
        return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (InOwnCallback(r.Get())) return Fail(MOXSM_E_IN_CALLBACK);
    try {
        std::lock_guard<std::mutex> hold(r->watchLock);
        if (r->pWatch) return Fail(MOXSM_E_ALREADY_WATCHING);
        CMoxCWatch* pWatch =
            new (std::nothrow) CMoxCWatch(r->nMemoryType, period_ms, callback, user, r.Get());
        if (!pWatch) return Fail(MOXSM_E_NO_RESOURCES);
        // The same region as the handle's, under the same prefix: it is held, so this opens it
        // at its real size.
        BOOL bOpened;
        {
            moxsm::NamePrefixScope scope(r->Prefix());
            bOpened = pWatch->object.Open(r->pMain->DataSize());
        }
        if (!bOpened) {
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

int moxsm_unwatch(moxsm_region* h) {
    Use r(h);
    if (!r) return Fail(MOXSM_E_INVALID_ARGUMENT);
    if (InOwnCallback(r.Get())) return Fail(MOXSM_E_IN_CALLBACK);
    try {
        if (InAnyCallback()) return UnwatchLater(r.Get());
        StopWatch(r.Get());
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
        case MOXSM_E_ACCESS:
            return "the region or its lock belongs to another user or has a refused mode";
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
        case MOXSM_E_WRONG_TYPE:
            return "the name is taken by something other than a shared-memory object";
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
