/* MoxSharedMemory: 320 on/off signals and a block of application data shared by the processes of
 * one computer through a named shared-memory region per memory type.
 *
 * A client derives a class from CSMemoryInterface, calls CreateMemory with the size of its data
 * area, turns signals on and off with SendSignal (at once, or as a delayed pulse), reads them with
 * GetSignalData, and is told of every change through ISMemoryInterface2Parent while StartThread's
 * monitor runs. Every operation reports success as BOOL and never throws. */
#ifndef MOXSHAREDMEMORY_H
#define MOXSHAREDMEMORY_H

#include <stddef.h>

#include "MoxSharedMemoryTypes.h"

/* The const accessors below return "void* const" and "const int" on purpose: a constant pointer to
 * writable memory. GCC's -Wextra flags such qualifiers; keep clients' builds quiet. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#endif
/* Clang notes that a gnu_inline member function is "externally available": what we ask of it. */
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-inline-cpp-without-extern"
#endif

#if defined(__GNUC__)
#define MOXSM_FAST_INLINE inline __attribute__((gnu_inline, always_inline))
#else
#define MOXSM_FAST_INLINE inline
#endif

/* Memory types and their region names. */
#define MOXSM_MEMORY_TYPE_INSPECT 0 /* "MemoryType_Inspect" */
#define MOXSM_MEMORY_TYPE_REVIEW 1  /* "MemoryType_Review" */
#define MOXSM_MEMORY_TYPE_CONTROL 2 /* "MemoryType_Control" */

/* Receives the items of a CSWorkThread, on the worker's pool threads, possibly several at once.
 * The library never destroys an object through this interface, hence no virtual destructor. */
struct ISWorkThread2Parent {
    virtual void ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                              DWORD dwHoldTime) = 0;
};

/* Implemented by the client of a CSMemoryInterface and given to its constructor. It must stay
 * valid from a StartThread that returns TRUE until the next StopThread (or the destruction) has
 * returned. The library never copies, owns or destroys it. */
struct ISMemoryInterface2Parent {
    /* One signal changed. Called on the object's monitor thread, one call at a time, in word then
     * bit order within a tick. bOn is 0 when the signal is now off and non-zero when it is on:
     *   bits 0..30  -> 1 << nBit (1, 2, 4, ... 1073741824)
     *   bit 31      -> -2147483648 (only the sign bit set)
     *   bits 32..63 -> 1 << (nBit - 32), the signal's weight within the high half of its word.
     * From inside, the parent may call SendSignal (either form), GetSignalData, GetMemoryData,
     * ClearSignalData (which ends the rest of this tick's calls), DeleteMemory and CreateMemory
     * (which wait for pulses between their two writes), StopThread (no tick after this one; the
     * rest of this tick's calls still come) and even destroy the object (nothing more of this
     * tick comes). StopThread and the destructor then do not wait for the running tick; a class
     * derived from CSMemoryInterface that overrides TimerThreadProcess must not touch the object
     * after the base's tick returns if its parent may destroy it. */
    virtual void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) = 0;
};

/* The 80-byte signal block at the head of every region: five 64-bit signal words (little-endian,
 * bit 0 least significant) and 40 reserved bytes that no signal operation writes singly. */
struct SSignalBlock {
    unsigned long long m_ullSignal[5]; /* signal words 0..4, offsets 0..39 */
    unsigned char m_byReserved[40];    /* offsets 40..79 */

    /* Fills all 80 bytes with zero. Inline, so that a client needs no symbol of the library for
     * it. */
    SSignalBlock() : m_ullSignal(), m_byReserved() {}
};

/* A private thread pool with a bounded number of threads, a cleanup group and the callback
 * environment that binds them. The base of both workers; usable on its own. Not copyable. */
class MOXSM_API CSThreadControl {
public:
    /* Builds the pool (at most nThreadCount threads at once, at least one kept), the cleanup group
     * and the environment. A failure is not reported here: the object then holds nothing and the
     * workers' create operations return FALSE. */
    explicit CSThreadControl(int nThreadCount = 1);
    /* Releases the environment: objects still in the cleanup group are closed after all of their
     * callbacks, queued ones included, have run. Must not run on one of this pool's threads (on
     * Linux such a close is refused with a message on stderr, and aborts in Debug builds).
     * Once the last object has been destroyed the library may be unloaded at once (FreeLibrary,
     * dlclose): no callback of its pools still runs code of the library after that. */
    virtual ~CSThreadControl();

    /* The thread count given to the constructor, whether or not the pool could be built. */
    int GetThreadCount() const;

    CSThreadControl(const CSThreadControl&) = delete;
    CSThreadControl& operator=(const CSThreadControl&) = delete;

private:
    void CreateThread(int nThreadCount);
    void CloseThread();

protected:
    /* FALSE in a process other than the one that constructed the object (a child made by fork
     * without exec): there the pool's threads do not exist, so nothing may wait for them. The
     * Windows build has no fork; there it is always TRUE. */
    BOOL IsCreatorProcess() const;

    int m_nThreadCount;                /* the pool's maximum number of threads */
    int m_nCreateState;                /* 0 nothing, 1 pool, 2 pool and group, 3 complete */
    PTP_POOL m_pPool;                  /* null when none is held */
    TP_CALLBACK_ENVIRON m_CallbackEnv; /* bound to m_pPool and m_pCleanupGroup in state 3 */
    PTP_CLEANUP_GROUP m_pCleanupGroup; /* null when none is held */
    DWORD m_dwCreatorProcessId;        /* GetCurrentProcessId() at construction */
};

/* A periodic timer on the object's own pool: once started, TimerThreadProcess runs on a pool
 * thread 1 second after the start and then once every period, until stopped. Abstract.
 *
 * StartThread, StopThread and the destructor may be called from several threads at once: there
 * is never more than one timer, and once any StopThread has returned no tick starts (a later
 * StartThread starts a new timer). The destructor waits for start and stop calls that are
 * already inside the object; one that comes once destruction has begun does nothing (StartThread
 * returns FALSE), and none may come after the destructor has returned. From inside TimerThreadProcess, StopThread and the destructor
 * do not wait for the tick that is running (it would wait for itself): the timer is disarmed at
 * once, no further tick starts, and the running tick ends when its code returns. An object
 * destroyed from inside its own tick releases its pool on another thread once that tick has
 * returned; the tick's code must not touch the object after that. */
class MOXSM_API CSTimerThread : public CSThreadControl {
public:
    /* dwPeriod in milliseconds (0: a single tick); nThreadCount as for CSThreadControl. */
    explicit CSTimerThread(DWORD dwPeriod = 100, int nThreadCount = 1);
    /* Stops the timer (waiting for a running tick, unless called from inside it), then releases
     * the pool. */
    virtual ~CSTimerThread();

    /* Starts the timer with this object as the context. FALSE when already started (the running
     * timer is untouched), when the pool is missing, when the timer cannot be created, or in a
     * process other than the one that constructed the object. */
    virtual BOOL StartThread();
    /* Stops the timer: waits for a running tick and cancels queued ones. Once it returns, no tick
     * runs or will start, also when another thread's StopThread is still closing the timer. From
     * inside a tick it disarms the timer without waiting for that tick. Does nothing when
     * stopped. */
    virtual void StopThread();
    /* The period given to the constructor, in milliseconds. */
    DWORD GetPeriod() const;

protected:
    /* Creates and arms the timer; pContext must be this object. Same results as StartThread. */
    BOOL CreateTimerThread(void* pContext);
    /* Disarms the timer, waits for a running tick, cancels queued ones and releases the timer. */
    void CloseTimerThread();
    /* The pool's routine for each expiry: forwards to pContext's TimerThreadProcess. */
    static void CALLBACK TimerCallback(PTP_CALLBACK_INSTANCE pInstance, void* pContext,
                                       PTP_TIMER pTimer);
    /* The work of one tick, on a pool thread. */
    virtual void TimerThreadProcess(void* pContext) = 0;

    /* Brings the next tick forward to now, the period going on from there; nothing when the
     * timer is stopped. Never waits for a tick. */
    void FireTimerNow();
    /* The same, dwMicroseconds from now. */
    void FireTimerIn(DWORD dwMicroseconds);

    DWORD m_dwPeriod;   /* fixed at construction */
    PTP_TIMER m_pTimer; /* non-null while started; written under the timer state's mutex */

private:
    bool EnterTimerCall();
    void LeaveTimerCall();
    BOOL ArmTimer(void* pContext);
    void DisarmTimer();

    struct SMoxTimerState* m_pTimerState; /* owned: serialises start and stop; null if not built */
    /* Start and stop calls inside this object now, plus a flag set when destruction begins; the
     * destructor waits for the calls already inside. Atomically accessed. */
    int m_nTimerCalls;
};

class CSWorkThreadData;

/* Runs work items of three ints and two durations on the object's own pool and hands each, on a
 * pool thread, to the parent's ISWT2P_ProcessSendSignalData with the values unchanged.
 *
 * In a child made by fork, AddThreadData returns FALSE and destruction waits for nothing: the
 * pool's threads are the parent's.
 *
 * Each item costs one heap item and one pool work object; both are released as soon as the item
 * has run, so the worker's memory stays flat however many items it runs.
 *
 * Destruction: items that have not started yet are withdrawn (they never reach the parent and are
 * freed), and the destructor waits for every item that is running. Once it returns, no item runs
 * or will start. Never destroy the worker from inside an item. */
class MOXSM_API CSWorkThread : public CSThreadControl {
public:
    /* pParent may be null: every AddThreadData then returns FALSE. */
    CSWorkThread(ISWorkThread2Parent* pParent, int nThreadCount);
    virtual ~CSWorkThread();

    /* Queues one item and returns at once, never waiting for it to run. FALSE when there is no
     * parent, the item cannot be allocated, the pool is missing or the work object cannot be
     * created; nothing is left allocated then. No value is validated. Callable from several
     * threads at once. */
    BOOL AddThreadData(int nIndex, int nBit, int bOn, DWORD dwDelay, DWORD dwHoldTime);

protected:
    /* Creates and submits the work object of one item (a CSWorkThreadData of this worker). FALSE
     * for a null item: its callback could not tell which worker it runs for. */
    BOOL CreateWorkThread(void* pContext);
    /* Waits for the latest item to end, then releases the latest work object. The destructor
     * clears the parent first, so that a latest item not yet started runs to nothing then. */
    void CloseWorkThread();
    /* Delivers one item through its owner's WorkThreadProcess, then frees it. */
    void RunWorkThread(void* pContext);
    /* The pool's routine for each item: forwards to the item's owner's RunWorkThread. */
    static void CALLBACK WorkCallback(PTP_CALLBACK_INSTANCE pInstance, void* pContext,
                                      PTP_WORK pWork);
    /* Hands one item's five values to the parent; override to deliver items differently. */
    virtual void WorkThreadProcess(void* pContext);

    PTP_WORK m_pWork;               /* latest work object; replaced atomically */
    ISWorkThread2Parent* m_pParent; /* not owned; cleared at destruction to withdraw items */

private:
    void ItemFinished();
    int m_nPendingItems; /* items submitted and not yet finished; read and written atomically */
};

class CMoxNamedSemaphore;

/* One process's part in the signal memory of one memory type: the named region (80-byte signal
 * block, then the client's data area), its named lock, the change monitor and a worker of five
 * threads for delayed pulses. Derive from it.
 *
 * Order of calls: the monitor and pulses may be running when CreateMemory or DeleteMemory is
 * called; no tick reads and no pulse writes a released view. The client's own threads must not
 * use the region (signal operations, accessors, pointers they returned) while another of its
 * threads calls CreateMemory or DeleteMemory. StartThread, StopThread and destruction may come
 * from several threads at once (see CSTimerThread) and from inside the notification.
 *
 * fork() without exec: the object belongs to the process that constructed it. In a child it
 * refuses every operation that needs its region, lock or pools (FALSE or null, nothing written,
 * no thread started), and its destruction there releases what the child inherited without
 * waiting for the parent's threads and without removing the parent's names. A child constructs
 * objects of its own to take part. */
class MOXSM_API CSMemoryInterface : public CSTimerThread, public ISWorkThread2Parent {
public:
    /* nMemoryType 0, 1 or 2 (any other value has no region and CreateMemory refuses it);
     * pParent receives the monitor's reports and may be null (the monitor then never starts);
     * dwPeriod is the monitor's period in milliseconds. Holds no region yet. */
    CSMemoryInterface(int nMemoryType, ISMemoryInterface2Parent* pParent, DWORD dwPeriod);
    /* Destroys the pulse worker (waiting for running pulses, withdrawing queued ones), stops the
     * monitor (without waiting when called from inside its notification), then releases the
     * region and the lock. A derived class is already destroyed by
     * then: pulses still running write through this class's SendSignal, not an override, so a
     * derived class that overrides SendSignal (or a tick operation) should call StopThread and let
     * its pulses end in its own destructor. */
    virtual ~CSMemoryInterface();

    /* Starts the monitor: first tick 1 second later, then one per period. FALSE without a parent,
     * when already started, when the timer cannot be made, or in a forked child. */
    virtual BOOL StartThread() override;
    /* Stops the monitor; once it returns the parent receives no further call. */
    virtual void StopThread() override;

    /* Wake on change, off by default. Turned on, a monitor started while the object holds a
     * region is woken as soon as any process changes a signal of the memory type through
     * SendSignal (either form) or ClearSignalData, and runs a tick at once on its pool thread;
     * the periodic ticks go on as before, so no change is reported later than without it. Costs
     * one more thread per started monitor; writers make a system call only while some monitor
     * of the type sleeps, once per wake-up. Writes made through the address of GetSignalData()
     * or GetMemoryAddress wake nobody and are seen at the next tick. Call it while the monitor
     * is stopped: FALSE while started (nothing changes) or when it cannot be recorded. With wake
     * on, StartThread also returns FALSE when the waiter cannot be set up (its thread). A wake-up
     * brings the timer's next tick forward, so a tick from a wake-up is an ordinary tick:
     * StopThread, ClearSignalData or destruction from inside its notification behave as from
     * any tick. */
    BOOL SetWakeOnChange(BOOL bWakeOnChange);

protected:
    /* One tick: copies the signal block without the lock, compares it with the previous copy and
     * reports each changed signal. Allocates nothing and takes no named lock; the block's copy is
     * kept apart from a clear and from DeleteMemory by a lock of the object held for 80 bytes. */
    virtual void TimerThreadProcess(void* pContext) override;

public:
    /* Turns every signal off (the 80-byte block, under the lock) and zeroes this object's private
     * copies, so that its own monitor reports none of them; other monitors report each signal
     * they saw on as turned off. The data area is untouched. FALSE when no region is held. Never
     * waits for the parent's notification: it waits only for the named lock and for a tick's
     * copy of the block (80 bytes). From inside the notification it ends the rest of that tick's
     * calls; from another thread it counts as having run after a running tick, whose remaining
     * calls still come, and the next tick compares with the cleared baseline. */
    virtual BOOL ClearSignalData();
    /* Queues a pulse and returns at once: after dwDelay ms the signal is written with bOn, and if
     * that write succeeded, after dwHoldTime ms more it is written with the opposite value.
     * TRUE means queued, not written. Up to 5 pulses run at once; further ones wait in a queue.
     * A delay of 0xFFFFFFFF (INFINITE) is refused with FALSE: nothing would ever be written. A
     * hold of INFINITE writes bOn after the delay and never reverts it; the pulse then ends and
     * holds no pool thread. */
    virtual BOOL SendSignal(int nIndex, int nBit, int bOn, DWORD dwDelay, DWORD dwHoldTime);
    /* Turns signal (nIndex 0..4, nBit 0..63) on (bOn non-zero) or off, under the memory type's
     * named lock. FALSE, without taking the lock, for an index or bit out of range or when no
     * region is held. A process that dies holding the lock does not keep it taken; one that is
     * stopped (SIGSTOP, a debugger) keeps it, and the type's other writers wait until it runs. */
    virtual BOOL SendSignal(int nIndex, int nBit, int bOn);

    /* Reads one signal without a lock: bOn receives 1 (on) or 0 (off). FALSE, leaving bOn as it
     * was, for an index or bit out of range or when no region is held.
     * Clients compile it inline (the library exports it too, for binaries built before): it
     * reads m_pView, which is non-null exactly while a region of at least the 80-byte block is
     * held, the signal word at byte 8 * nIndex of it, and m_dwCreatorProcessId against
     * ms_dwProcessId. That freezes the members' layout up to m_pView, the rule that m_pView is
     * null whenever no region is held, and ms_dwProcessId. */
#if defined(MOXSM_BUILDING_LIBRARY)
    const int GetSignalData(int nIndex, int nBit, int& bOn) const;
#else
    /* gnu_inline: the client never emits a copy of its own, which would clash with the
     * library's (static archive, Windows linkers); a call not inlined goes to the export. */
    MOXSM_FAST_INLINE const int GetSignalData(int nIndex, int nBit, int& bOn) const {
        if (static_cast<unsigned>(nIndex) >= 5u || static_cast<unsigned>(nBit) >= 64u) return 0;
        const unsigned long long* pWord = static_cast<const unsigned long long*>(m_pView);
        // In a child made by fork the object refuses, as every signal operation does there.
        if (!pWord || m_dwCreatorProcessId != ms_dwProcessId) return 0;
#if defined(__GNUC__)
        unsigned long long ullWord = __atomic_load_n(pWord + nIndex, __ATOMIC_ACQUIRE);
#else
        unsigned long long ullWord =
            *static_cast<const volatile unsigned long long*>(pWord + nIndex);
#endif
        bOn = static_cast<int>((ullWord >> nBit) & 1u);
        return 1;
    }
#endif
    /* The address of the region's signal block, or null when no region is held. Writes through
     * it take no lock. */
    void* const GetSignalData() const;

    /* The address dwOffset bytes into the data area (after the 80-byte block), or null when no
     * region is held or dwOffset is at or beyond the data size. Only the first byte is checked;
     * valid until the region is released (DeleteMemory, the next CreateMemory, destruction). */
    void* GetMemoryData(DWORD dwOffset);
    void* const GetMemoryData(DWORD dwOffset) const;

protected:
    /* Releases any region held (waiting as DeleteMemory does), then creates or opens the region
     * of the memory type with room for nDataSize bytes of data (at most 4294967214), maps it
     * whole, opens the named lock and the type's wake-up count (a small named object, once per
     * process and type). An
     * existing region keeps its size; when it is smaller than asked, every accessor is bounded by
     * the region's real size. FALSE (and no region held) on any failure; the calling thread's
     * moxsm_last_create_result() (MoxSharedMemoryC.h) then says why. On Linux that includes a
     * name that belongs to another user, no room in /dev/shm to reserve a new region, and a size
     * above RLIMIT_FSIZE. Linux objects are owner-only (0600): one of ours found with another
     * mode is set back to 0600 (docs/lock.md). */
    BOOL CreateMemory(size_t nDataSize);
    /* Releases the view, the mapping handle and the lock; does nothing when none is held. When
     * this was the region's last holder, its contents are gone. A pulse that has made its first
     * write makes its second before the view goes: DeleteMemory waits for it, at most the
     * longest remaining hold time among this object's pulses (a few ms plus the named lock's
     * wait for a pulse that is writing). A pulse still in its delay never writes into the
     * released region: when its delay ends it writes into the region the object holds then, if
     * any (both writes). Never call it from inside a pulse (an override of SendSignal). */
    void DeleteMemory();
    /* The address dwOffset bytes into the region, or null when no region is held or dwOffset is
     * at or beyond the region's size. */
    void* GetMemoryAddress(DWORD dwOffset);
    void* const GetMemoryAddress(DWORD dwOffset) const;

    /* One pulse, on a pool thread of the worker: sleep, write, and unless that failed, sleep and
     * write the opposite value. Both writes go through the virtual SendSignal. */
    virtual void ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                              DWORD dwHoldTime) override;

private:
    BOOL LockMemory();
    BOOL UnlockMemory();
    bool InCreatorProcess() const;
    /* This process's id, renewed in a child made by fork: what the inline GetSignalData
     * compares m_dwCreatorProcessId with. */
    static DWORD ms_dwProcessId;
    static DWORD InitProcessId();
    static void RenewProcessId();
    /* The waiter thread of a monitor with wake on change. */
    static void WakeWaiterMain(void* pMonitor);
#if !defined(_WIN32)
    /* Linux: the pool thread's hooks around its sleep on the event count, in place of the
     * waiter thread. */
    static bool WakePrepare(void* pMonitor, unsigned int** ppWord, unsigned int* pValue);
    static void WakeAfter(void* pMonitor);
#endif
    /* TRUE (and pSeen brought up to date) when the held region's signal words differ from
     * pSeen; read under the copy lock, so never from a view that DeleteMemory released.
     * bAnnounced: right after the waiter announced its sleep (see wake::AfterAnnounce). */
    BOOL WakeBlockChanged(unsigned long long* pSeen, BOOL bAnnounced);
    BOOL StartWake();
    void StopWake();
    /* Keep the tick and the pulses off the region while CreateMemory or DeleteMemory changes
     * it; FALSE (nothing to keep off) in a child made by fork. */
    BOOL BeginRegionChange();
    void EndRegionChange();
    BOOL OpenRegion(size_t nDataSize);
    void ReleaseRegion(BOOL bGuarded);

protected:
    ISMemoryInterface2Parent* m_pParent; /* not owned; may be null */
    int m_nMemoryType;                   /* fixed for the object's life */
    SSignalBlock m_CurSignal;            /* block as copied at the latest tick */
    SSignalBlock m_PrevSignal;           /* the copy the next tick compares with */
    DWORD m_dwMemorySize;                /* bound of every accessor: region size held, else 0 */
    DWORD m_dwHeaderSize;                /* 80 */
    CSWorkThread* m_pWorkThread;         /* owned pulse worker; null only if not allocated */
    CMoxNamedSemaphore* m_pLock;         /* owned; the memory type's named lock while held */
    HANDLE m_hMapping;                   /* this process's mapping handle while held */
    void* m_pView;                       /* this process's view while held */

private:
    /* Owned: the lock over the private copies and the view's publication, the count of clears,
     * and the pulses between their two writes that DeleteMemory waits for. Null only if it could
     * not be allocated; CreateMemory then returns FALSE. */
    struct SMoxMemoryState* m_pMemoryState;
};

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif /* MOXSHAREDMEMORY_H */
