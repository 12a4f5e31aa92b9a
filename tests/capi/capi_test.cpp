// The C interface: handles over the classes' regions, its result codes, the reasons of failures,
// and its watch and pulses, including the calls it refuses from inside its own callback.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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
#include "signalmemory/PendingCloses.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

#if !defined(_WIN32)
#include <dirent.h>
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
    std::function<void(int, int, int)> onChange;       // run inside the callback, if set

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

// Waits (at most 10 s) until done() holds.
bool WaitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
}

// The named objects of this process (regions, locks, wake objects) that /dev/shm lists; -1 where
// there is no /dev/shm to look at.
int OwnNamedObjects() {
#if defined(_WIN32)
    return -1;
#else
    const std::string& prefix = moxsm_test::NamePrefix();
    DIR* d = opendir("/dev/shm");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (!prefix.empty() && strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
    closedir(d);
    return n;
#endif
}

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

// A closed handle is refused by every call, and never reaches the handle opened after it, which
// may take its place in the library's table.
TEST(CApi, AClosedOrForgedHandleIsRefusedAndNeverReachesALaterOne) {
    moxsm_region* a = nullptr;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 16, &a), MOXSM_OK);
    ASSERT_EQ(moxsm_close(a), MOXSM_OK);
    Region b;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 16, &b.r), MOXSM_OK);
    ASSERT_NE(a, b.r);
    int on = 42;
    int local = 0;
    for (moxsm_region* stale : {a, reinterpret_cast<moxsm_region*>(&local),
                                reinterpret_cast<moxsm_region*>(~uintptr_t(0))}) {
        SCOPED_TRACE(stale == a ? "closed" : "forged");
        EXPECT_EQ(moxsm_set(stale, 0, 1, 1), MOXSM_E_INVALID_ARGUMENT);
        EXPECT_EQ(moxsm_get(stale, 0, 1, &on), MOXSM_E_INVALID_ARGUMENT);
        EXPECT_EQ(moxsm_pulse(stale, 0, 2, 1, 0, 10), MOXSM_E_INVALID_ARGUMENT);
        EXPECT_EQ(moxsm_clear(stale), MOXSM_E_INVALID_ARGUMENT);
        EXPECT_EQ(moxsm_data(stale, nullptr), nullptr);
        EXPECT_EQ(moxsm_signals(stale), nullptr);
        EXPECT_EQ(moxsm_watch(stale, 20, IgnoreChange, nullptr), MOXSM_E_INVALID_ARGUMENT);
        EXPECT_EQ(moxsm_unwatch(stale), MOXSM_E_INVALID_ARGUMENT);
        EXPECT_EQ(moxsm_close(stale), MOXSM_E_INVALID_ARGUMENT);
    }
    EXPECT_EQ(on, 42);
    // b is untouched and still open: the refused calls wrote nothing, the close closed nothing.
    ASSERT_EQ(moxsm_set(b.r, 0, 3, 1), MOXSM_OK);
    auto* words = static_cast<const unsigned long long*>(moxsm_signals(b.r));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words[0], 1ull << 3);
    EXPECT_NE(moxsm_data(b.r, nullptr), nullptr);
}

// Calls racing a close of their handle on other threads either work or are refused; none reads
// what the close released (the sanitizer builds run this too).
TEST(CApi, CallsRacingACloseWorkOrAreRefused) {
    for (int round = 0; round < 20; ++round) {
        moxsm_region* r = nullptr;
        ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 8, &r), MOXSM_OK);
        std::atomic<bool> go{false};
        std::atomic<int> odd{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t)
            callers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                int on = 0;
                for (int i = 0; i < 2000; ++i) {
                    int rc = t == 0 ? moxsm_set(r, 1, i % 64, 1) : moxsm_get(r, 1, i % 64, &on);
                    if (rc != MOXSM_OK && rc != MOXSM_E_INVALID_ARGUMENT) ++odd;
                }
            });
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        EXPECT_EQ(moxsm_close(r), MOXSM_OK);
        for (auto& c : callers) c.join();
        EXPECT_EQ(odd, 0);
    }
}

// A prefix per open names a region of its own; NULL is the environment's, as moxsm_open.
TEST(CApi, OpenExTakesANamePrefixInPlaceOfTheEnvironments) {
    Region env, same, other;
    ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 8, &env.r), MOXSM_OK);
    ASSERT_EQ(moxsm_open_ex(MOXSM_MEMORY_TYPE_CONTROL, 8, nullptr, &same.r), MOXSM_OK);
    moxsm_region* bad = reinterpret_cast<moxsm_region*>(&env);
    EXPECT_EQ(moxsm_open_ex(MOXSM_MEMORY_TYPE_CONTROL, 8, "a/b", &bad), MOXSM_E_BAD_NAME);
    EXPECT_EQ(bad, nullptr);
    const std::string prefix = moxsm_test::NamePrefix() + "other_";
    int rc = moxsm_open_ex(MOXSM_MEMORY_TYPE_CONTROL, 8, prefix.c_str(), &other.r);
    if (moxsm_test::kWindows) {
        EXPECT_EQ(rc, MOXSM_E_BAD_NAME);  // named objects take no prefix there
        return;
    }
    ASSERT_EQ(rc, MOXSM_OK);
    ASSERT_EQ(moxsm_set(env.r, 2, 2, 1), MOXSM_OK);
    int on = -1;
    ASSERT_EQ(moxsm_get(same.r, 2, 2, &on), MOXSM_OK);
    EXPECT_EQ(on, 1);
    ASSERT_EQ(moxsm_get(other.r, 2, 2, &on), MOXSM_OK);
    EXPECT_EQ(on, 0);
    // The watch of a handle opened with a prefix watches that prefix's region.
    Changes changes;
    ASSERT_EQ(moxsm_set(other.r, 1, 1, 1), MOXSM_OK);
    ASSERT_EQ(moxsm_watch(other.r, 20, Changes::Callback, &changes), MOXSM_OK);
    ASSERT_TRUE(changes.WaitFor(1));
    EXPECT_EQ(moxsm_unwatch(other.r), MOXSM_OK);
    std::lock_guard<std::mutex> hold(changes.lock);
    EXPECT_EQ(changes.seen, (std::vector<std::tuple<int, int, int, int>>{
                                std::make_tuple(MOXSM_MEMORY_TYPE_CONTROL, 1, 1, 1)}));
}

// What the callbacks of one round of the test below use. A call that had begun when the close
// came may still run after the test has seen the closes return: each round's state is kept for
// the process's life, reachable from a static.
enum CloseMode { kCloseOwn, kCloseCross, kUnwatchCross };
struct CloseRound {
    CloseMode mode = kCloseOwn;
    bool cross = false;
    moxsm_region* h[2] = {nullptr, nullptr};
    Changes changes[2];
    std::atomic<int> inside{0}, closed{0};
    std::atomic<int> rc[2] = {{-1}, {-1}}, after[2] = {{-1}, {-1}};
};
CloseRound* g_closeRounds[3];

// Closes from inside change callbacks: of the callback's own handle, and of two handles whose
// callbacks close (or unwatch) each other's at the same time. None waits for a tick; a closed
// handle is refused at once, and its watch and names go once the callbacks have returned.
TEST(CApi, ACloseFromInsideCallbacksNeverWaitsAndFinishesAfterThem) {
    for (CloseMode mode : {kCloseOwn, kCloseCross, kUnwatchCross}) {
        SCOPED_TRACE(mode == kCloseOwn     ? "a callback closes its own handle"
                     : mode == kCloseCross ? "two callbacks close each other's handle"
                                           : "two callbacks unwatch each other's handle");
        CloseRound& t = *(g_closeRounds[mode] = new CloseRound);
        t.mode = mode;
        t.cross = mode != kCloseOwn;
        const int namesBefore = OwnNamedObjects();
        ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 0, &t.h[0]), MOXSM_OK);
        ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_INSPECT, 0, &t.h[1]), MOXSM_OK);
        CloseRound* pRound = &t;
        for (int i = 0; i < 2; ++i)
            t.changes[i].onChange = [pRound, i](int, int, int) {
                CloseRound& r = *pRound;
                if (r.rc[i] != -1) return;
                // Both callbacks inside at once, so that each close meets the other's tick.
                ++r.inside;
                auto deadline = std::chrono::steady_clock::now() + 5s;
                while (r.inside < 2 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                moxsm_region* target = r.cross ? r.h[1 - i] : r.h[i];
                r.rc[i] = r.mode == kUnwatchCross ? moxsm_unwatch(target) : moxsm_close(target);
                r.after[i] = moxsm_set(target, 0, 0, 1);
                ++r.closed;
            };
        ASSERT_EQ(moxsm_set(t.h[0], 0, 5, 1), MOXSM_OK);  // the change each first tick reports
        ASSERT_EQ(moxsm_set(t.h[0], 0, 6, 1), MOXSM_OK);  // one more in the same tick
        ASSERT_EQ(moxsm_watch(t.h[0], 10, Changes::Callback, &t.changes[0]), MOXSM_OK);
        ASSERT_EQ(moxsm_watch(t.h[1], 10, Changes::Callback, &t.changes[1]), MOXSM_OK);
        if (!WaitUntil([&] { return t.closed == 2; })) {
            // The old behaviour: each close (or unwatch) waits for the other's tick for ever.
            fprintf(stderr, "the closes from inside the callbacks did not return\n");
            _exit(1);
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(t.rc[i], MOXSM_OK) << i;
            if (mode == kUnwatchCross) {
                // Still open, with no watch: it takes a new one, and closes as usual.
                EXPECT_EQ(t.after[i], MOXSM_OK) << i;
                EXPECT_TRUE(WaitUntil([] { return moxsm::PendingCloses() == 0; }));
                EXPECT_EQ(moxsm_watch(t.h[i], 10, IgnoreChange, nullptr), MOXSM_OK) << i;
                EXPECT_EQ(moxsm_close(t.h[i]), MOXSM_OK) << i;
            } else {
                EXPECT_EQ(t.after[i], MOXSM_E_INVALID_ARGUMENT) << i;
                EXPECT_EQ(moxsm_close(t.h[i]), MOXSM_E_INVALID_ARGUMENT) << i;
            }
        }
        // Released on the library's thread: the region, its lock and its wake object go (these
        // were their only holders), so both watches have stopped.
        EXPECT_TRUE(WaitUntil([] { return moxsm::PendingCloses() == 0; }));
        if (namesBefore >= 0) {
            EXPECT_TRUE(WaitUntil([&] { return OwnNamedObjects() == namesBefore; }))
                << OwnNamedObjects() << " named objects, " << namesBefore << " before";
        }
        // A handle closed from its own callback reports nothing more, not even the rest of its
        // tick: (0, 6) was not reported.
        std::this_thread::sleep_for(50ms);
        if (mode == kCloseOwn) {
            EXPECT_EQ(t.changes[0].Count(), 1u);
            EXPECT_EQ(t.changes[1].Count(), 1u);
        }
    }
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
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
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
    std::atomic<int> unwatch{-1}, watch{-1}, clear{-1}, set{-1};
    changes.onChange = [&](int index, int bit, int on) {
        if (index != 0 || bit != 1 || !on) return;
        unwatch = moxsm_unwatch(watcher.r);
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
        if (on)
            sawOn = true;
        else if (sawOn)
            sawOffAfter = true;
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

// A process that closes a handle from its callback and ends at once leaves no names behind: its
// exit waits for the release that the close left to the library's thread.
TEST(CApi, AnExitRightAfterACloseFromACallbackLeavesNoNames) {
    const int namesBefore = OwnNamedObjects();
    if (namesBefore < 0) GTEST_SKIP() << "no /dev/shm to look at";
    for (int round = 0; round < 5; ++round) {
        moxsm_test::ChildProcess child({"exit"}, MOXSM_C_CLIENT);
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), 0) << round;
        EXPECT_EQ(OwnNamedObjects(), namesBefore) << "left behind in round " << round;
    }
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
