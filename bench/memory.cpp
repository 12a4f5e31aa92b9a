// Flat memory: one million work items through a CSWorkThread, and one million 0/0 pulses
// through a CSMemoryInterface, with the process's resident memory before and after.
//
// Items go in batches of 1000 and each batch is waited for, as a steady sender would see them;
// "before" is taken after a warm-up of 10,000 items, once the pool's threads and the
// allocator's caches exist, so that the growth shows what running more items costs.
#include <sched.h>

#include "bench/bench.h"

namespace bench {
namespace {

constexpr long kItems = 1000000, kWarmUp = 10000, kBatch = 1000;

struct CountingParent : ISWorkThread2Parent {
    std::atomic<long> n{0};
    void ISWT2P_ProcessSendSignalData(int, int, int, DWORD, DWORD) override {
        n.fetch_add(1, std::memory_order_release);
    }
};

template <class Send, class Done>
bool Pump(long items, Send send, Done done) {
    long sent = 0;
    while (sent < items) {
        for (long i = 0; i < kBatch && sent < items; ++i, ++sent)
            if (!send()) return false;
        int64_t deadline = NowNs() + 10000000000LL;
        while (done() < sent) {
            if (NowNs() > deadline) return false;
            sched_yield();
        }
    }
    return true;
}

void Report(int order, const char* figure, bool ok, long before, long after, int64_t ns) {
    long growth = after - before;
    AddRow(order, figure,
           ok ? Fmt("growth %+ld KiB (%.1f -> %.1f MiB), %.0f ns/item", growth / 1024,
                    static_cast<double>(before) / 1048576.0, static_cast<double>(after) / 1048576.0,
                    static_cast<double>(ns) / static_cast<double>(kItems))
              : std::string("failed"),
           Fmt("resident before %.1f MiB", static_cast<double>(before) / 1048576.0), "-", "< 1 MiB",
           ok && growth < 1048576);
}

}  // namespace

void RunMillionItems() {
    CountingParent parent;
    bool ok;
    long before, after;
    int64_t ns;
    {
        CSWorkThread worker(&parent, 5);
        long base = 0;
        auto send = [&] { return worker.AddThreadData(0, 1, 1, 0, 0) != FALSE; };
        auto done = [&] { return parent.n.load(std::memory_order_acquire) - base; };
        ok = Pump(kWarmUp, send, done);
        base = parent.n.load();
        before = ResidentBytes();
        int64_t t0 = NowNs();
        ok = ok && Pump(kItems, send, done);
        ns = NowNs() - t0;
        after = ResidentBytes();
    }
    Report(101, "1M work items through a CSWorkThread: resident memory", ok, before, after, ns);
}

void RunMillionPulses() {
    long before, after;
    bool ok;
    int64_t ns;
    {
        Client c(100, false);
        if (!c.Create()) return;
        long base = 0;
        auto send = [&] { return c.SendSignal(2, 1, 1, 0, 0) != FALSE; };
        auto done = [&] { return c.pulsesDone.load(std::memory_order_acquire) - base; };
        ok = Pump(kWarmUp, send, done);
        base = c.pulsesDone.load();
        before = ResidentBytes();
        int64_t t0 = NowNs();
        ok = ok && Pump(kItems, send, done);
        ns = NowNs() - t0;
        after = ResidentBytes();
    }
    Report(100, "1M pulses 0/0 through a CSMemoryInterface: resident memory", ok, before, after,
           ns);
}

}  // namespace bench
