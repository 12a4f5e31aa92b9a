// Writer processes that hammer one signal word while their holders are stopped, lose their main
// thread or are killed: no update is ever lost, and the survivors never wait for ever. Each
// writer thread owns one bit of word 0 and checks, before and after each of its writes, that the
// bit holds what it last wrote: only it writes that bit, so any other value is an update that
// another writer's overlapping read-modify-write undid.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxProcs = 8;

struct Control {  // anonymous shared memory, mapped before the fork
    std::atomic<int> ready, go, stop, done;
    std::atomic<long long> lost;
    std::atomic<long long> writes[kMaxProcs];
};

Control* NewControl() {
    void* p =
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Control();
}

class Writer : public CSMemoryInterface {
public:
    Writer() : CSMemoryInterface(MOXSM_MEMORY_TYPE_INSPECT, nullptr, 100) {}
    BOOL Open() { return CreateMemory(64); }
};

int Bit(const Writer* w, int bit) {
    int bOn = -1;
    w->GetSignalData(0, bit, bOn);
    return bOn;
}

void WriteLoop(Control* c, Writer* w, int proc, int bit) {
    int last = Bit(w, bit);
    while (!c->go.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    while (!c->stop.load(std::memory_order_relaxed)) {
        if (Bit(w, bit) != last) c->lost.fetch_add(1);
        last ^= 1;
        w->SendSignal(0, bit, last);
        if (Bit(w, bit) != last) c->lost.fetch_add(1);
        c->writes[proc].fetch_add(1, std::memory_order_relaxed);
    }
    if (Bit(w, bit) != last) c->lost.fetch_add(1);
    c->done.fetch_add(1);
}

// The body of writer process `proc`: nThreads threads on bits proc*nThreads...; with endMain
// its main thread ends (pthread_exit) while they run. Killed by the test when it is done.
[[noreturn]] void RunWriter(Control* c, int proc, int nThreads, bool endMain) {
    auto* w = new Writer();  // never destroyed: the process ends by SIGKILL
    if (!w->Open()) _exit(3);
    for (int t = 0; t < nThreads; ++t)
        std::thread(WriteLoop, c, w, proc, proc * nThreads + t).detach();
    c->ready.fetch_add(1);
    // Ends the main thread alone, as pthread_exit does, but without unwinding into the test
    // framework's frames that this forked child inherited.
    if (endMain) syscall(SYS_exit, 0);
    for (;;) pause();
}

pid_t StartWriter(Control* c, int proc, int nThreads, bool endMain) {
    pid_t pid = fork();
    if (pid == 0) RunWriter(c, proc, nThreads, endMain);
    return pid;
}

void KillAndReap(pid_t pid) {
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

template <class Pred>
bool WaitUntil(Pred pred, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until every listed writer process has made progress beyond `from`.
bool AllAdvance(Control* c, const std::vector<int>& procs, int ms) {
    std::vector<long long> from;
    for (int p : procs) from.push_back(c->writes[p].load());
    return WaitUntil(
        [&] {
            for (size_t i = 0; i < procs.size(); ++i)
                if (c->writes[procs[i]].load() <= from[i]) return false;
            return true;
        },
        ms);
}

}  // namespace

// A process whose main thread has ended (it shows as a zombie while its threads live) and that
// is stopped and continued again and again still holds the lock it took: the other process
// waits for it and no update is lost.
TEST(LockHolders, AStoppedHolderWithoutItsMainThreadKeepsTheLock) {
    constexpr int kThreads = 8;
    Control* c = NewControl();
    ASSERT_NE(c, nullptr);
    pid_t stopped = StartWriter(c, 0, kThreads, true);
    pid_t other = StartWriter(c, 1, kThreads, false);
    ASSERT_GT(stopped, 0);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(WaitUntil([&] { return c->ready.load() == 2; }, 20000)) << "writers did not start";
    c->go.store(1);
    auto end = Clock::now() + std::chrono::seconds(4);
    while (Clock::now() < end) {
        kill(stopped, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kill(stopped, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c->stop.store(1);
    EXPECT_TRUE(WaitUntil([&] { return c->done.load() == 2 * kThreads; }, 30000)) << "writers hung";
    EXPECT_EQ(c->lost.load(), 0);
    EXPECT_GT(c->writes[0].load(), 0);
    EXPECT_GT(c->writes[1].load(), 0);
    KillAndReap(stopped);
    KillAndReap(other);
}

// Writers killed one after another while they hammer the lock (so mostly while they hold it or
// wait for it), each replaced by a new process that may take the dead one's place: the others
// go on within a bounded wait after every kill, and no update is lost.
TEST(LockHolders, WritersKilledInALoopLeaveTheOthersWriting) {
    constexpr int kProcs = 4, kThreads = 2, kKills = 24;
    Control* c = NewControl();
    ASSERT_NE(c, nullptr);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) pids.push_back(StartWriter(c, p, kThreads, false));
    ASSERT_TRUE(WaitUntil([&] { return c->ready.load() == kProcs; }, 20000))
        << "writers did not start";
    c->go.store(1);
    int started = kProcs;
    for (int k = 0; k < kKills; ++k) {
        int victim = k % kProcs;
        std::vector<int> others;
        for (int p = 0; p < kProcs; ++p)
            if (p != victim) others.push_back(p);
        ASSERT_TRUE(AllAdvance(c, {victim}, 10000)) << "kill " << k << ": the victim never wrote";
        KillAndReap(pids[victim]);
        ASSERT_TRUE(AllAdvance(c, others, 10000)) << "kill " << k << ": survivors stalled";
        pids[victim] = StartWriter(c, victim, kThreads, false);
        ++started;
        ASSERT_TRUE(WaitUntil([&] { return c->ready.load() == started; }, 20000));
    }
    ASSERT_TRUE(AllAdvance(c, {0, 1, 2, 3}, 10000)) << "writers stalled at the end";
    c->stop.store(1);
    // Every live writer thread reports done; the killed ones never will.
    EXPECT_TRUE(WaitUntil([&] { return c->done.load() == kProcs * kThreads; }, 30000))
        << "writers hung";
    EXPECT_EQ(c->lost.load(), 0);
    for (pid_t pid : pids) KillAndReap(pid);
}
