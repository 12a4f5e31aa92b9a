// Properties of our own POSIX thread pool beyond the Windows contract that tests can see through
// the layer's live counts: the minimum of threads kept, extra threads leaving when idle, an idle
// pool using no CPU, and every object released after closing.
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/common/fault.h"
#include "pool/pool_test_util.h"

namespace {

using namespace pool_test;
using moxsm::fault::Live;
using moxsm::fault::LiveCount;

int Threads() { return LiveCount(Live::PoolThread); }

// Every test starts and must end with no object of the layer alive.
class PoolLayer : public testing::Test {
protected:
    void SetUp() override {
        moxsm::fault::Reset();
        ASSERT_TRUE(AllReleased()) << "left over from an earlier test";
    }
    void TearDown() override {
        // Threads of a closed pool are joined by CloseThreadpool, so no wait is needed here.
        EXPECT_TRUE(AllReleased());
    }
    static bool AllReleased() {
        return LiveCount(Live::Pool) == 0 && LiveCount(Live::CleanupGroup) == 0 &&
               LiveCount(Live::Timer) == 0 && LiveCount(Live::Work) == 0 &&
               LiveCount(Live::PoolThread) == 0;
    }
};

std::atomic<int> g_running{0};
std::atomic<int> g_done{0};

void CALLBACK HoldBriefly(PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {
    g_running.fetch_add(1);
    std::this_thread::sleep_for(milliseconds(100));
    g_running.fetch_sub(1);
    g_done.fetch_add(1);
}

TEST_F(PoolLayer, KeepsItsMinimumAndExtraThreadsLeaveWhenIdle) {
    {
        PoolEnv pe(4, 2);
        ASSERT_TRUE(pe.Complete());
        EXPECT_EQ(Threads(), 2);

        g_done = 0;
        std::vector<PTP_WORK> works;
        for (int i = 0; i < 8; ++i) {
            PTP_WORK w = CreateThreadpoolWork(HoldBriefly, nullptr, &pe.env);
            ASSERT_NE(w, nullptr);
            works.push_back(w);
            SubmitThreadpoolWork(w);
        }
        EXPECT_TRUE(WaitUntil([] { return Threads() == 4; }));
        EXPECT_LE(Threads(), 4);
        for (PTP_WORK w : works) WaitForThreadpoolWorkCallbacks(w, FALSE);
        EXPECT_EQ(g_done.load(), 8);
        // The idle exit takes 2 s; allow much more on a loaded machine.
        EXPECT_TRUE(WaitUntil([] { return Threads() == 2; }, milliseconds(15000)));
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(Threads(), 2);  // never below the minimum
        for (PTP_WORK w : works) CloseThreadpoolWork(w);
        EXPECT_EQ(LiveCount(Live::Work), 0);

        // The pool still runs work after its extra threads have left.
        g_done = 0;
        PTP_WORK again = CreateThreadpoolWork(HoldBriefly, nullptr, &pe.env);
        ASSERT_NE(again, nullptr);
        SubmitThreadpoolWork(again);
        WaitForThreadpoolWorkCallbacks(again, FALSE);
        EXPECT_EQ(g_done.load(), 1);
    }
    EXPECT_EQ(Threads(), 0);
}

double ProcessCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void CALLBACK CountTick(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

TEST_F(PoolLayer, AnIdlePoolWithAFarTimerUsesNoCpu) {
    PoolEnv pe(5, 1);
    ASSERT_TRUE(pe.Complete());
    std::atomic<int> ticks{0};
    PTP_TIMER timer = CreateThreadpoolTimer(CountTick, &ticks, &pe.env);
    ASSERT_NE(timer, nullptr);
    FILETIME due = RelativeDue(60000);
    SetThreadpoolTimer(timer, &due, 1000, 0);
    double before = ProcessCpuMs();
    std::this_thread::sleep_for(milliseconds(500));
    double used = ProcessCpuMs() - before;
    EXPECT_LT(used, 50.0) << "CPU ms used in 500 ms of idling";
    EXPECT_EQ(ticks.load(), 0);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
}

void CALLBACK Nothing(PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {}

// Objects left open are released by the group; closed ones are freed once their callbacks end.
TEST_F(PoolLayer, EveryObjectIsReleasedByCloseOrByTheGroup) {
    {
        PoolEnv pe(2, 1);
        ASSERT_TRUE(pe.Complete());
        std::atomic<int> ticks{0};
        PTP_TIMER timer = CreateThreadpoolTimer(CountTick, &ticks, &pe.env);
        ASSERT_NE(timer, nullptr);
        FILETIME due = RelativeDue(5);
        SetThreadpoolTimer(timer, &due, 5, 0);
        std::vector<PTP_WORK> works;
        for (int i = 0; i < 50; ++i) {
            PTP_WORK w = CreateThreadpoolWork(Nothing, nullptr, &pe.env);
            ASSERT_NE(w, nullptr);
            SubmitThreadpoolWork(w);
            works.push_back(w);
        }
        EXPECT_EQ(LiveCount(Live::Work), 50);
        for (size_t i = 0; i < works.size(); i += 2) CloseThreadpoolWork(works[i]);
        EXPECT_TRUE(WaitUntil([] { return LiveCount(Live::Work) == 25; }));
        ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }));
        EXPECT_EQ(LiveCount(Live::Timer), 1);
        // The armed timer and the 25 open works go with the group.
    }
}

TEST_F(PoolLayer, CreationFailsOnDemandAndWithoutACompleteEnvironment) {
    using moxsm::fault::Op;
    moxsm::fault::FailNth(Op::CreateThreadpool, 1);
    EXPECT_EQ(CreateThreadpool(nullptr), nullptr);
    moxsm::fault::FailNth(Op::CreateThreadpoolCleanupGroup, 1);
    EXPECT_EQ(CreateThreadpoolCleanupGroup(), nullptr);

    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    moxsm::fault::FailNth(Op::CreateThreadpoolWork, 1);
    EXPECT_EQ(CreateThreadpoolWork(Nothing, nullptr, &pe.env), nullptr);
    moxsm::fault::FailNth(Op::CreateThreadpoolTimer, 1);
    EXPECT_EQ(CreateThreadpoolTimer(CountTick, nullptr, &pe.env), nullptr);
    moxsm::fault::FailNth(Op::SetThreadpoolThreadMinimum, 1);
    EXPECT_EQ(SetThreadpoolThreadMinimum(pe.pool, 1), FALSE);

    // An environment bound to no pool makes nothing.
    TP_CALLBACK_ENVIRON bare;
    InitializeThreadpoolEnvironment(&bare);
    EXPECT_EQ(CreateThreadpoolWork(Nothing, nullptr, &bare), nullptr);
    EXPECT_EQ(CreateThreadpoolTimer(CountTick, nullptr, &bare), nullptr);
    EXPECT_EQ(LiveCount(Live::Work), 0);
    EXPECT_EQ(LiveCount(Live::Timer), 0);
}

}  // namespace
