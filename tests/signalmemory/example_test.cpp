// Runs the README's client example as a child of the test (so that it uses the test's name
// prefix): it must see its own signal and its pulse, read its data back and leave no region.
#include "memory_test_support.h"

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
    EXPECT_TRUE(has("change: type 2 signal (0,3) on"));
    EXPECT_TRUE(has("change: type 2 signal (1,0) on"));
    EXPECT_TRUE(has("change: type 2 signal (1,0) off"));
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
    EXPECT_EQ(holder.Ask("get 1 0"), "0");   // the pulse ended off
    EXPECT_EQ(holder.Ask("get 0 3"), "0");   // the example turned ready off before leaving
    holder.Send("quit");
    EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
