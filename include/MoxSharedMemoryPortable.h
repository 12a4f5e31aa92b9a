/* MoxSharedMemory for compilers that cannot use the exported classes (Visual Studio, clang-cl,
 * another C++ runtime): CSMemoryInterface and ISMemoryInterface2Parent with the same names,
 * members and results as in MoxSharedMemory.h, written inline over the C interface
 * (MoxSharedMemoryC.h), so that a program uses only the DLL's C functions.
 *
 * A program includes this header or MoxSharedMemory.h, never both: a client written against the
 * classes compiles unchanged when it includes this one instead. What differs:
 * - Only CSMemoryInterface and its client interface are here; the thread-pool classes are not.
 * - StartThread needs a region held (call CreateMemory first, as the classes ask anyway), and
 *   DeleteMemory stops the monitor. Each StartThread starts from all signals off, so its first
 *   tick reports every signal that is on.
 * - CreateMemory refuses an existing region smaller than asked, where the classes narrow their
 *   bounds to it.
 * - Pulses are written inside the library: an override of the three-argument SendSignal does not
 *   see them.
 * - StopThread, and the destruction, from inside the parent's notification do nothing (the
 *   C interface refuses to wait for its own callback).
 * - SetWakeOnChange while the monitor runs returns TRUE and applies from the next StartThread. */
#ifndef MOXSHAREDMEMORYPORTABLE_H
#define MOXSHAREDMEMORYPORTABLE_H

#if defined(MOXSHAREDMEMORY_H)
#error "include MoxSharedMemory.h or MoxSharedMemoryPortable.h, not both"
#endif

#include <limits.h>
#include <stddef.h>

#include "MoxSharedMemoryC.h"

/* The Windows-style types of the class header, with the same sizes (and, on Windows, the same
 * types as <windows.h>, so that both may be included). */
typedef int BOOL;
#if defined(_WIN32)
typedef unsigned long DWORD;
#else
typedef unsigned int DWORD;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* The const accessors return "void* const" and "const int", as the class header does. */
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#endif

/* The classes live in a namespace of their own and are brought out by name: a program on Linux
 * that defined CSMemoryInterface's members itself would replace the shared library's (the
 * dynamic linker lets a program's symbols interpose a library's), virtual tables included. */
namespace moxsm_portable {

/* Implemented by the client and given to CSMemoryInterface's constructor; as in MoxSharedMemory.h.
 * bOn is 0 for off, and for on the same non-zero values as the classes give: 1 << nBit for bits
 * 0..30, -2147483648 for bit 31, 1 << (nBit - 32) for bits 32..63 (bit 63: -2147483648). */
struct ISMemoryInterface2Parent {
    virtual void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) = 0;
};

/* One process's part in the signal memory of one memory type; derive from it as from the class
 * of MoxSharedMemory.h. Not copyable. */
class CSMemoryInterface {
public:
    CSMemoryInterface(int nMemoryType, ISMemoryInterface2Parent* pParent, DWORD dwPeriod)
        : m_pParent(pParent),
          m_nMemoryType(nMemoryType),
          m_dwPeriod(dwPeriod),
          m_pRegion(NULL),
          m_nWatchFlags(0) {}
    /* Stops the monitor, waits for a running pulse, withdraws the others, releases the region. */
    virtual ~CSMemoryInterface() { DeleteMemory(); }

    /* Starts the monitor: first tick 1 second later, then one per period. FALSE without a parent
     * or a region, or when already started. */
    virtual BOOL StartThread() {
        if (!m_pParent || !m_pRegion) return FALSE;
        return moxsm_watch_ex(m_pRegion, m_dwPeriod, m_nWatchFlags, &CSMemoryInterface::Forward,
                              this) == MOXSM_OK;
    }
    /* Wake on change for the next StartThread, as in MoxSharedMemory.h (MOXSM_WATCH_WAKE of
     * moxsm_watch_ex). A monitor that runs keeps the setting it was started with. */
    BOOL SetWakeOnChange(BOOL bWakeOnChange) {
        m_nWatchFlags = bWakeOnChange ? MOXSM_WATCH_WAKE : 0u;
        return TRUE;
    }
    /* Stops the monitor; once it returns the parent receives no further call. */
    virtual void StopThread() {
        if (m_pRegion) moxsm_unwatch(m_pRegion);
    }

    /* Turns every signal off; this object's monitor reports none of them. FALSE without region. */
    virtual BOOL ClearSignalData() { return m_pRegion && moxsm_clear(m_pRegion) == MOXSM_OK; }
    /* Queues a pulse: after dwDelay ms the signal is written with bOn, dwHoldTime ms later with
     * the opposite value. TRUE means queued. A delay of 0xFFFFFFFF is refused. */
    virtual BOOL SendSignal(int nIndex, int nBit, int bOn, DWORD dwDelay, DWORD dwHoldTime) {
        return m_pRegion &&
               moxsm_pulse(m_pRegion, nIndex, nBit, bOn, static_cast<unsigned int>(dwDelay),
                           static_cast<unsigned int>(dwHoldTime)) == MOXSM_OK;
    }
    /* Turns signal (nIndex 0..4, nBit 0..63) on (bOn non-zero) or off. */
    virtual BOOL SendSignal(int nIndex, int nBit, int bOn) {
        return m_pRegion && moxsm_set(m_pRegion, nIndex, nBit, bOn) == MOXSM_OK;
    }

    /* Reads one signal: bOn receives 1 or 0; left alone when FALSE. */
    const int GetSignalData(int nIndex, int nBit, int& bOn) const {
        return m_pRegion && moxsm_get(m_pRegion, nIndex, nBit, &bOn) == MOXSM_OK;
    }
    /* The address of the 80-byte signal block, or null when no region is held. */
    void* const GetSignalData() const { return m_pRegion ? moxsm_signals(m_pRegion) : NULL; }

    /* The address dwOffset bytes into the data area, or null when no region is held or dwOffset
     * is at or beyond the data size. */
    void* GetMemoryData(DWORD dwOffset) { return DataAt(dwOffset); }
    void* const GetMemoryData(DWORD dwOffset) const { return DataAt(dwOffset); }

    /* The period given to the constructor, in milliseconds. */
    DWORD GetPeriod() const { return m_dwPeriod; }

protected:
    /* Releases any region held, then creates or opens the region of the memory type with room for
     * nDataSize bytes of data. FALSE (and no region held) on any failure; moxsm_last_system_error
     * and the C interface's codes say more to a caller who needs the reason. */
    BOOL CreateMemory(size_t nDataSize) {
        DeleteMemory();
        return moxsm_open(m_nMemoryType, nDataSize, &m_pRegion) == MOXSM_OK;
    }
    /* Stops the monitor and releases the region; does nothing when none is held. */
    void DeleteMemory() {
        if (m_pRegion && moxsm_close(m_pRegion) == MOXSM_OK) m_pRegion = NULL;
    }
    /* The address dwOffset bytes into the region (signal block first), or null. */
    void* GetMemoryAddress(DWORD dwOffset) { return RegionAt(dwOffset); }
    void* const GetMemoryAddress(DWORD dwOffset) const { return RegionAt(dwOffset); }

    ISMemoryInterface2Parent* m_pParent; /* not owned; may be null */
    int m_nMemoryType;                   /* fixed for the object's life */
    DWORD m_dwPeriod;                    /* the monitor's period in milliseconds */

private:
    CSMemoryInterface(const CSMemoryInterface&);
    CSMemoryInterface& operator=(const CSMemoryInterface&);

    void* DataAt(DWORD dwOffset) const {
        size_t nSize = 0;
        char* pData = m_pRegion ? static_cast<char*>(moxsm_data(m_pRegion, &nSize)) : NULL;
        return pData && dwOffset < nSize ? pData + dwOffset : NULL;
    }
    void* RegionAt(DWORD dwOffset) const {
        if (!m_pRegion) return NULL;
        if (dwOffset < 80) return static_cast<char*>(moxsm_signals(m_pRegion)) + dwOffset;
        return DataAt(dwOffset - 80);
    }
    static int OnValue(int nBit) {
        int nShift = nBit < 32 ? nBit : nBit - 32;
        return nShift == 31 ? INT_MIN : 1 << nShift;
    }
    static void Forward(void* pUser, int nMemoryType, int nIndex, int nBit, int bOn) {
        CSMemoryInterface* pThis = static_cast<CSMemoryInterface*>(pUser);
        pThis->m_pParent->ISMI2P_ProcessSignalChange(nMemoryType, nIndex, nBit,
                                                     bOn ? OnValue(nBit) : 0);
    }

    moxsm_region* m_pRegion;    /* the C interface's handle while a region is held */
    unsigned int m_nWatchFlags; /* moxsm_watch_ex's flags for the next StartThread */
};

}  // namespace moxsm_portable

using moxsm_portable::CSMemoryInterface;
using moxsm_portable::ISMemoryInterface2Parent;

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif /* MOXSHAREDMEMORYPORTABLE_H */
