// Holders of a memory type killed (SIGKILL; TerminateProcess on Windows) during the load, one of
// them while it holds the memory type's lock: the survivors keep writing, lose none of their
// updates, and once every holder has ended nothing of the memory type is left. On Windows the
// holders are reliability_stress started in its holder modes.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/reliability/load.h"

using namespace moxsm_load;

namespace {

using Clock = std::chrono::steady_clock;

class Opener : public CSMemoryInterface {
public:
    Opener() : CSMemoryInterface(kMemoryType, nullptr, 100) {}
    BOOL Open() { return CreateMemory(kDataSize); }
};

// Waits until every listed holder has published more writes than in `from`; false on time-out.
bool AllAdvance(Control* c, const std::vector<int>& procs, const std::vector<long long>& from,
                int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < procs.size(); ++i) all = all && c->writes[procs[i]].load() > from[i];
        if (all) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<long long> Snapshot(Control* c, const std::vector<int>& procs) {
    std::vector<long long> v;
    for (int p : procs) v.push_back(c->writes[p].load());
    return v;
}

bool WaitFlag(const std::atomic<int>& flag, int value, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (flag.load() < value) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Crash, KilledHoldersLeaveSurvivorsWritingAndNothingBehind) {
    constexpr int kProcs = 6, kThreads = 2, kVictims = 3;
    std::string control;
    Control* c = NewControl(&control);
    ASSERT_NE(c, nullptr);
    // Every child is started (forked) before this process runs a thread of the library.
    std::vector<std::unique_ptr<HolderProcess>> holders;
    for (int p = 0; p < kProcs; ++p) {
        holders.emplace_back(new HolderProcess());
        ASSERT_TRUE(
            holders.back()->Start(MOXSM_STRESS_PROGRAM, c, control, p, kProcs, kThreads, 10));
    }
    ASSERT_TRUE(WaitFlag(c->ready, kProcs, 30000)) << "holders did not start";
    c->go.store(1);

    std::mt19937 rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::vector<int> alive(kProcs);
    for (int p = 0; p < kProcs; ++p) alive[p] = p;
    std::shuffle(alive.begin(), alive.end(), rng);
    std::vector<int> victims(alive.begin(), alive.begin() + kVictims);
    std::vector<int> survivors(alive.begin() + kVictims, alive.end());

    // Random holders die at random moments of the load, possibly inside SendSignal's lock.
    for (int v : victims) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
        holders[v]->Kill();
        std::vector<long long> from = Snapshot(c, survivors);
        EXPECT_TRUE(AllAdvance(c, survivors, from, 10000)) << "survivors stalled after a kill";
    }

    // A helper takes the lock and dies with it: the survivors stall, then recover.
    HolderProcess helper;
    ASSERT_TRUE(helper.StartLockHolder(MOXSM_STRESS_PROGRAM, c, control));
    ASSERT_TRUE(WaitFlag(c->lockHeld, 1, 10000)) << "the helper could not take the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<long long> held = Snapshot(c, survivors);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Snapshot(c, survivors), held) << "writers went on while the helper held the lock";
    helper.Kill();
    EXPECT_TRUE(AllAdvance(c, survivors, held, 10000))
        << "survivors stalled after the lock holder died";

    c->stop.store(1);
    ASSERT_TRUE(WaitFlag(c->done, static_cast<int>(survivors.size()), 30000));
    {
        Opener checker;
        ASSERT_TRUE(checker.Open());
        int wrong = 0;
        for (int s = 0; s < kSignals; ++s) {
            bool survivorsOwn = false;
            for (int p : survivors)
                for (int t = 0; t < kThreads; ++t)
                    survivorsOwn = survivorsOwn || Owns(s, p * kThreads + t, kProcs * kThreads);
            int bOn = -1;
            if (survivorsOwn && (!checker.GetSignalData(s / 64, s % 64, bOn) || bOn != Pattern(s)))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "survivors' final pattern";
        c->settled.store(1);
        for (int p : survivors) {
            int code = -1;
            ASSERT_TRUE(holders[p]->Wait(30000, &code)) << "a survivor hung";
            EXPECT_EQ(code, 0) << "survivor " << p;
            EXPECT_EQ(c->lost[p].load(), 0) << "survivor " << p << " lost updates";
            EXPECT_EQ(c->monitorBad[p].load(), 0) << "survivor " << p << "'s monitor";
        }
        EXPECT_GT(Leftovers(), 0);  // the checker still holds the region and the lock
    }
    EXPECT_EQ(Leftovers(), 0) << "the last holder's release must remove everything";
    long long total = 0;
    for (int p = 0; p < kProcs; ++p) total += c->writes[p].load();
    printf("crash: holders=%d killed=%d (+1 lock holder) survived=%zu writes=%lld lost=0\n", kProcs,
           kVictims, survivors.size(), total);
}

#if !defined(_WIN32)
void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    WaitFor(pid, 10000, &status);
}

// Kills whatever child is still running when a test ends early, so that none outlives it.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        int status;
        for (pid_t pid : pids)  // only children not reaped yet: a reaped pid may be reused
            if (waitpid(pid, &status, WNOHANG) == 0) KillAndReap(pid);
    }
    pid_t Add(pid_t pid) {
        pids.push_back(pid);
        return pid;
    }
};

// When every holder dies, their objects stay behind; the next holder re-initialises them (a
// zeroed block, a free lock) and its release removes them. Linux-only: on Windows the system
// closes a killed process's handles, so nothing stays behind (see the region test).
TEST(Crash, AllHoldersKilledLeaveObjectsThatTheNextHolderRemoves) {
    Control* c = MapControl();
    ASSERT_NE(c, nullptr);
    Children children;
    std::vector<pid_t>& pids = children.pids;
    for (int p = 0; p < 3; ++p)
        pids.push_back(Spawn([=] {
            Opener o;
            if (!o.Open() || !o.SendSignal(p, 7, 1)) return 2;
            c->ready.fetch_add(1);
            for (;;) pause();
        }));
    ASSERT_TRUE(WaitFlag(c->ready, 3, 20000));
    pid_t helper = children.Add(Spawn([=] { return RunLockHolder(c); }));
    ASSERT_TRUE(WaitFlag(c->lockHeld, 1, 20000));
    for (pid_t pid : pids) KillAndReap(pid);
    KillAndReap(helper);
    EXPECT_EQ(ShmLeftovers(), 3)
        << "the region, its lock and its wake-up count stay behind their dead holders";
    {
        Opener o;
        ASSERT_TRUE(o.Open());
        for (int i = 0; i < 5; ++i) {
            int bOn = -1;
            ASSERT_TRUE(o.GetSignalData(i, 7, bOn));
            EXPECT_EQ(bOn, 0) << "a stale block is zeroed for the next holder";
        }
        auto start = Clock::now();
        EXPECT_TRUE(o.SendSignal(0, 1, 1));  // the dead helper's lock is free again
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(ShmLeftovers(), 0);
}
#endif

}  // namespace
