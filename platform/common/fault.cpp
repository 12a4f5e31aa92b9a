// Test seam of the platform layer: scheduled failures, the close log and live-object counts.
#include "platform/common/fault.h"

#include <atomic>
#include <mutex>

#include "platform/common/sharded_count.h"

namespace moxsm {
namespace fault {

FaultSchedule<static_cast<int>(Op::Count)> g_schedule;

namespace {
std::mutex g_closeMutex;  // guards g_closeLog and g_recording
std::vector<std::string> g_closeLog;
bool g_recording = false;
// Changed on every create and release, often by two threads at once (a work object made by a
// client thread and freed by a pool thread).
ShardedCount g_live[static_cast<int>(Live::Count)];
}  // namespace

bool ShouldFailSlow(Op op) {
    int err;  // the operations of this seam report no error code of their own
    return g_schedule.Fails(static_cast<int>(op), &err);
}

void FailNth(Op op, int nth) { g_schedule.FailNth(static_cast<int>(op), nth, 0); }

void FailAlways(Op op) { g_schedule.FailAlways(static_cast<int>(op), 0); }

void Reset() {
    std::lock_guard<std::mutex> lock(g_closeMutex);
    g_closeLog.clear();
    g_recording = false;
    g_schedule.Reset();
}

// The schedule stays armed while closes are recorded, so that NoteClose's check stays one load.
void RecordCloses(bool on) {
    std::lock_guard<std::mutex> lock(g_closeMutex);
    g_recording = on;
    g_closeLog.clear();
    g_schedule.Hold(on);
}

void NoteClose(const char* what) {
    if (!g_schedule.Armed()) return;
    std::lock_guard<std::mutex> lock(g_closeMutex);
    if (g_recording) g_closeLog.emplace_back(what);
}

std::vector<std::string> CloseLog() {
    std::lock_guard<std::mutex> lock(g_closeMutex);
    return g_closeLog;
}

void LiveAdd(Live kind, int delta) { g_live[static_cast<int>(kind)].Add(delta); }

int LiveCount(Live kind) { return g_live[static_cast<int>(kind)].Get(); }

}  // namespace fault

int ThisThreadShard() {
    static std::atomic<unsigned> next{0};
    thread_local int shard = -1;
    if (shard < 0)
        shard = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kCountShards);
    return shard;
}
}  // namespace moxsm
