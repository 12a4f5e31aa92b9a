// The system-call seam's schedule of failures and its call counts.
#include "sys.h"

#include <mutex>

namespace moxsm {
namespace posix {
namespace sys {

std::atomic<bool> g_armed{false};

namespace {
struct Schedule {
    int nth = 0;          // >0: count down to the failing call
    bool always = false;  // every call fails
    int err = 0;
    int calls = 0;
};

std::mutex g_mutex;  // guards g_schedule
Schedule g_schedule[static_cast<int>(Call::Count)];

void Rearm() {  // caller holds g_mutex
    bool any = false;
    for (const Schedule& s : g_schedule) any = any || s.always || s.nth > 0;
    g_armed.store(any, std::memory_order_relaxed);
}

const char* const kNames[] = {
#define MOXSM_SYS_NAME(name) #name,
    MOXSM_SYSCALLS(MOXSM_SYS_NAME)
#undef MOXSM_SYS_NAME
};
}  // namespace

const char* Name(Call call) {
    int i = static_cast<int>(call);
    return i >= 0 && i < static_cast<int>(Call::Count) ? kNames[i] : "?";
}

bool FailsSlow(Call call, int* err) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Schedule& s = g_schedule[static_cast<int>(call)];
    ++s.calls;
    if (s.always) {
        *err = s.err;
        return true;
    }
    if (s.nth > 0 && --s.nth == 0) {
        *err = s.err;
        Rearm();
        return true;
    }
    return false;
}

void FailNth(Call call, int nth, int err) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Schedule& s = g_schedule[static_cast<int>(call)];
    s.nth = nth;
    s.err = err;
    Rearm();
}

void FailAlways(Call call, int err) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Schedule& s = g_schedule[static_cast<int>(call)];
    s.always = true;
    s.err = err;
    Rearm();
}

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Schedule& s : g_schedule) s = Schedule();
    Rearm();
}

int CallCount(Call call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_schedule[static_cast<int>(call)].calls;
}

}  // namespace sys
}  // namespace posix
}  // namespace moxsm
