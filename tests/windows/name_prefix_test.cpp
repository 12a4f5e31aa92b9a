// MOXSM_NAME_PREFIX on Windows: the prefix goes before every name of a memory type, so two
// processes with one prefix share a region, two prefixes (or a prefix and none) keep them apart,
// and a prefix of "Global\" puts the names in the global namespace. A prefix that could reach
// another folder of the object namespace is refused as a bad name. The peer (windows_peer.exe)
// inherits the prefix set here when it is started; it ends with 0 when it saw this process's
// signal and data, with 12 when it found a fresh region instead.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <ostream>
#include <string>

#include "MoxSharedMemory.h"
#include "MoxSharedMemoryC.h"
#include "gtest/gtest.h"
#include "platform/inspect.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace {

class CTestMemory : public CSMemoryInterface {
public:
    explicit CTestMemory(int nMemoryType) : CSMemoryInterface(nMemoryType, nullptr, 50) {}
    using CSMemoryInterface::CreateMemory;
};

// Sets this process's prefix as the system and the C runtime keep it; nullptr unsets it.
void SetPrefix(const char* prefix) {
    SetEnvironmentVariableA("MOXSM_NAME_PREFIX", prefix);
    _putenv_s("MOXSM_NAME_PREFIX", prefix ? prefix : "");
}

// Restores the suite's own prefix when a case ends, however it ends.
class NamePrefix : public testing::Test {
protected:
    void TearDown() override { SetPrefix(m_saved.c_str()); }
    std::string Unique(const char* tag) const {
        return std::string(tag) + std::to_string(GetCurrentProcessId()) + "_";
    }

private:
    std::string m_saved = moxsm_test::NamePrefix();
};

struct PeerCase {
    const char* label;
    const char* ours;   // with this process's id appended
    const char* peers;  // likewise; nullptr: the peer has no prefix at all
    int peerExit;       // 0 together, 12 apart
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.label; }

class NamePrefixPeer : public NamePrefix, public testing::WithParamInterface<PeerCase> {};

TEST_P(NamePrefixPeer, PeerSharesTheRegionExactlyWhenItsPrefixIsOurs) {
    const PeerCase& c = GetParam();
    const std::string ours = Unique(c.ours);
    SetPrefix(ours.c_str());
    CTestMemory memory(MOXSM_MEMORY_TYPE_REVIEW);
    ASSERT_TRUE(memory.CreateMemory(256));
    ASSERT_TRUE(memory.SendSignal(1, 5, 1));
    strcpy(static_cast<char*>(memory.GetMemoryData(0)), "from the first process");
    EXPECT_EQ(moxsm::inspect::Probe("MemoryType_Review").state, moxsm::inspect::State::Held);

    // The peer inherits the environment as it is at its start.
    const std::string peers = c.peers ? Unique(c.peers) : std::string();
    SetPrefix(c.peers ? peers.c_str() : nullptr);
    moxsm_test::ChildProcess peer({std::to_string(MOXSM_MEMORY_TYPE_REVIEW), "1"},
                                  "/windows_peer.exe");
    SetPrefix(ours.c_str());
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.Wait(std::chrono::milliseconds(60000)), c.peerExit);
    if (c.peerExit == 0)
        EXPECT_STREQ(static_cast<const char*>(memory.GetMemoryData(64)), "from the peer");
    else
        EXPECT_EQ(static_cast<const char*>(memory.GetMemoryData(64))[0], 0);
}

const PeerCase kPeerCases[] = {
    {"SamePrefix", "moxsmA", "moxsmA", 0},
    {"OtherPrefix", "moxsmA", "moxsmB", 12},
    {"NoPrefix", "moxsmA", nullptr, 12},
    {"SameGlobalPrefix", "Global\\moxsmG", "Global\\moxsmG", 0},
    {"GlobalAndOtherGlobal", "Global\\moxsmG", "Global\\moxsmH", 12},
};

INSTANTIATE_TEST_SUITE_P(Table, NamePrefixPeer, testing::ValuesIn(kPeerCases),
                         [](const testing::TestParamInfo<PeerCase>& i) { return i.param.label; });

// The prefix does not leak into the names a process without it uses: with the prefix gone, the
// same memory type is another (fresh) region.
TEST_F(NamePrefix, WithoutThePrefixTheNameIsAnotherObject) {
    const std::string ours = Unique("moxsmC");
    SetPrefix(ours.c_str());
    CTestMemory prefixed(MOXSM_MEMORY_TYPE_INSPECT);
    ASSERT_TRUE(prefixed.CreateMemory(128));
    ASSERT_TRUE(prefixed.SendSignal(2, 3, 1));
    SetPrefix(nullptr);
    EXPECT_EQ(moxsm::inspect::Probe("MemoryType_Inspect").state, moxsm::inspect::State::Absent);
    CTestMemory plain(MOXSM_MEMORY_TYPE_INSPECT);
    ASSERT_TRUE(plain.CreateMemory(128));
    int bOn = -1;
    ASSERT_TRUE(plain.GetSignalData(2, 3, bOn));
    EXPECT_EQ(bOn, 0);
}

class NamePrefixRefused : public NamePrefix, public testing::WithParamInterface<const char*> {};

TEST_P(NamePrefixRefused, CreateFailsAsABadNameAndInspectionSaysWhy) {
    SetPrefix(GetParam());
    CTestMemory memory(MOXSM_MEMORY_TYPE_CONTROL);
    EXPECT_FALSE(memory.CreateMemory(64));
    EXPECT_EQ(moxsm_last_create_result(nullptr), MOXSM_E_BAD_NAME);
    const std::string problem = moxsm::inspect::NamePrefixProblem();
    EXPECT_NE(problem.find(std::string("'") + GetParam() + "' is not a plain name"),
              std::string::npos)
        << problem;
    EXPECT_EQ(moxsm::inspect::Probe("MemoryType_Control").state, moxsm::inspect::State::Absent);
}

// A second separator would reach another folder of the object namespace; "/" and ".." have no
// place in a name either; only Global\ and Local\, spelt so, are namespaces (Windows would take
// "global\" too, Wine would not: one spelling keeps both alike).
INSTANTIATE_TEST_SUITE_P(Table, NamePrefixRefused,
                         testing::Values("a/b", "..\\up", "Global\\a\\b", "Session\\1\\x",
                                         "BaseNamedObjects\\x", "a b", "global\\x"));

TEST_F(NamePrefix, NamespaceAloneOrWithAPlainNameIsAccepted) {
    for (const char* prefix : {"Global\\", "Local\\", "Local\\moxsm_x.-"}) {
        SetPrefix(prefix);
        EXPECT_EQ(moxsm::inspect::NamePrefixProblem(), "") << prefix;
        CTestMemory memory(MOXSM_MEMORY_TYPE_CONTROL);
        EXPECT_TRUE(memory.CreateMemory(64)) << prefix;
    }
}

}  // namespace
