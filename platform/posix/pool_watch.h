// Linux only, beside the Windows-style pool: lets a pool's idle poller sleep on a futex word of
// the caller's (shared between processes or not) as well as on its timers and work, so that
// whoever moves the word wakes the very thread that runs the pool's callbacks. Wake on change
// uses it so that a writer's wake-up is the only hop to the monitor's tick.
#ifndef MOXSM_POSIX_POOL_WATCH_H
#define MOXSM_POSIX_POOL_WATCH_H

#include <stdint.h>

#include "platform/posix/win32_api.h"

struct MoxPoolWatch {
    // Called by the poller before it sleeps, with no lock of the pool held. True: sleep on
    // *ppWord while it holds *pValue (pfnAfter follows the sleep); false: sleep on the timers
    // and work alone this time. It may call the pool's timer functions.
    bool (*pfnPrepare)(void* pContext, uint32_t** ppWord, uint32_t* pValue);
    // After such a sleep, however it ended, with no lock of the pool held.
    void (*pfnAfter)(void* pContext);
    void* pContext;
};

// Sets the pool's watch (pWatch), or removes it (null). FALSE when it cannot be had: the
// kernel lacks futex_waitv (Linux before 5.16, or a filter refuses it), or a pool of a forked
// child; the pool then sleeps as before. Removing returns once no hook runs, nor will again.
// Not from inside a hook.
BOOL MoxSetPoolWatch(PTP_POOL pool, const MoxPoolWatch* pWatch);

#endif
