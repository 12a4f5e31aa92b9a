// What keeps a CSMemoryInterface's own threads (the monitor's tick, the pulses) and its client's
// calls apart: which may run while the region is created or released, and which wait for whom.
//
// Rules, in one place:
// - copyLock guards the private copies (m_CurSignal, m_PrevSignal) and the publication of the
//   view (m_pView, m_dwMemorySize as the tick reads them). It is held only to copy or zero a
//   block or to swap the view pointer, never while anything waits: never across the parent's
//   notification, never while waiting for the named lock (a clear takes the named lock first).
// - mutex guards nHolding and bGate. A pulse counts itself in nHolding from just before its
//   first write to just after its second; CreateMemory and DeleteMemory close the gate (no new
//   pulse begins) and wait for nHolding to reach 0 before they touch the region.
// - clears counts ClearSignalData calls; a tick that sees it change keeps the cleared (zero)
//   baseline instead of its own copy.
#ifndef MOXSM_MEMORYSTATE_H
#define MOXSM_MEMORYSTATE_H

#include <condition_variable>
#include <mutex>

#include "platform/common/atomics.h"

struct SMoxMemoryState {
    int copyLock = 0;     // 0 free, 1 held; atomically accessed
    unsigned clears = 0;  // atomically accessed
    std::mutex mutex;
    std::condition_variable cv;  // nHolding went down
    int nHolding = 0;            // pulses between their first and second write
    bool bGate = false;          // CreateMemory or DeleteMemory is changing the region
};

namespace moxsm {

// Holds the copy lock for its scope; the other side holds it for nanoseconds only.
class CopyGuard {
public:
    explicit CopyGuard(SMoxMemoryState* s) : m_s(s) {
        while (!CompareExchange(&m_s->copyLock, 0, 1)) CpuRelax();
    }
    ~CopyGuard() { StoreRelease(&m_s->copyLock, 0); }
    CopyGuard(const CopyGuard&) = delete;
    CopyGuard& operator=(const CopyGuard&) = delete;

private:
    SMoxMemoryState* m_s;
};

}  // namespace moxsm

#endif
