// The change monitor: what the first tick reports and with which values, the order of the calls,
// changes by other processes, starting and stopping, ticks without a region, and ClearSignalData
// on this object, on another object, from inside the parent's call and beside a running tick.
#include <climits>
#include <memory>

#include "tests/signalmemory/memory_test_support.h"

using namespace memtest;

namespace {

// The value a call carries for a signal that is now on, as the public header documents it.
int OnValue(int bit) {
    if (bit < 31) return 1 << bit;
    if (bit == 31) return INT_MIN;
    return static_cast<int>(1u << (bit - 32));
}

TEST(Monitor, SignalsOnBeforeTheStartComeAtTheFirstTickWithTheirValues) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_REVIEW, &rec, 100);
    rec.client = &c;
    ASSERT_TRUE(c.CreateMemory(8));
    std::vector<Change> expected{{1, 0, 3, 8, 0}};
    ASSERT_TRUE(c.SendSignal(0, 3, 1));
    for (int b = 0; b < 64; ++b) {  // all of word 1: every bit's value, 31 and 32..63 included
        ASSERT_TRUE(c.SendSignal(1, b, 1));
        expected.push_back({1, 1, b, OnValue(b), 0});
    }
    ASSERT_TRUE(c.SendSignal(2, 40, 1));
    expected.push_back({1, 2, 40, 256, 0});
    ASSERT_TRUE(c.SendSignal(4, 0, 1));
    expected.push_back({1, 4, 0, 1, 0});

    auto start = Clock::now();
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(rec.WaitCount(1));
    auto first = Clock::now() - start;
    EXPECT_GE(first, milliseconds(700)) << "the first tick comes 1 second after the start";
    EXPECT_LT(first, milliseconds(5000));
    ASSERT_TRUE(rec.WaitCount(expected.size()));
    ASSERT_TRUE(c.WaitTicks(c.Ticks() + 3));
    std::vector<Change> got = rec.Changes();
    EXPECT_EQ(got, expected);
    for (const Change& ch : got) {
        EXPECT_EQ(ch.tick, 0) << ch << " came after the first tick";
        EXPECT_NE(ch.on, 0) << ch;
    }
    EXPECT_EQ(got[32].on, INT_MIN);  // (1, 31)

    ASSERT_TRUE(c.SendSignal(0, 3, 0));
    ASSERT_TRUE(rec.WaitCount(expected.size() + 1));
    EXPECT_EQ(rec.Changes().back(), (Change{1, 0, 3, 0, 0}));
    c.StopThread();
}

// Writes made inside the parent's call are all in place before the next tick copies the block,
// so they come in one tick: word by word, bit by bit, whatever the order of the writes; a
// signal turned on and off again in between is not reported.
TEST(Monitor, ChangesOfOneIntervalComeInWordThenBitOrder) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 100);
    rec.client = &c;
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SendSignal(0, 0, 1));
    std::atomic<bool> wrote{false};
    rec.hook = [&](const Change& ch) {
        if (ch.index != 0 || ch.bit != 0 || wrote) return;
        c.SendSignal(4, 63, 1);
        c.SendSignal(4, 0, 1);
        c.SendSignal(1, 5, 1);
        c.SendSignal(0, 7, 1);
        c.SendSignal(1, 5, 0);
        c.SendSignal(0, 1, 1);
        wrote = true;
    };
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(rec.WaitCount(5));
    ASSERT_TRUE(c.WaitTicks(c.Ticks() + 3));
    c.StopThread();
    std::vector<Change> got = rec.Changes();
    std::vector<Change> expected{{2, 0, 0, 1, 0},
                                 {2, 0, 1, 2, 0},
                                 {2, 0, 7, 128, 0},
                                 {2, 4, 0, 1, 0},
                                 {2, 4, 63, INT_MIN, 0}};
    EXPECT_EQ(got, expected);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(got[i].tick, got[0].tick + 1) << got[i];
}

TEST(Monitor, ChangeByAnotherProcessComesAtTheNextTick) {
    Child child({"hold", "2", "8"});
    ASSERT_EQ(child.ReadLine(), "ready");
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 100);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(1));
    ASSERT_EQ(child.Ask("set 0 9 1"), "ok");
    ASSERT_TRUE(rec.WaitCount(1));
    ASSERT_EQ(child.Ask("set 0 9 0"), "ok");
    ASSERT_TRUE(rec.WaitCount(2));
    c.StopThread();
    EXPECT_EQ(rec.Changes(), (std::vector<Change>{{2, 0, 9, 512, 0}, {2, 0, 9, 0, 0}}));
    child.Send("quit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST(Monitor, StartWithoutParentOrTwiceIsRefused) {
    Client orphan(MOXSM_MEMORY_TYPE_CONTROL, nullptr, 100);
    ASSERT_TRUE(orphan.CreateMemory(8));
    ASSERT_TRUE(orphan.SendSignal(0, 0, 1));
    EXPECT_FALSE(orphan.StartThread());

    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 100);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    EXPECT_FALSE(c.StartThread());
    // The first start's timer goes on once per period.
    ASSERT_TRUE(c.WaitTicks(6));
    ASSERT_TRUE(rec.WaitCount(1));
    c.StopThread();
    EXPECT_EQ(orphan.Ticks(), 0);
    EXPECT_EQ(rec.Changes(), (std::vector<Change>{{2, 0, 0, 1, 0}}));
}

TEST(Monitor, PeriodZeroTicksOncePerStart) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 0);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(1));
    ASSERT_TRUE(c.SendSignal(3, 3, 1));
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(c.Ticks(), 1);
    EXPECT_EQ(rec.Count(), 0u);
    EXPECT_FALSE(c.StartThread());  // still started
    c.StopThread();
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(2));
    ASSERT_TRUE(rec.WaitCount(1));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(c.Ticks(), 2);
    c.StopThread();
    EXPECT_EQ(rec.Changes(), (std::vector<Change>{{2, 3, 3, 8, 0}}));
}

TEST(Monitor, NoCallAfterStopThreadReturns) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 10);
    ASSERT_TRUE(c.CreateMemory(8));
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    rec.hook = [&](const Change&) {
        std::this_thread::sleep_for(milliseconds(20));  // keep a tick running at the stop
        if (stopped) ++late;
    };
    std::atomic<bool> run{true};
    std::thread writer([&] {
        for (int i = 0; run; ++i) {
            c.SendSignal(i % 5, i % 64, (i / 64) % 2);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    ASSERT_TRUE(c.StartThread());
    EXPECT_TRUE(rec.WaitCount(10));
    c.StopThread();
    stopped = true;
    int ticks = c.Ticks();
    std::this_thread::sleep_for(milliseconds(300));
    run = false;
    writer.join();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(c.Ticks(), ticks);
}

// The baseline survives ticks without a region and a DeleteMemory + CreateMemory: the first
// tick with the region again reports what differs from the last copy of the old one.
TEST(Monitor, TicksWithoutARegionKeepTheBaseline) {
    Client holder;
    ASSERT_TRUE(holder.CreateMemory(8));
    ASSERT_TRUE(holder.SendSignal(0, 1, 1));
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 50);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(rec.WaitCount(1));
    c.StopThread();
    c.DeleteMemory();

    ASSERT_TRUE(c.StartThread());
    int ticks = c.Ticks();
    ASSERT_TRUE(c.WaitTicks(ticks + 2));
    ASSERT_TRUE(holder.SendSignal(0, 1, 0));
    ASSERT_TRUE(holder.SendSignal(0, 2, 1));
    ASSERT_TRUE(c.WaitTicks(c.Ticks() + 2));
    c.StopThread();
    EXPECT_EQ(rec.Count(), 1u);

    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(rec.WaitCount(3));
    ASSERT_TRUE(c.WaitTicks(c.Ticks() + 2));
    c.StopThread();
    EXPECT_EQ(rec.Changes(),
              (std::vector<Change>{{2, 0, 1, 2, 0}, {2, 0, 1, 0, 0}, {2, 0, 2, 4, 0}}));
}

TEST(Monitor, ClearIsNotReportedByItsOwnMonitorButByAnotherObject) {
    Recorder recA, recB;
    Client a(MOXSM_MEMORY_TYPE_CONTROL, &recA, 50), b(MOXSM_MEMORY_TYPE_CONTROL, &recB, 50);
    ASSERT_TRUE(a.CreateMemory(8));
    ASSERT_TRUE(b.CreateMemory(8));
    ASSERT_TRUE(a.SendSignal(1, 1, 1));
    ASSERT_TRUE(a.SendSignal(3, 33, 1));
    ASSERT_TRUE(a.StartThread());
    ASSERT_TRUE(b.StartThread());
    ASSERT_TRUE(recA.WaitCount(2));
    ASSERT_TRUE(recB.WaitCount(2));
    ASSERT_TRUE(a.ClearSignalData());
    ASSERT_TRUE(recB.WaitCount(4));
    ASSERT_TRUE(a.WaitTicks(a.Ticks() + 3));
    a.StopThread();
    b.StopThread();
    std::vector<Change> on{{2, 1, 1, 2, 0}, {2, 3, 33, 2, 0}};
    EXPECT_EQ(recA.Changes(), on);
    std::vector<Change> onOff = on;
    onOff.push_back({2, 1, 1, 0, 0});
    onOff.push_back({2, 3, 33, 0, 0});
    EXPECT_EQ(recB.Changes(), onOff);
}

TEST(Monitor, ClearFromInsideTheCallEndsThatTicksCalls) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 50);
    ASSERT_TRUE(c.CreateMemory(8));
    for (auto [i, b] : {std::pair{0, 1}, {0, 2}, {3, 5}, {4, 63}})
        ASSERT_TRUE(c.SendSignal(i, b, 1));
    std::atomic<int> cleared{-1};
    rec.hook = [&](const Change&) {
        if (cleared < 0) cleared = c.ClearSignalData();
    };
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(rec.WaitCount(1));
    ASSERT_TRUE(c.WaitTicks(c.Ticks() + 3)) << "the tick did not end after the clear";
    c.StopThread();
    EXPECT_EQ(cleared, TRUE);
    EXPECT_EQ(rec.Changes(), (std::vector<Change>{{2, 0, 1, 2, 0}}));
    for (unsigned char v : Bytes(c.GetSignalData(), 80)) EXPECT_EQ(v, 0);
}

// A clear on another thread never waits for the parent's notification: it returns while the
// tick is inside a call that waits for it. The tick's other call still comes (the clear counts
// as having run after the tick), the cleared baseline stays, and no signal is reported as off.
TEST(Monitor, ClearOnAnotherThreadDoesNotWaitForTheNotification) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 50);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SendSignal(0, 1, 1));
    ASSERT_TRUE(c.SendSignal(2, 2, 1));
    std::atomic<bool> entered{false}, cleared{false}, clearedWhileInside{false};
    rec.hook = [&](const Change& ch) {
        if (ch.index == 0 && ch.bit == 1) {
            entered = true;
            clearedWhileInside = WaitUntil([&] { return cleared.load(); }, milliseconds(5000));
        }
    };
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    ASSERT_TRUE(c.ClearSignalData());
    cleared = true;
    ASSERT_TRUE(WaitUntil([&] { return rec.Count() >= 2; }));
    ASSERT_TRUE(c.WaitTicks(c.Ticks() + 3));
    c.StopThread();
    EXPECT_TRUE(clearedWhileInside) << "the clear waited for the notification";
    EXPECT_EQ(rec.Changes(), (std::vector<Change>{{2, 0, 1, 2, 0}, {2, 2, 2, 4, 0}}));
    for (unsigned char v : Bytes(c.GetSignalData(), 80)) EXPECT_EQ(v, 0);
}

// A parent that waits for another thread which clears its object, and two objects whose parents
// clear each other's object: neither deadlocks, and each clear takes effect.
TEST(Monitor, ParentsThatWaitForClearsDoNotDeadlock) {
    Recorder recA, recB;
    Client a(MOXSM_MEMORY_TYPE_CONTROL, &recA, 20), b(MOXSM_MEMORY_TYPE_CONTROL, &recB, 20);
    ASSERT_TRUE(a.CreateMemory(8));
    ASSERT_TRUE(b.CreateMemory(8));
    std::atomic<int> clears{0};
    // Each parent clears the other object on a helper thread and waits for that thread.
    auto clearOther = [&](Client& other) {
        std::thread t([&] {
            if (other.ClearSignalData()) clears.fetch_add(1);
        });
        t.join();
    };
    std::atomic<bool> aDone{false}, bDone{false};
    recA.hook = [&](const Change& ch) {
        if (ch.on && !aDone.exchange(true)) clearOther(b);
    };
    recB.hook = [&](const Change& ch) {
        if (ch.on && !bDone.exchange(true)) clearOther(a);
    };
    ASSERT_TRUE(a.SendSignal(3, 9, 1));
    ASSERT_TRUE(a.StartThread());
    ASSERT_TRUE(b.StartThread());
    ASSERT_TRUE(WaitUntil([&] { return clears.load() >= 1; }, milliseconds(10000)))
        << "a clear from inside a notification deadlocked";
    a.StopThread();
    b.StopThread();
    EXPECT_EQ(Word(a.GetSignalData(), 3), 0u);
}

}  // namespace

namespace {

// A monitor kept busy without a pause (each tick's call takes longer than the period) does not
// keep a clear on another thread waiting for ever: the clear comes between two ticks.
TEST(Monitor, ClearIsNotStarvedByABusyMonitor) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 5);
    ASSERT_TRUE(c.CreateMemory(8));
    // Each call changes a signal for the next tick and takes longer than the period, so the
    // ticks follow one another without a pause.
    rec.hook = [&](const Change& ch) {
        c.SendSignal(ch.index, ch.bit, ch.on ? 0 : 1);
        std::this_thread::sleep_for(milliseconds(15));
    };
    ASSERT_TRUE(c.StartThread());
    std::vector<double> waits;
    for (int i = 0; i < 5; ++i) {
        // The clear ends the chain of changes; start it again.
        ASSERT_TRUE(c.SendSignal(1, i, 1));
        ASSERT_TRUE(rec.WaitCount(rec.Count() + 3));
        auto start = Clock::now();
        EXPECT_TRUE(c.ClearSignalData());
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    c.StopThread();
    for (double w : waits) EXPECT_LT(w, 1000.0) << "a clear waited " << w << " ms";
}

}  // namespace
