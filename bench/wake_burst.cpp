// The writers' side of a burst, read from the library's own counters: one writer object makes
// 10,000 changes while n monitors of the same memory type sleep with wake on change, and the
// program prints the wake calls the writes made, the wake-ups the monitors had, the changes they
// reported and the burst's time. Linked to the static library, which holds the counters; the
// monitors are objects of this process, asleep on the same shared futex as other processes' are.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "MoxSharedMemory.h"
#include "signalmemory/WakeCount.h"

namespace {

constexpr int kType = MOXSM_MEMORY_TYPE_REVIEW;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Monitor : public CSMemoryInterface, public ISMemoryInterface2Parent {
public:
    Monitor() : CSMemoryInterface(kType, this, 10000) {}
    ~Monitor() override { StopThread(); }
    BOOL Create() { return CreateMemory(64); }
    void ISMI2P_ProcessSignalChange(int, int nIndex, int nBit, int bOn) override {
        changes.fetch_add(1);
        if (nIndex == 4 && nBit == 63 && bOn) done.store(1);
    }
    std::atomic<long> changes{0};
    std::atomic<int> done{0};
};

uint64_t Sleepers() {
    uint64_t* pWord = moxsm::wake::g_words[kType].load();
    return pWord ? __atomic_load_n(pWord, __ATOMIC_SEQ_CST) >> 32 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1;
    Monitor writer;
    if (!writer.Create()) return 3;
    std::vector<std::unique_ptr<Monitor>> monitors;
    for (int i = 0; i < n; ++i) {
        monitors.emplace_back(new Monitor);
        if (!monitors.back()->Create() || !monitors.back()->SetWakeOnChange(TRUE) ||
            !monitors.back()->StartThread())
            return 4;
    }
    for (int64_t end = NowNs() + 10000000000LL; Sleepers() < static_cast<uint64_t>(n);) {
        if (NowNs() > end) return 5;
        usleep(1000);
    }
    int64_t calls = moxsm::wake::WakeCalls(), wakeUps = moxsm::wake::WakeUps();
    int64_t t0 = NowNs();
    for (int i = 0; i < 10000; ++i) writer.SendSignal(3, i % 64, (i / 64) & 1);
    int64_t t1 = NowNs();
    writer.SendSignal(4, 63, 1);  // the last change, reported last by every tick
    for (auto& m : monitors)
        for (int64_t end = NowNs() + 10000000000LL; !m->done.load();) {
            if (NowNs() > end) return 6;
            usleep(1000);
        }
    // Every monitor asleep again: each call made has been answered by its wake-ups.
    for (int64_t end = NowNs() + 10000000000LL; Sleepers() < static_cast<uint64_t>(n);) {
        if (NowNs() > end) return 7;
        usleep(1000);
    }
    long changes = 0;
    for (auto& m : monitors) changes += m->changes.load();
    printf("%lld %lld %ld %lld\n", static_cast<long long>(moxsm::wake::WakeCalls() - calls),
           static_cast<long long>(moxsm::wake::WakeUps() - wakeUps), changes,
           static_cast<long long>(t1 - t0));
    return 0;
}
