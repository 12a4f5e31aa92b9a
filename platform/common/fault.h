// Test seam of the platform layer: makes a chosen create operation fail on demand (the N-th call
// or every call), records the order of close operations, and counts live platform objects so
// that tests can prove nothing leaked. Internal; never part of the public header.
#ifndef MOXSM_PLATFORM_FAULT_H
#define MOXSM_PLATFORM_FAULT_H

#include <string>
#include <vector>

#include "platform/common/fault_schedule.h"
#if defined(_WIN32)
// Takes back <windows.h>'s CreateFileMapping macro, which would rename Op::CreateFileMapping in
// a file that has the public header, and so <windows.h>, before this one.
#include "platform/win/windows_gateway.h"
#endif

namespace moxsm {
namespace fault {

// Every platform operation that can fail and that the exported classes handle.
enum class Op {
    CreateThreadpool,
    SetThreadpoolThreadMinimum,
    CreateThreadpoolCleanupGroup,
    CreateThreadpoolTimer,
    CreateThreadpoolWork,
    CreateFileMapping,
    MapViewOfFile,
    CreateNamedLock,
    Allocate,
    RegisterModule,
    Count
};

// Live objects by kind, counted always (one relaxed atomic per create and close).
enum class Live {
    Pool,
    CleanupGroup,
    Timer,
    Work,
    PoolThread,
    Mapping,
    View,
    NamedObject,
    Allocation,
    Count
};

// Armed while any failure is scheduled or closes are recorded.
extern FaultSchedule<static_cast<int>(Op::Count)> g_schedule;

bool ShouldFailSlow(Op op);

// The hot-path check: a single relaxed load when the seam is unused.
inline bool ShouldFail(Op op) { return g_schedule.Armed() && ShouldFailSlow(op); }

void FailNth(Op op, int nth);  // the nth call from now (1 = the next) fails, once
void FailAlways(Op op);        // every call fails until Reset
void Reset();                  // no failures scheduled, close log cleared and off

void RecordCloses(bool on);
void NoteClose(const char* what);  // cheap no-op unless recording
std::vector<std::string> CloseLog();

void LiveAdd(Live kind, int delta);
int LiveCount(Live kind);

}  // namespace fault
}  // namespace moxsm

#endif
