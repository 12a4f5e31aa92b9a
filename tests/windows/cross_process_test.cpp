// Two Windows processes on one memory type, through MoxSharedMemory.dll: a peer started with
// CreateProcess opens the region this process created, sees its signal and data, and answers;
// this process's monitor reports the peer's signal, and writes of both processes to one signal
// word, made at the same time under the memory type's named lock, all survive.
#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "tests/support/child_process.h"

using moxsm_test::ChildProcess;

namespace {

using Change = std::tuple<int, int, int, int>;  // memory type, word, bit, value

class CRecordingParent : public ISMemoryInterface2Parent {
public:
    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override {
        if (nIndex != 3) return;  // word 4 churns; word 3 carries the peer's answer
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.emplace_back(nMemoryType, nIndex, nBit, bOn);
    }
    bool Saw(const Change& change) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Change& c : m_changes)
            if (c == change) return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Change> m_changes;
};

class CTestMemory : public CSMemoryInterface {
public:
    CTestMemory(int nMemoryType, ISMemoryInterface2Parent* pParent)
        : CSMemoryInterface(nMemoryType, pParent, 50) {}
    using CSMemoryInterface::CreateMemory;
};

// The peer, next to this program, on the memory type.
ChildProcess StartPeer(int nMemoryType, int nRounds) {
    return ChildProcess({std::to_string(nMemoryType), std::to_string(nRounds)},
                        "/windows_peer.exe");
}

int Signal(const CTestMemory& memory, int nIndex, int nBit) {
    int bOn = -1;
    return memory.GetSignalData(nIndex, nBit, bOn) ? bOn : -1;
}

}  // namespace

TEST(WindowsCrossProcess, PeerSeesOurStateAndOurMonitorSeesItsAnswer) {
    const int nType = MOXSM_MEMORY_TYPE_CONTROL;
    CRecordingParent parent;
    CTestMemory memory(nType, &parent);
    ASSERT_TRUE(memory.CreateMemory(256));
    ASSERT_TRUE(memory.ClearSignalData());
    ASSERT_TRUE(memory.SendSignal(1, 5, 1));
    char* pData = static_cast<char*>(memory.GetMemoryData(0));
    ASSERT_NE(pData, nullptr);
    strcpy(pData, "from the first process");
    ASSERT_TRUE(memory.StartThread());

    ChildProcess peer = StartPeer(nType, 300);
    ASSERT_TRUE(peer.Started()) << "could not start windows_peer.exe";

    // Our half of word 4 (bits 0..31), toggled while the peer toggles its half, until it is done.
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);  // the peer ends long before
    for (int nRound = 0; Signal(memory, 0, 1) != 1 && std::chrono::steady_clock::now() < giveUp;
         ++nRound) {
        for (int nBit = 0; nBit < 32; ++nBit) memory.SendSignal(4, nBit, nRound % 2);
    }
    for (int nBit = 0; nBit < 32; ++nBit) ASSERT_TRUE(memory.SendSignal(4, nBit, 1));

    EXPECT_EQ(peer.ReadLine(std::chrono::milliseconds(60000)), "done");
    ASSERT_EQ(peer.Wait(std::chrono::milliseconds(60000)), 0)
        << "the peer's failure code (peer.cpp)";

    // What the peer wrote, seen here.
    EXPECT_STREQ(static_cast<const char*>(memory.GetMemoryData(64)), "from the peer");
    EXPECT_EQ(Signal(memory, 3, 40), 1);
    const unsigned long long* pWords =
        static_cast<const unsigned long long*>(memory.GetSignalData());
    ASSERT_NE(pWords, nullptr);
    EXPECT_EQ(pWords[4], ~0ull) << "a write of one process was lost";

    // Our monitor reports the peer's signal: bit 40 is weighted within the high half, 1 << 8.
    const Change expected(nType, 3, 40, 1 << 8);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!parent.Saw(expected) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    memory.StopThread();
    EXPECT_TRUE(parent.Saw(expected));
}

TEST(WindowsCrossProcess, RegionOutlivesThePeerAndEndsWithTheLastHolder) {
    const int nType = MOXSM_MEMORY_TYPE_REVIEW;
    {
        CTestMemory memory(nType, nullptr);
        ASSERT_TRUE(memory.CreateMemory(256));
        ASSERT_TRUE(memory.SendSignal(1, 5, 1));
        strcpy(static_cast<char*>(memory.GetMemoryData(0)), "from the first process");
        ChildProcess peer = StartPeer(nType, 1);
        ASSERT_TRUE(peer.Started());
        ASSERT_EQ(peer.Wait(std::chrono::milliseconds(60000)), 0);
        // The peer has gone; its answer stays while we hold the region.
        EXPECT_STREQ(static_cast<const char*>(memory.GetMemoryData(64)), "from the peer");
    }
    // We were the last holder: the next creator starts from a zero-filled region.
    CTestMemory memory(nType, nullptr);
    ASSERT_TRUE(memory.CreateMemory(256));
    EXPECT_EQ(Signal(memory, 1, 5), 0);
    EXPECT_EQ(static_cast<const char*>(memory.GetMemoryData(0))[0], 0);
}
