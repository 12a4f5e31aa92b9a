// Tests of CSThreadControl: the thread count, the build states of the environment, every failure
// of the build (through the platform layer's seam), and the order of the closes at destruction.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "platform/common/fault.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using moxsm::fault::Live;
using moxsm::fault::LiveCount;
using moxsm::fault::Op;
using Log = std::vector<std::string>;

// Reads the protected members that the workers rely on.
class Probe : public CSThreadControl {
public:
    using CSThreadControl::CSThreadControl;
    // The cases below expect 3 after a complete build and 0 after a failed one.
    int State() const { return m_nCreateState; }
    PTP_POOL Pool() const { return m_pPool; }
    PTP_CLEANUP_GROUP Group() const { return m_pCleanupGroup; }
    const TP_CALLBACK_ENVIRON& Env() const { return m_CallbackEnv; }
};

class ThreadControl : public testing::Test {
protected:
    // Cases arm failures and turn on close recording without undoing either, and rely on the
    // resets around each case.
    void SetUp() override { moxsm::fault::Reset(); }
    void TearDown() override {
        moxsm::fault::Reset();
        // This runs after the test body, when its local Probe objects are already destroyed, so
        // nothing may still be alive.
        EXPECT_EQ(LiveCount(Live::Pool), 0);
        EXPECT_EQ(LiveCount(Live::CleanupGroup), 0);
        EXPECT_EQ(LiveCount(Live::PoolThread), 0);
    }
};

TEST_F(ThreadControl, DefaultIsOneThreadAndACompleteEnvironment) {
    Probe p;
    EXPECT_EQ(p.GetThreadCount(), 1);
    EXPECT_EQ(p.State(), 3);
    ASSERT_NE(p.Pool(), nullptr);
    ASSERT_NE(p.Group(), nullptr);
    // Work created through the environment must land in this object's own pool and group, so the
    // pointers have to be the same ones.
    EXPECT_EQ(p.Env().Pool, p.Pool());
    EXPECT_EQ(p.Env().CleanupGroup, p.Group());
    if (moxsm_test::kPlatformLiveCounts) {
        EXPECT_EQ(LiveCount(Live::Pool), 1);
        EXPECT_EQ(LiveCount(Live::CleanupGroup), 1);
        EXPECT_EQ(LiveCount(Live::PoolThread), 1);  // the minimum of one is kept, and no more made
    }
}

// What a count below 1 means is the pool's business; it reaches it unchanged.
class ThreadCount : public ThreadControl, public testing::WithParamInterface<int> {};

// With -3, for example, GetThreadCount must return -3, not a corrected value, and the build must
// still reach state 3.
TEST_P(ThreadCount, IsReportedAsGivenAndTheEnvironmentIsBuilt) {
    Probe p(GetParam());
    EXPECT_EQ(p.GetThreadCount(), GetParam());
    EXPECT_EQ(p.State(), 3);
    EXPECT_NE(p.Pool(), nullptr);
    EXPECT_NE(p.Group(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Counts, ThreadCount, testing::Values(1, 2, 5, 64, 0, -3));

struct BuildFailure {
    const char* name;
    Op op;
    Log closesDuringBuild;  // closes the failed build makes; destruction makes none
};

void PrintTo(const BuildFailure& f, std::ostream* os) { *os << f.name; }

class FailedBuild : public ThreadControl, public testing::WithParamInterface<BuildFailure> {};

TEST_P(FailedBuild, EndsInStateZeroHoldingNothingAndClosesThePoolOnce) {
    MOXSM_LINUX_ONLY_CASE();
    const BuildFailure& f = GetParam();
    moxsm::fault::RecordCloses(true);
    // Armed before the Probe exists, so that the first such call, made inside the constructor, is
    // the one that fails.
    moxsm::fault::FailNth(f.op, 1);
    // On the heap, so that the close log can be compared both before and after the destruction
    // within one case.
    auto* p = new Probe(4);
    EXPECT_EQ(p->GetThreadCount(), 4);
    EXPECT_EQ(p->State(), 0);
    EXPECT_EQ(p->Pool(), nullptr);
    EXPECT_EQ(p->Group(), nullptr);
    EXPECT_EQ(moxsm::fault::CloseLog(), f.closesDuringBuild);
    EXPECT_EQ(LiveCount(Live::Pool), 0);
    EXPECT_EQ(LiveCount(Live::CleanupGroup), 0);
    EXPECT_EQ(LiveCount(Live::PoolThread), 0);
    delete p;
    // The log keeps growing while recording is on, so an unchanged list shows that the destructor
    // closed nothing more.
    EXPECT_EQ(moxsm::fault::CloseLog(), f.closesDuringBuild) << "destruction closed again";
}

// When creating the pool fails there is nothing to close yet; the two later steps fail with a pool
// in hand, which must be closed exactly once. The lambda puts the name of the failing step into
// the test's name.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedBuild,
    testing::Values(BuildFailure{"Pool", Op::CreateThreadpool, {}},
                    BuildFailure{"Minimum", Op::SetThreadpoolThreadMinimum, {"CloseThreadpool"}},
                    BuildFailure{
                        "CleanupGroup", Op::CreateThreadpoolCleanupGroup, {"CloseThreadpool"}}),
    [](const testing::TestParamInfo<BuildFailure>& info) { return std::string(info.param.name); });

TEST_F(ThreadControl, DestructionClosesMembersThenGroupThenPool) {
    MOXSM_LINUX_ONLY_CASE();  // the close log
    auto* p = new Probe(3);
    ASSERT_EQ(p->State(), 3);
    // Recording starts only after the build, so the log holds the destructor's closes alone.
    moxsm::fault::RecordCloses(true);
    delete p;
    EXPECT_EQ(moxsm::fault::CloseLog(), (Log{"CloseThreadpoolCleanupGroupMembers",
                                             "CloseThreadpoolCleanupGroup", "CloseThreadpool"}));
}

std::atomic<int> g_runs{0};
// The count rises after the sleep, so a callback that was dropped or not waited for is missing
// from the total.
void CALLBACK SlowRun(PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_runs.fetch_add(1);
}

// Objects still in the group at destruction are released after their queued callbacks ran.
TEST_F(ThreadControl, DestructionRunsQueuedCallbacksOfTheGroupFirst) {
    class Env : public Probe {
    public:
        // With a single thread the five 20 ms callbacks run one after another, about 100 ms in
        // all, so some are still queued when the object is destroyed.
        Env() : Probe(1) {}
        // CreateThreadpoolWork takes a non-const environment, which Probe's Env accessor does not
        // give.
        PTP_CALLBACK_ENVIRON Callbacks() { return &m_CallbackEnv; }
    };
    g_runs = 0;
    {
        Env e;
        for (int i = 0; i < 5; ++i) {
            // The test never closes these works itself; releasing them is left to the group when e
            // goes out of scope.
            PTP_WORK w = CreateThreadpoolWork(SlowRun, nullptr, e.Callbacks());
            ASSERT_NE(w, nullptr);
            SubmitThreadpoolWork(w);
        }
    }
    // Read right after the scope ends, without waiting: 5 is reached only if the destructor itself
    // waited for the callbacks.
    EXPECT_EQ(g_runs.load(), 5);
    EXPECT_EQ(LiveCount(Live::Work), 0);
}

}  // namespace
