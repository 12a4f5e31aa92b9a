// Wake on change, the platform's part: a small named object beside a region that holds one 64-bit
// event count shared by every process that opens it, and the sleeping on that count and the
// waking of its sleepers. The protocol on the count and the table of the memory types' objects
// are the core's (signalmemory/WakeCount.h). Internal to the library.
//
// The low half of the count is a sequence number, the word a sleeper waits on; the high half is
// the core's.
#ifndef MOXSM_COMMON_WAKE_EVENT_H
#define MOXSM_COMMON_WAKE_EVENT_H

#include <stdint.h>

#include "platform/platform.h"

namespace moxsm {
namespace wake {

// What each operating system provides (platform/posix/wake_event.cpp, platform/win/...).
struct Object;
// Null when it cannot be made, with the system's error (errno, GetLastError) of the failing call.
Object* OpenObject(const char* pstrRegionName);
void CloseObject(Object* pObject);
uint64_t* Word(Object* pObject);  // the shared event count
enum class WaitResult { Woken, TimedOut };
// Sleeps until a writer takes this sleeper's announcement (made at sequence `seq`) or `ms` pass.
WaitResult WaitFor(Object* pObject, uint32_t seq, DWORD ms);
// Wakes `n` announced sleepers, whose announcements the caller has just taken (the sequence
// number is now `next`). On Linux the writer wakes one of them and leaves it to spread the
// wake-up to the rest (PassWake), so that a write costs the writer one wake whatever n is.
void WakeSleepers(Object* pObject, uint32_t n, uint32_t next);
// Called by a sleeper after a sleep that a wake-up may have ended, with the sequence number it
// announced at and whether a writer took that announcement: passes a writer's wake-up on to the
// sleepers it left asleep. No-op where the writer wakes every sleeper itself (Windows).
void PassWake(Object* pObject, uint32_t seq, bool bTaken);
#if !defined(_WIN32)
// The word a sleeper waits on: the sequence half of the count.
uint32_t* SequenceWord(Object* pObject);
#endif
// Where the platform keeps wake-ups as a count (a semaphore): a sleeper whose announcement a
// writer took after its wait ended takes the wake-up meant for it, and one that was woken while
// its announcement still stood gives back the wake-up it took from another. No-ops elsewhere.
void TakeLateWake(Object* pObject);
void ReturnWake(Object* pObject);
// Between a sleeper's announcement and its read of the block, with the region and so the memory
// type's lock held: whatever makes the change of a writer that released the lock before that
// read visible to it, or makes the writer's check of the count, after its release, see the
// announcement (see NotifyAfterUnlock in signalmemory/WakeCount.h). Never waits for the lock.
void AfterAnnounce(CMoxNamedSemaphore* pLock);

// Has pfnRenew called in a child made by fork, after the platform has renewed its own process
// id there, so that pfnRenew may read GetCurrentProcessId(); does nothing where processes are
// never forked (Windows). For the core's copies of the process id.
void CallInForkChild(void (*pfnRenew)());

}  // namespace wake
}  // namespace moxsm

#endif
