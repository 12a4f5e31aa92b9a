// The region of a memory type: sizes and bounds of the accessors, refused sizes and types,
// sharing between objects and processes, the Windows-like lifetime (also when every holder is
// killed), regions made by someone else, and the named lock when its holder dies. The cases that
// need our Linux layer's test seam or /dev/shm's files are Linux-only; the rest run on both.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <future>
#include <memory>

#include "platform/common/fault.h"
#include "platform/common/framework.h"
#include "tests/signalmemory/memory_test_support.h"

namespace moxsm {
namespace fault {
void PrintTo(Op op, std::ostream* os) {
    switch (op) {
        case Op::CreateFileMapping: *os << "Mapping"; break;
        case Op::MapViewOfFile: *os << "View"; break;
        case Op::CreateNamedLock: *os << "Lock"; break;
        case Op::Allocate: *os << "LockAllocation"; break;
        default: *os << static_cast<int>(op);
    }
}
}  // namespace fault
}  // namespace moxsm

using namespace memtest;
using moxsm::fault::Live;
using moxsm::fault::Op;

namespace {

const char kControl[] = "MemoryType_Control";
const char kControlLock[] = "MemoryType_Control_Lock";

class RegionTest : public ::testing::Test {
protected:
    void TearDown() override { moxsm::fault::Reset(); }
    static void ExpectNothingHeld(const Client& c) {
        EXPECT_EQ(c.GetMemoryAddress(0), nullptr);
        EXPECT_EQ(c.GetMemoryData(0), nullptr);
        EXPECT_EQ(c.GetSignalData(), nullptr);
    }
    // The live counts of our Linux layer; on Windows the real API keeps no such count.
    static void ExpectNoPlatformObjects() {
        if (moxsm_test::kWindows) return;
        EXPECT_EQ(moxsm::fault::LiveCount(Live::View), 0);
        EXPECT_EQ(moxsm::fault::LiveCount(Live::Mapping), 0);
        EXPECT_EQ(moxsm::fault::LiveCount(Live::NamedObject), 0);
    }
};

TEST_F(RegionTest, DataSizeZeroGivesTheBareSignalBlock) {
    Client c;
    ASSERT_TRUE(c.CreateMemory(0));
    char* base = static_cast<char*>(c.GetMemoryAddress(0));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(c.GetMemoryAddress(79), base + 79);
    EXPECT_EQ(c.GetMemoryAddress(80), nullptr);
    EXPECT_EQ(c.GetSignalData(), base);
    for (DWORD off : {0u, 1u, 79u, 80u, 0xFFFFFFB0u, 0xFFFFFFFFu})
        EXPECT_EQ(c.GetMemoryData(off), nullptr) << off;
#if !defined(_WIN32)
    struct stat st;
    ASSERT_EQ(stat(ShmFile(kControl).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 80);
#endif
    EXPECT_TRUE(c.SendSignal(4, 63, 1));
    int on = 0;
    EXPECT_TRUE(c.GetSignalData(4, 63, on));
    EXPECT_EQ(on, 1);
}

TEST_F(RegionTest, AccessorsStopAtTheRegionAndTheDataArea) {
    Client c;
    ASSERT_TRUE(c.CreateMemory(100));
    const Client& cc = c;
    char* base = static_cast<char*>(c.GetMemoryAddress(0));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(c.GetMemoryAddress(179), base + 179);
    EXPECT_EQ(cc.GetMemoryAddress(179), base + 179);
    EXPECT_EQ(c.GetMemoryAddress(180), nullptr);
    EXPECT_EQ(cc.GetMemoryAddress(0xFFFFFFFF), nullptr);
    EXPECT_EQ(c.GetMemoryData(0), base + 80);
    EXPECT_EQ(cc.GetMemoryData(99), base + 179);
    // At the data size, at the largest offset, and where 80 + offset would wrap into the block.
    for (DWORD off : {100u, 0xFFFFFFFFu, 0xFFFFFFB0u, 0xFFFFFFC0u}) {
        EXPECT_EQ(c.GetMemoryData(off), nullptr) << off;
        EXPECT_EQ(cc.GetMemoryData(off), nullptr) << off;
    }
    c.DeleteMemory();
    c.DeleteMemory();  // nothing held: does nothing
    ExpectNothingHeld(c);
    EXPECT_EQ(cc.GetMemoryAddress(0), nullptr);
}

class RefusedSize : public RegionTest, public ::testing::WithParamInterface<uint64_t> {};

// Refused before any mapping is created or opened, also for sizes whose total would wrap; an
// object that held a region holds none afterwards.
TEST_P(RefusedSize, RefusedBeforeAnyMapping) {
    MOXSM_LINUX_ONLY_CASE();
    Client c;
    ASSERT_TRUE(c.CreateMemory(16));
    // The next mapping call fails: if the refused CreateMemory made one, it would use up this
    // failure and the CreateMemory below would succeed.
    moxsm::fault::FailNth(Op::CreateFileMapping, 1);
    EXPECT_FALSE(c.CreateMemory(static_cast<size_t>(GetParam())));
    ExpectNothingHeld(c);
    ExpectNoPlatformObjects();
    EXPECT_FALSE(NamedObjectExists(kControl));
    EXPECT_FALSE(c.CreateMemory(16));  // the scheduled failure was still pending
    moxsm::fault::Reset();
    EXPECT_TRUE(c.CreateMemory(16));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RefusedSize,
                         ::testing::Values(0xFFFFFFAFull, 0xFFFFFFB0ull, 0xFFFFFFFFull,
                                           0x100000000ull, 0x10000004Full, UINT64_MAX,
                                           UINT64_MAX - 79, UINT64_MAX - 80,
                                           UINT64_MAX - 0xFFFFFFAEull, 0x8000000000000000ull));

TEST_F(RegionTest, MemoryTypesWithoutARegionAreRefused) {
    for (int type : {3, -1, 100, INT32_MIN}) {
        Client c(type);
        EXPECT_FALSE(c.CreateMemory(16)) << type;
        EXPECT_FALSE(c.CreateMemory(0)) << type;
        ExpectNothingHeld(c);
        EXPECT_FALSE(c.SendSignal(0, 0, 1));
        EXPECT_FALSE(c.ClearSignalData());
    }
    ExpectNoPlatformObjects();
}

class FailedCreate : public RegionTest, public ::testing::WithParamInterface<Op> {};

// Each step's failure releases what the earlier steps built, including the region the object
// held before the call; nothing of the type is left in /dev/shm.
TEST_P(FailedCreate, LeavesNothingHeld) {
    MOXSM_LINUX_ONLY_CASE();
    Client c;
    ASSERT_TRUE(c.CreateMemory(64));
    ASSERT_TRUE(c.SendSignal(0, 1, 1));
    moxsm::fault::FailNth(GetParam(), 1);
    EXPECT_FALSE(c.CreateMemory(64));
    ExpectNothingHeld(c);
    ExpectNoPlatformObjects();
    EXPECT_FALSE(NamedObjectExists(kControl));
    EXPECT_FALSE(NamedObjectExists(kControlLock));
    moxsm::fault::Reset();
    ASSERT_TRUE(c.CreateMemory(64));
    int on = -1;
    EXPECT_TRUE(c.GetSignalData(0, 1, on));
    EXPECT_EQ(on, 0) << "the released region came back instead of a new one";
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedCreate,
                         ::testing::Values(Op::CreateFileMapping, Op::MapViewOfFile,
                                           Op::CreateNamedLock, Op::Allocate));

TEST_F(RegionTest, TwoObjectsOfOneTypeShareBytesAndSignals) {
    Client a, b;
    ASSERT_TRUE(a.CreateMemory(256));
    ASSERT_TRUE(b.CreateMemory(256));
    EXPECT_NE(a.GetMemoryData(0), b.GetMemoryData(0));  // two views of one region
    PutByte(a.GetMemoryData(255), 0, 0x5A);
    EXPECT_EQ(Byte(b.GetMemoryData(255), 0), 0x5A);
    ASSERT_TRUE(b.SendSignal(3, 17, 1));
    int on = 0;
    EXPECT_TRUE(a.GetSignalData(3, 17, on));
    EXPECT_EQ(on, 1);
}

TEST_F(RegionTest, DifferentTypesShareNothing) {
    Client inspect(MOXSM_MEMORY_TYPE_INSPECT), review(MOXSM_MEMORY_TYPE_REVIEW),
        control(MOXSM_MEMORY_TYPE_CONTROL);
    ASSERT_TRUE(inspect.CreateMemory(32));
    ASSERT_TRUE(review.CreateMemory(32));
    ASSERT_TRUE(control.CreateMemory(32));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(inspect.SendSignal(i, 2 * i, 1));
    for (DWORD off = 0; off < 32; ++off) PutByte(inspect.GetMemoryData(off), 0, 0xFF);
    for (Client* other : {&review, &control}) {
        for (unsigned char v : Bytes(other->GetMemoryAddress(0), 112)) EXPECT_EQ(v, 0);
    }
    for (const char* name :
         {"MemoryType_Inspect", "MemoryType_Review", "MemoryType_Control",
          "MemoryType_Inspect_Lock", "MemoryType_Review_Lock", "MemoryType_Control_Lock"})
        EXPECT_TRUE(NamedObjectExists(name)) << name;
}

TEST_F(RegionTest, TwoProcessesShareBytesAndSignalsAndCreateClearsNothing) {
    Child child({"hold", "2", "64"});
    ASSERT_EQ(child.ReadLine(), "ready");
    ASSERT_EQ(child.Ask("wdata 5 171"), "ok");
    ASSERT_EQ(child.Ask("set 1 7 1"), "ok");

    Client c;
    ASSERT_TRUE(c.CreateMemory(64));  // opens the child's region and finds it as it was left
    EXPECT_EQ(Byte(c.GetMemoryData(5), 0), 171);
    int on = 0;
    EXPECT_TRUE(c.GetSignalData(1, 7, on));
    EXPECT_EQ(on, 1);

    PutByte(c.GetMemoryData(63), 0, 42);
    ASSERT_TRUE(c.SendSignal(4, 63, 1));
    ASSERT_TRUE(c.SendSignal(1, 7, 0));
    EXPECT_EQ(child.Ask("rdata 63"), "42");
    EXPECT_EQ(child.Ask("get 4 63"), "1");
    EXPECT_EQ(child.Ask("get 1 7"), "0");
    child.Send("quit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(RegionTest, RegionOutlivesOneHolderAndVanishesWithTheLast) {
    auto a = std::make_unique<Client>();
    Client b;
    ASSERT_TRUE(a->CreateMemory(16));
    ASSERT_TRUE(b.CreateMemory(16));
    ASSERT_TRUE(a->SendSignal(2, 2, 1));
    PutByte(a->GetMemoryData(0), 0, 7);
    a.reset();
    EXPECT_TRUE(NamedObjectExists(kControl));
    EXPECT_EQ(Byte(b.GetMemoryData(0), 0), 7);

    // Another process holds it too: our last release leaves it to the child.
    Child child({"hold", "2", "16"});
    ASSERT_EQ(child.ReadLine(), "ready");
    b.DeleteMemory();
    EXPECT_TRUE(NamedObjectExists(kControl));
    EXPECT_TRUE(NamedObjectExists(kControlLock));
    EXPECT_EQ(child.Ask("rdata 0"), "7");
    EXPECT_EQ(child.Ask("get 2 2"), "1");
    child.Send("quit");
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_FALSE(NamedObjectExists(kControl));
    EXPECT_FALSE(NamedObjectExists(kControlLock));

    // The next creator gets a new, zero-filled region.
    ASSERT_TRUE(b.CreateMemory(16));
    for (unsigned char v : Bytes(b.GetMemoryAddress(0), 96)) EXPECT_EQ(v, 0);
    b.DeleteMemory();
    EXPECT_FALSE(NamedObjectExists(kControl));
}

TEST_F(RegionTest, AKilledHolderDoesNotKeepTheRegion) {
    Client c;
    ASSERT_TRUE(c.CreateMemory(32));
    Child child({"hold", "2", "32"});
    ASSERT_EQ(child.ReadLine(), "ready");
    ASSERT_EQ(child.Ask("wdata 0 5"), "ok");
    child.Kill();
    EXPECT_EQ(child.Wait(), -1);
    EXPECT_EQ(Byte(c.GetMemoryData(0), 0), 5);  // ours still, with what the child wrote
    c.DeleteMemory();                           // the last live holder removes it
    EXPECT_FALSE(NamedObjectExists(kControl));
    EXPECT_FALSE(NamedObjectExists(kControlLock));
}

TEST_F(RegionTest, AfterEveryHolderWasKilledTheNextCreateGetsANewRegion) {
    Child one({"hold", "2", "32"}), two({"hold", "2", "32"});
    ASSERT_EQ(one.ReadLine(), "ready");
    ASSERT_EQ(two.ReadLine(), "ready");
    ASSERT_EQ(one.Ask("wdata 3 99"), "ok");
    ASSERT_EQ(two.Ask("set 0 0 1"), "ok");
    one.Kill();
    two.Kill();
    EXPECT_EQ(one.Wait(), -1);
    EXPECT_EQ(two.Wait(), -1);
    // Nobody released it: on Linux the object is stale; Windows closed the killed ones' handles.
    EXPECT_EQ(NamedObjectExists(kControl), !moxsm_test::kWindows);

    Client c;
    ASSERT_TRUE(c.CreateMemory(32));
    for (unsigned char v : Bytes(c.GetMemoryAddress(0), 112)) ASSERT_EQ(v, 0);
    // The stale lock was re-made as well: a write does not wait.
    EXPECT_TRUE(c.SendSignal(0, 1, 1));
    c.DeleteMemory();
    EXPECT_FALSE(NamedObjectExists(kControl));
    EXPECT_FALSE(NamedObjectExists(kControlLock));
}

// Processes that create, open and release one region at the same moment never get a half-made
// one, and the last release leaves nothing behind.
TEST_F(RegionTest, ConcurrentCreatesAndReleasesAcrossProcesses) {
    std::vector<std::unique_ptr<Child>> churners;
    for (int i = 0; i < 4; ++i)
        churners.push_back(std::make_unique<Child>(std::vector<std::string>{"churn", "2", "1500"}));
    long total = 0;
    for (auto& child : churners) {
        std::string line = child->ReadLine(milliseconds(30000));
        long cycles = -1, failures = -1;
        ASSERT_EQ(sscanf(line.c_str(), "done %ld %ld", &cycles, &failures), 2) << line;
        EXPECT_EQ(failures, 0);
        EXPECT_GT(cycles, 10);
        total += cycles;
        EXPECT_EQ(child->Wait(), 0);
    }
    std::cout << "create/release cycles in 1.5 s by 4 processes: " << total << "\n";
    EXPECT_FALSE(NamedObjectExists(kControl));
    EXPECT_FALSE(NamedObjectExists(kControlLock));
}

TEST_F(RegionTest, AccessorsNarrowToASmallerRegionMadeByAnotherProcess) {
    Child child({"hold", "2", "16"});
    ASSERT_EQ(child.ReadLine(), "ready");
    Client c;
    ASSERT_TRUE(c.CreateMemory(4096));
    char* base = static_cast<char*>(c.GetMemoryAddress(0));
    ASSERT_NE(base, nullptr);
    // Linux sees the creator's 96 bytes; a Windows view shows them as one whole page.
    const DWORD seen = moxsm_test::kWindows ? 4096 : 96;
    EXPECT_EQ(c.GetMemoryAddress(seen - 1), base + seen - 1);
    EXPECT_EQ(c.GetMemoryAddress(seen), nullptr);
    EXPECT_EQ(c.GetMemoryData(seen - 81), base + seen - 1);
    EXPECT_EQ(c.GetMemoryData(seen - 80), nullptr);
    EXPECT_EQ(c.GetMemoryData(4095), nullptr);
    c.DeleteMemory();

    // A larger existing region: the object's own data size stays its bound.
    Child big({"hold", "1", "4096"});
    ASSERT_EQ(big.ReadLine(), "ready");
    Client r(MOXSM_MEMORY_TYPE_REVIEW);
    ASSERT_TRUE(r.CreateMemory(16));
    EXPECT_NE(r.GetMemoryData(15), nullptr);
    EXPECT_EQ(r.GetMemoryData(16), nullptr);
}

TEST_F(RegionTest, ExistingObjectSmallerThanTheSignalBlockIsRefused) {
    MOXSM_LINUX_ONLY_CASE();  // a Windows view shows whole pages: 40 bytes cannot be told apart
    // Another holder made the object with 40 bytes only.
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 40, kControl);
    ASSERT_NE(h, nullptr);
    Client c;
    EXPECT_FALSE(c.CreateMemory(16));
    ExpectNothingHeld(c);
    EXPECT_EQ(moxsm::fault::LiveCount(Live::View), 0);
    EXPECT_EQ(moxsm::fault::LiveCount(Live::Mapping), 1);  // our own handle only
    CloseHandle(h);
    EXPECT_FALSE(NamedObjectExists(kControl));
    EXPECT_TRUE(c.CreateMemory(16));
}

#if !defined(_WIN32)
TEST_F(RegionTest, ObjectsAreOwnerOnly) {
    mode_t old = umask(0);  // the mode must not depend on the caller's umask
    Client c;
    bool created = c.CreateMemory(16);
    umask(old);
    ASSERT_TRUE(created);
    for (const char* name : {kControl, kControlLock}) {
        struct stat st;
        ASSERT_EQ(stat(ShmFile(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(st.st_uid, geteuid()) << name;
    }
}

TEST_F(RegionTest, ObjectOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object of another user";
    std::string path = "/" + moxsm_test::NamePrefix() + kControl;
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    Client c;
    EXPECT_FALSE(c.CreateMemory(16));
    ExpectNothingHeld(c);
    ExpectNoPlatformObjects();
    EXPECT_TRUE(NamedObjectExists(kControl));  // not ours to remove
    shm_unlink(path.c_str());
}
#endif

// A process killed while it holds the memory type's lock does not stall the other writers.
TEST_F(RegionTest, LockOfAKilledHolderIsRecovered) {
    Client c;
    ASSERT_TRUE(c.CreateMemory(16));
    ASSERT_TRUE(c.SendSignal(2, 5, 1));
    Child locker({"lock", kControlLock});
    ASSERT_EQ(locker.ReadLine(), "locked");

    // While the child lives and holds it, a writer waits.
    auto blocked = std::async(std::launch::async, [&] { return c.SendSignal(2, 6, 1); });
    EXPECT_EQ(blocked.wait_for(milliseconds(300)), std::future_status::timeout);

    locker.Kill();  // not reaped yet: a zombie counts as dead too
    auto start = Clock::now();
    ASSERT_EQ(blocked.wait_for(milliseconds(15000)), std::future_status::ready)
        << "the writer still waits for the killed holder";
    EXPECT_TRUE(blocked.get());
    std::cout << "writer went on "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()
              << " ms after the holder was killed\n";
    EXPECT_EQ(locker.Wait(), -1);

    // Another process's writes go on too, and the words are whole.
    Child writer({"hold", "2", "16"});
    ASSERT_EQ(writer.ReadLine(), "ready");
    EXPECT_EQ(writer.Ask("set 2 7 1", milliseconds(15000)), "ok");
    EXPECT_EQ(Word(c.GetSignalData(), 2), (1ull << 5) | (1ull << 6) | (1ull << 7));
    writer.Send("quit");
    EXPECT_EQ(writer.Wait(), 0);
}

// The lock's only holder died holding it: the next create finds the object stale and gets a
// free lock.
TEST_F(RegionTest, LockLeftTakenByItsOnlyHolderIsFreeForTheNextCreate) {
    Child locker({"lock", kControlLock});
    ASSERT_EQ(locker.ReadLine(), "locked");
    locker.Kill();
    EXPECT_EQ(locker.Wait(), -1);
    // Stale on Linux; Windows closed the killed holder's handle, so the next create makes a new one.
    EXPECT_EQ(NamedObjectExists(kControlLock), !moxsm_test::kWindows);
    Client c;
    ASSERT_TRUE(c.CreateMemory(16));
    auto write = std::async(std::launch::async, [&] { return c.SendSignal(0, 0, 1); });
    ASSERT_EQ(write.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_TRUE(write.get());
}

}  // namespace
