// Runs the README's client example as a child of the test (so that it uses the test's name
// prefix): it must see its own signal and its pulse, read its data back and leave no region.
#include "tests/signalmemory/memory_test_support.h"

using namespace memtest;

namespace {

TEST(ClientExample, RunsAndSeesItsSignalsAndPulse) {
    Child example({}, MOXSM_CLIENT_EXAMPLE);
    std::vector<std::string> lines;
    for (;;) {
        std::string line = example.ReadLine(milliseconds(20000));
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
    EXPECT_TRUE(has("change: type 2 signal (0,4) on"));
    EXPECT_TRUE(has("change: type 2 signal (1,4) on"));
    EXPECT_TRUE(has("change: type 2 signal (1,4) off"));
    EXPECT_TRUE(has("parts 42, spindle 36.5, recipe bracket-7"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done");
    EXPECT_FALSE(NamedObjectExists("MemoryType_Control"));
    EXPECT_FALSE(NamedObjectExists("MemoryType_Control_Lock"));
}

// While another process holds the region, the example's signals reach it.
TEST(ClientExample, AnotherHolderSeesTheExamplesData) {
    Child holder({"hold", "2", "40"});
    ASSERT_EQ(holder.ReadLine(), "ready");
    Child example({}, MOXSM_CLIENT_EXAMPLE);
    EXPECT_EQ(example.Wait(milliseconds(20000)), 0);
    EXPECT_EQ(holder.Ask("rdata 0"), "42");  // nPartCount, little-endian
    EXPECT_EQ(holder.Ask("get 1 4"), "0");   // the pulse ended off
    EXPECT_EQ(holder.Ask("get 0 4"), "0");   // the example turned ready off before leaving
    holder.Send("quit");
    EXPECT_EQ(holder.Wait(), 0);
}

// Lines of a child until its output ends.
std::vector<std::string> AllLines(Child& c) {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = c.ReadLine(milliseconds(30000));
        if (line == "<eof>" || line == "<timeout>") break;
        lines.push_back(line);
    }
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& s) {
    for (const auto& l : lines)
        if (l == s) return true;
    return false;
}

// Two copies as stations 1 and 2, the second started while the first runs (its pulse pending):
// each sees the other's ready signal, both succeed, and a third holder finds every signal off
// after both have ended.
TEST(ClientExample, TwoOverlappingCopiesSeeEachOtherAndLeaveNothingOn) {
    Child holder({"hold", "2", "40"});
    ASSERT_EQ(holder.ReadLine(), "ready");
    Child first({"1"}, MOXSM_CLIENT_EXAMPLE);
    std::this_thread::sleep_for(milliseconds(500));
    Child second({"2"}, MOXSM_CLIENT_EXAMPLE);
    std::vector<std::string> a = AllLines(first), b = AllLines(second);
    EXPECT_EQ(first.Wait(milliseconds(30000)), 0);
    EXPECT_EQ(second.Wait(milliseconds(30000)), 0);
    EXPECT_TRUE(Has(a, "change: type 2 signal (0,5) on")) << "station 1 missed station 2";
    EXPECT_TRUE(Has(b, "change: type 2 signal (0,4) on")) << "station 2 missed station 1";
    EXPECT_TRUE(Has(a, "peer station 2 seen"));
    EXPECT_TRUE(Has(b, "peer station 1 seen"));
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.back(), "done");
    EXPECT_EQ(b.back(), "done");
    for (int i = 0; i < 5; ++i)
        for (int bit = 0; bit < 64; ++bit)
            EXPECT_EQ(holder.Ask("get " + std::to_string(i) + " " + std::to_string(bit)), "0")
                << "signal " << i << ":" << bit << " stayed on";
    holder.Send("quit");
    EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
