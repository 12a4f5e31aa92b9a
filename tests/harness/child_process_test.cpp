// moxsm_test::ChildProcess on this platform: arguments, line-by-line exchange, exit status,
// end of output, time-outs and kill.
#include <chrono>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"

using moxsm_test::ChildProcess;
using std::chrono::milliseconds;

TEST(ChildProcess, PassesArgumentsAndAnswersLineByLine) {
    ChildProcess child({"hold", "2", "two words"}, MOXSM_ECHO_CHILD);
    ASSERT_TRUE(child.Started());
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(child.ReadLine(), "args hold 2 two words");
    EXPECT_EQ(child.Ask("one"), "echo one");
    child.Send("two");
    child.Send("three");
    EXPECT_EQ(child.ReadLine(), "echo two");
    EXPECT_EQ(child.ReadLine(), "echo three");
    child.Send("exit 7");
    EXPECT_EQ(child.ReadLine(), "<eof>");
    EXPECT_EQ(child.Wait(), 7);
}

TEST(ChildProcess, TimesOutOnSilenceAndKillEndsAHungChild) {
    ChildProcess child({}, MOXSM_ECHO_CHILD);
    ASSERT_EQ(child.ReadLine(), "args");
    child.Send("hang");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.ReadLine(milliseconds(200)), "<timeout>");
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
    EXPECT_EQ(child.Wait(milliseconds(100)), -1);  // still running
    child.Kill();
    EXPECT_EQ(child.Wait(), -1);  // killed, not exited
    EXPECT_EQ(child.ReadLine(), "<eof>");
}

TEST(ChildProcess, AProgramThatDoesNotExistIsNotStarted) {
    ChildProcess child({}, "/nonexistent/moxsm_no_such_program");
    // posix_spawn may report the failure only through the child's exit: either way, no answer.
    if (child.Started()) {
        EXPECT_EQ(child.ReadLine(), "<eof>");
        EXPECT_NE(child.Wait(), 0);
    } else {
        EXPECT_EQ(child.ReadLine(milliseconds(100)), "<eof>");
        EXPECT_EQ(child.Wait(), -1);
    }
}
