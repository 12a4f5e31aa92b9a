// Every platform failure that the exported classes handle, made to happen through the test seam:
// the operation reports the documented result, nothing is left behind (platform objects, pulse
// items, threads, descriptors), and the same call works once the fault is gone.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/common/fault.h"
#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/common/framework.h"
#include "platform/posix/sys.h"
#endif
#include "tests/support/test_support.h"
#include "threadpool/CSWorkThreadData.h"
#if !defined(_WIN32)
#include "platform/posix/sys.h"
#endif

namespace fault = moxsm::fault;
using fault::Live;
using fault::Op;

namespace {

using moxsm_test::SettleRuntime;

// Everything that a leak would leave behind. Threads and descriptors as Linux's /proc lists them;
// on Windows they stay 0 (under Wine, /proc would show Wine's own descriptors, which it caches).
struct Resources {
    std::array<int, static_cast<int>(Live::Count)> live{};
    int items = 0;
    int threads = 0;
    int fds = 0;

    static Resources Now() {
        Resources r;
        for (int k = 0; k < static_cast<int>(Live::Count); ++k)
            r.live[k] = fault::LiveCount(static_cast<Live>(k));
        r.items = CSWorkThreadData::LiveCount();
        r.threads = moxsm_test::ProcessThreadCount();
        r.fds = moxsm_test::ProcessDescriptorCount();
        return r;
    }
};

const char* kLiveNames[] = {"Pool",    "CleanupGroup", "Timer",       "Work",      "PoolThread",
                            "Mapping", "View",         "NamedObject", "Allocation"};
static_assert(sizeof kLiveNames / sizeof *kLiveNames == static_cast<int>(Live::Count), "names");

// Pool threads leave a little after their pool closes at most; wait for the count to settle.
void ExpectBackTo(const Resources& base, const char* when) {
    Resources now = Resources::Now();
    for (int i = 0; i < 200 && now.threads != base.threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = Resources::Now();
    }
    for (int k = 0; k < static_cast<int>(Live::Count); ++k)
        EXPECT_EQ(now.live[k], base.live[k]) << kLiveNames[k] << " " << when;
    EXPECT_EQ(now.items, base.items) << "pulse items " << when;
    EXPECT_EQ(now.threads, base.threads) << "threads " << when;
    EXPECT_EQ(now.fds, base.fds) << "descriptors " << when;
}

struct QuietParent : ISMemoryInterface2Parent {
    void ISMI2P_ProcessSignalChange(int, int, int, int) override {}
} g_parent;

class Probe : public CSMemoryInterface {
public:
    Probe() : CSMemoryInterface(MOXSM_MEMORY_TYPE_REVIEW, &g_parent, 10) {}
    ~Probe() override { StopThread(); }
    BOOL Create() { return CreateMemory(16); }
    using CSMemoryInterface::SendSignal;
    BOOL SendSignal(int nIndex, int nBit, int bOn) override {
        m_writes.fetch_add(1);
        return CSMemoryInterface::SendSignal(nIndex, nBit, bOn);
    }
    // A pulse with no delay and no hold: two writes, which must both come.
    bool PulseRuns() {
        int before = m_writes.load();
        if (!SendSignal(0, 5, 1, 0, 0)) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_writes.load() < before + 2)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    void TimerThreadProcess(void* pContext) override {
        m_ticks.fetch_add(1);
        CSMemoryInterface::TimerThreadProcess(pContext);
    }
    bool Ticks(int n) {
        int before = m_ticks.load();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_ticks.load() < before + n)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    std::atomic<int> m_writes{0};
    std::atomic<int> m_ticks{0};
};

// An object built while `arm`'s fault is scheduled: what failed is released at once, the object
// works as far as it can (its monitor, its pulses), its destruction leaves nothing, and a new
// object has everything once the fault is gone.
template <class Arm>
void ConstructUnderFault(Arm arm, bool monitor, bool pulses, const Resources& base) {
    std::unique_ptr<Probe> probe;
    arm();
    probe.reset(new Probe());
    fault::Reset();
#if !defined(_WIN32)
    moxsm::posix::sys::Reset();
#endif
    // The failed part released what it had built: one pool and its group remain.
    if (moxsm_test::kPlatformLiveCounts) {
        EXPECT_EQ(fault::LiveCount(Live::Pool), base.live[static_cast<int>(Live::Pool)] + 1);
        EXPECT_EQ(fault::LiveCount(Live::CleanupGroup),
                  base.live[static_cast<int>(Live::CleanupGroup)] + 1);
    }
    ASSERT_TRUE(probe->Create()) << "the region does not depend on the pools";
    EXPECT_EQ(probe->StartThread(), monitor ? TRUE : FALSE);
    if (pulses)
        EXPECT_TRUE(probe->PulseRuns());
    else
        EXPECT_FALSE(probe->SendSignal(0, 5, 1, 0, 0));
    EXPECT_TRUE(probe->SendSignal(0, 6, 1)) << "immediate writes need no pool";
    probe.reset();
    ExpectBackTo(base, "after destroying the object built under the fault");
    // Once the fault is gone, a new object has everything.
    probe.reset(new Probe());
    ASSERT_TRUE(probe->Create());
    EXPECT_TRUE(probe->StartThread());
    EXPECT_TRUE(probe->PulseRuns());
}

// Which call meets the fault.
enum class Stage { Construct, CreateMemory, StartThread, Pulse };

struct Case {
    const char* name;
    Op op;
    int nth;  // the nth call of op from the stage's start fails
    Stage stage;
    bool monitor;  // Construct: StartThread still works on the object built under the fault
    bool pulses;   // Construct: the five-argument SendSignal still works on it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The failures the Windows build can inject as well: those of our own framework stand-ins and of
// the named lock. The rest are the seam of our Linux layer, which the real Win32 API lacks.
bool InjectableOnWindows(Op op) { return op == Op::Allocate || op == Op::CreateNamedLock; }

class FaultTest : public testing::TestWithParam<Case> {
protected:
    void TearDown() override { fault::Reset(); }
};

TEST_P(FaultTest, ReportsReleasesAndRecovers) {
    const Case& c = GetParam();
    if (!InjectableOnWindows(c.op)) MOXSM_LINUX_ONLY_CASE();
    fault::Reset();
    SettleRuntime();
    Resources base = Resources::Now();
    {
        std::unique_ptr<Probe> probe;
        switch (c.stage) {
            case Stage::Construct:
                ConstructUnderFault([&] { fault::FailNth(c.op, c.nth); }, c.monitor, c.pulses,
                                    base);
                break;
            case Stage::CreateMemory: {
                probe.reset(new Probe());
                Resources before = Resources::Now();
                fault::FailNth(c.op, c.nth);
                EXPECT_FALSE(probe->Create());
                fault::Reset();
                EXPECT_EQ(probe->GetSignalData(), nullptr) << "no region held after a failure";
                EXPECT_EQ(probe->GetMemoryData(0), nullptr);
                EXPECT_FALSE(probe->SendSignal(0, 1, 1));
                for (Live k : {Live::Mapping, Live::View, Live::NamedObject, Live::Allocation})
                    EXPECT_EQ(fault::LiveCount(k), before.live[static_cast<int>(k)])
                        << kLiveNames[static_cast<int>(k)] << " after the failed CreateMemory";
                EXPECT_EQ(Resources::Now().fds, before.fds);
                ASSERT_TRUE(probe->Create());
                EXPECT_TRUE(probe->SendSignal(0, 1, 1));
                int bOn = 0;
                EXPECT_TRUE(probe->GetSignalData(0, 1, bOn));
                EXPECT_EQ(bOn, 1);
                break;
            }
            case Stage::StartThread: {
                probe.reset(new Probe());
                ASSERT_TRUE(probe->Create());
                Resources before = Resources::Now();
                fault::FailNth(c.op, c.nth);
                EXPECT_FALSE(probe->StartThread());
                fault::Reset();
                EXPECT_EQ(fault::LiveCount(Live::Timer),
                          before.live[static_cast<int>(Live::Timer)]);
                EXPECT_TRUE(probe->StartThread());
                EXPECT_FALSE(probe->StartThread()) << "already started";
                break;
            }
            case Stage::Pulse: {
                probe.reset(new Probe());
                ASSERT_TRUE(probe->Create());
                ASSERT_TRUE(probe->PulseRuns());  // the worker's pool has its threads now
                Resources before = Resources::Now();
                fault::FailNth(c.op, c.nth);
                EXPECT_FALSE(probe->SendSignal(0, 5, 1, 0, 0));
                fault::Reset();
                EXPECT_EQ(CSWorkThreadData::LiveCount(), before.items)
                    << "the refused item is freed";
                EXPECT_EQ(fault::LiveCount(Live::Allocation),
                          before.live[static_cast<int>(Live::Allocation)]);
                EXPECT_LE(fault::LiveCount(Live::Work), before.live[static_cast<int>(Live::Work)]);
                EXPECT_TRUE(probe->PulseRuns());
                break;
            }
        }
    }
    ExpectBackTo(base, "after the test");
}

// The monitor's pool is built first, then the pulse worker (its allocation, then its pool).
const Case kCases[] = {
    {"MonitorPool", Op::CreateThreadpool, 1, Stage::Construct, false, true},
    {"WorkerPool", Op::CreateThreadpool, 2, Stage::Construct, true, false},
    {"MonitorPoolMinimum", Op::SetThreadpoolThreadMinimum, 1, Stage::Construct, false, true},
    {"WorkerPoolMinimum", Op::SetThreadpoolThreadMinimum, 2, Stage::Construct, true, false},
    {"MonitorCleanupGroup", Op::CreateThreadpoolCleanupGroup, 1, Stage::Construct, false, true},
    {"WorkerCleanupGroup", Op::CreateThreadpoolCleanupGroup, 2, Stage::Construct, true, false},
    {"WorkerAllocation", Op::Allocate, 1, Stage::Construct, true, false},
    {"Mapping", Op::CreateFileMapping, 1, Stage::CreateMemory, true, true},
    {"View", Op::MapViewOfFile, 1, Stage::CreateMemory, true, true},
    {"Lock", Op::CreateNamedLock, 1, Stage::CreateMemory, true, true},
    {"LockAllocation", Op::Allocate, 1, Stage::CreateMemory, true, true},
    {"Timer", Op::CreateThreadpoolTimer, 1, Stage::StartThread, true, true},
    {"WorkObject", Op::CreateThreadpoolWork, 1, Stage::Pulse, true, true},
    {"PulseItem", Op::Allocate, 1, Stage::Pulse, true, true},
};

INSTANTIATE_TEST_SUITE_P(EveryHandledFailure, FaultTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

#if !defined(_WIN32)
// The system calls of our Linux thread pool, failed through the layer's seam. A failure while a
// pool is created fails that pool's creation (the same results as the rows above); a failure
// while the pools run is absorbed: the monitor still ticks and a pulse still runs. (The pool's
// futex waits and wakes are failed in tests/pool/pool_layer_test.cpp, where a test can be sure
// to reach them.)
namespace sys = moxsm::posix::sys;

enum class SysStage { Construct, Running };

struct SysCase {
    const char* name;
    sys::Call call;
    int nth;
    SysStage stage;
    bool monitor;  // Construct: as in Case
    bool pulses;
};

void PrintTo(const SysCase& c, std::ostream* os) { *os << c.name; }

class PoolSysFaultTest : public testing::TestWithParam<SysCase> {
protected:
    void TearDown() override {
        sys::Reset();
        fault::Reset();
    }
};

TEST_P(PoolSysFaultTest, ReportsReleasesAndRecovers) {
    const SysCase& c = GetParam();
    sys::Reset();
    fault::Reset();
    SettleRuntime();
    Resources base = Resources::Now();
    if (c.stage == SysStage::Construct) {
        ConstructUnderFault([&] { sys::FailNth(c.call, c.nth, ENOMEM); }, c.monitor, c.pulses,
                            base);
    } else {
        Probe probe;
        ASSERT_TRUE(probe.Create());
        ASSERT_TRUE(probe.PulseRuns());  // the worker's poller now sleeps
        sys::FailNth(c.call, c.nth, EINTR);
        EXPECT_TRUE(probe.StartThread());
        EXPECT_TRUE(probe.PulseRuns());
        EXPECT_TRUE(probe.Ticks(3)) << "the monitor ticks on";
        // Which thread a pulse wakes depends on timing (a thread beyond the minimum leaves after
        // 2 s idle): pulse on, for a bounded time, until the scheduled failure has come.
        for (int i = 0; i < 100 && sys::CallCount(c.call) < c.nth; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(probe.PulseRuns());
        }
        EXPECT_GE(sys::CallCount(c.call), c.nth) << "the fault was met";
        sys::Reset();
        EXPECT_TRUE(probe.PulseRuns());
        EXPECT_TRUE(probe.Ticks(2));
    }
    ExpectBackTo(base, "after the test");
}

// The monitor's pool is created first, then the worker's; each creates a timerfd and an eventfd
// and starts its first thread when it sets its minimum.
const SysCase kSysCases[] = {
    {"MonitorTimerfd", sys::Call::TimerfdCreate, 1, SysStage::Construct, false, true},
    {"WorkerTimerfd", sys::Call::TimerfdCreate, 2, SysStage::Construct, true, false},
    {"MonitorEventfd", sys::Call::Eventfd, 1, SysStage::Construct, false, true},
    {"WorkerEventfd", sys::Call::Eventfd, 2, SysStage::Construct, true, false},
    {"MonitorThread", sys::Call::PthreadCreate, 1, SysStage::Construct, false, true},
    {"WorkerThread", sys::Call::PthreadCreate, 2, SysStage::Construct, true, false},
    {"ArmTimerfd", sys::Call::TimerfdSettime, 1, SysStage::Running, true, true},
    {"Poll", sys::Call::Poll, 1, SysStage::Running, true, true},
    {"DrainRead", sys::Call::Read, 1, SysStage::Running, true, true},
    {"KickWrite", sys::Call::Write, 1, SysStage::Running, true, true},
};

INSTANTIATE_TEST_SUITE_P(PoolSystemCalls, PoolSysFaultTest, testing::ValuesIn(kSysCases),
                         [](const testing::TestParamInfo<SysCase>& info) {
                             return info.param.name;
                         });
#endif

// A failure in a CreateMemory that replaces a held region leaves nothing held, and the
// region's holders count drops as for a release.
TEST(FaultRecreate, FailedRecreateReleasesTheRegionItHeld) {
    MOXSM_LINUX_ONLY_CASE();  // a failure of MapViewOfFile
    fault::Reset();
    SettleRuntime();
    Resources base = Resources::Now();
    {
        Probe probe;
        ASSERT_TRUE(probe.Create());
        ASSERT_TRUE(probe.SendSignal(1, 2, 1));
        fault::FailNth(Op::MapViewOfFile, 1);
        EXPECT_FALSE(probe.Create());
        fault::Reset();
        EXPECT_EQ(fault::LiveCount(Live::Mapping), base.live[static_cast<int>(Live::Mapping)]);
        EXPECT_EQ(fault::LiveCount(Live::NamedObject),
                  base.live[static_cast<int>(Live::NamedObject)]);
        ASSERT_TRUE(probe.Create());
        int bOn = -1;
        ASSERT_TRUE(probe.GetSignalData(1, 2, bOn));
        EXPECT_EQ(bOn, 0) << "the released region was the last: a fresh one is zeroed";
    }
    ExpectBackTo(base, "after the test");
}

#if !defined(_WIN32)

// Entries of this test process's prefix in /dev/shm.
int ShmEntries() {
    int n = 0;
    const std::string& prefix = moxsm_test::NamePrefix();
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* e = readdir(dir))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
        closedir(dir);
    }
    return n;
}

// A failure of one of the Linux layer's own system calls inside CreateMemory, as the seam
// injects it: the nth call of `call` fails with `err`.
struct ObjectSysCase {
    const char* name;
    sys::Call call;
    int nth;
    int err;
    bool leftover0666;  // a leftover region of ours with mode 0666 is there first
};

void PrintTo(const ObjectSysCase& c, std::ostream* os) { *os << c.name; }

class ObjectSysFaultTest : public testing::TestWithParam<ObjectSysCase> {
protected:
    void TearDown() override { sys::Reset(); }
};

// FALSE with the call's errno, no descriptor, mapping, view, named object or /dev/shm entry
// left, and the same call works once the fault is gone.
TEST_P(ObjectSysFaultTest, CreateMemoryReportsReleasesAndRecovers) {
    const ObjectSysCase& c = GetParam();
    sys::Reset();
    SettleRuntime();
    if (c.leftover0666) {
        std::string path = "/" + moxsm_test::NamePrefix() + "MemoryType_Review";
        int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        close(fd);
    }
    Resources base = Resources::Now();
    {
        Probe probe;
        Resources before = Resources::Now();
        sys::FailNth(c.call, c.nth, c.err);
        errno = 0;
        EXPECT_FALSE(probe.Create());
        EXPECT_EQ(errno, c.err) << "the failure's reason";
        sys::Reset();
        EXPECT_EQ(probe.GetSignalData(), nullptr);
        for (Live k : {Live::Mapping, Live::View, Live::NamedObject, Live::Allocation})
            EXPECT_EQ(fault::LiveCount(k), before.live[static_cast<int>(k)])
                << kLiveNames[static_cast<int>(k)];
        EXPECT_EQ(Resources::Now().fds, before.fds) << "descriptors";
        EXPECT_EQ(ShmEntries(), c.leftover0666 ? 1 : 0) << "names left in /dev/shm";
        ASSERT_TRUE(probe.Create()) << "once the fault is gone";
        EXPECT_TRUE(probe.SendSignal(3, 9, 1));
        int bOn = 0;
        EXPECT_TRUE(probe.GetSignalData(3, 9, bOn));
        EXPECT_EQ(bOn, 1);
    }
    EXPECT_EQ(ShmEntries(), 0) << "the last holder's release removes every name";
    ExpectBackTo(base, "after the test");
}

// In the order CreateMemory makes them: the region's object (open, check, guard, holder probe,
// limit, size, space, holder share, guard release), its view, then the lock's object, its
// mapping and its slot.
const ObjectSysCase kObjectSysCases[] = {
    {"RegionOpen", sys::Call::ShmOpen, 1, EMFILE, false},
    {"RegionCheck", sys::Call::Fstat, 1, EIO, false},
    {"RegionModeRepair", sys::Call::Fchmod, 1, EPERM, true},
    {"RegionGuard", sys::Call::Fcntl, 1, ENOLCK, false},
    {"RegionRecheck", sys::Call::Fstat, 2, EIO, false},
    {"RegionHolderProbe", sys::Call::Fcntl, 2, ENOLCK, false},
    {"RegionSizeLimit", sys::Call::Getrlimit, 1, EPERM, false},
    {"RegionTruncate", sys::Call::Ftruncate, 1, EIO, false},
    {"RegionSpace", sys::Call::Fallocate, 1, ENOSPC, false},
    {"RegionHolderShare", sys::Call::Fcntl, 3, ENOLCK, false},
    {"RegionGuardRelease", sys::Call::Fcntl, 4, ENOLCK, false},
    {"RegionView", sys::Call::Mmap, 1, ENOMEM, false},
    {"LockOpen", sys::Call::ShmOpen, 2, ENFILE, false},
    {"LockGuard", sys::Call::Fcntl, 5, ENOLCK, false},
    {"LockSpace", sys::Call::Fallocate, 2, ENOSPC, false},
    {"LockMapping", sys::Call::Mmap, 2, ENOMEM, false},
    {"LockNotInherited", sys::Call::Madvise, 1, EINVAL, false},
    {"LockSlot", sys::Call::Fcntl, 9, ENOLCK, false},
};

// Contended writers while every futex call fails: the waiters cannot sleep and the wakes go
// nowhere, so the lock must rest on its word alone. A staller holds the memory type's lock for a
// few milliseconds again and again, so that the writers wait past their spinning. Every write
// arrives, none is lost, and the writers finish within a generous bound.
TEST(SysFaultLock, ContendedWritersFinishWhileEveryFutexCallFails) {
    constexpr int kThreads = 4, kWrites = 20000;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int t = 0; t < kThreads; ++t) {
        probes.emplace_back(new Probe());
        ASSERT_TRUE(probes.back()->Create());
    }
    CMoxNamedSemaphore lock(1, 1, "MemoryType_Review_Lock", nullptr);
    ASSERT_TRUE(lock.IsValid());
    sys::FailAlways(sys::Call::Futex, ENOSYS);
    std::atomic<int> lost{0}, finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            Probe& p = *probes[t];
            for (int i = 0; i < kWrites; ++i) {
                int want = i & 1 ? 0 : 1, bOn = -1;
                p.SendSignal(2, t, want);
                if (!p.GetSignalData(2, t, bOn) || bOn != want) lost.fetch_add(1);
            }
            finished.fetch_add(1);
        });
    for (int i = 0; i < 20 && finished.load() < kThreads; ++i) {
        if (!lock.Lock(10000)) {
            ADD_FAILURE() << "the staller could not take the lock";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.load() < kThreads && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), kThreads) << "writers stalled without the futex";
    EXPECT_GT(sys::CallCount(sys::Call::Futex), 0) << "no writer ever waited";
    sys::Reset();  // lets stalled writers (if any) finish, so that the threads can be joined
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(lost.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(NamedObjectSystemCalls, ObjectSysFaultTest,
                         testing::ValuesIn(kObjectSysCases),
                         [](const testing::TestParamInfo<ObjectSysCase>& info) {
                             return info.param.name;
                         });

#endif

}  // namespace
