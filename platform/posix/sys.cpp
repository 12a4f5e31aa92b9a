// The system-call seam's schedule of failures and its call counts.
#include "platform/posix/sys.h"

namespace moxsm {
namespace posix {
namespace sys {

// Keeps the one schedule that every failable wrapper in sys.h consults, indexed by Call.
FaultSchedule<static_cast<int>(Call::Count)> g_schedule;

namespace {
// Expanded from the same list as the enum, so index and name stay in step: Fstat is 4 in both.
const char* const kNames[] = {
#define MOXSM_SYS_NAME(name) #name,
    MOXSM_SYSCALLS(MOXSM_SYS_NAME)
#undef MOXSM_SYS_NAME
};
}  // namespace

const char* Name(Call call) {
    int i = static_cast<int>(call);
    // Count itself (20) has no name and gives "?".
    return i >= 0 && i < static_cast<int>(Call::Count) ? kNames[i] : "?";
}

// Reached only while armed; the wrappers read *err only after true.
bool FailsSlow(Call call, int* err) { return g_schedule.Fails(static_cast<int>(call), err); }

void FailNth(Call call, int nth, int err) { g_schedule.FailNth(static_cast<int>(call), nth, err); }

void FailAlways(Call call, int err) { g_schedule.FailAlways(static_cast<int>(call), err); }

void Reset() { g_schedule.Reset(); }

int CallCount(Call call) { return g_schedule.Calls(static_cast<int>(call)); }

}  // namespace sys
}  // namespace posix
}  // namespace moxsm
