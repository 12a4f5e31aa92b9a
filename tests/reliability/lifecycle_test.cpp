// Destruction under way: an object destroyed while its monitor runs and five pulses are in
// flight returns only after they ended, and nothing of it runs afterwards; a thousand objects
// created and destroyed on several threads leave the thread and descriptor counts as they were.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/common/fault.h"
#include "tests/support/test_support.h"
#include "threadpool/CSWorkThreadData.h"

namespace {

using Clock = std::chrono::steady_clock;

using moxsm_test::SettleRuntime;
int Threads() { return moxsm_test::ProcessThreadCount(); }
int Descriptors() { return moxsm_test::ProcessDescriptorCount(); }

struct CountingParent : ISMemoryInterface2Parent {
    std::atomic<int> calls{0};
    void ISMI2P_ProcessSignalChange(int, int, int, int) override { calls.fetch_add(1); }
};

class Counted : public CSMemoryInterface {
public:
    Counted(int type, ISMemoryInterface2Parent* parent, DWORD period)
        : CSMemoryInterface(type, parent, period) {}
    BOOL Create(size_t size) { return CreateMemory(size); }
    using CSMemoryInterface::SendSignal;
    BOOL SendSignal(int nIndex, int nBit, int bOn) override {
        // Counted once the write is in the block, so that a count seen means a bit seen.
        BOOL bWritten = CSMemoryInterface::SendSignal(nIndex, nBit, bOn);
        writes.fetch_add(1);
        return bWritten;
    }
    std::atomic<int> writes{0};
};

class Plain : public CSMemoryInterface {
public:
    Plain(int type) : CSMemoryInterface(type, nullptr, 100) {}
    BOOL Create(size_t size) { return CreateMemory(size); }
};

bool Bit(const Plain& o, int index, int bit) {
    int bOn = -1;
    EXPECT_TRUE(o.GetSignalData(index, bit, bOn));
    return bOn == 1;
}

TEST(Lifecycle, DestructionWaitsForRunningPulsesAndNothingRunsAfter) {
    Plain observer(MOXSM_MEMORY_TYPE_INSPECT);
    ASSERT_TRUE(observer.Create(16));
    CountingParent parent;
    auto* obj = new Counted(MOXSM_MEMORY_TYPE_INSPECT, &parent, 10);
    ASSERT_TRUE(obj->Create(16));
    ASSERT_TRUE(obj->StartThread());

    // Another holder keeps changing word 3, so the monitor has a report at nearly every tick.
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (int v = 1; !stop.load(); v ^= 1) {
            observer.SendSignal(3, 9, v);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    auto end = Clock::now() + std::chrono::seconds(10);
    while (parent.calls.load() < 3 && Clock::now() < end)  // the first tick comes after 1 s
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(parent.calls.load(), 3) << "the monitor does not report";

    // Five pulses, one per pool thread: on after 50 ms, off 400 ms later.
    for (int b = 0; b < 5; ++b) ASSERT_TRUE(obj->SendSignal(0, b, 1, 50, 400));
    while (obj->writes.load() < 5 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(obj->writes.load(), 5) << "the five pulses did not all start";
    for (int b = 0; b < 5; ++b) EXPECT_TRUE(Bit(observer, 0, b)) << "pulse " << b << " is on";

    auto before = Clock::now();
    delete obj;
    auto took = Clock::now() - before;
    // Every pulse's second write came before the destructor returned.
    for (int b = 0; b < 5; ++b) EXPECT_FALSE(Bit(observer, 0, b)) << "pulse " << b << " ended";
    EXPECT_GE(took, std::chrono::milliseconds(200)) << "the destructor did not wait for the holds";

    int calls = parent.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 30 periods
    EXPECT_EQ(parent.calls.load(), calls) << "a tick reported after destruction";
    for (int b = 0; b < 5; ++b)
        EXPECT_FALSE(Bit(observer, 0, b)) << "a pulse wrote after destruction";
    stop.store(true);
    toggler.join();
}

// Queued pulses that have not started when the object goes are withdrawn: they never write.
TEST(Lifecycle, QueuedPulsesAreWithdrawnAtDestruction) {
    Plain observer(MOXSM_MEMORY_TYPE_REVIEW);
    ASSERT_TRUE(observer.Create(0));
    auto* obj = new Counted(MOXSM_MEMORY_TYPE_REVIEW, nullptr, 10);
    ASSERT_TRUE(obj->Create(0));
    for (int b = 0; b < 5; ++b) ASSERT_TRUE(obj->SendSignal(1, b, 1, 300, 0));  // fill the threads
    for (int b = 5; b < 25; ++b) ASSERT_TRUE(obj->SendSignal(1, b, 1, 0, 0));   // these wait
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delete obj;
    for (int b = 5; b < 25; ++b) EXPECT_FALSE(Bit(observer, 1, b)) << "withdrawn pulse " << b;
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0) << "withdrawn items are freed";
}

TEST(Lifecycle, ThousandObjectsOnSeveralThreadsLeaveNothingBehind) {
    constexpr int kThreads = 4, kEach = 250;
    SettleRuntime();
    int threads = Threads(), fds = Descriptors();
    int allocations = moxsm::fault::LiveCount(moxsm::fault::Live::Allocation);
    std::vector<CountingParent> parents(kThreads * kEach);
    std::vector<int> callsAtDeath(parents.size());
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int n = t * kEach + i;
                Counted o(n % 3, &parents[n], 10);
                bool ok = o.Create(32) && o.StartThread() && o.SendSignal(t, i % 64, 1) &&
                          o.SendSignal(4, i % 64, 1, 0, 1) && o.SendSignal(4, 63 - i % 64, 0, 1, 0);
                if (!ok) failures.fetch_add(1);
                // Destroyed here, with its monitor started and its pulses queued or running.
                callsAtDeath[n] = parents[n].calls.load();
            }
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Threads() != threads && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(Descriptors(), fds);
    EXPECT_EQ(moxsm::fault::LiveCount(moxsm::fault::Live::Allocation), allocations);
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);
    if (moxsm_test::kPlatformLiveCounts) {
        for (moxsm::fault::Live k :
             {moxsm::fault::Live::Pool, moxsm::fault::Live::Timer, moxsm::fault::Live::Work,
              moxsm::fault::Live::PoolThread, moxsm::fault::Live::Mapping, moxsm::fault::Live::View,
              moxsm::fault::Live::NamedObject})
            EXPECT_EQ(moxsm::fault::LiveCount(k), 0) << static_cast<int>(k);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t n = 0; n < parents.size(); ++n)
        ASSERT_EQ(parents[n].calls.load(), callsAtDeath[n])
            << "object " << n << " reported after it died";
}

}  // namespace
