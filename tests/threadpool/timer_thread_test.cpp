// Tests of CSTimerThread: defaults, the first tick 1 second after each start whatever the period,
// then one per period, a single tick for period 0, starts and stops in every order, no tick once
// StopThread has returned (also when an expiry races the stop), and the tick's context.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "platform/common/fault.h"
#include "platform/platform.h"
#include "tests/pool/pool_test_util.h"
#include "tests/support/test_support.h"

namespace {

using moxsm::fault::Live;
using moxsm::fault::LiveCount;
using moxsm::fault::Op;
using pool_test::Clock;
using pool_test::WaitUntil;
using std::chrono::milliseconds;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Records every tick: its start time, its context and its thread. Stops in its own destructor,
// before the members its ticks use are gone.
class TickProbe : public CSTimerThread {
public:
    // A non-zero tickMs makes each tick last that long, so a test can have ticks overlap or still
    // be running when it stops the timer.
    explicit TickProbe(DWORD dwPeriod = 100, int nThreadCount = 1, int tickMs = 0)
        : CSTimerThread(dwPeriod, nThreadCount), m_tickMs(tickMs) {}
    // Once this body has run, the object is only a CSTimerThread again and a virtual call no
    // longer reaches the TimerThreadProcess below, so a stop in the base destructor would come too
    // late for these ticks.
    ~TickProbe() override { StopThread(); }

    PTP_TIMER Timer() const { return m_pTimer; }
    using CSTimerThread::TimerCallback;

    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts.size();
    }
    // Returns a copy made under the lock: a tick may append, and so move the vector's storage,
    // while the caller is still indexing.
    std::vector<Clock::time_point> Starts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }
    // Number of ticks now between entry and exit; it can exceed 1 when the pool has several
    // threads. Zero right after StopThread shows that no tick is still running.
    std::atomic<int> inTick{0};
    std::atomic<bool> wrongContext{false};
    std::atomic<bool> onStartingThread{false};
    // Plain, not atomic: set it before StartThread, as ticks read it. Left unset, it equals no
    // running thread's id, so onStartingThread stays false.
    std::thread::id startingThread;

protected:
    // inTick goes up first and down last, so it covers the whole body. The sleep is outside the
    // lock, which lets ticks overlap and keeps Count usable meanwhile.
    void TimerThreadProcess(void* pContext) override {
        inTick.fetch_add(1);
        if (pContext != this) wrongContext = true;
        if (std::this_thread::get_id() == startingThread) onStartingThread = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_starts.push_back(Clock::now());
        }
        if (m_tickMs) std::this_thread::sleep_for(milliseconds(m_tickMs));
        inTick.fetch_sub(1);
    }

private:
    int m_tickMs;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_starts;
};

class TimerThread : public testing::Test {
protected:
    void SetUp() override { moxsm::fault::Reset(); }
    // The probes are locals of the test body, so they are already destroyed here, even after a
    // failed ASSERT. A timer or pool still counted is therefore a leak.
    void TearDown() override {
        moxsm::fault::Reset();
        EXPECT_EQ(LiveCount(Live::Timer), 0);
        EXPECT_EQ(LiveCount(Live::Pool), 0);
    }
};

TEST_F(TimerThread, DefaultsAreAPeriodOf100AndOneThread) {
    TickProbe p;
    EXPECT_EQ(p.GetPeriod(), 100u);
    EXPECT_EQ(p.GetThreadCount(), 1);
    EXPECT_EQ(p.Timer(), nullptr);  // not started by construction
    TickProbe q(250, 3);
    EXPECT_EQ(q.GetPeriod(), 250u);
    EXPECT_EQ(q.GetThreadCount(), 3);
}

// The first tick comes 1 second after the start, then the ticks follow at the period.
class TickTiming : public TimerThread, public testing::WithParamInterface<DWORD> {};

TEST_P(TickTiming, FirstTickAboutOneSecondAfterTheStartThenOnePerPeriod) {
    const DWORD period = GetParam();
    TickProbe p(period);
    p.startingThread = std::this_thread::get_id();
    // Read before StartThread, so the time spent starting can only lengthen the measured delay and
    // never makes the first tick look early.
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(p.StartThread());
    ASSERT_TRUE(WaitUntil([&] { return p.Count() >= 1; }, milliseconds(5000)));
    const milliseconds window(1200);
    // The wait above ends just after the first tick, so the stop falls about 1200 ms after it.
    std::this_thread::sleep_for(window - milliseconds(20));
    p.StopThread();

    std::vector<Clock::time_point> s = p.Starts();
    double first = Ms(s[0] - start);
    EXPECT_GE(first, 950.0);
    EXPECT_LT(first, 3000.0);
    size_t later = 0;
    // Ticks past the window are skipped, so a stop delayed by a busy machine does not raise the
    // count.
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] - s[0] <= window) ++later;
    // Period 10 expects 120 later ticks and accepts 40 to 121; period 250 expects 4 and accepts 1
    // to 5; period 10000 expects 0 and accepts only 0. The extra one allows for a tick at the
    // window's edge, the division by 3 for a slow machine.
    size_t expected = static_cast<size_t>(window.count()) / period;
    EXPECT_LE(later, expected + (period < window.count() ? 1 : 0));
    EXPECT_GE(later, expected / 3) << "ticks after the first, within " << window.count() << " ms";
    EXPECT_FALSE(p.wrongContext.load());
    EXPECT_FALSE(p.onStartingThread.load());
}

// 10000 is longer than the first delay: its first tick must still come after about one second, not
// after ten.
INSTANTIATE_TEST_SUITE_P(Periods, TickTiming, testing::Values(10u, 250u, 10000u));

TEST_F(TimerThread, PeriodZeroGivesOneTickAndStaysStartedUntilStopped) {
    TickProbe p(0);
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(p.StartThread());
    ASSERT_TRUE(WaitUntil([&] { return p.Count() >= 1; }, milliseconds(5000)));
    EXPECT_GE(Ms(p.Starts()[0] - start), 950.0);
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(p.Count(), 1u);
    EXPECT_NE(p.Timer(), nullptr);
    // The single expiry does not clear m_pTimer; only StopThread does, and until then a start is
    // refused.
    EXPECT_FALSE(p.StartThread());  // still started
    p.StopThread();
    EXPECT_EQ(p.Timer(), nullptr);
    EXPECT_EQ(LiveCount(Live::Timer), 0);
}

TEST_F(TimerThread, SecondStartFailsAndLeavesOneTimer) {
    TickProbe p(10);
    ASSERT_TRUE(p.StartThread());
    PTP_TIMER first = p.Timer();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(p.StartThread());
    EXPECT_EQ(p.Timer(), first);
    if (moxsm_test::kPlatformLiveCounts) {
        EXPECT_EQ(LiveCount(Live::Timer), 1);
    }
    // The running timer was left alone: it still ticks.
    EXPECT_TRUE(WaitUntil([&] { return p.Count() >= 3; }, milliseconds(5000)));
}

TEST_F(TimerThread, StopTwiceOrWithoutAStartDoesNothing) {
    TickProbe never(10);
    never.StopThread();
    never.StopThread();
    EXPECT_EQ(never.Timer(), nullptr);

    TickProbe p(10);
    ASSERT_TRUE(p.StartThread());
    p.StopThread();
    p.StopThread();
    EXPECT_EQ(p.Timer(), nullptr);
    EXPECT_EQ(LiveCount(Live::Timer), 0);
    // Longer than the one-second first delay, so a timer that survived the stop would have ticked
    // by now.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(p.Count(), 0u);  // stopped before its first tick
}

TEST_F(TimerThread, RestartMakesANewTimerWhoseFirstTickIsAgainOneSecondLater) {
    TickProbe p(10);
    ASSERT_TRUE(p.StartThread());
    ASSERT_TRUE(WaitUntil([&] { return p.Count() >= 3; }, milliseconds(5000)));
    p.StopThread();
    // Read after the stop, so it no longer changes. It is also the index of the new timer's first
    // tick: with 3 ticks before, Starts()[3] is the one measured below.
    size_t before = p.Count();
    Clock::time_point restart = Clock::now();
    ASSERT_TRUE(p.StartThread());
    if (moxsm_test::kPlatformLiveCounts) {
        EXPECT_EQ(LiveCount(Live::Timer), 1);
    }
    ASSERT_TRUE(WaitUntil([&] { return p.Count() > before; }, milliseconds(5000)));
    EXPECT_GE(Ms(p.Starts()[before] - restart), 950.0);
}

// Many workers ticking every millisecond on three threads, each stopped at a different moment of
// its period: once StopThread returns, no tick runs and none starts.
TEST_F(TimerThread, NoTickOnceStopHasReturnedAlsoWhenAnExpiryRacesTheStop) {
    constexpr int kWorkers = 8;
    std::vector<std::unique_ptr<TickProbe>> probes;
    for (int i = 0; i < kWorkers; ++i) {
        // A 2 ms tick on a 1 ms period outlasts the next expiry, so ticks overlap on the three
        // threads and a stop is likely to meet one running.
        probes.emplace_back(new TickProbe(1, 3, 2));
        ASSERT_TRUE(probes.back()->StartThread());
    }
    for (auto& p : probes)
        ASSERT_TRUE(WaitUntil([&] { return p->Count() >= 5; }, milliseconds(5000)));
    std::vector<size_t> atStop;
    for (int i = 0; i < kWorkers; ++i) {
        // Sleeps of 0, 370, 740, 1110 and so on up to 2590 microseconds: their remainders within
        // the 1 ms period all differ.
        std::this_thread::sleep_for(std::chrono::microseconds(370 * i));
        probes[i]->StopThread();
        EXPECT_EQ(probes[i]->inTick.load(), 0) << "worker " << i;
        atStop.push_back(probes[i]->Count());
    }
    // About 200 periods: a timer still alive would add ticks to its count.
    std::this_thread::sleep_for(milliseconds(200));
    for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(probes[i]->Count(), atStop[i]) << "worker " << i;
}

TEST_F(TimerThread, DestructionStopsARunningTimer) {
    auto* p = new TickProbe(5, 2, 20);
    ASSERT_TRUE(p->StartThread());
    // Waits for a tick in progress rather than a finished one; each lasts 20 ms, so the delete
    // most likely lands inside it.
    ASSERT_TRUE(WaitUntil([&] { return p->inTick.load() > 0; }, milliseconds(5000)));
    delete p;  // waits for the running tick
    EXPECT_EQ(LiveCount(Live::Timer), 0);
    EXPECT_EQ(LiveCount(Live::PoolThread), 0);
}

TEST_F(TimerThread, StartFailsWithoutAPoolOrATimerAndCanBeRetried) {
    MOXSM_LINUX_ONLY_CASE();  // failures of the pool's create operations
    // Armed before the probe exists, so the failure is met whether the pool is created by the
    // constructor or by the start.
    moxsm::fault::FailNth(Op::CreateThreadpool, 1);
    TickProbe noPool(10);
    EXPECT_FALSE(noPool.StartThread());
    EXPECT_EQ(noPool.Timer(), nullptr);

    TickProbe p(10);
    // Only the next timer creation fails. The first start uses that failure up, and the second, on
    // the same object, must succeed.
    moxsm::fault::FailNth(Op::CreateThreadpoolTimer, 1);
    EXPECT_FALSE(p.StartThread());
    EXPECT_EQ(p.Timer(), nullptr);
    EXPECT_EQ(LiveCount(Live::Timer), 0);
    EXPECT_TRUE(p.StartThread());
    EXPECT_TRUE(WaitUntil([&] { return p.Count() >= 1; }, milliseconds(5000)));
}

TEST_F(TimerThread, CallbackWithoutAContextDoesNothing) {
    TickProbe::TimerCallback(nullptr, nullptr, nullptr);
    TickProbe p;
    // A direct call runs the tick on this thread before returning, so the count can be checked
    // without waiting.
    TickProbe::TimerCallback(nullptr, &p, nullptr);  // forwards to the object's virtual tick
    EXPECT_EQ(p.Count(), 1u);
    EXPECT_FALSE(p.wrongContext.load());
}

}  // namespace
