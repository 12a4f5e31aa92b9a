// The named lock of a memory type, on both backends (our Linux layer, and the Win32 named mutex
// under Wine): shared by name, exclusive between threads and processes, and not kept taken by a
// process that dies holding it. The Linux cases at the end need fork(), pid namespaces or the
// layer's own failure reasons.
#include <stdio.h>

#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

#if !defined(_WIN32)
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "platform/posix/named_lock.h"
#include "platform/posix/remote_barrier.h"
#include "platform/posix/sys.h"
#endif

namespace {

const char kName[] = "MoxSmTestLock";

// Runs fn on a thread of its own and joins it.
template <class F>
void OnOtherThread(F fn) {
    std::thread t(fn);
    t.join();
}

class NamedLock : public testing::Test {
protected:
    static void SetUpTestSuite() {
        printf("named lock backend: %s\n",
               moxsm_test::kWindows ? "Win32 named mutex" : "our Linux layer");
    }
};

}  // namespace

TEST_F(NamedLock, OnlyTheBinaryFormIsOffered) {
    CMoxNamedSemaphore two(1, 2, kName, nullptr);
    CMoxNamedSemaphore taken(0, 1, kName, nullptr);
    EXPECT_FALSE(two.IsValid());
    EXPECT_FALSE(taken.IsValid());
    EXPECT_FALSE(two.Lock(0));
    EXPECT_FALSE(two.Unlock());
}

TEST_F(NamedLock, TwoObjectsOfOneNameExcludeEachOther) {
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

TEST_F(NamedLock, UnlockWithoutHoldingFails) {
    CMoxNamedSemaphore a(1, 1, kName, nullptr);
    ASSERT_TRUE(a.IsValid());
    EXPECT_FALSE(a.Unlock());
}

// A Windows mutex belongs to its thread and is abandoned when the thread ends; our Linux lock
// is a semaphore that belongs to its process, which still lives here, so it stays taken. The
// library holds it only inside one update, where no thread ends.
TEST_F(NamedLock, AThreadThatEndsHoldingIt) {
    CMoxNamedSemaphore a(1, 1, kName, nullptr);
    CMoxNamedSemaphore b(1, 1, kName, nullptr);
    ASSERT_TRUE(a.IsValid());
    BOOL bTakenByEnding = FALSE;
    OnOtherThread([&] { bTakenByEnding = a.Lock(INFINITE); });  // ends holding it
    ASSERT_TRUE(bTakenByEnding);
    if (moxsm_test::kWindows) {
        EXPECT_TRUE(b.Lock(5000)) << "abandoned with its thread";
        EXPECT_TRUE(b.Unlock());
    } else {
        EXPECT_FALSE(b.Lock(100)) << "its process still holds it";
        EXPECT_TRUE(a.Unlock());
    }
    EXPECT_TRUE(a.Lock(5000));
    EXPECT_TRUE(a.Unlock());
}

TEST_F(NamedLock, AnotherProcessFindsItHeld) {
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.Lock(INFINITE));
    moxsm_test::ChildProcess other({kName, "try", "100"}, MOXSM_LOCK_HOLDER);
    ASSERT_TRUE(other.Started());
    EXPECT_EQ(other.ReadLine(), "busy");
    EXPECT_TRUE(mine.Unlock());
    moxsm_test::ChildProcess after({kName, "try", "5000"}, MOXSM_LOCK_HOLDER);
    EXPECT_EQ(after.ReadLine(), "taken");
}

TEST_F(NamedLock, AProcessKilledWhileHoldingItDoesNotKeepItTaken) {
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.IsValid());
    moxsm_test::ChildProcess holder({kName, "hold"}, MOXSM_LOCK_HOLDER);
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

// Whoever opens the lock after a holder died with it finds it free at once, also when it takes
// the dead holder's place (on Linux: its slot) and without waiting for a time-out.
TEST_F(NamedLock, ANewcomerAfterADeadHolderFindsItFree) {
    CMoxNamedSemaphore first(1, 1, kName, nullptr);  // keeps the lock object in existence
    ASSERT_TRUE(first.IsValid());
    {
        moxsm_test::ChildProcess holder({kName, "hold"}, MOXSM_LOCK_HOLDER);
        ASSERT_EQ(holder.ReadLine(), "locked");
        holder.Kill();
        EXPECT_EQ(holder.Wait(), -1);
    }
    CMoxNamedSemaphore newcomer(1, 1, kName, nullptr);
    ASSERT_TRUE(newcomer.IsValid());
    EXPECT_TRUE(newcomer.Lock(0));
    EXPECT_TRUE(newcomer.Unlock());
    EXPECT_TRUE(first.Lock(0));
    EXPECT_TRUE(first.Unlock());
}

#if !defined(_WIN32)

// The take without a turn belongs to the object that took the lock last with one: once another
// object has had a turn, a writer that kept writing cannot go on ahead of it, and must draw a
// ticket like everyone else (with nobody waiting, it is served at once).
TEST_F(NamedLock, OnlyTheLastTurnsOwnerTakesItWithoutATurn) {
    CMoxNamedSemaphore a(1, 1, kName, nullptr);
    CMoxNamedSemaphore b(1, 1, kName, nullptr);
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(b.IsValid());
    // Takes and releases it without a turn, if it may.
    auto withoutATurn = [](CMoxNamedSemaphore& l) {
        if (!l.TryLockFast()) return false;
        EXPECT_TRUE(l.Unlock());
        return true;
    };
    auto withATurn = [](CMoxNamedSemaphore& l) {
        if (!l.Lock(1000)) return false;
        EXPECT_TRUE(l.Unlock());
        return true;
    };
    ASSERT_TRUE(withATurn(a));
    EXPECT_TRUE(withoutATurn(a)) << "a's own turn";
    EXPECT_FALSE(withoutATurn(b)) << "b had no turn yet";
    ASSERT_TRUE(withATurn(b));  // b's turn ends a's
    EXPECT_FALSE(withoutATurn(a)) << "a went on after b's turn";
    EXPECT_TRUE(withoutATurn(b));
    ASSERT_TRUE(withATurn(a));  // with nobody waiting, at once
    EXPECT_TRUE(withoutATurn(a));
}

namespace {

const char* UnshareProgram() {
    for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// lock_holder in a pid namespace of its own (its pid there is 1), sharing /dev/shm; killed with
// unshare. Empty when unshare is missing or may not make namespaces here.
std::vector<std::string> InPidNamespace(std::vector<std::string> args) {
    std::vector<std::string> all = {"--pid", "--fork", "--kill-child", MOXSM_LOCK_HOLDER};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool PidNamespacesWork() {
    const char* unshare = UnshareProgram();
    if (!unshare) return false;
    moxsm_test::ChildProcess probe({"--pid", "--fork", "/bin/true"}, unshare);
    return probe.Started() && probe.Wait() == 0;
}

}  // namespace

// A holder in another pid namespace: its pid means nothing here, and a live process here may
// have the same pid. Neither may decide who holds the lock.
TEST_F(NamedLock, HoldersInAnotherPidNamespace) {
    if (!PidNamespacesWork()) GTEST_SKIP() << "unshare --pid is not available here";
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.IsValid());
    {
        // Held in the namespace, wanted here: kept while it lives, taken over once it died.
        moxsm_test::ChildProcess holder(InPidNamespace({kName, "hold"}), UnshareProgram());
        ASSERT_EQ(holder.ReadLine(), "locked");
        EXPECT_FALSE(mine.Lock(100)) << "taken from a live holder";
        holder.Kill();
        holder.Wait();
        EXPECT_TRUE(mine.Lock(5000)) << "a dead holder in another namespace kept it";
    }
    // Held here, wanted in the namespace.
    moxsm_test::ChildProcess waiter(InPidNamespace({kName, "try", "300"}), UnshareProgram());
    EXPECT_EQ(waiter.ReadLine(), "busy") << "a waiter in a namespace took a live holder's lock";
    EXPECT_TRUE(mine.Unlock());
    moxsm_test::ChildProcess later(InPidNamespace({kName, "try", "5000"}), UnshareProgram());
    EXPECT_EQ(later.ReadLine(), "taken");
}

namespace {
// Waits for pid at most ms; its wait status, or -1 (and killed) on time-out.
int Reap(pid_t pid, int ms) {
    for (int i = 0; i < ms; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}
}  // namespace

// A forked child's copy of a lock refuses every operation, and its own new lock works.
TEST_F(NamedLock, AForkedChildsInheritedLockRefusesAndItsOwnWorks) {
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.Lock(INFINITE));
    pid_t pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (mine.Lock(0) || mine.Unlock()) bad |= 1;
        if (errno != ECHILD) bad |= 2;
        CMoxNamedSemaphore own(1, 1, kName, nullptr);
        if (!own.IsValid() || own.Lock(50)) bad |= 4;  // the parent holds it
        _exit(bad);
    }
    ASSERT_GT(pid, 0);
    int status = Reap(pid, 10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: inherited lock usable, 2: errno, 4: own lock";
    EXPECT_TRUE(mine.Unlock()) << "the child's copy left the parent's lock as it was";
}

// A holder that forked a child and then died: the child, which lives on, must not keep the dead
// holder's lock looking held.
TEST_F(NamedLock, AForkedChildDoesNotKeepADeadHoldersLock) {
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.IsValid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        CMoxNamedSemaphore lock(1, 1, kName, nullptr);
        if (!lock.Lock(5000)) _exit(1);
        pid_t child = fork();
        if (child == 0) {  // the child lives on, holding copies of everything
            sleep(30);
            _exit(0);
        }
        if (write(ready[1], &child, sizeof child) != sizeof child) _exit(2);
        sleep(30);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    pid_t child = -1;
    ASSERT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(ready[0]);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(mine.Lock(50));
    kill(holder, SIGKILL);
    Reap(holder, 10000);
    EXPECT_TRUE(mine.Lock(5000)) << "the dead holder's child kept the lock held";
    mine.Unlock();
    kill(child, SIGKILL);  // reparented: not ours to reap
}

// The release is a plain store while every process of the lock's name can issue the remote
// barrier. A process that cannot (here: a child whose membarrier calls all fail) marks the lock,
// and from then on every object of the name releases with an exchange.
namespace {
namespace sys = moxsm::posix::sys;

// Opens the lock of `name` in a child that cannot issue the barrier; true when the child found
// its own object releasing with an exchange and the lock still working.
bool OpenWithoutTheBarrier(const char* name) {
    pid_t pid = fork();
    if (pid == 0) {
        sys::FailAlways(sys::Call::Membarrier, ENOSYS);
        CMoxNamedSemaphore lock(1, 1, name, nullptr);
        bool ok = lock.IsValid() && !moxsm::posix::ReleasesWithPlainStore(lock) &&
                  lock.Lock(5000) && lock.Unlock() && !lock.Unlock();
        _exit(ok ? 0 : 1);
    }
    if (pid < 0) return false;
    int status = Reap(pid, 10000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

TEST_F(NamedLock, AProcessWithoutTheBarrierTurnsEveryReleaseIntoAnExchange) {
    if (!moxsm::posix::RemoteBarrierRegistered()) {
        GTEST_SKIP() << "this kernel offers no membarrier";
    }
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.IsValid());
    EXPECT_TRUE(moxsm::posix::ReleasesWithPlainStore(mine));
    ASSERT_TRUE(OpenWithoutTheBarrier(kName));
    EXPECT_FALSE(moxsm::posix::ReleasesWithPlainStore(mine))
        << "the mark did not reach an open object";
    CMoxNamedSemaphore later(1, 1, kName, nullptr);
    EXPECT_FALSE(moxsm::posix::ReleasesWithPlainStore(later));
    ASSERT_TRUE(mine.Lock(1000));
    EXPECT_FALSE(later.Lock(0));
    EXPECT_TRUE(mine.Unlock());
    EXPECT_FALSE(mine.Unlock());
    EXPECT_TRUE(later.Lock(1000));
    EXPECT_TRUE(later.Unlock());
}

// A waiter that went to sleep on a held lock is woken by the release, with either form of
// release, and not only by its periodic check for a dead holder (every 20 ms): over several
// rounds, the median time from the release to the waiter's return stays far below that.
class NamedLockWake : public testing::TestWithParam<bool> {};

TEST_P(NamedLockWake, ASleepingWaiterIsWokenByTheRelease) {
    const bool exchange = GetParam();
    const char* name = exchange ? "MoxSmTestLockExchange" : "MoxSmTestLockPlain";
    CMoxNamedSemaphore holder(1, 1, name, nullptr), waiter(1, 1, name, nullptr);
    ASSERT_TRUE(holder.IsValid() && waiter.IsValid());
    if (exchange) {
        ASSERT_TRUE(OpenWithoutTheBarrier(name));
    }
    if (!exchange && !moxsm::posix::ReleasesWithPlainStore(holder)) {
        GTEST_SKIP() << "this kernel offers no membarrier";
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> lateMs;
    for (int round = 0; round < 9; ++round) {
        ASSERT_TRUE(holder.Lock(1000));
        std::atomic<int64_t> tookAt{0};
        std::thread t([&] {
            if (waiter.Lock(10000)) {
                tookAt.store(Clock::now().time_since_epoch().count());
                waiter.Unlock();
            }
        });
        // Long enough for the waiter to pass its spinning and sleep; the release falls at a
        // different point of its 20 ms check each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 3 * round));
        int64_t releasedAt = Clock::now().time_since_epoch().count();
        holder.Unlock();
        t.join();
        ASSERT_NE(tookAt.load(), 0) << "the waiter never got the lock";
        lateMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::duration(tookAt.load() - releasedAt))
                .count());
    }
    std::sort(lateMs.begin(), lateMs.end());
    EXPECT_LT(lateMs[lateMs.size() / 2], 8.0) << "median ms from the release to the waiter's take";
}

INSTANTIATE_TEST_SUITE_P(Release, NamedLockWake, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Exchange" : "PlainStore";
                         });

// A waiter killed while it sleeps on the lock leaves nothing that slows the lock down: the next
// release makes one needless wake call, and later releases none.
TEST_F(NamedLock, AWaiterKilledWhileItSleepsCostsOneWakeCallAtMost) {
    CMoxNamedSemaphore mine(1, 1, kName, nullptr);
    ASSERT_TRUE(mine.Lock(1000));
    pid_t pid = fork();
    if (pid == 0) {
        CMoxNamedSemaphore lock(1, 1, kName, nullptr);
        lock.Lock(INFINITE);  // the parent holds it: spins, then sleeps
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well past its spinning
    kill(pid, SIGKILL);
    Reap(pid, 10000);
    sys::Reset();
    sys::FailNth(sys::Call::Futex, 1 << 30, 0);  // counts the calls, fails none
    EXPECT_TRUE(mine.Unlock());
    int first = sys::CallCount(sys::Call::Futex);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(mine.Lock(1000));
        ASSERT_TRUE(mine.Unlock());
    }
    int later = sys::CallCount(sys::Call::Futex) - first;
    sys::Reset();
    EXPECT_LE(first, 1);
    EXPECT_EQ(later, 0) << "releases still try to wake the dead waiter";
}

#endif

#if !defined(_WIN32)
// A lock object that another process of the same user wrote into: writers in several processes
// keep updating one counter under the lock while the test damages the lock's counters once,
// mid-run. Every writer must finish within a generous bound with no update lost, and a damage
// that no live holder could have made is repaired and said once on the writers' stderr. A word
// that names a holder that is gone, or one that lives (held by nobody but taken from nobody:
// see docs/lock.md), is no damage the lock can tell from a crash or a stopped holder: it is
// waited out, silently, until that holder's object closes.
namespace {

enum class Damage {
    TurnFarBehind,
    NextFarAhead,
    TurnAheadOfNext,
    GarbageTurns,
    GarbageWord,
    DeadSlot,
    LiveSlot
};

struct DamageCase {
    const char* label;
    Damage damage;
    int reports;  // lines on stderr saying it was repaired
};

constexpr int kWriters = 4;
constexpr int kWrites = 100000;

struct Board {
    volatile long counter;    // updated under the lock only, by a plain read and write
    std::atomic<int> paused;  // writers that did a quarter of their writes and wait for the damage
    std::atomic<int> resume;
};

// Waits (bounded) until pred holds; whether it did.
template <class Pred>
bool Within(int ms, Pred pred) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); !pred();)
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            usleep(100);
    return true;
}

// Count of lines in the file that say a repair was made.
int Repairs(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    int n = 0;
    char line[512];
    while (fgets(line, sizeof line, f))
        if (strstr(line, "damaged")) ++n;
    fclose(f);
    return n;
}

class NamedLockDamage : public testing::TestWithParam<DamageCase> {};

}  // namespace

TEST_P(NamedLockDamage, WritersFinishWithNothingLost) {
    const DamageCase& c = GetParam();
    const char* name = "MoxSmTestLockDamage";
    void* mem =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* board = new (mem) Board{};
    char errPath[] = "/tmp/moxsm_lock_damage_XXXXXX";
    int errFd = mkstemp(errPath);
    ASSERT_GE(errFd, 0);
    CMoxNamedSemaphore mine(1, 1, name, nullptr);
    ASSERT_TRUE(mine.IsValid());
    moxsm::posix::LockCounters lock = moxsm::posix::CountersOf(mine);
    ASSERT_NE(lock.word, nullptr);
    // Another live object of the name, which takes nothing: the slot a damaged word may name.
    auto bystander = std::make_unique<CMoxNamedSemaphore>(1, 1, name, nullptr);
    uint32_t bystanderSlot = moxsm::posix::CountersOf(*bystander).self;

    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(errFd, 2);
            CMoxNamedSemaphore lk(1, 1, name, nullptr);
            if (!lk.IsValid()) _exit(1);
            for (int n = 0; n < kWrites; ++n) {
                if (n == kWrites / 4) {
                    board->paused.fetch_add(1);
                    Within(10000, [&] { return board->resume.load() != 0; });
                }
                if (!lk.Lock(INFINITE)) _exit(2);
                board->counter = board->counter + 1;
                if (!lk.Unlock()) _exit(3);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    // Mid-run: every writer did a quarter of its writes; all go on together after the damage.
    ASSERT_TRUE(Within(10000, [&] { return board->paused.load() == kWriters; }));
    auto takeFree = [&](uint32_t v) {  // writes v into a free word, as a holder never would
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < end;) {
            uint32_t expected = 0;
            if (lock.word->compare_exchange_strong(expected, v)) return true;
        }
        return false;
    };
    switch (c.damage) {
        case Damage::TurnFarBehind: lock.serving->fetch_sub(1000000); break;
        case Damage::NextFarAhead: lock.next->fetch_add(1000000); break;
        case Damage::TurnAheadOfNext: lock.serving->store(lock.next->load() + 1000000); break;
        case Damage::GarbageTurns:
            // Both at once (they are neighbours), so that it is one damage, not two.
            reinterpret_cast<std::atomic<uint64_t>*>(lock.next)->store(0x7f4a7c159e3779b9ull);
            break;
        case Damage::GarbageWord: ASSERT_TRUE(takeFree(0xdeadbeefu)); break;
        case Damage::DeadSlot: ASSERT_TRUE(takeFree(60000 + 1)); break;  // a slot nobody holds
        case Damage::LiveSlot: ASSERT_TRUE(takeFree(bystanderSlot)); break;
    }
    board->resume.store(1);
    if (c.damage == Damage::LiveSlot) {
        usleep(300 * 1000);
        EXPECT_LT(board->counter, kWriters * kWrites) << "writers went past a live holder's word";
    }
    bystander.reset();  // its slot is free from here on

    // One bound for all of them: 30 s, against well under a second when the lock recovers.
    bool allFinished = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (pid_t pid : writers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int status = Reap(pid, std::max<int>(1, static_cast<int>(left.count())));
        if (status == -1)
            allFinished = false;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "writer status " << status;
    }
    EXPECT_TRUE(allFinished) << "a writer did not finish within 30 s";
    EXPECT_EQ(board->counter, kWriters * kWrites) << "updates lost";
    EXPECT_EQ(Repairs(errPath), c.reports) << "repairs said on stderr";
    EXPECT_TRUE(mine.Lock(5000)) << "the lock is usable after";
    mine.Unlock();
    close(errFd);
    unlink(errPath);
    munmap(mem, sizeof(Board));
}

INSTANTIATE_TEST_SUITE_P(Cases, NamedLockDamage,
                         testing::Values(DamageCase{"TurnFarBehind", Damage::TurnFarBehind, 1},
                                         DamageCase{"NextFarAhead", Damage::NextFarAhead, 1},
                                         DamageCase{"TurnAheadOfNext", Damage::TurnAheadOfNext, 1},
                                         DamageCase{"GarbageTurns", Damage::GarbageTurns, 1},
                                         DamageCase{"GarbageWord", Damage::GarbageWord, 1},
                                         DamageCase{"DeadSlot", Damage::DeadSlot, 0},
                                         DamageCase{"LiveSlot", Damage::LiveSlot, 0}),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                             return std::string(info.param.label);
                         });
#endif

#if !defined(_WIN32)
namespace {
constexpr int kCrowd = 16;  // writers, more than the few next in line that spin

struct Crowd {
    std::atomic<int> ready, go, stop;
    volatile long counter;  // updated under the lock only
    std::atomic<long> takes[kCrowd];
};

void PinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}
}  // namespace

// More writers than processors, and a busy process on each of those processors: every writer
// gets a share of the takes. Waiters far back in the line used to yield the processor between
// looks at the turn, which the scheduler charges as a whole time slice at each yield, so that
// some writers barely ran.
TEST(NamedLockCrowd, WritersBesideBusyProcessesEachGetAShare) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    const char* name = "MoxSmTestLockCrowd";
    void* mem =
        mmap(nullptr, sizeof(Crowd), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* crowd = new (mem) Crowd{};
    std::vector<pid_t> kids;
    for (int c : cpus) {
        pid_t hog = fork();
        if (hog == 0) {
            PinTo({c});
            while (!crowd->stop.load(std::memory_order_relaxed)) {
            }
            _exit(0);
        }
        ASSERT_GT(hog, 0);
        kids.push_back(hog);
    }
    for (int i = 0; i < kCrowd; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            PinTo(cpus);
            CMoxNamedSemaphore lk(1, 1, name, nullptr);
            if (!lk.IsValid()) _exit(1);
            crowd->ready.fetch_add(1);
            while (!crowd->go.load()) usleep(1000);
            long mine = 0;
            while (!crowd->stop.load(std::memory_order_relaxed)) {
                if (!lk.Lock(INFINITE)) _exit(2);
                crowd->counter = crowd->counter + 1;
                if (!lk.Unlock()) _exit(3);
                ++mine;
            }
            crowd->takes[i].store(mine);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    ASSERT_TRUE(Within(10000, [&] { return crowd->ready.load() == kCrowd; }));
    crowd->go.store(1);
    usleep(2000 * 1000);
    crowd->stop.store(1);
    for (pid_t pid : kids) {
        int status = Reap(pid, 20000);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child status " << status;
    }
    long fewest = crowd->takes[0], most = crowd->takes[0], sum = 0;
    for (int i = 0; i < kCrowd; ++i) {
        fewest = std::min(fewest, crowd->takes[i].load());
        most = std::max(most, crowd->takes[i].load());
        sum += crowd->takes[i].load();
    }
    EXPECT_EQ(crowd->counter, sum) << "updates lost";
    EXPECT_GT(most, 0);
    // A generous bound: about half here, against a tenth to a twentieth before.
    EXPECT_GE(fewest * 5, most) << "fewest " << fewest << ", most " << most;
    munmap(mem, sizeof(Crowd));
}
#endif
