// Test seam of the platform layer: scheduled failures, the close log and live-object counts.
#include "fault.h"

#include <mutex>

namespace moxsm {
namespace fault {

std::atomic<bool> g_armed{false};

namespace {
struct Schedule {
    int nth = 0;          // >0: count down to the failing call
    bool always = false;  // every call fails
};

std::mutex g_mutex;  // guards g_schedule, g_closeLog, g_recording
Schedule g_schedule[static_cast<int>(Op::Count)];
std::vector<std::string> g_closeLog;
bool g_recording = false;
std::atomic<int> g_live[static_cast<int>(Live::Count)];

void Rearm() {  // caller holds g_mutex
    bool any = g_recording;
    for (const Schedule& s : g_schedule) any = any || s.always || s.nth > 0;
    g_armed.store(any, std::memory_order_relaxed);
}
}  // namespace

bool ShouldFailSlow(Op op) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Schedule& s = g_schedule[static_cast<int>(op)];
    if (s.always) return true;
    if (s.nth > 0 && --s.nth == 0) {
        Rearm();
        return true;
    }
    return false;
}

void FailNth(Op op, int nth) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_schedule[static_cast<int>(op)].nth = nth;
    Rearm();
}

void FailAlways(Op op) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_schedule[static_cast<int>(op)].always = true;
    Rearm();
}

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Schedule& s : g_schedule) s = Schedule();
    g_closeLog.clear();
    g_recording = false;
    Rearm();
}

void RecordCloses(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recording = on;
    g_closeLog.clear();
    Rearm();
}

void NoteClose(const char* what) {
    if (!g_armed.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_recording) g_closeLog.emplace_back(what);
}

std::vector<std::string> CloseLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_closeLog;
}

void LiveAdd(Live kind, int delta) {
    g_live[static_cast<int>(kind)].fetch_add(delta, std::memory_order_relaxed);
}

int LiveCount(Live kind) { return g_live[static_cast<int>(kind)].load(std::memory_order_relaxed); }

}  // namespace fault
}  // namespace moxsm
