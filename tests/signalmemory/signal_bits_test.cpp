// The signal bits: where each signal lives in the block, what no write touches, the refused
// addresses (which take no lock), the clear, and writers in several processes at once.
#include <climits>
#include <future>
#include <memory>

#include "platform/common/framework.h"
#include "tests/signalmemory/memory_test_support.h"

using namespace memtest;

namespace {}  // namespace

// The exported GetSignalData, as binaries built before the header's inline form call it: the
// address of the inline form names the library's own. Not constant (and not local to this file),
// so that the compiler cannot call the inline form through it. "const int" as declared.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
extern const int (CSMemoryInterface::*g_exportedGet)(int, int, int&) const;
const int (CSMemoryInterface::*g_exportedGet)(int, int,
                                              int&) const = &CSMemoryInterface::GetSignalData;
#pragma GCC diagnostic pop

namespace {

struct BitPlace {
    int index, bit;
    size_t byte;         // offset of the byte that holds the signal
    unsigned char mask;  // the signal within that byte
};
void PrintTo(const BitPlace& p, std::ostream* os) { *os << "(" << p.index << "," << p.bit << ")"; }

class SignalPlace : public ::testing::TestWithParam<BitPlace> {};

// Turning one signal on sets exactly one bit of the 80-byte block, the one the layout names,
// and every other signal still reads off; turning it off restores the block.
TEST_P(SignalPlace, OneSignalIsOneBitOfTheBlock) {
    const BitPlace p = GetParam();
    Client c;
    ASSERT_TRUE(c.CreateMemory(8));
    const void* block = c.GetSignalData();
    ASSERT_TRUE(c.SendSignal(p.index, p.bit, 1));
    std::vector<unsigned char> bytes = Bytes(block, 80);
    for (size_t i = 0; i < 80; ++i) EXPECT_EQ(bytes[i], i == p.byte ? p.mask : 0) << "byte " << i;
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 64; ++b) {
            int on = -1, exported = -1;
            ASSERT_TRUE(c.GetSignalData(i, b, on));
            EXPECT_EQ(on, i == p.index && b == p.bit ? 1 : 0) << i << "," << b;
            ASSERT_TRUE((c.*g_exportedGet)(i, b, exported));
            EXPECT_EQ(exported, on) << i << "," << b;
        }
    ASSERT_TRUE(c.SendSignal(p.index, p.bit, 0));
    for (unsigned char v : Bytes(block, 80)) EXPECT_EQ(v, 0);
}

INSTANTIATE_TEST_SUITE_P(Layout, SignalPlace,
                         ::testing::Values(BitPlace{0, 0, 0, 0x01}, BitPlace{0, 63, 7, 0x80},
                                           BitPlace{0, 31, 3, 0x80}, BitPlace{0, 32, 4, 0x01},
                                           BitPlace{1, 0, 8, 0x01}, BitPlace{1, 32, 12, 0x01},
                                           BitPlace{2, 13, 17, 0x20}, BitPlace{3, 63, 31, 0x80},
                                           BitPlace{4, 0, 32, 0x01}, BitPlace{4, 63, 39, 0x80}));

TEST(SignalBits, WritesKeepTheOtherBitsAndNeverTouchTheReservedBytes) {
    Client c;
    ASSERT_TRUE(c.CreateMemory(8));
    void* block = c.GetMemoryAddress(0);
    for (size_t i = 40; i < 80; ++i) PutByte(block, i, static_cast<unsigned char>(0xA0 + i));
    // Every signal on, one by one, then every second one off: each write changes its bit only.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 64; ++b) ASSERT_TRUE(c.SendSignal(i, b, 1));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Word(block, i), ~0ull) << i;
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 64; b += 2) ASSERT_TRUE(c.SendSignal(i, b, 0));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Word(block, i), 0xAAAAAAAAAAAAAAAAull) << i;
    // Bit 31 alone leaves 32..63 as they are, and the other way round.
    ASSERT_TRUE(c.SendSignal(0, 31, 0));
    EXPECT_EQ(Word(block, 0), 0xAAAAAAAA2AAAAAAAull);
    ASSERT_TRUE(c.SendSignal(0, 32, 1));
    EXPECT_EQ(Word(block, 0), 0xAAAAAAAB2AAAAAAAull);
    for (size_t i = 40; i < 80; ++i)
        EXPECT_EQ(Byte(block, i), static_cast<unsigned char>(0xA0 + i)) << "reserved byte " << i;
}

TEST(SignalBits, AnyNonZeroValueTurnsASignalOn) {
    Client c;
    ASSERT_TRUE(c.CreateMemory(8));
    for (int v : {2, -1, INT_MIN, INT_MAX}) {
        ASSERT_TRUE(c.SendSignal(1, 9, v)) << v;
        int on = -1;
        ASSERT_TRUE(c.GetSignalData(1, 9, on));
        EXPECT_EQ(on, 1) << v;  // read back as 1, whatever was written
        ASSERT_TRUE(c.SendSignal(1, 9, 0));
        ASSERT_TRUE(c.GetSignalData(1, 9, on));
        EXPECT_EQ(on, 0);
    }
    ASSERT_TRUE(c.SendSignal(1, 9, 0));  // writing the value it has already: TRUE, no change
    EXPECT_EQ(Word(c.GetSignalData(), 1), 0u);
}

struct Address {
    int index, bit;
};
void PrintTo(const Address& a, std::ostream* os) { *os << "(" << a.index << "," << a.bit << ")"; }

class RefusedAddress : public ::testing::TestWithParam<Address> {};

// Out-of-range addresses are refused before the lock: the test holds the memory type's lock
// the whole time, so a call that took it would hang instead of returning FALSE.
TEST_P(RefusedAddress, FalseWithoutLockOrWrite) {
    const Address a = GetParam();
    Client c;
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SendSignal(0, 0, 1));
    std::vector<unsigned char> before = Bytes(c.GetSignalData(), 80);
    CMoxNamedSemaphore lock(1, 1, "MemoryType_Control_Lock", nullptr);
    ASSERT_TRUE(lock.IsValid());
    ASSERT_TRUE(lock.Lock(INFINITE));
    auto calls = std::async(std::launch::async, [&] {
        bool ok = true;
        for (int v : {1, 0}) {
            ok = ok && !c.SendSignal(a.index, a.bit, v);
            int on = 77;
            ok = ok && !c.GetSignalData(a.index, a.bit, on) && on == 77;
            ok = ok && !(c.*g_exportedGet)(a.index, a.bit, on) && on == 77;
        }
        return ok;
    });
    bool returned = calls.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    lock.Unlock();
    ASSERT_TRUE(returned) << "a refused call waited for the lock";
    EXPECT_TRUE(calls.get());
    EXPECT_EQ(Bytes(c.GetSignalData(), 80), before);
}

INSTANTIATE_TEST_SUITE_P(Ranges, RefusedAddress,
                         ::testing::Values(Address{5, 0}, Address{-1, 0}, Address{0, 64},
                                           Address{0, -1}, Address{INT_MAX, 0}, Address{0, INT_MIN},
                                           Address{5, 64}));

TEST(SignalBits, WithoutARegionEverythingIsRefused) {
    Client c;
    for (int pass = 0; pass < 2; ++pass) {  // never held, and after DeleteMemory
        int on = 77;
        EXPECT_FALSE(c.SendSignal(0, 0, 1));
        EXPECT_FALSE(c.GetSignalData(0, 0, on));
        EXPECT_FALSE((c.*g_exportedGet)(0, 0, on));
        EXPECT_EQ(on, 77);
        EXPECT_EQ(c.GetSignalData(), nullptr);
        EXPECT_FALSE(c.ClearSignalData());
        ASSERT_TRUE(c.CreateMemory(8));
        c.DeleteMemory();
    }
}

TEST(SignalBits, ClearZeroesTheBlockForEveryHolderAndLeavesTheData) {
    Client a, b;
    ASSERT_TRUE(a.CreateMemory(64));
    ASSERT_TRUE(b.CreateMemory(64));
    void* block = a.GetMemoryAddress(0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.SendSignal(i, 7 * i + 1, 1));
    for (size_t i = 40; i < 80; ++i) PutByte(block, i, 0xEE);
    for (DWORD off = 0; off < 64; ++off)
        PutByte(a.GetMemoryData(off), 0, static_cast<unsigned char>(off + 1));
    ASSERT_TRUE(a.ClearSignalData());
    for (unsigned char v : Bytes(b.GetSignalData(), 80)) EXPECT_EQ(v, 0);
    for (int i = 0; i < 5; ++i)
        for (int bit = 0; bit < 64; ++bit) {
            int on = -1;
            ASSERT_TRUE(b.GetSignalData(i, bit, on));
            ASSERT_EQ(on, 0);
        }
    for (DWORD off = 0; off < 64; ++off) EXPECT_EQ(Byte(b.GetMemoryData(off), 0), off + 1) << off;
}

// Processes turning different bits of one word on and off at the same time lose none of their
// writes: before each write a process checks that its bit still holds what it wrote last.
TEST(SignalBits, WritersInSeveralProcessesLoseNothing) {
    const int kBits[] = {0, 31, 32, 63};
    std::vector<std::unique_ptr<Child>> children;
    for (size_t i = 0; i < 4; ++i) {
        children.push_back(std::make_unique<Child>(std::vector<std::string>{"hold", "2", "8"}));
        ASSERT_EQ(children.back()->ReadLine(), "ready");
    }
    Client c;
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SendSignal(2, 40, 1));  // a bit nobody touches
    for (size_t i = 0; i < 4; ++i)
        children[i]->Send("stress 2 " + std::to_string(kBits[i]) + " 2000");
    long total = 0;
    for (size_t i = 0; i < 4; ++i) {
        std::string line = children[i]->ReadLine(milliseconds(30000));
        long writes = -1, lost = -1;
        ASSERT_EQ(sscanf(line.c_str(), "done %ld %ld", &writes, &lost), 2) << line;
        EXPECT_EQ(lost, 0) << "bit " << kBits[i];
        EXPECT_GT(writes, 100) << "bit " << kBits[i];
        total += writes;
    }
    std::cout << "writes in 2 s by 4 processes: " << total << "\n";
    // Each child leaves its bit on; the untouched bit is still on too.
    unsigned long long expected = 1ull << 40;
    for (int b : kBits) expected |= 1ull << b;
    EXPECT_EQ(Word(c.GetSignalData(), 2), expected);
    for (auto& child : children) child->Send("quit");
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
