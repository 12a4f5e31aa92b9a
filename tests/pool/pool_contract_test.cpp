// The thread pool's contract as the workers rely on it, written against the Windows API names
// only, so that the same tests can run on our POSIX layer and on the real Win32 pool: the bound on
// concurrent callbacks, work objects, timers, waits with and without cancel, and cleanup groups.
// Two timer properties are our layer's own promise, not the Win32 pool's: skipped on Windows.
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/pool/pool_test_util.h"
#include "tests/support/test_support.h"

namespace {

using namespace pool_test;

// Says which pool the cases run on, so that the logs of the two runs tell them apart.
class BackendBanner : public testing::Environment {
public:
    void SetUp() override {
        printf("pool backend: %s\n", moxsm_test::kWindows ? "Win32" : "our POSIX layer");
        fflush(stdout);
    }
};
testing::Environment* const g_banner = testing::AddGlobalTestEnvironment(new BackendBanner);

// ---------------------------------------------------------------------------------------------
// Work objects

struct WorkProbe {
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> started{false};
    std::atomic<bool> wrongArgs{false};
    std::thread::id thread;
    PTP_WORK work = nullptr;
    Gate* gate = nullptr;  // waited at, when set
    Concurrency* conc = nullptr;
    int concTarget = 0;  // hold each callback until this many run at once (or a bound)
    std::mutex mutex;
};

void CALLBACK ProbeWork(PTP_CALLBACK_INSTANCE instance, void* context, PTP_WORK work) {
    auto* p = static_cast<WorkProbe*>(context);
    if (!instance || (p->work && work != p->work)) p->wrongArgs = true;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->thread = std::this_thread::get_id();
    }
    p->started = true;
    if (p->conc) p->conc->Enter();
    if (p->gate) p->gate->Wait();
    if (p->conc) {
        // Hold until the bound is reached, so that the pool has the chance to exceed it.
        WaitUntil([p] { return p->conc->now.load() >= p->concTarget; }, milliseconds(5000));
        std::this_thread::sleep_for(milliseconds(20));
        p->conc->Leave();
    }
    p->runs.fetch_add(1);
    p->finished = true;  // the last touch of the probe: a test may end its life once it sees this
}

// A work callback that holds a one-thread pool's only thread until released, so that whatever is
// submitted meanwhile waits in the queue. Released and closed at the latest when it goes.
struct Blocker {
    Gate gate;
    WorkProbe probe;
    // Submits it and waits until it runs; false when that did not happen.
    bool Hold(PTP_CALLBACK_ENVIRON env) {
        probe.gate = &gate;
        probe.work = CreateThreadpoolWork(ProbeWork, &probe, env);
        if (!probe.work) return false;
        SubmitThreadpoolWork(probe.work);
        return WaitUntil([this] { return probe.started.load(); });
    }
    // Lets it end and waits until it has.
    void Release() {
        gate.Open();
        WaitForThreadpoolWorkCallbacks(probe.work, FALSE);
    }
    ~Blocker() {
        if (!probe.work) return;
        Release();
        CloseThreadpoolWork(probe.work);
    }
};

TEST(PoolWork, SubmitRunsTheCallbackOnceOnAPoolThreadWithItsContext) {
    PoolEnv pe(2, 1);
    ASSERT_TRUE(pe.Complete());
    WorkProbe probe;
    probe.work = CreateThreadpoolWork(ProbeWork, &probe, &pe.env);
    ASSERT_NE(probe.work, nullptr);
    SubmitThreadpoolWork(probe.work);
    WaitForThreadpoolWorkCallbacks(probe.work, FALSE);
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_FALSE(probe.wrongArgs.load());
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        EXPECT_NE(probe.thread, std::this_thread::get_id());
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(probe.runs.load(), 1);

    // Each submission runs the callback once more.
    SubmitThreadpoolWork(probe.work);
    SubmitThreadpoolWork(probe.work);
    WaitForThreadpoolWorkCallbacks(probe.work, FALSE);
    EXPECT_EQ(probe.runs.load(), 3);
    CloseThreadpoolWork(probe.work);
}

TEST(PoolWork, WaitWithCancelWithdrawsACallbackNotStarted) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    Blocker blocker;
    WorkProbe queued;
    queued.work = CreateThreadpoolWork(ProbeWork, &queued, &pe.env);
    ASSERT_NE(queued.work, nullptr);

    ASSERT_TRUE(blocker.Hold(&pe.env));
    SubmitThreadpoolWork(queued.work);  // the only thread is busy: this one waits in the queue
    WaitForThreadpoolWorkCallbacks(queued.work, TRUE);
    EXPECT_FALSE(blocker.probe.finished.load()) << "the wait must not wait for another object";
    blocker.Release();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(queued.runs.load(), 0);
    EXPECT_EQ(blocker.probe.runs.load(), 1);
    CloseThreadpoolWork(queued.work);
}

TEST(PoolWork, WaitWithCancelWaitsForARunningCallback) {
    PoolEnv pe(2, 1);
    ASSERT_TRUE(pe.Complete());
    Gate gate;
    WorkProbe running;
    running.gate = &gate;
    running.work = CreateThreadpoolWork(ProbeWork, &running, &pe.env);
    ASSERT_NE(running.work, nullptr);
    SubmitThreadpoolWork(running.work);
    ASSERT_TRUE(WaitUntil([&] { return running.started.load(); }));
    std::thread opener = gate.OpenAfter(milliseconds(200));
    WaitForThreadpoolWorkCallbacks(running.work, TRUE);
    EXPECT_TRUE(running.finished.load());
    opener.join();
    CloseThreadpoolWork(running.work);
}

TEST(PoolWork, ClosingAWorkWithAQueuedCallbackStillRunsIt) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    Blocker blocker;
    WorkProbe pending;
    pending.work = CreateThreadpoolWork(ProbeWork, &pending, &pe.env);
    ASSERT_NE(pending.work, nullptr);
    ASSERT_TRUE(blocker.Hold(&pe.env));
    SubmitThreadpoolWork(pending.work);
    CloseThreadpoolWork(pending.work);
    EXPECT_EQ(pending.runs.load(), 0);
    blocker.gate.Open();
    // Waits for the callback's last touch of the probe, which lives on this stack, not its count.
    EXPECT_TRUE(WaitUntil([&] { return pending.finished.load(); }));
    EXPECT_EQ(pending.runs.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// The bound on concurrent callbacks

class PoolMaximum : public testing::TestWithParam<int> {};

TEST_P(PoolMaximum, NeverRunsMoreCallbacksAtOnceThanItsMaximum) {
    const int maximum = GetParam();
    PoolEnv pe(static_cast<DWORD>(maximum), 1);
    ASSERT_TRUE(pe.Complete());
    Concurrency conc;
    const int items = 2 * maximum + 1;
    std::vector<WorkProbe> probes(static_cast<size_t>(items));
    for (WorkProbe& p : probes) {
        p.conc = &conc;
        p.concTarget = maximum;
        p.work = CreateThreadpoolWork(ProbeWork, &p, &pe.env);
        ASSERT_NE(p.work, nullptr);
    }
    for (WorkProbe& p : probes) SubmitThreadpoolWork(p.work);
    for (WorkProbe& p : probes) WaitForThreadpoolWorkCallbacks(p.work, FALSE);
    for (WorkProbe& p : probes) {
        EXPECT_EQ(p.runs.load(), 1);
        CloseThreadpoolWork(p.work);
    }
    EXPECT_LE(conc.peak.load(), maximum);
    // Threads beyond the minimum are made while work waits.
    EXPECT_EQ(conc.peak.load(), maximum);
}

INSTANTIATE_TEST_SUITE_P(Counts, PoolMaximum, testing::Values(1, 2, 5));

// ---------------------------------------------------------------------------------------------
// Timers

struct TimerProbe {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;  // one per callback, at its start
    Clock::time_point firstEnded;           // when the first callback's slow part ended
    std::atomic<int> runs{0};
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> wrongArgs{false};
    PTP_TIMER timer = nullptr;
    Gate* gate = nullptr;       // the first callback waits at it
    int slowFirstMs = 0;        // the first callback takes this long
    int eachMs = 0;             // every callback takes this long
    bool rearmInFirst = false;  // the first callback re-arms its one-shot timer, due at once

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return starts.size();
    }
    std::vector<Clock::time_point> Starts() {
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }
};

void CALLBACK ProbeTimer(PTP_CALLBACK_INSTANCE instance, void* context, PTP_TIMER timer) {
    auto* p = static_cast<TimerProbe*>(context);
    if (!instance || (p->timer && timer != p->timer)) p->wrongArgs = true;
    size_t n;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->starts.push_back(Clock::now());
        n = p->starts.size();
    }
    p->running = true;
    if (n == 1) {
        if (p->gate) p->gate->Wait();
        if (p->slowFirstMs) std::this_thread::sleep_for(milliseconds(p->slowFirstMs));
        std::lock_guard<std::mutex> lock(p->mutex);
        p->firstEnded = Clock::now();
    }
    if (p->eachMs) std::this_thread::sleep_for(milliseconds(p->eachMs));
    p->runs.fetch_add(1);
    p->finished = true;
    p->running = false;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(PoolTimer, RelativeDueTimeThenOneExpiryPerPeriod) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    TimerProbe probe;
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    Clock::time_point armed = Clock::now();
    FILETIME due = RelativeDue(300);
    SetThreadpoolTimer(probe.timer, &due, 100, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.Count() >= 6; }));
    SetThreadpoolTimer(probe.timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
    CloseThreadpoolTimer(probe.timer);

    std::vector<Clock::time_point> s = probe.Starts();
    double first = Ms(s[0] - armed);
    EXPECT_GE(first, 280.0);  // not before the due time (a little timer granularity allowed)
    EXPECT_LT(first, 3000.0);
    // Five periods of 100 ms: well apart from both a burst and a stall.
    double five = Ms(s[5] - s[0]);
    EXPECT_GE(five, 400.0);
    EXPECT_LT(five, 3000.0);
    EXPECT_FALSE(probe.wrongArgs.load());
}

TEST(PoolTimer, PeriodZeroExpiresOnce) {
    PoolEnv pe(2, 1);
    ASSERT_TRUE(pe.Complete());
    TimerProbe probe;
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(50);
    SetThreadpoolTimer(probe.timer, &due, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.Count() >= 1; }));
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(probe.Count(), 1u);
    WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
    CloseThreadpoolTimer(probe.timer);
}

TEST(PoolTimer, ExpiriesDoNotPileUpWhileACallbackIsSlow) {
    // Our layer drops expiries that come during a callback; the Win32 pool does not promise it
    // (Wine queues every expiry).
    if (moxsm_test::kWindows) GTEST_SKIP() << "a property of our POSIX layer only";
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    TimerProbe probe;
    probe.slowFirstMs = 400;  // forty periods pass during the first callback
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(10);
    SetThreadpoolTimer(probe.timer, &due, 10, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.runs.load() >= 1; }));
    std::this_thread::sleep_for(milliseconds(100));
    SetThreadpoolTimer(probe.timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
    CloseThreadpoolTimer(probe.timer);

    // Queued expiries would run back to back right after the slow one: forty of them. Without a
    // pile-up there is one waiting expiry, then one per period.
    std::vector<Clock::time_point> s = probe.Starts();
    Clock::time_point slowEnded;
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        slowEnded = probe.firstEnded;
    }
    size_t burst = 0;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] <= slowEnded + milliseconds(30)) ++burst;
    EXPECT_GE(s.size(), 2u) << "the timer went on after the slow callback";
    EXPECT_LE(burst, 6u) << "callbacks within 30 ms after the slow one";
}

TEST(PoolTimer, WaitWithCancelWaitsForTheRunningCallback) {
    PoolEnv pe(2, 1);
    ASSERT_TRUE(pe.Complete());
    Gate gate;
    TimerProbe probe;
    probe.gate = &gate;
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(10);
    SetThreadpoolTimer(probe.timer, &due, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.running.load(); }));
    std::thread opener = gate.OpenAfter(milliseconds(200));
    WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
    EXPECT_TRUE(probe.finished.load());
    opener.join();
    CloseThreadpoolTimer(probe.timer);
}

TEST(PoolTimer, WaitWithCancelCancelsAnExpiryThatHasNotStarted) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    Blocker blocker;  // holds the pool's only thread
    ASSERT_TRUE(blocker.Hold(&pe.env));

    TimerProbe probe;
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(10);
    SetThreadpoolTimer(probe.timer, &due, 0, 0);
    std::this_thread::sleep_for(milliseconds(150));  // expired, and waiting for a thread
    WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
    blocker.Release();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(probe.Count(), 0u);
    CloseThreadpoolTimer(probe.timer);
}

TEST(PoolTimer, WaitWithCancelReturnsWhileThePeriodIsShorterThanTheCallback) {
    // Not documented for Win32 (under Wine the wait follows later expiries); the library disarms
    // the timer before it waits, which NoCallbackStartsAfterTheStopSequence checks on both.
    if (moxsm_test::kWindows) GTEST_SKIP() << "a property of our POSIX layer only";
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    TimerProbe probe;
    probe.eachMs = 30;  // three periods per callback: an expiry is always due when one ends
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(1);
    SetThreadpoolTimer(probe.timer, &due, 10, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.runs.load() >= 2; }));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
        returned = true;
    });
    bool inTime = WaitUntil([&] { return returned.load(); }, milliseconds(5000));
    SetThreadpoolTimer(probe.timer, nullptr, 0, 0);  // lets a stuck waiter end, so we can join
    waiter.join();
    EXPECT_TRUE(inTime) << "the wait followed the timer's later expiries";
    WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
    CloseThreadpoolTimer(probe.timer);
}

// Disarm, wait with cancel, close: once that returns, no callback starts.
TEST(PoolTimer, NoCallbackStartsAfterTheStopSequence) {
    PoolEnv pe(3, 1);
    ASSERT_TRUE(pe.Complete());
    TimerProbe probe;
    probe.eachMs = 2;
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(1);
    SetThreadpoolTimer(probe.timer, &due, 1, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.Count() >= 20; }));
    SetThreadpoolTimer(probe.timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(probe.timer, TRUE);
    CloseThreadpoolTimer(probe.timer);
    size_t atClose = probe.Count();
    EXPECT_FALSE(probe.running.load());
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(probe.Count(), atClose);
}

// Closed while still armed and without a wait: callbacks already running may end, none starts
// afterwards.
TEST(PoolTimer, NoCallbackStartsAfterCloseOfAnArmedTimer) {
    PoolEnv pe(3, 1);
    ASSERT_TRUE(pe.Complete());
    TimerProbe probe;
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(1);
    SetThreadpoolTimer(probe.timer, &due, 1, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.Count() >= 20; }));
    CloseThreadpoolTimer(probe.timer);
    std::this_thread::sleep_for(milliseconds(50));  // a callback that was starting has started
    size_t afterClose = probe.Count();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(probe.Count(), afterClose);
    pe.Close();  // the probe outlives every callback
}

// ---------------------------------------------------------------------------------------------
// Cleanup groups

TEST(PoolCleanupGroup, CloseMembersWithoutCancelRunsQueuedCallbacksFirst) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    Gate gate;
    WorkProbe probes[3];
    probes[0].gate = &gate;
    for (WorkProbe& p : probes) {
        p.work = CreateThreadpoolWork(ProbeWork, &p, &pe.env);
        ASSERT_NE(p.work, nullptr);
    }
    SubmitThreadpoolWork(probes[0].work);
    ASSERT_TRUE(WaitUntil([&] { return probes[0].started.load(); }));
    SubmitThreadpoolWork(probes[1].work);
    SubmitThreadpoolWork(probes[2].work);
    std::thread opener = gate.OpenAfter(milliseconds(150));
    CloseThreadpoolCleanupGroupMembers(pe.group, FALSE, nullptr);
    // Every member's callback, running or queued, has finished by the time it returns.
    for (WorkProbe& p : probes) EXPECT_EQ(p.runs.load(), 1);
    opener.join();
}

TEST(PoolCleanupGroup, CloseMembersWithCancelDropsQueuedCallbacks) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    Gate gate;
    WorkProbe probes[3];
    probes[0].gate = &gate;
    for (WorkProbe& p : probes) {
        p.work = CreateThreadpoolWork(ProbeWork, &p, &pe.env);
        ASSERT_NE(p.work, nullptr);
    }
    SubmitThreadpoolWork(probes[0].work);
    ASSERT_TRUE(WaitUntil([&] { return probes[0].started.load(); }));
    SubmitThreadpoolWork(probes[1].work);
    SubmitThreadpoolWork(probes[2].work);
    std::thread opener = gate.OpenAfter(milliseconds(150));
    CloseThreadpoolCleanupGroupMembers(pe.group, TRUE, nullptr);
    EXPECT_EQ(probes[0].runs.load(), 1);
    opener.join();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(probes[1].runs.load(), 0);
    EXPECT_EQ(probes[2].runs.load(), 0);
}

TEST(PoolCleanupGroup, CloseMembersStopsAnArmedTimerAndReturns) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    TimerProbe probe;
    probe.eachMs = 20;  // longer than the period: an expiry is always due when one ends
    probe.timer = CreateThreadpoolTimer(ProbeTimer, &probe, &pe.env);
    ASSERT_NE(probe.timer, nullptr);
    FILETIME due = RelativeDue(1);
    SetThreadpoolTimer(probe.timer, &due, 5, 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.runs.load() >= 2; }));
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        CloseThreadpoolCleanupGroupMembers(pe.group, FALSE, nullptr);
        returned = true;
    });
    bool inTime = WaitUntil([&] { return returned.load(); }, milliseconds(5000));
    if (!inTime) SetThreadpoolTimer(probe.timer, nullptr, 0, 0);  // let the closer end
    closer.join();
    ASSERT_TRUE(inTime) << "closing the members followed the timer's later expiries";
    EXPECT_FALSE(probe.running.load());
    size_t atClose = probe.Count();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(probe.Count(), atClose);
}

}  // namespace
