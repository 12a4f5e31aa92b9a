// Calls in the wrong order or at the same time: CreateMemory and DeleteMemory while pulses and
// the monitor run, StartThread and StopThread from several threads, and StopThread or the
// destructor from inside the notification. None may crash, hang, or leave a signal on.
#include <memory>

#include "tests/signalmemory/memory_test_support.h"

using namespace memtest;

namespace {

int Bit(const CSMemoryInterface& c, int index, int bit) {
    int on = -1;
    return c.GetSignalData(index, bit, on) ? on : -1;
}

// Releasing the region while a pulse is in its hold waits for its second write, whether the
// release comes from DeleteMemory or from a new CreateMemory; a pulse still in its delay writes
// nothing into the released region. Another holder checks what the region shows.
class ReleaseDuringAPulse : public testing::TestWithParam<bool /* by CreateMemory */> {};

TEST_P(ReleaseDuringAPulse, WaitsForTheSecondWriteAndWritesNothingAfter) {
    Client holder;
    ASSERT_TRUE(holder.CreateMemory(8));
    Client c;
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SendSignal(1, 0, 1, 0, 400));     // in its hold at the release
    ASSERT_TRUE(c.SendSignal(1, 1, 1, 1500, 100));  // still in its delay then
    ASSERT_TRUE(WaitUntil([&] { return Bit(holder, 1, 0) == 1; }, milliseconds(3000)));
    auto start = Clock::now();
    if (GetParam()) {
        ASSERT_TRUE(c.CreateMemory(16));  // another size: a region of its own name, reopened
    } else {
        c.DeleteMemory();
    }
    EXPECT_EQ(Bit(holder, 1, 0), 0) << "the release did not wait for the pulse's second write";
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    if (!GetParam()) {
        // The delayed pulse finds no region of its object when it comes: nothing is written.
        std::this_thread::sleep_for(milliseconds(1800));
        EXPECT_EQ(Bit(holder, 1, 1), 0);
        EXPECT_EQ(Word(holder.GetSignalData(), 1), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Release, ReleaseDuringAPulse, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "ByCreateMemory" : "ByDeleteMemory";
                         });

// The monitor ticks and pulses write while another thread creates and deletes the region over
// and over: no tick reads and no pulse writes a released view (the sanitizer builds catch it),
// and after the last release every pulse has ended with its signal off.
TEST(CallOrder, CreateAndDeleteWhileTheMonitorAndPulsesRun) {
    Recorder rec;
    Client holder;
    ASSERT_TRUE(holder.CreateMemory(8));
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 1);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(1, milliseconds(5000)));
    std::atomic<bool> stop{false};
    std::thread pulses([&] {
        for (int i = 0; !stop; ++i) {
            c.SendSignal(2, i % 64, 1, 0, 2);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(c.CreateMemory(8));
        std::this_thread::sleep_for(milliseconds(1));
        c.DeleteMemory();
    }
    stop = true;
    pulses.join();
    ASSERT_TRUE(c.CreateMemory(8));
    // Pulses still queued may write once more; each ends off.
    ASSERT_TRUE(
        WaitUntil([&] { return Word(holder.GetSignalData(), 2) == 0; }, milliseconds(5000)));
    c.StopThread();
}

// Four threads start and stop the monitor at once, over and over. At most one timer exists:
// after the last StopThread no tick comes, although every start is more than a second old by
// the end of the wait.
TEST(CallOrder, StartAndStopFromSeveralThreadsLeaveNoTimer) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 10);
    ASSERT_TRUE(c.CreateMemory(8));
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                if (c.StartThread()) started.fetch_add(1);
                c.StopThread();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(started.load(), 0);
    int ticks = c.Ticks();
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(c.Ticks(), ticks) << "a timer survived the last StopThread";
}

// Two StopThread at once while a tick is inside the notification: both return only once the
// tick has ended, and nothing is called after.
TEST(CallOrder, ConcurrentStopsBothWaitForTheRunningTick) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 10);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SendSignal(0, 0, 1));
    std::atomic<bool> inside{false}, done{false};
    rec.hook = [&](const Change&) {
        inside = true;
        std::this_thread::sleep_for(milliseconds(300));
        done = true;
    };
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    std::atomic<int> returnedEarly{0};
    std::thread a([&] {
        c.StopThread();
        if (!done) returnedEarly++;
    });
    std::thread b([&] {
        c.StopThread();
        if (!done) returnedEarly++;
    });
    a.join();
    b.join();
    EXPECT_EQ(returnedEarly.load(), 0) << "a StopThread returned while the tick still ran";
    size_t n = rec.Count();
    ASSERT_TRUE(c.SendSignal(0, 1, 1));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(rec.Count(), n);
}

// Destruction while another thread's StopThread waits for a slow tick: the destructor waits for
// that stop to finish, and both return once the tick has ended.
TEST(CallOrder, DestructionWhileAnotherThreadStops) {
    Recorder rec;
    auto c = std::make_unique<Client>(MOXSM_MEMORY_TYPE_CONTROL, &rec, 10);
    ASSERT_TRUE(c->CreateMemory(8));
    ASSERT_TRUE(c->SendSignal(0, 0, 1));
    std::atomic<bool> inside{false};
    rec.hook = [&](const Change&) {
        inside = true;
        std::this_thread::sleep_for(milliseconds(300));
    };
    ASSERT_TRUE(c->StartThread());
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    Client* raw = c.get();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        raw->StopThread();
        stopped = true;
    });
    std::this_thread::sleep_for(milliseconds(50));  // the stop is waiting for the tick by now
    c.reset();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(rec.Count(), 1u);
}

// A client without a tick override of its own, so that it may be destroyed from inside its
// notification (nothing of it runs after the base's tick returns).
class PlainClient : public CSMemoryInterface {
public:
    PlainClient(ISMemoryInterface2Parent* p, DWORD period)
        : CSMemoryInterface(MOXSM_MEMORY_TYPE_CONTROL, p, period) {}
    using CSMemoryInterface::CreateMemory;
};

// StopThread from inside the notification returns at once; the rest of the tick's calls still
// come, no later tick does, and the destructor afterwards does not hang.
TEST(CallOrder, StopThreadFromInsideTheNotification) {
    Recorder rec;
    auto c = std::make_unique<PlainClient>(&rec, 10);
    ASSERT_TRUE(c->CreateMemory(8));
    ASSERT_TRUE(c->SendSignal(0, 0, 1));
    ASSERT_TRUE(c->SendSignal(0, 1, 1));
    std::atomic<int> stops{0};
    rec.hook = [&](const Change& ch) {
        if (ch.bit == 0) {
            c->StopThread();
            stops++;
        }
    };
    ASSERT_TRUE(c->StartThread());
    ASSERT_TRUE(rec.WaitCount(2, milliseconds(5000))) << "StopThread inside the call hung";
    EXPECT_EQ(stops.load(), 1);
    ASSERT_TRUE(c->SendSignal(0, 2, 1));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(rec.Count(), 2u) << "a tick came after StopThread";
    std::atomic<bool> destroyed{false};
    std::thread t([&] {
        c.reset();
        destroyed = true;
    });
    bool ok = WaitUntil([&] { return destroyed.load(); }, milliseconds(5000));
    if (!ok)
        t.detach();
    else
        t.join();
    ASSERT_TRUE(ok) << "the destructor hung";
    // The monitor can start again after an inside stop.
    PlainClient again(&rec, 10);
    ASSERT_TRUE(again.CreateMemory(8));
    ASSERT_TRUE(again.StartThread());
    again.StopThread();
}

// The destructor from inside the notification: it returns at once (its pulses ended first), the
// tick ends without touching the object, and no further call comes.
TEST(CallOrder, DestructionFromInsideTheNotification) {
    Recorder rec;
    Client observer;
    ASSERT_TRUE(observer.CreateMemory(8));
    PlainClient* c = new PlainClient(&rec, 10);
    ASSERT_TRUE(c->CreateMemory(8));
    ASSERT_TRUE(c->SendSignal(0, 0, 1));
    ASSERT_TRUE(c->SendSignal(0, 1, 1));
    ASSERT_TRUE(c->SendSignal(3, 5, 1, 0, 100));  // a pulse the destruction waits for
    std::atomic<bool> deleting{false}, deleted{false};
    rec.hook = [&](const Change&) {
        if (deleting.exchange(true)) return;
        delete c;
        deleted = true;
    };
    ASSERT_TRUE(c->StartThread());
    ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }, milliseconds(5000)))
        << "the destructor inside the call hung";
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(rec.Count(), 1u) << "a call came after the object was destroyed";
    EXPECT_EQ(Bit(observer, 3, 5), 0) << "the pulse did not end before the release";
}

}  // namespace
