// The layer's inspection of its named objects: held, left behind or absent, with the size; the
// removal of what was left behind, which never touches a held object, also when the system
// cannot say whether it is held.
#include "platform/inspect.h"

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/posix/sys.h"
#endif

namespace {

using moxsm::inspect::Probe;
using moxsm::inspect::State;

// A holder of one memory type's region.
class Client : public CSMemoryInterface {
public:
    explicit Client(int nType = MOXSM_MEMORY_TYPE_CONTROL)
        : CSMemoryInterface(nType, nullptr, 100) {}
    using CSMemoryInterface::CreateMemory;
};

constexpr char kControl[] = "MemoryType_Control";
constexpr char kReview[] = "MemoryType_Review";

#if !defined(_WIN32)
// What holders that all died leave: the object with its name and no holder's lock.
void LeaveBehind(const char* name, off_t size) {
    const std::string path = "/" + moxsm_test::NamePrefix() + name;
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}
#endif

TEST(Inspect, HeldRegionWithItsSizeAndAbsentName) {
    EXPECT_EQ(Probe(kControl).state, State::Absent);
    EXPECT_EQ(Probe(kControl).size, 0u);
    {
        Client c;
        ASSERT_TRUE(c.CreateMemory(16));
        const moxsm::inspect::Object held = Probe(kControl);
        EXPECT_EQ(held.state, State::Held);
        if (moxsm_test::kWindows)
            EXPECT_GE(held.size, 96u);  // Wine reports whole pages
        else
            EXPECT_EQ(held.size, 96u);
        EXPECT_FALSE(moxsm::inspect::RemoveLeftBehind(kControl));
        EXPECT_EQ(Probe(kControl).state, State::Held);
        EXPECT_TRUE(c.SendSignal(0, 1, 1));  // the holder is undisturbed
        EXPECT_EQ(Probe(kReview).state, State::Absent);
    }
    EXPECT_EQ(Probe(kControl).state, State::Absent);  // released by its last holder
}

TEST(Inspect, LeftBehindObjectIsReportedAndRemoved) {
    MOXSM_LINUX_ONLY_CASE();
#if !defined(_WIN32)
    LeaveBehind(kReview, 120);
    const moxsm::inspect::Object left = Probe(kReview);
    EXPECT_EQ(left.state, State::LeftBehind);
    EXPECT_EQ(left.size, 120u);
    EXPECT_NE(left.instance, 0u);
    EXPECT_TRUE(moxsm::inspect::RemoveLeftBehind(kReview));
    EXPECT_EQ(Probe(kReview).state, State::Absent);
    EXPECT_FALSE(moxsm::inspect::RemoveLeftBehind(kReview));  // nothing left to remove

    // The next holder of a left-behind name starts it afresh, with the size it asks for.
    LeaveBehind(kReview, 120);
    Client c(MOXSM_MEMORY_TYPE_REVIEW);
    ASSERT_TRUE(c.CreateMemory(8));
    EXPECT_EQ(Probe(kReview).state, State::Held);
    EXPECT_EQ(Probe(kReview).size, 88u);
#endif
}

TEST(Inspect, RemoveLeftoversTakesOnlyWhatNoOneHolds) {
    MOXSM_LINUX_ONLY_CASE();
#if !defined(_WIN32)
    Client held;
    ASSERT_TRUE(held.CreateMemory(16));
    LeaveBehind(kReview, 100);
    const std::string& prefix = moxsm_test::NamePrefix();
    // The held region, its lock and its wake-up count stay; the left-behind review region goes.
    EXPECT_EQ(moxsm::inspect::RemoveLeftovers(prefix), 1);
    EXPECT_EQ(Probe(kReview).state, State::Absent);
    EXPECT_EQ(Probe(kControl).state, State::Held);
    EXPECT_EQ(Probe("MemoryType_Control_Lock").state, State::Held);
    EXPECT_EQ(Probe("MemoryType_Control_Wake").state, State::Held);
    EXPECT_EQ(moxsm::inspect::Names(prefix).size(), 3u);
    EXPECT_EQ(moxsm::inspect::RemoveLeftovers(""), 0);  // never everything of everyone
#endif
}

TEST(Inspect, WhenTheSystemCannotTellAnObjectCountsAsHeld) {
    MOXSM_LINUX_ONLY_CASE();
#if !defined(_WIN32)
    using moxsm::posix::sys::Call;
    LeaveBehind(kReview, 100);
    moxsm::posix::sys::FailAlways(Call::Fcntl, EIO);
    EXPECT_EQ(Probe(kReview).state, State::Held);
    EXPECT_FALSE(moxsm::inspect::RemoveLeftBehind(kReview));
    EXPECT_EQ(moxsm::inspect::RemoveLeftovers(moxsm_test::NamePrefix()), 0);
    moxsm::posix::sys::Reset();
    EXPECT_EQ(Probe(kReview).state, State::LeftBehind);
    EXPECT_TRUE(moxsm::inspect::RemoveLeftBehind(kReview));
#endif
}

TEST(Inspect, NamePrefixProblemNamesABadPrefix) {
    MOXSM_LINUX_ONLY_CASE();
#if !defined(_WIN32)
    EXPECT_EQ(moxsm::inspect::NamePrefixProblem(), "");
    const std::string saved = moxsm_test::NamePrefix();
    setenv("MOXSM_NAME_PREFIX", "a/b", 1);
    const std::string problem = moxsm::inspect::NamePrefixProblem();
    EXPECT_EQ(Probe(kControl).state, State::Absent);
    setenv("MOXSM_NAME_PREFIX", saved.c_str(), 1);
    EXPECT_NE(problem.find("'a/b' is not a plain name"), std::string::npos) << problem;
#endif
}

}  // namespace
