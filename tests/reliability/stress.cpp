// The load program: P holder processes x T writer threads toggle their own signals (spread over
// all five words, several writers per word) through SendSignal for a set time, then set a known
// pattern. Passes when the block equals the pattern bit for bit, no writer lost an update and
// every holder's monitor last reported the final value of every signal. Prints the figures.
// The holders are forked on Linux; on Windows they are this program started again with --holder.
//
//   reliability_stress [--procs P] [--threads T] [--seconds S] [--period MS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/load.h"

using namespace moxsm_load;

namespace {

class Checker : public CSMemoryInterface {
public:
    Checker() : CSMemoryInterface(kMemoryType, nullptr, 100) {}
    BOOL Open() { return CreateMemory(kDataSize); }
};

int Usage() {
    fprintf(stderr,
            "usage: reliability_stress [--procs P] [--threads T] [--seconds S] [--period MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Started again as a holder (also by the crash test).
    int holder = HolderMain(argc, argv);
    if (holder >= 0) return holder;
#endif
    int nProcs = 4, nThreads = 4;
    double seconds = 3.0;
    DWORD period = 10;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        if (a == "--procs")
            nProcs = atoi(argv[++i]);
        else if (a == "--threads")
            nThreads = atoi(argv[++i]);
        else if (a == "--seconds")
            seconds = atof(argv[++i]);
        else if (a == "--period")
            period = static_cast<DWORD>(atoi(argv[++i]));
        else
            return Usage();
    }
    if (nProcs < 1 || nProcs > kMaxProcs || nThreads < 1 || nProcs * nThreads > kSignals ||
        seconds <= 0 || period == 0)
        return Usage();
#if defined(_WIN32)
    // Windows names are not prefixed: the Windows tests run one at a time.
    std::string control = "moxsm_stress_control_" + std::to_string(GetCurrentProcessId());
    Control* c = MapControl(control.c_str(), true);
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
#else
    // Named objects of our own, never a live system's.
    std::string prefix = "moxsmstress" + std::to_string(getpid()) + "_";
    if (!getenv("MOXSM_NAME_PREFIX")) setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1);
    std::string control;
    Control* c = MapControl();
    const char* self = "";  // forked, not started
#endif
    if (!c) return 1;
    // The holders start (on Linux: are forked) before this process starts any thread of its own.
    std::vector<std::unique_ptr<HolderProcess>> holders;
    for (int p = 0; p < nProcs; ++p) {
        holders.emplace_back(new HolderProcess());
        if (!holders.back()->Start(self, c, control, p, nProcs, nThreads, period)) return 1;
    }
    bool ok = true;
    auto fail = [&](const char* what) {
        fprintf(stderr, "stress: %s\n", what);
        ok = false;
    };
    auto waitFlag = [&](std::atomic<int>& flag, int value, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (flag.load() < value && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return flag.load() >= value;
    };

    std::unique_ptr<Checker> checker(new Checker());
    if (!checker->Open()) fail("the checker could not open the region");
    if (!waitFlag(c->ready, nProcs, 30000)) fail("holders did not start");
    auto start = std::chrono::steady_clock::now();
    c->go.store(1);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    c->stop.store(1);
    if (!waitFlag(c->done, nProcs, 60000)) fail("writers did not finish");
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int wrong = 0;
    for (int s = 0; s < kSignals; ++s) {
        int bOn = -1;
        if (!checker->GetSignalData(s / 64, s % 64, bOn) || bOn != Pattern(s)) ++wrong;
    }
    if (wrong) fail("the block differs from the pattern");
    c->settled.store(1);

    long long writes = 0, lost = 0;
    int monitorBad = 0;
    for (int p = 0; p < nProcs; ++p) {
        int code = 0;
        if (!holders[p]->Wait(30000, &code)) {
            holders[p]->Kill();
            holders[p]->Wait(5000, &code);
            fail("a holder hung");
        } else if (code != 0) {
            fprintf(stderr, "stress: holder %d ended with status %d\n", p, code);
            ok = false;
        }
        writes += c->writes[p].load();
        lost += c->lost[p].load();
        monitorBad += c->monitorBad[p].load();
    }
    if (lost) fail("updates were lost");
    if (monitorBad) fail("a monitor's last report differs from the final block");
    checker.reset();  // the last holder: the region and the lock must go with it
    int left = Leftovers();
    if (left != 0) fail("named objects of the memory type left behind");
#if !defined(_WIN32)
    if (!ok && prefix == getenv("MOXSM_NAME_PREFIX")) RemoveShmLeftovers();
#endif

    printf(
        "stress: P=%d T=%d writers=%d seconds=%.2f writes=%lld writes/s=%.0f lost=%lld "
        "wrong_bits=%d monitor_mismatches=%d shm_left=%d %s\n",
        nProcs, nThreads, nProcs * nThreads, elapsed, writes, writes / elapsed, lost, wrong,
        monitorBad, left, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
