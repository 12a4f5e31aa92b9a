// Wake on change: an event count per memory type, shared by every process of the type, that lets
// a monitor sleep until some process changes a signal instead of waiting for its next period.
// Internal to the library.
//
// The count is one 64-bit word in a small named object of the memory type: the low half is a
// sequence number (the word a sleeper waits on), the high half the number of monitors that have
// announced that they sleep. A writer that changed the signal block reads the word; only when it
// finds an announcement does it take all of them at once (sequence + 1, count 0) and wake the
// sleepers with one system call. So writers make no system call while no monitor sleeps, and one
// per wake-up however many changes come meanwhile.
//
// The objects are opened per process and memory type, shared by every CSMemoryInterface of the
// process that holds a region of the type (Acquire/Release pair with holding the view).
#ifndef MOXSM_COMMON_WAKE_EVENT_H
#define MOXSM_COMMON_WAKE_EVENT_H

#include <stdint.h>

#include <atomic>

#include "MoxSharedMemory.h"
#include "platform/platform.h"

namespace moxsm {
namespace wake {

constexpr int kTypes = 3;
constexpr uint64_t kOneSleeper = 1ull << 32;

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
// announcement (see NotifyAfterUnlock). Never waits for the lock.
void AfterAnnounce(CMoxNamedSemaphore* pLock);

// The process's event count of each memory type while some object holds a region of it, else a
// count of this process's own that never shows a sleeper (so writers test no pointer); written
// only under the table's mutex, read by writers while they hold a region (so it cannot go away).
extern std::atomic<uint64_t*> g_words[kTypes];
bool Opened(int nMemoryType);  // whether the type's shared count is open in this process

// Holding a region of the type: opens the type's object on the first hold (and again at a later
// hold after it could not be opened). The hold counts either way, for Release; false when the
// object is not open, with the system's error left as the failing call set it.
bool Acquire(int nMemoryType, const char* pstrRegionName);
void Release(int nMemoryType);
Object* Get(int nMemoryType);  // the type's object while held, else null

void WakeSlow(int nMemoryType, uint64_t* pWord);

// Called by a writer after it changed the signal block, behind a full barrier. The barrier and
// the sequentially consistent read of the count keep apart from a sleeper that announces (a sequentially consistent
// read-modify-write of the count) and then reads the block (sequentially consistent reads):
// either the writer sees the announcement or the sleeper sees the change.
// Only for a memory type whose region the caller holds (0 to kTypes - 1).
inline void NotifyAfterFence(int nMemoryType) {
    uint64_t* pWord = g_words[nMemoryType].load(std::memory_order_relaxed);
    if (__atomic_load_n(pWord, __ATOMIC_SEQ_CST) < kOneSleeper) return;
    WakeSlow(nMemoryType, pWord);
}
// Where no barrier has come before (a clear; a write on a processor other than x86), the count is
// read with a read-modify-write: ordered against the sleeper's announcement on the same word, it
// does what the fence would, and ThreadSanitizer, which does not model fences, follows it.
inline void Notify(int nMemoryType) {
    uint64_t* pWord = g_words[nMemoryType].load(std::memory_order_relaxed);
    if (__atomic_fetch_add(pWord, 0, __ATOMIC_SEQ_CST) < kOneSleeper) return;
    WakeSlow(nMemoryType, pWord);
}
// The same right after the named lock's release, on x86. Either that release is a full barrier of
// the processor (a system call on Windows; a locked exchange on Linux where some process of the
// type cannot issue the remote barrier), or it is a plain store and the sleeper's AfterAnnounce
// is a barrier on every writer's processor. Either way only the compiler must be kept from
// moving the read of the count above it. A fence here would cost as much as the whole write.
inline void NotifyAfterUnlock(int nMemoryType) {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    NotifyAfterFence(nMemoryType);
#else
    Notify(nMemoryType);
#endif
}
// The check of NotifyAfterUnlock alone, for a caller that wants to make the call itself: the
// type's count when some sleeper announced itself (then call WakeSlow), else null.
inline uint64_t* SleepersAfterUnlock(int nMemoryType) {
    uint64_t* pWord = g_words[nMemoryType].load(std::memory_order_relaxed);
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(pWord, __ATOMIC_SEQ_CST) < kOneSleeper ? nullptr : pWord;
#else
    return __atomic_fetch_add(pWord, 0, __ATOMIC_SEQ_CST) < kOneSleeper ? nullptr : pWord;
#endif
}

// Sleeper side. Announce returns the sequence number it announced at; Withdraw takes the
// announcement back unless a writer already took it (then false).
uint32_t Announce(uint64_t* pWord);
bool Withdraw(uint64_t* pWord, uint32_t seq);
// Wakes every announced sleeper of the type, as a writer would: for a monitor that stops.
void WakeAll(int nMemoryType);

// Has pfnRenew called in a child made by fork, after the platform has renewed its own process
// id there, so that pfnRenew may read GetCurrentProcessId(); does nothing where processes are
// never forked (Windows). For the core's copies of the process id.
void CallInForkChild(void (*pfnRenew)());

// The monitor's wake state of an object that is being destroyed goes with it.
void ForgetMonitor(const CSMemoryInterface* pObject);

// Counters for tests and benchmarks: wake calls made by writers, and sleeps that ended woken.
int64_t WakeCalls();
int64_t WakeUps();
void CountWakeUp();

}  // namespace wake
}  // namespace moxsm

#endif
