// Tests of CSWorkThread and its items: the five values reach the parent unchanged and in order,
// every refusal allocates nothing, the pool's bound holds, destruction waits for running items and
// withdraws the others, every item is freed once after its delivery, many client threads may add
// items at once, and work objects do not accumulate.
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "platform/common/fault.h"
#include "platform/platform.h"
#include "tests/pool/pool_test_util.h"
#include "tests/support/test_support.h"
#include "threadpool/CSWorkThreadData.h"

namespace {

using moxsm::fault::Live;
using moxsm::fault::LiveCount;
using moxsm::fault::Op;
using pool_test::Gate;
using pool_test::WaitUntil;
using std::chrono::milliseconds;

struct Call {
    int nIndex;
    int nBit;
    int bOn;
    DWORD dwDelay;
    DWORD dwHoldTime;
    std::thread::id thread;
    // Leaves the thread out, so an expected Call can be written with an empty id; the thread is
    // checked separately.
    bool operator==(const Call& o) const {
        return nIndex == o.nIndex && nBit == o.nBit && bOn == o.bOn && dwDelay == o.dwDelay &&
               dwHoldTime == o.dwHoldTime;
    }
};

// Records every delivery. A call may be held: at a gate, or until the test hands out a token.
class Parent : public ISWorkThread2Parent {
public:
    // The call is recorded and counted as running before any hold, so a test can wait for a
    // delivery to have begun. It counts as finished only after the hold, just before control
    // returns to the worker.
    void ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                      DWORD dwHoldTime) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        calls.push_back({nIndex, nBit, bOn, dwDelay, dwHoldTime, std::this_thread::get_id()});
        ++running;
        peak = std::max(peak, running);
        m_cv.notify_all();
        if (useTokens) {
            // The wait is bounded: if a test fails before handing out tokens, the delivery goes on
            // without one and the worker's destructor is not blocked forever.
            m_cv.wait_for(lock, pool_test::kSoon, [this] { return tokens > 0; });
            if (tokens > 0) --tokens;
        }
        // The gate is waited for without the lock; otherwise one held delivery would keep the
        // others out and block Await, Calls and Finished.
        lock.unlock();
        if (gate) gate->Wait();
        lock.lock();
        --running;
        ++finished;
        m_cv.notify_all();
    }

    void Give(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        tokens += n;
        m_cv.notify_all();
    }
    template <class Pred>
    bool Await(Pred pred, milliseconds bound = pool_test::kSoon) {
        // The predicate runs with m_mutex held, so it must read the fields directly: calling Calls
        // or Finished from it would lock the same mutex twice.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return pred(*this); });
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return calls;
    }
    int Finished() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return finished;
    }

    // Guarded by m_mutex (read through Await's predicate or the accessors).
    std::vector<Call> calls;
    int running = 0;
    int peak = 0;
    int finished = 0;
    int tokens = 0;
    // Set this and gate before adding the first item, since pool threads read them during
    // deliveries.
    bool useTokens = false;
    Gate* gate = nullptr;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Reaches the protected parts of the worker.
class Worker : public CSWorkThread {
public:
    using CSWorkThread::CSWorkThread;
    using CSWorkThread::RunWorkThread;
    using CSWorkThread::WorkCallback;
    // Read atomically because AddThreadData, possibly on another thread, replaces m_pWork.
    PTP_WORK Work() const { return __atomic_load_n(&m_pWork, __ATOMIC_ACQUIRE); }
    PTP_POOL Pool() const { return m_pPool; }
};

// Every test ends with no item, allocation or platform object left.
class WorkThread : public testing::Test {
protected:
    void SetUp() override {
        moxsm::fault::Reset();
        m_items = CSWorkThreadData::LiveCount();
        // Allocations are compared with this starting count rather than with zero, so what was
        // allocated before the test does not matter. Items, by contrast, must start at zero.
        m_allocations = LiveCount(Live::Allocation);
        ASSERT_EQ(m_items, 0);
    }
    void TearDown() override {
        moxsm::fault::Reset();
        EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);
        EXPECT_EQ(LiveCount(Live::Allocation), m_allocations);
        EXPECT_EQ(LiveCount(Live::Work), 0);
        EXPECT_EQ(LiveCount(Live::Pool), 0);
        EXPECT_EQ(LiveCount(Live::PoolThread), 0);
    }
    int m_items = 0;
    int m_allocations = 0;
};

TEST_F(WorkThread, AnItemStartsWithTheDocumentedValues) {
    Worker owner(nullptr, 1);
    auto* item = new (__FILE__, __LINE__) CSWorkThreadData(&owner);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->m_pOwner, &owner);
    EXPECT_EQ(item->m_dwDelay, 0u);
    EXPECT_EQ(item->m_dwHoldTime, 1000u);
    EXPECT_EQ(item->m_nIndex, -1);
    EXPECT_EQ(item->m_nBit, -1);
    EXPECT_EQ(item->m_bOn, 1);
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 1);
    // The item was never handed to a worker, so the test still owns it.
    delete item;
}

using Values = std::tuple<int, int, int, DWORD, DWORD>;
class CarriedValues : public WorkThread, public testing::WithParamInterface<Values> {};

TEST_P(CarriedValues, ReachTheParentOnceUnchangedAndInOrderOnAPoolThread) {
    Values v = GetParam();
    Parent parent;
    {
        // The worker lives in an inner scope: its destructor has finished before the calls are
        // examined, so none can arrive during the checks.
        CSWorkThread worker(&parent, 5);
        EXPECT_TRUE(worker.AddThreadData(std::get<0>(v), std::get<1>(v), std::get<2>(v),
                                         std::get<3>(v), std::get<4>(v)));
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.finished == 1; }));
        // Leaves time for a wrong second delivery to show up in the size check below.
        std::this_thread::sleep_for(milliseconds(50));
    }
    std::vector<Call> calls = parent.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        calls[0],
        (Call{std::get<0>(v), std::get<1>(v), std::get<2>(v), std::get<3>(v), std::get<4>(v), {}}));
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// The values include ones no signal word has, such as bit 64 or index INT_MIN, and bOn values of
// -5 and 2. They must arrive as given: nothing is range-checked, clamped or turned into 0 or 1.
// The delays above INT_MAX would show a conversion through a signed or narrower type.
INSTANTIATE_TEST_SUITE_P(Cases, CarriedValues,
                         testing::Values(Values{2, 17, 1, 500, 1000}, Values{0, 0, 0, 0, 0},
                                         Values{-1, -1, -5, 0, 0}, Values{4, 63, 1, 1, 2},
                                         Values{5, 64, 2, 0xFFFFFFFFu, 0x80000000u},
                                         Values{INT_MIN, INT_MAX, INT_MIN, 7, 0xFFFFFFFEu}));

TEST_F(WorkThread, AddThreadDataReturnsWithoutWaitingForTheItem) {
    Parent parent;
    Gate gate;
    parent.gate = &gate;
    {
        CSWorkThread worker(&parent, 1);
        EXPECT_TRUE(worker.AddThreadData(1, 1, 1, 0, 0));
        // Without this wait the thread might not be occupied yet, and the next two calls would
        // prove nothing.
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.running == 1; }));
        // The pool's only thread is held: these return at once all the same.
        EXPECT_TRUE(worker.AddThreadData(1, 2, 1, 0, 0));
        EXPECT_TRUE(worker.AddThreadData(1, 3, 1, 0, 0));
        // Still zero: both calls returned while the first delivery was held, so neither waited for
        // it.
        EXPECT_EQ(parent.Finished(), 0);
        gate.Open();
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.finished == 3; }));
    }
    std::vector<Call> calls = parent.Calls();
    ASSERT_EQ(calls.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].nBit, i + 1);  // one thread: in order
}

TEST_F(WorkThread, WithoutAParentNothingIsAllocated) {
    CSWorkThread worker(nullptr, 5);
    // Taken after the worker is built, so only what AddThreadData allocates can change it.
    int allocations = LiveCount(Live::Allocation);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(worker.AddThreadData(2, 17, 1, 500, 1000));
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);
    EXPECT_EQ(LiveCount(Live::Allocation), allocations);
    EXPECT_EQ(LiveCount(Live::Work), 0);
}

struct Refusal {
    const char* name;
    Op op;
    bool duringConstruction;  // the fault hits the worker's pool environment
    // True when the refusal comes from the work object or the environment it needs. Running out of
    // memory for the item leaves the earlier work object in place.
    bool clearsWork;          // m_pWork is null afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedItem : public WorkThread, public testing::WithParamInterface<Refusal> {};

// A refused item leaves nothing behind; a later one goes through once the fault is gone.
TEST_P(RefusedItem, ReturnsFalseAndLeavesNoItem) {
    const Refusal& r = GetParam();
    if (r.op != Op::Allocate) MOXSM_LINUX_ONLY_CASE();  // failures of the pool's create operations
    Parent parent;
    // A construction fault must be armed before the next line builds the worker. The others are
    // armed only after a first item has succeeded, so that m_pWork holds a work object whose loss
    // or survival can be seen.
    if (r.duringConstruction) moxsm::fault::FailNth(r.op, 1);
    Worker worker(&parent, 5);
    if (!r.duringConstruction) {
        ASSERT_TRUE(worker.AddThreadData(0, 1, 1, 0, 0));
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.finished == 1; }));
        // The item is freed just after its delivery returns: let that happen before counting.
        ASSERT_TRUE(WaitUntil([] { return CSWorkThreadData::LiveCount() == 0; }));
        moxsm::fault::FailNth(r.op, 1);
    }
    // Null after a construction fault, otherwise the work object of the first item.
    PTP_WORK before = worker.Work();
    int allocations = LiveCount(Live::Allocation);
    EXPECT_FALSE(worker.AddThreadData(0, 2, 1, 0, 0));
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);
    EXPECT_EQ(LiveCount(Live::Allocation), allocations);
    EXPECT_EQ(worker.Work(), r.clearsWork ? nullptr : before);
    if (r.clearsWork) {
        // Polled, because the first item's work object may be released slightly after its callback
        // ends.
        EXPECT_TRUE(WaitUntil([] { return LiveCount(Live::Work) == 0; }));
    }
    std::this_thread::sleep_for(milliseconds(50));
    // Only the first item, where there was one, may have reached the parent; the refused one must
    // not appear late.
    EXPECT_EQ(parent.Calls().size(), r.duringConstruction ? 0u : 1u);

    if (r.duringConstruction) {
        EXPECT_EQ(worker.Pool(), nullptr);
        // The fault was used up during construction, yet this is refused too: a worker built
        // without its environment does not try to build it again.
        EXPECT_FALSE(worker.AddThreadData(0, 3, 1, 0, 0));  // the environment stays missing
    } else {
        EXPECT_TRUE(worker.AddThreadData(0, 3, 1, 0, 0));
        // Two, not three: the first item and this one.
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.finished == 2; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedItem,
    testing::Values(Refusal{"NoPool", Op::CreateThreadpool, true, true},
                    Refusal{"NoCleanupGroup", Op::CreateThreadpoolCleanupGroup, true, true},
                    Refusal{"NoMinimum", Op::SetThreadpoolThreadMinimum, true, true},
                    Refusal{"NoMemory", Op::Allocate, false, false},
                    Refusal{"NoWorkObject", Op::CreateThreadpoolWork, false, true}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(WorkThread, SixLongItemsOnFiveThreadsRunFiveAtOnceAndTheSixthWhenOneEnds) {
    Parent parent;
    // Each delivery now stays running until it takes a token, so the test decides when a pool
    // thread becomes free.
    parent.useTokens = true;
    {
        CSWorkThread worker(&parent, 5);
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(worker.AddThreadData(i, 0, 1, 0, 0));
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.running == 5; }));
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(parent.Calls().size(), 5u) << "the sixth started while five were running";
        // One token ends exactly one delivery; the freed thread then takes the sixth item, which
        // shows as a sixth recorded call.
        parent.Give(1);
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.calls.size() == 6; }));
        // With the one above, six tokens for six deliveries, so none has to wait out the bound.
        parent.Give(5);
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.finished == 6; }));
    }
    // Read without the lock: the worker is destroyed, so no delivery can change it any more.
    EXPECT_LE(parent.peak, 5);
    std::vector<Call> calls = parent.Calls();
    std::set<int> indices;
    for (const Call& c : calls) indices.insert(c.nIndex);
    // Six distinct indices in six calls: no item ran twice in place of another.
    EXPECT_EQ(indices.size(), 6u);
}

TEST_F(WorkThread, DestructionWaitsForARunningItem) {
    Parent parent;
    Gate gate;
    parent.gate = &gate;
    auto* worker = new CSWorkThread(&parent, 2);
    ASSERT_TRUE(worker->AddThreadData(3, 4, 1, 0, 0));
    ASSERT_TRUE(parent.Await([](Parent& p) { return p.running == 1; }));
    // Started before the delete, which blocks this thread until the gate opens; opening it from
    // here afterwards would be impossible.
    std::thread opener = gate.OpenAfter(milliseconds(300));
    delete worker;
    EXPECT_EQ(parent.Finished(), 1);  // the item's delivery ended before the destructor did
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);
    opener.join();
}

// The pool's one thread is held by a first item; the items queued behind it, the latest among
// them, never reach the parent and are freed.
TEST_F(WorkThread, DestructionWithdrawsItemsThatHaveNotStarted) {
    Parent parent;
    Gate gate;
    parent.gate = &gate;
    auto* worker = new CSWorkThread(&parent, 1);
    ASSERT_TRUE(worker->AddThreadData(0, 0, 1, 0, 0));
    ASSERT_TRUE(parent.Await([](Parent& p) { return p.running == 1; }));
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(worker->AddThreadData(0, i, 1, 0, 0));
    // One item running and four queued behind it.
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 5);
    // The 200 ms give the destructor time to withdraw the queued items while the only thread is
    // still held. If the gate opened earlier, that thread could pick up the next item first.
    std::thread opener = gate.OpenAfter(milliseconds(200));
    delete worker;
    opener.join();
    std::this_thread::sleep_for(milliseconds(100));
    std::vector<Call> calls = parent.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].nBit, 0);
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);
}

// Checks, at each delivery, that the item is still whole (its destructor clears the owner).
class CheckingWorker : public CSWorkThread {
public:
    CheckingWorker(ISWorkThread2Parent* pParent, int nThreadCount)
        : CSWorkThread(pParent, nThreadCount) {}
    std::atomic<int> delivered{0};
    std::atomic<int> broken{0};

protected:
    // The item is read again after the base class has delivered it. That is valid only because the
    // worker frees it after this function returns; freeing it inside the delivery would make the
    // second check read a dead object.
    void WorkThreadProcess(void* pContext) override {
        auto* item = static_cast<CSWorkThreadData*>(pContext);
        if (item->m_pOwner != this || CSWorkThreadData::LiveCount() < 1) broken.fetch_add(1);
        CSWorkThread::WorkThreadProcess(pContext);
        if (item->m_pOwner != this) broken.fetch_add(1);  // freed only after the delivery
        delivered.fetch_add(1);
    }
};

TEST_F(WorkThread, EveryItemIsFreedOnceAfterItsDelivery) {
    Parent parent;
    constexpr int kItems = 300;
    int allocations = LiveCount(Live::Allocation);
    {
        CheckingWorker worker(&parent, 5);
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(worker.AddThreadData(i, i % 64, 1, 0, 0));
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.finished == kItems; }));
        // Everything delivered: nothing of the items is left, and none was freed twice.
        ASSERT_TRUE(WaitUntil([] { return CSWorkThreadData::LiveCount() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return LiveCount(Live::Allocation) == allocations; }));
        EXPECT_EQ(worker.delivered.load(), kItems);
        EXPECT_EQ(worker.broken.load(), 0);
        // Work objects of items that ran are released: at most the latest stays.
        EXPECT_TRUE(WaitUntil([] { return LiveCount(Live::Work) <= 1; }));
    }
    EXPECT_EQ(parent.Calls().size(), static_cast<size_t>(kItems));
}

TEST_F(WorkThread, RunWorkThreadUsesTheItemsOwnerAndFreesEveryItem) {
    Parent parentA;
    Parent parentB;
    Worker a(&parentA, 1);
    Worker b(&parentB, 1);

    auto* item = new (__FILE__, __LINE__) CSWorkThreadData(&b);
    item->m_nIndex = 7;
    // Called directly, it runs on this thread and has finished when it returns, so the results are
    // checked at once. It takes ownership of the item, which the test must not delete.
    a.RunWorkThread(item);  // delivered through b, the owner recorded in the item
    EXPECT_EQ(parentA.Calls().size(), 0u);
    ASSERT_EQ(parentB.Calls().size(), 1u);
    EXPECT_EQ(parentB.Calls()[0].nIndex, 7);
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);

    auto* orphan = new (__FILE__, __LINE__) CSWorkThreadData(nullptr);
    a.RunWorkThread(orphan);  // reaches nobody, freed all the same
    EXPECT_EQ(CSWorkThreadData::LiveCount(), 0);

    // A null item, like a null context in the callback below, is ignored: neither parent gets a
    // further call.
    a.RunWorkThread(nullptr);
    Worker::WorkCallback(nullptr, nullptr, nullptr);
    EXPECT_EQ(parentA.Calls().size(), 0u);
    EXPECT_EQ(parentB.Calls().size(), 1u);
}

TEST_F(WorkThread, ManyClientThreadsAddItemsAtOnce) {
    Parent parent;
    constexpr int kThreads = 8;
    constexpr int kEach = 250;
    {
        Worker worker(&parent, 5);
        std::atomic<bool> go{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t) {
            // Each client spins until go is set, so all eight call AddThreadData together rather
            // than one after another as their threads start. The index t is captured by value
            // because the loop changes it.
            clients.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kEach; ++i)
                    if (!worker.AddThreadData(t, i, 1, 0, 0)) refused.fetch_add(1);
            });
        }
        go = true;
        for (std::thread& c : clients) c.join();
        EXPECT_EQ(refused.load(), 0);
        // 8 times 250 makes 2000 deliveries, hence a longer bound than the default.
        ASSERT_TRUE(parent.Await([](Parent& p) { return p.finished == kThreads * kEach; },
                                 milliseconds(30000)));
        EXPECT_TRUE(WaitUntil([] { return LiveCount(Live::Work) <= 1; }));
        EXPECT_NE(worker.Work(), nullptr);  // the latest work object
    }
    std::set<std::pair<int, int>> seen;
    // The second member of insert's result is false for a pair already present, so a repeated
    // delivery fails here. The size of 2000 below then shows that none was lost.
    for (const Call& c : parent.Calls()) EXPECT_TRUE(seen.insert({c.nIndex, c.nBit}).second);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
