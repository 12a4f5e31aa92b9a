// The Windows lock of a memory type, a named mutex: shared by name, exclusive between threads and
// processes, and recovered when its holder (a thread, or a killed process) dies holding it
// (WAIT_ABANDONED counts as taken).
#include <thread>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "support/child_process.h"

namespace {

const char kName[] = "MoxSmTestLock_Windows";

// Runs fn on a thread of its own and joins it; the thread's exit is what abandons a mutex.
template <class F>
void OnOtherThread(F fn) {
    std::thread t(fn);
    t.join();
}

}  // namespace

TEST(WindowsNamedLock, OnlyTheBinaryFormIsOffered) {
    CMoxNamedSemaphore two(1, 2, kName, nullptr);
    CMoxNamedSemaphore taken(0, 1, kName, nullptr);
    EXPECT_FALSE(two.IsValid());
    EXPECT_FALSE(taken.IsValid());
    EXPECT_FALSE(two.Lock(0));
    EXPECT_FALSE(two.Unlock());
}

TEST(WindowsNamedLock, TwoObjectsOfOneNameExcludeEachOther) {
    CMoxNamedSemaphore a(1, 1, kName, nullptr);
    CMoxNamedSemaphore b(1, 1, kName, nullptr);
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(b.IsValid());
    ASSERT_TRUE(a.Lock(INFINITE));
    BOOL bTakenMeanwhile = TRUE;
    OnOtherThread([&] { bTakenMeanwhile = b.Lock(50); });
    EXPECT_FALSE(bTakenMeanwhile);
    EXPECT_TRUE(a.Unlock());
    BOOL bTakenAfter = FALSE;
    OnOtherThread([&] {
        bTakenAfter = b.Lock(5000);
        if (bTakenAfter) b.Unlock();
    });
    EXPECT_TRUE(bTakenAfter);
}

TEST(WindowsNamedLock, UnlockWithoutHoldingFails) {
    CMoxNamedSemaphore a(1, 1, kName, nullptr);
    ASSERT_TRUE(a.IsValid());
    EXPECT_FALSE(a.Unlock());
}

TEST(WindowsNamedLock, AHolderThatDiesDoesNotKeepItTaken) {
    CMoxNamedSemaphore a(1, 1, kName, nullptr);
    CMoxNamedSemaphore b(1, 1, kName, nullptr);
    ASSERT_TRUE(a.IsValid());
    BOOL bTakenByDying = FALSE;
    OnOtherThread([&] { bTakenByDying = a.Lock(INFINITE); });  // exits holding it
    ASSERT_TRUE(bTakenByDying);
    EXPECT_TRUE(b.Lock(5000));
    EXPECT_TRUE(b.Unlock());
    // Recovered for good: the next holder takes it in the ordinary way.
    EXPECT_TRUE(a.Lock(5000));
    EXPECT_TRUE(a.Unlock());
}

TEST(WindowsNamedLock, AProcessKilledWhileHoldingItDoesNotKeepItTaken) {
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.IsValid());
    moxsm_test::ChildProcess holder({kName}, "/windows_lock_holder.exe");
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.ReadLine(), "locked");
    BOOL bTakenWhileHeld = TRUE;
    OnOtherThread([&] { bTakenWhileHeld = mine.Lock(50); });
    EXPECT_FALSE(bTakenWhileHeld);
    holder.Kill();
    EXPECT_EQ(holder.Wait(), -1);
    EXPECT_TRUE(mine.Lock(5000));
    EXPECT_TRUE(mine.Unlock());
}
