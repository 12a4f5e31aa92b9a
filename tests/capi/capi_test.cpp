// The C interface: handles over the classes' regions, its result codes, the reasons of failures,
// and its watch and pulses, including the calls it refuses from inside its own callback.
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "MoxSharedMemory.h"
#include "MoxSharedMemoryC.h"
#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/sys.h"
#endif

namespace {

using namespace std::chrono_literals;

// Closes a handle at the end of a test, whatever happens.
struct Region {
    moxsm_region* r = nullptr;
    ~Region() { moxsm_close(r); }
};

// The changes a watch reported, with the calls they came from.
struct Changes {
    std::mutex lock;
    std::vector<std::tuple<int, int, int, int>> seen;  // type, index, bit, on
    std::function<void(int, int, int)> onChange;     // run inside the callback, if set

    static void Callback(void* user, int type, int index, int bit, int on) {
        auto* self = static_cast<Changes*>(user);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->seen.emplace_back(type, index, bit, on);
        }
        if (self->onChange) self->onChange(index, bit, on);
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    }
    // Waits (at most 10 s) until at least n changes came.
    bool WaitFor(size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Count() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return Count() >= n;
    }
};

TEST(CApi, TwoHandlesShareSignalsAndDataAndCloseIsIdempotentForNull) {
    Region a, b;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 64, &a.r), MOXSM_OK);
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 64, &b.r), MOXSM_OK);
    ASSERT_NE(a.r, b.r);

    EXPECT_EQ(moxsm_set(a.r, 4, 63, 7), MOXSM_OK);  // any non-zero value turns it on
    int on = -1;
    EXPECT_EQ(moxsm_get(b.r, 4, 63, &on), MOXSM_OK);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(moxsm_get(b.r, 4, 62, &on), MOXSM_OK);
    EXPECT_EQ(on, 0);
    // The block as raw words: the top bit of word 4, nothing else.
    auto* words = static_cast<const unsigned long long*>(moxsm_signals(b.r));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words[4], 1ull << 63);

    size_t size = 0;
    auto* pa = static_cast<unsigned char*>(moxsm_data(a.r, &size));
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(size, 64u);
    auto* pb = static_cast<unsigned char*>(moxsm_data(b.r, nullptr));
    ASSERT_NE(pb, nullptr);
    pa[63] = 0x5a;
    EXPECT_EQ(pb[63], 0x5a);
    // The data area lies after the 80-byte block.
    EXPECT_EQ(pa - reinterpret_cast<const unsigned char*>(moxsm_signals(a.r)), 80);

    EXPECT_EQ(moxsm_clear(a.r), MOXSM_OK);
    EXPECT_EQ(moxsm_get(b.r, 4, 63, &on), MOXSM_OK);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(pb[63], 0x5a);  // a clear leaves the data area alone

    EXPECT_EQ(moxsm_close(nullptr), MOXSM_OK);
}

TEST(CApi, DataSizeZeroHasSignalsButNoDataArea) {
    Region a;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 0, &a.r), MOXSM_OK);
    size_t size = 99;
    EXPECT_EQ(moxsm_data(a.r, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(moxsm_set(a.r, 0, 0, 1), MOXSM_OK);
}

TEST(CApi, AnExistingRegionSmallerThanAskedIsRefusedAndALargerOneIsBoundedByTheAskedSize) {
    Region first, bigger, smaller;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 16, &first.r), MOXSM_OK);
    bigger.r = reinterpret_cast<moxsm_region*>(&first);  // must be overwritten with NULL
    // More than a page more, since Windows shows a mapping's size in whole pages only.
    EXPECT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 8192, &bigger.r), MOXSM_E_REGION_TOO_SMALL);
    EXPECT_EQ(bigger.r, nullptr);
    EXPECT_EQ(moxsm_last_system_error(), 0);
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 8, &smaller.r), MOXSM_OK);
    size_t size = 0;
    EXPECT_NE(moxsm_data(smaller.r, &size), nullptr);
    EXPECT_EQ(size, 8u);
}

void IgnoreChange(void*, int, int, int, int) {}

TEST(CApi, InvalidArgumentsAreRefusedAndChangeNothing) {
    Region a;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 8, &a.r), MOXSM_OK);
    moxsm_region* r = a.r;
    moxsm_region* out = nullptr;
    int on = 42;
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"open without out", [&] { return moxsm_open(0, 8, nullptr); }},
        {"open type 3", [&] { return moxsm_open(3, 8, &out); }},
        {"open type -1", [&] { return moxsm_open(-1, 8, &out); }},
        {"open size above the largest",
         [&] { return moxsm_open(0, size_t(MOXSM_MAX_DATA_SIZE) + 1, &out); }},
        {"set null", [&] { return moxsm_set(nullptr, 0, 0, 1); }},
        {"set index 5", [&] { return moxsm_set(r, 5, 0, 1); }},
        {"set index -1", [&] { return moxsm_set(r, -1, 0, 1); }},
        {"set bit 64", [&] { return moxsm_set(r, 0, 64, 1); }},
        {"set bit -1", [&] { return moxsm_set(r, 0, -1, 1); }},
        {"get null out", [&] { return moxsm_get(r, 0, 0, nullptr); }},
        {"get index 5", [&] { return moxsm_get(r, 5, 0, &on); }},
        {"get bit 64", [&] { return moxsm_get(r, 0, 64, &on); }},
        {"pulse bit 64", [&] { return moxsm_pulse(r, 0, 64, 1, 0, 0); }},
        {"pulse index -1", [&] { return moxsm_pulse(r, -1, 0, 1, 0, 0); }},
        {"pulse endless delay", [&] { return moxsm_pulse(r, 0, 0, 1, 0xFFFFFFFFu, 0); }},
        {"clear null", [&] { return moxsm_clear(nullptr); }},
        {"watch null callback", [&] { return moxsm_watch(r, 100, nullptr, nullptr); }},
        {"watch null handle", [&] { return moxsm_watch(nullptr, 100, IgnoreChange, nullptr); }},
        {"unwatch null", [&] { return moxsm_unwatch(nullptr); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), MOXSM_E_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(moxsm_last_system_error(), 0) << c.what;
    }
    EXPECT_EQ(on, 42);  // a refused read leaves the value alone
    auto* words = static_cast<const unsigned long long*>(moxsm_signals(r));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(words[i], 0u) << "word " << i;
    EXPECT_EQ(moxsm_data(nullptr, nullptr), nullptr);
    EXPECT_EQ(moxsm_signals(nullptr), nullptr);
}

// The classes keep their BOOL; a program that uses them asks for the reason afterwards.
class CTypeLink : public CSMemoryInterface {
public:
    explicit CTypeLink(int nType) : CSMemoryInterface(nType, nullptr, 100) {}
    using CSMemoryInterface::CreateMemory;
};

TEST(CApi, TheClassesCreateMemoryLeavesItsReasonForTheThread) {
    CTypeLink wrongType(3), link(MOXSM_MEMORY_TYPE_INSPECT);
    int err = -1;
    EXPECT_EQ(wrongType.CreateMemory(8), FALSE);
    EXPECT_EQ(moxsm_last_create_result(&err), MOXSM_E_INVALID_ARGUMENT);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(link.CreateMemory(size_t(MOXSM_MAX_DATA_SIZE) + 1), FALSE);
    EXPECT_EQ(moxsm_last_create_result(nullptr), MOXSM_E_INVALID_ARGUMENT);
    EXPECT_EQ(link.CreateMemory(8), TRUE);
    EXPECT_EQ(moxsm_last_create_result(&err), MOXSM_OK);
    // Per thread: another thread's failure is not this one's.
    std::thread([&] { EXPECT_EQ(wrongType.CreateMemory(8), FALSE); }).join();
    EXPECT_EQ(moxsm_last_create_result(nullptr), MOXSM_OK);
}

TEST(CApi, EveryCodeHasItsOwnTextAndTheVersionIsTheProjects) {
    std::set<std::string> texts;
    for (int code = MOXSM_OK; code <= MOXSM_E_SYSTEM; ++code) {
        ASSERT_NE(moxsm_strerror(code), nullptr);
        texts.insert(moxsm_strerror(code));
    }
    EXPECT_EQ(texts.size(), size_t(MOXSM_E_SYSTEM + 1));
    ASSERT_NE(moxsm_strerror(-7), nullptr);
    EXPECT_EQ(texts.count(moxsm_strerror(-7)), 0u);
    EXPECT_STREQ(moxsm_version(), MOXSM_EXPECTED_VERSION);
}

#if !defined(_WIN32)
// A failure of the system reaches the caller as its reason, with the system's own code.
struct SystemFailureCase {
    moxsm::posix::sys::Call call;
    int err;
    int code;
};

class CApiSystemFailure : public ::testing::TestWithParam<SystemFailureCase> {
protected:
    void TearDown() override { moxsm::posix::sys::Reset(); }
};

TEST_P(CApiSystemFailure, OpenGivesTheReasonAndTheSystemsCode) {
    const SystemFailureCase& c = GetParam();
    moxsm::posix::sys::FailAlways(c.call, c.err);
    moxsm_region* r = reinterpret_cast<moxsm_region*>(this);
    int rc = moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 32, &r);
    if (moxsm::posix::sys::CallCount(c.call) == 0) {
        moxsm_close(r);
        GTEST_SKIP() << "the Linux layer does not make this call through its seam";
    }
    EXPECT_EQ(rc, c.code) << moxsm_strerror(c.code);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(moxsm_last_system_error(), c.err);
    moxsm::posix::sys::Reset();
    // Nothing stuck: the same open works once the fault is gone.
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 32, &r), MOXSM_OK);
    EXPECT_EQ(moxsm_close(r), MOXSM_OK);
}

using moxsm::posix::sys::Call;
// EIO is no reason of its own: the caller gets "system error" and the code.
INSTANTIATE_TEST_SUITE_P(
    Reasons, CApiSystemFailure,
    ::testing::Values(SystemFailureCase{Call::ShmOpen, EACCES, MOXSM_E_ACCESS},
                      SystemFailureCase{Call::ShmOpen, ENAMETOOLONG, MOXSM_E_BAD_NAME},
                      SystemFailureCase{Call::ShmOpen, EMFILE, MOXSM_E_NO_RESOURCES},
                      SystemFailureCase{Call::ShmOpen, EIO, MOXSM_E_SYSTEM},
                      SystemFailureCase{Call::Fallocate, ENOSPC, MOXSM_E_NO_SPACE},
                      SystemFailureCase{Call::Mmap, ENOMEM, MOXSM_E_NO_RESOURCES}),
    [](const ::testing::TestParamInfo<SystemFailureCase>& info) {
        return std::string(moxsm::posix::sys::Name(info.param.call)) + "_errno" +
               std::to_string(info.param.err);
    });
// Above the process's file size limit (with SIGXFSZ ignored, as a long-running host would):
// a reason of its own. In a child process, so that the limit binds nothing else.
TEST(CApi, OpenAboveTheFileSizeLimitSaysSo) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
        moxsm_region* r = nullptr;
        int rc = moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 1 << 20, &r);
        int err = moxsm_last_system_error();
        _exit(rc == MOXSM_E_FILE_SIZE_LIMIT && err == EFBIG && r == nullptr ? 0 : 10 + rc);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the code the child got";
}
#endif

TEST(CApi, WatchReportsOtherHandlesChangesButNotItsOwnClear) {
    Region watcher, writer;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 0, &watcher.r), MOXSM_OK);
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 0, &writer.r), MOXSM_OK);
    ASSERT_EQ(moxsm_set(writer.r, 2, 40, 1), MOXSM_OK);
    ASSERT_EQ(moxsm_set(writer.r, 0, 3, 1), MOXSM_OK);

    Changes changes;
    ASSERT_EQ(moxsm_watch(watcher.r, 20, Changes::Callback, &changes), MOXSM_OK);
    EXPECT_EQ(moxsm_watch(watcher.r, 20, Changes::Callback, &changes), MOXSM_E_ALREADY_WATCHING);
    // The first tick reports what is on, word then bit ascending, with on as 1.
    ASSERT_TRUE(changes.WaitFor(2));
    {
        std::lock_guard<std::mutex> hold(changes.lock);
        EXPECT_EQ(changes.seen[0], std::make_tuple(MOXSM_MEMORY_TYPE_INSPECT, 0, 3, 1));
        EXPECT_EQ(changes.seen[1], std::make_tuple(MOXSM_MEMORY_TYPE_INSPECT, 2, 40, 1));
    }
    ASSERT_EQ(moxsm_set(writer.r, 2, 40, 0), MOXSM_OK);
    ASSERT_TRUE(changes.WaitFor(3));
    {
        std::lock_guard<std::mutex> hold(changes.lock);
        EXPECT_EQ(changes.seen[2], std::make_tuple(MOXSM_MEMORY_TYPE_INSPECT, 2, 40, 0));
    }

    // The watching handle's own clear is not reported (signal (0, 3) goes off unseen); a change
    // after it is.
    ASSERT_EQ(moxsm_clear(watcher.r), MOXSM_OK);
    ASSERT_EQ(moxsm_set(writer.r, 1, 31, 1), MOXSM_OK);
    ASSERT_TRUE(changes.WaitFor(4));
    EXPECT_EQ(moxsm_unwatch(watcher.r), MOXSM_OK);
    size_t after = changes.Count();
    {
        std::lock_guard<std::mutex> hold(changes.lock);
        EXPECT_EQ(changes.seen[3], std::make_tuple(MOXSM_MEMORY_TYPE_INSPECT, 1, 31, 1));
    }
    // Stopped: nothing further arrives, and a second unwatch does nothing.
    ASSERT_EQ(moxsm_set(writer.r, 3, 3, 1), MOXSM_OK);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(changes.Count(), after);
    EXPECT_EQ(moxsm_unwatch(watcher.r), MOXSM_OK);
    // A new watch starts afresh, from all off: its first tick reports what is on, (3, 3) too.
    ASSERT_EQ(moxsm_watch(watcher.r, 20, Changes::Callback, &changes), MOXSM_OK);
    ASSERT_TRUE(changes.WaitFor(after + 1));
}

TEST(CApi, WakeWatchGetsAChangeLongBeforeItsPeriodAndUnknownFlagsAreRefused) {
    Region watcher, writer;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 0, &watcher.r), MOXSM_OK);
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 0, &writer.r), MOXSM_OK);
    Changes changes;
    EXPECT_EQ(moxsm_watch_ex(watcher.r, 10000, 0x2u, Changes::Callback, &changes),
              MOXSM_E_INVALID_ARGUMENT);
    ASSERT_EQ(moxsm_watch_ex(watcher.r, 10000, MOXSM_WATCH_WAKE, Changes::Callback, &changes),
              MOXSM_OK);
    // Past the first tick (1 s after the start): the next periodic one would come 10 s later.
    std::this_thread::sleep_for(1500ms);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(moxsm_set(writer.r, 1, 9, 1), MOXSM_OK);
    ASSERT_TRUE(changes.WaitFor(1));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    EXPECT_EQ(moxsm_unwatch(watcher.r), MOXSM_OK);
    std::lock_guard<std::mutex> hold(changes.lock);
    EXPECT_EQ(changes.seen, (std::vector<std::tuple<int, int, int, int>>{
                                std::make_tuple(MOXSM_MEMORY_TYPE_REVIEW, 1, 9, 1)}));
}

TEST(CApi, CallsThatWouldWaitForTheirOwnCallbackAreRefusedFromInside) {
    Region watcher, writer;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 0, &watcher.r), MOXSM_OK);
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 0, &writer.r), MOXSM_OK);
    Changes changes;
    std::atomic<int> unwatch{-1}, close{-1}, watch{-1}, clear{-1}, set{-1};
    changes.onChange = [&](int index, int bit, int on) {
        if (index != 0 || bit != 1 || !on) return;
        unwatch = moxsm_unwatch(watcher.r);
        close = moxsm_close(watcher.r);
        watch = moxsm_watch(watcher.r, 20, Changes::Callback, &changes);
        // Allowed from inside: a write the next tick reports, and a clear that ends this tick.
        set = moxsm_set(watcher.r, 0, 7, 1);
        clear = moxsm_clear(watcher.r);
    };
    ASSERT_EQ(moxsm_watch(watcher.r, 20, Changes::Callback, &changes), MOXSM_OK);
    ASSERT_EQ(moxsm_set(writer.r, 0, 1, 1), MOXSM_OK);
    ASSERT_EQ(moxsm_set(writer.r, 0, 2, 1), MOXSM_OK);  // same tick, after (0, 1): cleared away
    ASSERT_TRUE(changes.WaitFor(1));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clear == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(unwatch, MOXSM_E_IN_CALLBACK);
    EXPECT_EQ(close, MOXSM_E_IN_CALLBACK);
    EXPECT_EQ(watch, MOXSM_E_IN_CALLBACK);
    EXPECT_EQ(set, MOXSM_OK);
    EXPECT_EQ(clear, MOXSM_OK);
    // Outside the callback the handle still works and stops normally.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(moxsm_unwatch(watcher.r), MOXSM_OK);
    std::lock_guard<std::mutex> hold(changes.lock);
    for (auto& c : changes.seen) EXPECT_NE(std::get<2>(c), 2) << "reported after the clear";
}

TEST(CApi, PulseTurnsTheSignalOnThenOffWithoutWaiting) {
    Region a;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 0, &a.r), MOXSM_OK);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(moxsm_pulse(a.r, 1, 9, 1, 0, 300), MOXSM_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);  // queued, not run here
    int on = 0;
    bool sawOn = false, sawOffAfter = false;
    auto deadline = start + 10s;
    while (!sawOffAfter && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(moxsm_get(a.r, 1, 9, &on), MOXSM_OK);
        if (on) sawOn = true;
        else if (sawOn) sawOffAfter = true;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(sawOn);
    EXPECT_TRUE(sawOffAfter);
}

TEST(CApi, CloseWhileWatchingAndPulsingStopsEverything) {
    Region writer;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 0, &writer.r), MOXSM_OK);
    Changes changes;
    for (int round = 0; round < 3; ++round) {
        moxsm_region* r = nullptr;
        ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 0, &r), MOXSM_OK);
        ASSERT_EQ(moxsm_watch(r, 1, Changes::Callback, &changes), MOXSM_OK);
        ASSERT_EQ(moxsm_pulse(r, 0, round, 1, 0, 50), MOXSM_OK);
        ASSERT_EQ(moxsm_close(r), MOXSM_OK);
    }
    size_t after = changes.Count();
    ASSERT_EQ(moxsm_set(writer.r, 4, 4, 1), MOXSM_OK);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(changes.Count(), after);
}

// Two processes of a client written in C: each one's watch sees the other's signal.
TEST(CApi, TwoCProcessesExchangeASignalAndAChange) {
    moxsm_test::ChildProcess first({"first"}, MOXSM_C_CLIENT);
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(first.ReadLine(), "ready");
    moxsm_test::ChildProcess second({"second"}, MOXSM_C_CLIENT);
    ASSERT_TRUE(second.Started());
    ASSERT_EQ(second.ReadLine(), "ready");
    EXPECT_EQ(second.ReadLine(), "seen");
    EXPECT_EQ(first.ReadLine(), "seen");
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.Wait(), 0);
}

#if defined(MOXSM_PORTABLE_EXAMPLE)
// The README's client example, built by another compiler against the header-only layer, does
// what it does against the classes.
TEST(CApi, ClientExampleRunsOverTheHeaderOnlyLayer) {
    moxsm_test::ChildProcess example({}, MOXSM_PORTABLE_EXAMPLE);
    ASSERT_TRUE(example.Started());
    std::vector<std::string> lines;
    for (;;) {
        std::string line = example.ReadLine(std::chrono::milliseconds(20000));
        if (line == "<eof>" || line == "<timeout>") break;
        lines.push_back(line);
    }
    EXPECT_EQ(example.Wait(), 0);
    auto has = [&](const std::string& s) {
        for (const auto& l : lines)
            if (l == s) return true;
        return false;
    };
    EXPECT_TRUE(has("ready signal reads 1"));
    EXPECT_TRUE(has("change: type 2 signal (1,4) on"));  // station 1's pulse
    EXPECT_TRUE(has("change: type 2 signal (1,4) off"));
    EXPECT_TRUE(has("parts 42, spindle 36.5, recipe bracket-7"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done");
}
#endif

}  // namespace
