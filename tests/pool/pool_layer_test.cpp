// Properties of our own POSIX thread pool beyond the Windows contract that tests can see through
// the layer's live counts: the minimum of threads kept, extra threads leaving when idle, an idle
// pool using no CPU, and every object released after closing.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/common/fault.h"
#include "platform/posix/pool_watch.h"
#include "platform/posix/sys.h"
#include "platform/posix/threadpool_internal.h"  // MOXSM_POOL_CHECKS
#include "tests/pool/pool_test_util.h"
#include "tests/support/test_support.h"

namespace {

using namespace pool_test;
using moxsm::fault::Live;
using moxsm::fault::LiveCount;

int Threads() { return LiveCount(Live::PoolThread); }

namespace sys = moxsm::posix::sys;

// Every test starts and must end with no object of the layer alive.
class PoolLayer : public testing::Test {
protected:
    void SetUp() override {
        moxsm::fault::Reset();
        sys::Reset();
        ASSERT_TRUE(AllReleased()) << "left over from an earlier test";
    }
    void TearDown() override {
        sys::Reset();
        // Threads of a closed pool are joined by CloseThreadpool, so no wait is needed here.
        EXPECT_TRUE(AllReleased());
    }
    static bool AllReleased() {
        return LiveCount(Live::Pool) == 0 && LiveCount(Live::CleanupGroup) == 0 &&
               LiveCount(Live::Timer) == 0 && LiveCount(Live::Work) == 0 &&
               LiveCount(Live::PoolThread) == 0;
    }
};

std::atomic<int> g_running{0};
std::atomic<int> g_done{0};

void CALLBACK HoldBriefly(PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {
    g_running.fetch_add(1);
    std::this_thread::sleep_for(milliseconds(100));
    g_running.fetch_sub(1);
    g_done.fetch_add(1);
}

TEST_F(PoolLayer, KeepsItsMinimumAndExtraThreadsLeaveWhenIdle) {
    {
        PoolEnv pe(4, 2);
        ASSERT_TRUE(pe.Complete());
        EXPECT_EQ(Threads(), 2);

        g_done = 0;
        std::vector<PTP_WORK> works;
        for (int i = 0; i < 8; ++i) {
            PTP_WORK w = CreateThreadpoolWork(HoldBriefly, nullptr, &pe.env);
            ASSERT_NE(w, nullptr);
            works.push_back(w);
            SubmitThreadpoolWork(w);
        }
        EXPECT_TRUE(WaitUntil([] { return Threads() == 4; }));
        EXPECT_LE(Threads(), 4);
        for (PTP_WORK w : works) WaitForThreadpoolWorkCallbacks(w, FALSE);
        EXPECT_EQ(g_done.load(), 8);
        // The idle exit takes 2 s; allow much more on a loaded machine.
        EXPECT_TRUE(WaitUntil([] { return Threads() == 2; }, milliseconds(15000)));
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(Threads(), 2);  // never below the minimum
        for (PTP_WORK w : works) CloseThreadpoolWork(w);
        EXPECT_EQ(LiveCount(Live::Work), 0);

        // The pool still runs work after its extra threads have left.
        g_done = 0;
        PTP_WORK again = CreateThreadpoolWork(HoldBriefly, nullptr, &pe.env);
        ASSERT_NE(again, nullptr);
        SubmitThreadpoolWork(again);
        WaitForThreadpoolWorkCallbacks(again, FALSE);
        EXPECT_EQ(g_done.load(), 1);
    }
    EXPECT_EQ(Threads(), 0);
}

double ProcessCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void CALLBACK CountTick(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

TEST_F(PoolLayer, AnIdlePoolWithAFarTimerUsesNoCpu) {
    PoolEnv pe(5, 1);
    ASSERT_TRUE(pe.Complete());
    std::atomic<int> ticks{0};
    PTP_TIMER timer = CreateThreadpoolTimer(CountTick, &ticks, &pe.env);
    ASSERT_NE(timer, nullptr);
    FILETIME due = RelativeDue(60000);
    SetThreadpoolTimer(timer, &due, 1000, 0);
    double before = ProcessCpuMs();
    std::this_thread::sleep_for(milliseconds(500));
    double used = ProcessCpuMs() - before;
    EXPECT_LT(used, 50.0) << "CPU ms used in 500 ms of idling";
    EXPECT_EQ(ticks.load(), 0);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
}

void CALLBACK Nothing(PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {}

// Objects left open are released by the group; closed ones are freed once their callbacks end.
TEST_F(PoolLayer, EveryObjectIsReleasedByCloseOrByTheGroup) {
    {
        PoolEnv pe(2, 1);
        ASSERT_TRUE(pe.Complete());
        std::atomic<int> ticks{0};
        PTP_TIMER timer = CreateThreadpoolTimer(CountTick, &ticks, &pe.env);
        ASSERT_NE(timer, nullptr);
        FILETIME due = RelativeDue(5);
        SetThreadpoolTimer(timer, &due, 5, 0);
        std::vector<PTP_WORK> works;
        for (int i = 0; i < 50; ++i) {
            PTP_WORK w = CreateThreadpoolWork(Nothing, nullptr, &pe.env);
            ASSERT_NE(w, nullptr);
            SubmitThreadpoolWork(w);
            works.push_back(w);
        }
        EXPECT_EQ(LiveCount(Live::Work), 50);
        for (size_t i = 0; i < works.size(); i += 2) CloseThreadpoolWork(works[i]);
        EXPECT_TRUE(WaitUntil([] { return LiveCount(Live::Work) == 25; }));
        ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }));
        EXPECT_EQ(LiveCount(Live::Timer), 1);
        // The armed timer and the 25 open works go with the group.
    }
}

TEST_F(PoolLayer, CreationFailsOnDemandAndWithoutACompleteEnvironment) {
    using moxsm::fault::Op;
    moxsm::fault::FailNth(Op::CreateThreadpool, 1);
    EXPECT_EQ(CreateThreadpool(nullptr), nullptr);
    moxsm::fault::FailNth(Op::CreateThreadpoolCleanupGroup, 1);
    EXPECT_EQ(CreateThreadpoolCleanupGroup(), nullptr);

    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    moxsm::fault::FailNth(Op::CreateThreadpoolWork, 1);
    EXPECT_EQ(CreateThreadpoolWork(Nothing, nullptr, &pe.env), nullptr);
    moxsm::fault::FailNth(Op::CreateThreadpoolTimer, 1);
    EXPECT_EQ(CreateThreadpoolTimer(CountTick, nullptr, &pe.env), nullptr);
    moxsm::fault::FailNth(Op::SetThreadpoolThreadMinimum, 1);
    EXPECT_EQ(SetThreadpoolThreadMinimum(pe.pool, 1), FALSE);

    // An environment bound to no pool makes nothing.
    TP_CALLBACK_ENVIRON bare;
    InitializeThreadpoolEnvironment(&bare);
    EXPECT_EQ(CreateThreadpoolWork(Nothing, nullptr, &bare), nullptr);
    EXPECT_EQ(CreateThreadpoolTimer(CountTick, nullptr, &bare), nullptr);
    EXPECT_EQ(LiveCount(Live::Work), 0);
    EXPECT_EQ(LiveCount(Live::Timer), 0);
}

// A lone periodic timer gets an interval timerfd: its ticks need no re-arming. A second armed
// timer makes the pool arm to the earliest due time instead, and both keep their schedules.
TEST_F(PoolLayer, ALonePeriodicTimerTicksWithoutReArming) {
    PoolEnv pe(1, 1);
    ASSERT_TRUE(pe.Complete());
    std::atomic<int> ticks{0}, others{0};
    PTP_TIMER timer = CreateThreadpoolTimer(CountTick, &ticks, &pe.env);
    PTP_TIMER other = CreateThreadpoolTimer(CountTick, &others, &pe.env);
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(other, nullptr);
    // The seam counts calls while anything is scheduled: schedule a failure that never comes.
    sys::FailNth(sys::Call::Getrlimit, 1 << 30, 0);
    FILETIME due = RelativeDue(5);
    SetThreadpoolTimer(timer, &due, 5, 0);
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 20; }));
    EXPECT_LE(sys::CallCount(sys::Call::TimerfdSettime), 1) << "re-armed on ticks";

    FILETIME due2 = RelativeDue(3);
    SetThreadpoolTimer(other, &due2, 7, 0);
    int base = ticks.load();
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= base + 10 && others.load() >= 10; }));
    SetThreadpoolTimer(other, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(other, TRUE);
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= base + 12; }));
    int settimes = sys::CallCount(sys::Call::TimerfdSettime);
    base = ticks.load();
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= base + 20; }));
    EXPECT_LE(sys::CallCount(sys::Call::TimerfdSettime), settimes + 1)
        << "alone again, the timer is back on an interval";
    CloseThreadpoolTimer(other);
}

// Closing a pool or its cleanup group from one of the pool's own callbacks would free what that
// very thread runs in. It is refused: nothing is closed, a message says why, and builds with
// pool checks abort there, so that the fault shows where it is made.
enum class OwnClose { Pool, GroupMembers, Group };

struct OwnCloseContext {
    OwnClose which;
    PoolEnv* pe;
    std::atomic<bool> returned{false};
};

void CALLBACK CloseFromInside(PTP_CALLBACK_INSTANCE, void* context, PTP_WORK) {
    auto* c = static_cast<OwnCloseContext*>(context);
    switch (c->which) {
        case OwnClose::Pool: CloseThreadpool(c->pe->pool); break;
        case OwnClose::GroupMembers:
            CloseThreadpoolCleanupGroupMembers(c->pe->group, FALSE, nullptr);
            break;
        case OwnClose::Group: CloseThreadpoolCleanupGroup(c->pe->group); break;
    }
    c->returned = true;
}

class PoolOwnClose : public PoolLayer, public testing::WithParamInterface<OwnClose> {};

// What the process writes on descriptor 2 meanwhile (GoogleTest's own capture misses writes
// of other threads under ThreadSanitizer).
class StderrCapture {
public:
    StderrCapture() {
        if (pipe(m_pipe) != 0) return;
        m_saved = dup(2);
        dup2(m_pipe[1], 2);
    }
    std::string Take() {
        if (m_saved < 0) return "(no capture)";
        dup2(m_saved, 2);
        close(m_saved);
        close(m_pipe[1]);
        std::string out;
        char buf[512];
        for (ssize_t n; (n = read(m_pipe[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(m_pipe[0]);
        m_saved = -1;
        return out;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
};

// Runs the closing callback once and returns what it wrote on stderr (when captured).
std::string CloseFromOwnCallback(OwnClose which, PoolEnv& pe, bool capture) {
    OwnCloseContext c;
    c.which = which;
    c.pe = &pe;
    PTP_WORK w = CreateThreadpoolWork(CloseFromInside, &c, &pe.env);
    if (!w) return "no work object";
    std::unique_ptr<StderrCapture> captured(capture ? new StderrCapture : nullptr);
    SubmitThreadpoolWork(w);
    WaitForThreadpoolWorkCallbacks(w, FALSE);
    std::string err = captured ? captured->Take() : "";
    if (!c.returned) err += " (the callback did not return)";
    return err;
}

TEST_P(PoolOwnClose, IsRefusedWithAMessage) {
#if MOXSM_POOL_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PoolEnv pe(2, 1);
            CloseFromOwnCallback(GetParam(), pe, false);
        },
        "own callbacks|group's pool");
#else
    PoolEnv pe(2, 1);
    ASSERT_TRUE(pe.Complete());
    std::string err = CloseFromOwnCallback(GetParam(), pe, true);
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    // Nothing was closed: the pool, its group and its members still work.
    g_done = 0;
    PTP_WORK again = CreateThreadpoolWork(HoldBriefly, nullptr, &pe.env);
    ASSERT_NE(again, nullptr);
    SubmitThreadpoolWork(again);
    WaitForThreadpoolWorkCallbacks(again, FALSE);
    EXPECT_EQ(g_done.load(), 1);
    EXPECT_EQ(LiveCount(Live::Pool), 1);
    EXPECT_EQ(LiveCount(Live::CleanupGroup), 1);
    // PoolEnv closes all of it from this thread, which is allowed.
#endif
}

std::string OwnCloseName(const testing::TestParamInfo<OwnClose>& info) {
    static const char* const kNames[] = {"Pool", "GroupMembers", "Group"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Closes, PoolOwnClose,
                         testing::Values(OwnClose::Pool, OwnClose::GroupMembers, OwnClose::Group),
                         OwnCloseName);

void CALLBACK HoldUntilOpen(PTP_CALLBACK_INSTANCE, void* context, PTP_WORK) {
    g_running.fetch_add(1);
    static_cast<Gate*>(context)->Wait();
    g_running.fetch_sub(1);
}

void CALLBACK CountWork(PTP_CALLBACK_INSTANCE, void* context, PTP_WORK) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// fork() without exec: the child has none of the pool's threads, and one of them may be inside
// a callback (or hold the pool's mutex) at the fork. Whatever the child then does with what it
// inherited must neither hang nor crash nor accept work that would never run, and closing
// releases the descriptors and objects it inherited.
TEST_F(PoolLayer, AForkedChildReleasesWhatItInheritedWithoutWaiting) {
    int fdsBefore = moxsm_test::ProcessDescriptorCount();
    Gate gate;
    std::atomic<int> counted{0};
    {
        PoolEnv pe(3, 1);
        ASSERT_TRUE(pe.Complete());
        PTP_TIMER timer = CreateThreadpoolTimer(CountTick, &counted, &pe.env);
        ASSERT_NE(timer, nullptr);
        FILETIME due = RelativeDue(1);
        SetThreadpoolTimer(timer, &due, 1, 0);
        PTP_WORK held = CreateThreadpoolWork(HoldUntilOpen, &gate, &pe.env);
        PTP_WORK spare = CreateThreadpoolWork(CountWork, &counted, &pe.env);
        ASSERT_NE(held, nullptr);
        ASSERT_NE(spare, nullptr);
        g_running = 0;
        SubmitThreadpoolWork(held);
        ASSERT_TRUE(WaitUntil([] { return g_running.load() == 1; }));

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // a hang ends the child; the parent sees the signal
            int bad = 0;
            std::atomic<int>* ran = &counted;
            int before = ran->load();
            SubmitThreadpoolWork(spare);                  // refused, never lost in a queue
            WaitForThreadpoolWorkCallbacks(held, FALSE);  // its callback runs in the parent only
            std::this_thread::sleep_for(milliseconds(50));
            if (ran->load() != before) bad |= 1;
            if (CreateThreadpoolWork(CountWork, ran, &pe.env) != nullptr) bad |= 2;
            CloseThreadpoolWork(held);
            pe.Close();  // the group's members (timer, spare), the group, the pool
            if (LiveCount(Live::Pool) != 0 || LiveCount(Live::CleanupGroup) != 0 ||
                LiveCount(Live::Timer) != 0 || LiveCount(Live::Work) != 0 ||
                LiveCount(Live::PoolThread) != 0)
                bad |= 4;
            if (moxsm_test::ProcessDescriptorCount() != fdsBefore) bad |= 8;
            _exit(bad);
        }
        int status = 0;
        pid_t got = 0;
        for (int i = 0; i < 4000 && got == 0; ++i) {
            got = waitpid(pid, &status, WNOHANG);
            if (got == 0) std::this_thread::sleep_for(milliseconds(10));
        }
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed (status " << status << ")";
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: refused work ran, 2: a create succeeded, "
                                                 "4: objects left, 8: descriptors left";
        }
        // The parent's pool goes on as before.
        gate.Open();
        int before = counted.load();
        SubmitThreadpoolWork(spare);
        EXPECT_TRUE(WaitUntil([&] { return counted.load() > before; }));
        WaitForThreadpoolWorkCallbacks(held, FALSE);
    }
    EXPECT_EQ(moxsm_test::ProcessDescriptorCount(), fdsBefore);
}

// A burst submitted while a pool thread watches the queue wakes no thread from the submitter:
// the watcher takes the first item and wakes the helpers that the rest need. Long items must
// still run side by side up to the maximum, and none may be lost. Each round waits until a
// thread watches (read under the pool's mutex) before it submits the burst.
struct Burst {
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
};

void CALLBACK HoldAndRecordPeak(PTP_CALLBACK_INSTANCE, void* context, PTP_WORK) {
    auto* b = static_cast<Burst*>(context);
    int now = b->running.fetch_add(1) + 1;
    for (int seen = b->peak.load(); now > seen && !b->peak.compare_exchange_weak(seen, now);) {
    }
    b->gate.Wait();
    b->running.fetch_sub(1);
    b->done.fetch_add(1);
}

bool SomeThreadWatches(PTP_POOL pool) {
    std::lock_guard<moxsm::pool::PoolMutex> lock(pool->mutex);
    return pool->spinning > 0;
}

TEST_F(PoolLayer, ABurstBehindAWatchingThreadStillRunsSideBySideAndLosesNothing) {
    constexpr int kMaximum = 4;
    PoolEnv pe(kMaximum, 1);
    ASSERT_TRUE(pe.Complete());
    std::atomic<int> counted{0};
    PTP_WORK warm = CreateThreadpoolWork(CountWork, &counted, &pe.env);
    ASSERT_NE(warm, nullptr);
    int watched = 0;
    for (int round = 0; round < 200 && watched < 3; ++round) {
        // The thread that runs this short item watches the queue for a moment afterwards.
        int before = counted.load();
        SubmitThreadpoolWork(warm);
        auto end = Clock::now() + kSoon;
        while (counted.load() == before && Clock::now() < end) {
        }
        bool watching = false;
        for (int i = 0; i < 2000 && !watching; ++i) watching = SomeThreadWatches(pe.pool);
        if (!watching) continue;  // the moment passed (a loaded machine): try again
        ++watched;
        Burst b;
        std::vector<PTP_WORK> works;
        for (int i = 0; i < kMaximum + 2; ++i) {
            PTP_WORK w = CreateThreadpoolWork(HoldAndRecordPeak, &b, &pe.env);
            ASSERT_NE(w, nullptr);
            works.push_back(w);
        }
        for (PTP_WORK w : works) SubmitThreadpoolWork(w);
        EXPECT_TRUE(WaitUntil([&] { return b.peak.load() == kMaximum; }))
            << "round " << round << ": at most " << b.peak.load() << " ran at once";
        b.gate.Open();
        EXPECT_TRUE(WaitUntil([&] { return b.done.load() == kMaximum + 2; }))
            << "round " << round << ": " << b.done.load() << " of " << kMaximum + 2 << " ran";
        EXPECT_LE(b.peak.load(), kMaximum);
        for (PTP_WORK w : works) {
            WaitForThreadpoolWorkCallbacks(w, FALSE);
            CloseThreadpoolWork(w);
        }
    }
    EXPECT_GT(watched, 0) << "no round found a watching thread";
    WaitForThreadpoolWorkCallbacks(warm, FALSE);
    CloseThreadpoolWork(warm);
}

// The pool's futex calls (an idle thread's sleep, a waiter's sleep, their wake-ups, a contended
// mutex) may fail: a wait for callbacks still ends once they have, and the pool runs on. Each
// case fails the n-th futex call from the moment a callback is held and a waiter is about to
// sleep; the call counts show the failure was met.
class PoolFutexFault : public PoolLayer, public testing::WithParamInterface<int> {};

TEST_P(PoolFutexFault, AWaitStillEndsAndThePoolRunsOn) {
    PoolEnv pe(2, 1);
    ASSERT_TRUE(pe.Complete());
    Gate gate;
    g_running = 0;
    PTP_WORK held = CreateThreadpoolWork(HoldUntilOpen, &gate, &pe.env);
    ASSERT_NE(held, nullptr);
    SubmitThreadpoolWork(held);
    ASSERT_TRUE(WaitUntil([] { return g_running.load() == 1; }));
    sys::FailNth(sys::Call::Futex, GetParam(), EINTR);
    std::thread opener = gate.OpenAfter(milliseconds(50));
    auto start = Clock::now();
    WaitForThreadpoolWorkCallbacks(held, FALSE);  // sleeps; woken when the callback ends
    EXPECT_EQ(g_running.load(), 0);
    EXPECT_LT(Clock::now() - start, kSoon);
    opener.join();
    EXPECT_GE(sys::CallCount(sys::Call::Futex), GetParam()) << "the failure was met";
    sys::Reset();
    std::atomic<int> counted{0};
    PTP_WORK again = CreateThreadpoolWork(CountWork, &counted, &pe.env);
    ASSERT_NE(again, nullptr);
    SubmitThreadpoolWork(again);
    WaitForThreadpoolWorkCallbacks(again, FALSE);
    EXPECT_EQ(counted.load(), 1);
}

// 1: the waiter's sleep; 2: the wake-up that ends it (the callback's thread).
INSTANTIATE_TEST_SUITE_P(NthCall, PoolFutexFault, testing::Values(1, 2));

}  // namespace

namespace {
// A watch on a word of the test's: records on which thread its hooks run and what woke them.
struct WatchProbe {
    std::atomic<uint32_t> word{0};
    std::atomic<int> prepares{0}, changedAfters{0}, inHooks{0};
    std::atomic<pthread_t> hookThread{};
    uint32_t value = 0;
};
bool ProbePrepare(void* p, uint32_t** ppWord, uint32_t* pValue) {
    auto* w = static_cast<WatchProbe*>(p);
    w->inHooks.fetch_add(1);
    w->prepares.fetch_add(1);
    w->hookThread.store(pthread_self());
    w->value = w->word.load();
    *ppWord = reinterpret_cast<uint32_t*>(&w->word);
    *pValue = w->value;
    return true;
}
void ProbeAfter(void* p) {
    auto* w = static_cast<WatchProbe*>(p);
    if (w->word.load() != w->value) w->changedAfters.fetch_add(1);
    w->inHooks.fetch_sub(1);
}
std::atomic<int> g_watchTicks{0};
std::atomic<pthread_t> g_tickThread{};
void CALLBACK CountWatchTick(PTP_CALLBACK_INSTANCE, void*, PTP_TIMER) {
    g_tickThread.store(pthread_self());
    g_watchTicks.fetch_add(1);
}
}  // namespace

// The poller sleeps on a watched word beside its timers: a wake of the word reaches the thread
// that runs the timer's callbacks, the timer keeps ticking meanwhile, and once the watch is
// removed no hook runs again.
TEST_F(PoolLayer, AWatchedWordWakesThePoolThreadAndTimersStillTick) {
    PTP_POOL pool = CreateThreadpool(nullptr);
    ASSERT_NE(pool, nullptr);
    SetThreadpoolThreadMaximum(pool, 1);
    ASSERT_TRUE(SetThreadpoolThreadMinimum(pool, 1));
    TP_CALLBACK_ENVIRON env;
    InitializeThreadpoolEnvironment(&env);
    SetThreadpoolCallbackPool(&env, pool);
    WatchProbe probe;
    MoxPoolWatch watch{&ProbePrepare, &ProbeAfter, &probe};
    if (!MoxSetPoolWatch(pool, &watch)) {
        CloseThreadpool(pool);
        GTEST_SKIP() << "no futex_waitv in this kernel";
    }
    g_watchTicks = 0;
    PTP_TIMER timer = CreateThreadpoolTimer(CountWatchTick, nullptr, &env);
    ASSERT_NE(timer, nullptr);
    FILETIME due{static_cast<DWORD>(-200000LL),
                 static_cast<DWORD>(static_cast<uint64_t>(-200000LL) >> 32)};
    SetThreadpoolTimer(timer, &due, 20, 0);  // 20 ms from now, then every 20 ms
    EXPECT_TRUE(WaitUntil([] { return g_watchTicks.load() >= 3; }));
    ASSERT_TRUE(WaitUntil([&] { return probe.inHooks.load() == 1; }));  // asleep on the word
    probe.word.fetch_add(1);
    syscall(SYS_futex, &probe.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    EXPECT_TRUE(WaitUntil([&] { return probe.changedAfters.load() >= 1; }));
    EXPECT_TRUE(pthread_equal(probe.hookThread.load(), g_tickThread.load()));
    ASSERT_TRUE(MoxSetPoolWatch(pool, nullptr));
    EXPECT_EQ(probe.inHooks.load(), 0);
    int prepares = probe.prepares.load(), ticks = g_watchTicks.load();
    EXPECT_TRUE(WaitUntil([&] { return g_watchTicks.load() >= ticks + 3; }));  // ticks go on
    EXPECT_EQ(probe.prepares.load(), prepares);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
    CloseThreadpool(pool);
}
