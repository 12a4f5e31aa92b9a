// The marker of a running tick: which timer object's tick runs on this thread, and whether that
// object was destroyed from inside it. StopThread and the destructors read it to tell a call
// from inside the tick (which must not wait for it) from any other.
#ifndef MOXSM_TICKFRAME_H
#define MOXSM_TICKFRAME_H

#include "MoxSharedMemory.h"

namespace moxsm {

struct TickFrame {
    const CSTimerThread* pOwner;  // the object whose tick runs
    bool bDestroyed;              // set when pOwner was destroyed from inside this tick
    TickFrame* pOuter;            // a tick of another object that this one runs inside, if any
};

// The innermost tick running on this thread, or null.
TickFrame* CurrentTickFrame();

// Whether a tick of pOwner runs on this thread.
bool InTickOf(const CSTimerThread* pOwner);

}  // namespace moxsm

#endif
