// Wake on change: a change from another process or object reaches a waking monitor long before
// its period, the periodic ticks still come, writers wake only sleeping monitors and once per
// wake-up, and an object with wake on but nothing to wait for behaves as a polling one.
#include <chrono>
#include <thread>

#include "MoxSharedMemoryC.h"
#include "signalmemory/WakeCount.h"
#include "tests/signalmemory/memory_test_support.h"
#if !defined(_WIN32)
#include "platform/posix/sys.h"
#endif

using namespace memtest;

namespace {

constexpr int kType = MOXSM_MEMORY_TYPE_CONTROL;
constexpr DWORD kLongPeriod = 10000;  // a periodic tick after the first one would take 10 s

// Waits until the waiter of a started monitor has announced that it sleeps.
bool WaitForSleeper() {
    return WaitUntil([] {
        uint64_t* pWord = moxsm::wake::g_words[kType].load();
        return pWord && __atomic_load_n(pWord, __ATOMIC_SEQ_CST) >= moxsm::wake::kOneSleeper;
    });
}

}  // namespace

TEST(WakeOnChange, ChangeFromAnotherProcessArrivesLongBeforeThePeriod) {
    Child child({"hold", "2", "8"});
    ASSERT_EQ(child.ReadLine(), "ready");
    Recorder rec;
    Client c(kType, &rec, kLongPeriod);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SetWakeOnChange(TRUE));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(1));  // the first periodic tick, 1 s after the start
    ASSERT_TRUE(WaitForSleeper());

    for (int v : {1, 0}) {
        auto sent = Clock::now();
        ASSERT_EQ(child.Ask("set 3 40 " + std::to_string(v)), "ok");
        ASSERT_TRUE(rec.WaitCount(v ? 1 : 2, milliseconds(2000))) << "not woken, value " << v;
        EXPECT_LT(Clock::now() - sent, milliseconds(2000));
        ASSERT_TRUE(WaitForSleeper());
    }
    c.StopThread();
    EXPECT_EQ(rec.Changes(), (std::vector<Change>{{2, 3, 40, 1 << 8, 0}, {2, 3, 40, 0, 0}}));
    child.Send("quit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST(WakeOnChange, PeriodicTicksStillComeAndEveryWriterWakes) {
    Recorder rec;
    Client c(kType, &rec, 50);
    Client writer(kType);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(writer.CreateMemory(8));
    ASSERT_TRUE(c.SetWakeOnChange(TRUE));
    ASSERT_TRUE(c.StartThread());
    // No writes: only the period drives the ticks.
    ASSERT_TRUE(c.WaitTicks(6, milliseconds(10000)));
    EXPECT_EQ(rec.Count(), 0u);

    // Another object of this process, a pulse and a clear wake it as well.
    ASSERT_TRUE(WaitForSleeper());
    ASSERT_TRUE(writer.SendSignal(0, 1, 1));
    ASSERT_TRUE(rec.WaitCount(1, milliseconds(2000)));
    ASSERT_TRUE(writer.SendSignal(1, 2, 1, 0, 300));  // on now, off 300 ms later
    ASSERT_TRUE(rec.WaitCount(3, milliseconds(2000)));
    ASSERT_TRUE(writer.ClearSignalData());
    ASSERT_TRUE(rec.WaitCount(4, milliseconds(2000)));
    c.StopThread();
    EXPECT_EQ(
        rec.Changes(),
        (std::vector<Change>{{2, 0, 1, 2, 0}, {2, 1, 2, 4, 0}, {2, 1, 2, 0, 0}, {2, 0, 1, 0, 0}}));
}

// Changes in quick succession wake the monitor again and again (on Linux it then naps briefly
// between looks): every change is reported, in order, and once the burst is over the monitor
// ticks on its period again, no more often.
TEST(WakeOnChange, ABurstIsReportedInFullAndThePeriodGoesOnAfterIt) {
    Recorder rec;
    Client c(kType, &rec, 100);
    Client writer(kType);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(writer.CreateMemory(8));
    ASSERT_TRUE(c.SetWakeOnChange(TRUE));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(1));
    ASSERT_TRUE(WaitForSleeper());
    std::vector<Change> want;
    for (int k = 0; k < 30; ++k) {
        ASSERT_TRUE(writer.SendSignal(3, k, 1));
        want.push_back({kType, 3, k, 1 << k, 0});
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(rec.WaitCount(want.size(), milliseconds(5000)));
    // Ten periods without a change: about ten ticks, not one more for each.
    int before = c.Ticks();
    std::this_thread::sleep_for(milliseconds(1000));
    int ticks = c.Ticks() - before;
    c.StopThread();
    EXPECT_EQ(rec.Changes(), want);
    EXPECT_GE(ticks, 5);
    EXPECT_LE(ticks, 14) << "the monitor ticked more often than its period";
}

TEST(WakeOnChange, WritersCallOnlyForSleepersAndOncePerWakeUp) {
    Recorder rec;
    Client c(kType, &rec, kLongPeriod);
    Client writer(kType);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(writer.CreateMemory(8));

    // Nobody sleeps: a wake-on-change monitor that is stopped, and a polling one that runs.
    ASSERT_TRUE(c.SetWakeOnChange(TRUE));
    Client poller(kType, &rec, 20);
    ASSERT_TRUE(poller.CreateMemory(8));
    ASSERT_TRUE(poller.StartThread());
    int64_t calls = moxsm::wake::WakeCalls();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.SendSignal(2, i % 64, i & 1));
    EXPECT_EQ(moxsm::wake::WakeCalls(), calls);
    poller.StopThread();

    // One sleeper and a burst of 10,000 changes: never more calls than wake-ups.
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(WaitForSleeper());
    calls = moxsm::wake::WakeCalls();
    int64_t wakeUps = moxsm::wake::WakeUps();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(writer.SendSignal(3, i % 64, (i / 64) & 1));
    // A last change, of the signal that every tick reports last: its report ends the burst's.
    ASSERT_TRUE(writer.SendSignal(4, 63, 1));
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::vector<Change> got = rec.Changes();
            return !got.empty() && got.back().index == 4 && got.back().bit == 63;
        },
        milliseconds(5000)));
    ASSERT_TRUE(WaitForSleeper());
    int64_t madeCalls = moxsm::wake::WakeCalls() - calls;
    int64_t madeWakeUps = moxsm::wake::WakeUps() - wakeUps;
    EXPECT_GE(madeCalls, 1);
    EXPECT_LE(madeCalls, madeWakeUps);
    c.StopThread();

    // Stopped again: writes make no call.
    calls = moxsm::wake::WakeCalls();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.SendSignal(3, i % 64, 1));
    EXPECT_EQ(moxsm::wake::WakeCalls(), calls);
}

TEST(WakeOnChange, WithoutARegionOrWhileStartedNothingChanges) {
    Recorder rec;
    Client c(kType, &rec, 50);
    ASSERT_TRUE(c.SetWakeOnChange(TRUE));
    int threads = moxsm_test::ProcessThreadCount();
    ASSERT_TRUE(c.StartThread());  // no region: periodic ticks only, no waiter
    EXPECT_FALSE(c.SetWakeOnChange(FALSE));
    ASSERT_TRUE(c.WaitTicks(2));
    EXPECT_LE(moxsm_test::ProcessThreadCount(), threads + 1);  // the pool thread alone
    EXPECT_FALSE(moxsm::wake::Opened(kType));
    c.StopThread();
    EXPECT_EQ(rec.Count(), 0u);

    // Stop, start again and destroy with the waiter running: it goes with the monitor.
    ASSERT_TRUE(c.CreateMemory(8));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(c.StartThread());
        ASSERT_TRUE(WaitForSleeper());
        c.StopThread();
    }
    {
        Client d(kType, &rec, 50);
        ASSERT_TRUE(d.CreateMemory(8));
        ASSERT_TRUE(d.SetWakeOnChange(TRUE));
        ASSERT_TRUE(d.StartThread());
        ASSERT_TRUE(WaitForSleeper());
    }
    c.DeleteMemory();
    EXPECT_FALSE(moxsm::wake::Opened(kType));  // last holder gone
    if (moxsm_test::kWindows) return;
    EXPECT_EQ(moxsm_test::ProcessThreadCount(), threads);
    EXPECT_FALSE(NamedObjectExists("MemoryType_Control_Wake"));
}

// A woken tick is an ordinary tick: the parent may stop the monitor from inside it, and the
// region may be released and taken again while the waiter sleeps.
TEST(WakeOnChange, StopFromAWokenTickAndARegionChangedWhileWaking) {
    std::atomic<bool> armed{false}, stopped{false};
    Recorder rec;
    Client c(kType, &rec, kLongPeriod);
    // Set before the monitor starts, so that the tick thread only ever reads it.
    rec.hook = [&](const Change& ch) {
        if (armed.load() && ch.index == 4 && !stopped.load()) {
            c.StopThread();
            stopped.store(true);
        }
    };
    Client writer(kType);
    ASSERT_TRUE(writer.CreateMemory(8));
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SetWakeOnChange(TRUE));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(1));

    // The region goes and comes back while the waiter sleeps: it never reads a released view,
    // and wakes on the new one.
    ASSERT_TRUE(WaitForSleeper());
    c.DeleteMemory();
    ASSERT_TRUE(writer.SendSignal(2, 7, 1));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(rec.Count(), 0u);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(writer.SendSignal(2, 8, 1));
    ASSERT_TRUE(rec.WaitCount(1, milliseconds(3000))) << "not woken on the new view";

    armed.store(true);
    size_t before = rec.Count();
    ASSERT_TRUE(WaitForSleeper());
    ASSERT_TRUE(writer.SendSignal(4, 1, 1));
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }, milliseconds(5000)))
        << "StopThread from inside a woken tick did not return";
    size_t after = rec.Count();
    EXPECT_GT(after, before);
    ASSERT_TRUE(writer.SendSignal(4, 2, 1));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rec.Count(), after) << "a call after StopThread returned";
}

#if !defined(_WIN32)
TEST(WakeOnChange, ARegionWithoutItsWakeUpCountIsRefused) {
    namespace sys = moxsm::posix::sys;
    Recorder rec;
    Client c(kType, &rec, 50);
    ASSERT_TRUE(c.SetWakeOnChange(TRUE));
    // How many mappings a CreateMemory makes through the seam: the wake-up count's is the last.
    sys::FailNth(sys::Call::Read, 1000000, EIO);  // armed for nothing, so that calls are counted
    ASSERT_TRUE(c.CreateMemory(8));
    const int maps = sys::CallCount(sys::Call::Mmap);
    sys::Reset();
    ASSERT_GE(maps, 1);
    c.DeleteMemory();

    sys::FailNth(sys::Call::Mmap, maps, ENOMEM);
    EXPECT_FALSE(c.CreateMemory(8));
    sys::Reset();
    EXPECT_EQ(c.GetSignalData(), nullptr);
    int systemError = 0;
    EXPECT_EQ(moxsm_last_create_result(&systemError), MOXSM_E_NO_RESOURCES);
    EXPECT_EQ(systemError, ENOMEM);
    EXPECT_FALSE(moxsm::wake::Opened(kType));  // the failed hold was given back
    EXPECT_FALSE(NamedObjectExists("MemoryType_Control"));

    // Nothing stuck: the next CreateMemory opens everything, and the monitor wakes.
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(WaitForSleeper());
    c.StopThread();
    c.DeleteMemory();
    EXPECT_FALSE(moxsm::wake::Opened(kType));
}
#endif
