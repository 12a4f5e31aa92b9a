// The single-process figures measured with Google Benchmark: each library call next to its
// inline baseline on the same named region. The fastest of a few repetitions is kept: on a
// shared machine other work only ever adds time, in bursts that a median of a few still takes in.
#include <string.h>

#include <algorithm>
#include <iostream>
#include <map>

#include <benchmark/benchmark.h>

#include "bench/bench.h"

namespace bench {
namespace {

PlainClient* g_client = nullptr;  // holds the region for every figure here
constexpr int kRepetitions = 9;
constexpr int kBit = 5;

void BM_FetchOr(benchmark::State& state) {
    unsigned long long* w = g_client->word(0);
    for (auto _ : state) __atomic_fetch_or(w, 1ull << kBit, __ATOMIC_SEQ_CST);
}

void BM_SendSignal3(benchmark::State& state) {
    for (auto _ : state) g_client->SendSignal(0, kBit, 1);
}

void BM_RelaxedLoad(benchmark::State& state) {
    unsigned long long* w = g_client->word(0);
    for (auto _ : state) {
        int bOn = static_cast<int>((__atomic_load_n(w, __ATOMIC_RELAXED) >> kBit) & 1);
        benchmark::DoNotOptimize(bOn);
    }
}

// Not a baseline of the goal, only to show what any exported call adds: the same load and bit
// test in a function the compiler may not inline.
__attribute__((noinline)) int LoadBitOutOfLine(const unsigned long long* w, int nBit, int& bOn) {
    __asm__ volatile("");
    bOn = static_cast<int>((__atomic_load_n(w, __ATOMIC_RELAXED) >> nBit) & 1);
    return 1;
}

void BM_RelaxedLoadCall(benchmark::State& state) {
    unsigned long long* w = g_client->word(0);
    for (auto _ : state) {
        int bOn = 0;
        LoadBitOutOfLine(w, kBit, bOn);
        benchmark::DoNotOptimize(bOn);
    }
}

void BM_GetSignalData3(benchmark::State& state) {
    for (auto _ : state) {
        int bOn = 0;
        g_client->GetSignalData(0, kBit, bOn);
        benchmark::DoNotOptimize(bOn);
    }
}

// What a tick that finds no change must do at least: take and drop its state word with two
// atomic read-modify-writes (what keeps a ClearSignalData on another thread apart from it), copy
// the 80-byte block word by word and compare the five signal words with the previous copy.
void BM_CopyCompareInline(benchmark::State& state) {
    const unsigned long long* shared = g_client->word(0);
    unsigned long long prev[10], cur[10];
    int tickState = 0;
    for (int i = 0; i < 10; ++i) prev[i] = __atomic_load_n(shared + i, __ATOMIC_RELAXED);
    for (auto _ : state) {
        int idle = 0;
        __atomic_compare_exchange_n(&tickState, &idle, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        for (int i = 0; i < 10; ++i) cur[i] = __atomic_load_n(shared + i, __ATOMIC_ACQUIRE);
        bool changed = false;
        for (int j = 0; j < 5; ++j) changed |= cur[j] != prev[j];
        memcpy(prev, cur, sizeof prev);
        __atomic_fetch_and(&tickState, ~1, __ATOMIC_ACQ_REL);
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(prev);
    }
}

// A piece of SendSignal's cost, for the table's cause of a miss: the lock's take and release are
// two atomic read-modify-writes; this is one of them (an exchange).
void BM_Exchange(benchmark::State& state) {
    unsigned long long* w = g_client->word(0);
    unsigned long long v = 1ull << kBit;
    for (auto _ : state) __atomic_exchange_n(w, v, __ATOMIC_SEQ_CST);
}

void BM_TickNoChange(benchmark::State& state) {
    g_client->Tick();  // takes in the current block
    for (auto _ : state) g_client->Tick();
}

// Word 4 flips all 64 bits between ticks: every tick reports 64 changes to a parent that does
// nothing. The flip itself is one store, counted in.
void BM_Tick64Changes(benchmark::State& state) {
    unsigned long long* w = g_client->word(4);
    unsigned long long v = 0;
    g_client->Tick();
    for (auto _ : state) {
        v = ~v;
        __atomic_store_n(w, v, __ATOMIC_RELAXED);
        g_client->Tick();
    }
    __atomic_store_n(w, 0ull, __ATOMIC_RELAXED);
    g_client->Tick();
    state.SetItemsProcessed(state.iterations() * 64);
}

void BM_CreateDeleteMemory1MiB(benchmark::State& state) {
    PlainClient c(kSpareType);
    for (auto _ : state) {
        if (!c.Create((1u << 20) - 80)) {
            state.SkipWithError("CreateMemory failed");
            break;
        }
        c.Delete();
    }
}

// Keeps the fastest of each benchmark's repetitions, in ns, and shows the usual console lines.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> fastest, mean, stddev;
    // The spread of a figure's repetitions, in per cent of its mean: how much the machine's load
    // moved it during the run.
    double Spread(const std::string& name) {
        return mean[name] > 0 ? 100.0 * stddev[name] / mean[name] : 0;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate) continue;
            const std::string& name = r.run_name.function_name;
            if (r.aggregate_name == "min") fastest[name] = r.GetAdjustedRealTime();
            if (r.aggregate_name == "mean") mean[name] = r.GetAdjustedRealTime();
            if (r.aggregate_name == "stddev") stddev[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

void RunMicro(int argc, char** argv) {
    PlainClient client;
    if (!client.Create()) {
        fprintf(stderr, "CreateMemory failed\n");
        return;
    }
    g_client = &client;
    auto fastestOf = [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    };
    auto reg = [&](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)
            ->MinTime(0.2)
            ->Repetitions(kRepetitions)
            ->ComputeStatistics("min", fastestOf)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kNanosecond);
    };
    reg("fetch_or", BM_FetchOr);
    reg("SendSignal3", BM_SendSignal3);
    reg("exchange", BM_Exchange);
    reg("relaxed_load", BM_RelaxedLoad);
    reg("relaxed_load_call", BM_RelaxedLoadCall);
    reg("GetSignalData3", BM_GetSignalData3);
    reg("copy_compare_inline", BM_CopyCompareInline);
    reg("tick_no_change", BM_TickNoChange);
    reg("tick_64_changes", BM_Tick64Changes);
    benchmark::RegisterBenchmark("CreateMemory_DeleteMemory_1MiB", BM_CreateDeleteMemory1MiB)
        ->MinTime(0.2)
        ->Repetitions(3)
        ->ComputeStatistics("min", fastestOf)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);

    // Repetitions of the figures and their baselines interleaved in a random order, so that a
    // change of the machine's load during the run weighs on a figure and its baseline alike.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    int nArgs = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&nArgs, args.data());
    Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::ClearRegisteredBenchmarks();
    g_client = nullptr;

    auto& m = collector.fastest;
    // What a miss measured of its cause beyond the row's own note: the repetitions' spread.
    auto spread = [&](const char* value, const char* baseline) {
        return Fmt("; fastest of %d repetitions; their spread: %.0f %% and %.0f %% (baseline)",
                   kRepetitions, collector.Spread(value), collector.Spread(baseline));
    };
    auto have = [&](const char* a) { return m.count(a) != 0; };
    if (have("fetch_or") && have("SendSignal3")) {
        double r = m["SendSignal3"] / m["fetch_or"];
        AddRow(
            10, "SendSignal (3 args), uncontended, no monitor asleep",
            Fmt("%.1f ns", m["SendSignal3"]), Fmt("fetch_or %.1f ns", m["fetch_or"]),
            Fmt("%.2fx", r), "<= 3.0x", r <= 3.0,
            Fmt("of it, the lock's take, one atomic read-modify-write: %.1f ns (an exchange; the "
                "release is a plain store); the rest, %.1f ns: the call, the checks, the word's "
                "update, the turn count and the wake check's load",
                m["exchange"], m["SendSignal3"] - m["exchange"]) +
                spread("SendSignal3", "fetch_or"));
    }
    if (have("relaxed_load") && have("GetSignalData3")) {
        double r = m["GetSignalData3"] / m["relaxed_load"];
        AddRow(30, "GetSignalData (3 args), inline from the header",
               Fmt("%.2f ns", m["GetSignalData3"]), Fmt("relaxed load %.2f ns", m["relaxed_load"]),
               Fmt("%.2fx", r), "<= 2x", r <= 2.0,
               Fmt("an exported call costs %.2f ns here", m["relaxed_load_call"]) +
                   spread("GetSignalData3", "relaxed_load"));
    }
    if (have("copy_compare_inline") && have("tick_no_change")) {
        double r = m["tick_no_change"] / m["copy_compare_inline"];
        AddRow(40, "one tick, no change", Fmt("%.1f ns", m["tick_no_change"]),
               Fmt("inline: 2 atomics + copy + compare %.1f ns", m["copy_compare_inline"]),
               Fmt("%.2fx", r), "<= 1.5x", r <= 1.5,
               "the tick's call, its parent check and its thread-local mark are outside the "
               "baseline" +
                   spread("tick_no_change", "copy_compare_inline"));
    }
    if (have("tick_64_changes"))
        AddRow(50, "one tick, 64 changes in one word",
               Fmt("%.1f ns/change", m["tick_64_changes"] / 64), "-", "-", "report", -1);
    if (have("CreateMemory_DeleteMemory_1MiB"))
        AddRow(120, "CreateMemory + DeleteMemory, 1 MiB region",
               Fmt("%.1f us", m["CreateMemory_DeleteMemory_1MiB"]), "-", "-", "report", -1);
}

}  // namespace bench
