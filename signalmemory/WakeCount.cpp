// The event count's protocol, the same on every platform, and the per-process table of the
// memory types' objects. The waiting and waking themselves are the platform's (WaitFor,
// WakeSleepers).
#include "signalmemory/WakeCount.h"

#include <mutex>

namespace moxsm {
namespace wake {

namespace {
uint64_t s_noSleepers[kTypes];  // stays 0: the count of a type whose shared one is not open
}  // namespace

std::atomic<uint64_t*> g_words[kTypes] = {
    {&s_noSleepers[0]}, {&s_noSleepers[1]}, {&s_noSleepers[2]}};
static_assert(kTypes == 3, "one no-sleepers count per memory type");

namespace {

// Guards s_objects and s_holds, and every write of g_words.
std::mutex s_tableMutex;
std::atomic<Object*> s_objects[kTypes];
int s_holds[kTypes];  // regions of the type held in this process

std::atomic<int64_t> s_wakeCalls{0};
std::atomic<int64_t> s_wakeUps{0};

bool ValidType(int nMemoryType) {
    return static_cast<unsigned>(nMemoryType) < static_cast<unsigned>(kTypes);
}

}  // namespace

bool Acquire(int nMemoryType, const char* pstrRegionName) {
    if (!ValidType(nMemoryType)) return false;
    std::lock_guard<std::mutex> guard(s_tableMutex);
    ++s_holds[nMemoryType];
    if (s_objects[nMemoryType].load(std::memory_order_relaxed)) return true;
    Object* pObject = OpenObject(pstrRegionName);
    if (!pObject) return false;
    s_objects[nMemoryType].store(pObject, std::memory_order_release);
    g_words[nMemoryType].store(Word(pObject), std::memory_order_release);
    return true;
}

void Release(int nMemoryType) {
    if (!ValidType(nMemoryType)) return;
    std::lock_guard<std::mutex> guard(s_tableMutex);
    if (s_holds[nMemoryType] == 0 || --s_holds[nMemoryType] > 0) return;
    Object* pObject = s_objects[nMemoryType].exchange(nullptr);
    g_words[nMemoryType].store(&s_noSleepers[nMemoryType]);
    if (pObject) CloseObject(pObject);
}

Object* Get(int nMemoryType) {
    if (!ValidType(nMemoryType)) return nullptr;
    return s_objects[nMemoryType].load(std::memory_order_acquire);
}

void WakeSlow(int nMemoryType, uint64_t* pWord) {
    uint64_t v = __atomic_load_n(pWord, __ATOMIC_SEQ_CST);
    while (v >= kOneSleeper) {
        // Next sequence number, no sleeper left: later writers make no call until one announces
        // again, and a sleeper that still waits at the old number finds the word moved.
        uint64_t next = static_cast<uint32_t>(v + 1);
        if (__atomic_compare_exchange_n(pWord, &v, next, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            Object* pObject = Get(nMemoryType);
            if (pObject)
                WakeSleepers(pObject, static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(next));
            s_wakeCalls.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

uint32_t Announce(uint64_t* pWord) {
    uint64_t v = __atomic_fetch_add(pWord, kOneSleeper, __ATOMIC_SEQ_CST);
    return static_cast<uint32_t>(v);
}

bool Withdraw(uint64_t* pWord, uint32_t seq) {
    uint64_t v = __atomic_load_n(pWord, __ATOMIC_SEQ_CST);
    // A writer that took the announcement moved the sequence number; until then our count is
    // among the high half's.
    while (static_cast<uint32_t>(v) == seq && v >= kOneSleeper) {
        if (__atomic_compare_exchange_n(pWord, &v, v - kOneSleeper, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

void WakeAll(int nMemoryType) {
    if (!ValidType(nMemoryType)) return;
    WakeSlow(nMemoryType, g_words[nMemoryType].load(std::memory_order_acquire));
}

bool Opened(int nMemoryType) { return Get(nMemoryType) != nullptr; }

int64_t WakeCalls() { return s_wakeCalls.load(); }
int64_t WakeUps() { return s_wakeUps.load(); }
void CountWakeUp() { s_wakeUps.fetch_add(1, std::memory_order_relaxed); }

}  // namespace wake
}  // namespace moxsm
