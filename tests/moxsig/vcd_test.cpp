// Value change dumps: what the writer writes the reader gives back, a dump cut anywhere by a
// crash reads up to its last whole line, and files that do not fit the memory type are refused.
#include "tools/moxsig/common/vcd.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/moxsig/common/signal_map.h"

namespace moxsig {
namespace {

// The type whose signals the [control] section of the map names.
constexpr int kControl = 2;

// Each test gets a fresh directory with one dump path in it, so tests running at the same time
// can't overwrite each other's file.
class VcdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/moxsig_vcd_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_dir = dir;
        m_path = m_dir + "/rec.vcd";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file has to go first.
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    // Writes a dump of a few changes and returns its text.
    std::string Record(size_t dataBytes) {
        FILE* out = fopen(m_path.c_str(), "w");
        // Bit 3 of word 0 and bit 63 of word 4 start on; the latter needs a 64-bit constant for
        // its shift.
        const uint64_t words[5] = {1u << 3, 0, 0, 0, 1ull << 63};
        std::vector<uint8_t> data(dataBytes, 0x5a);
        VcdWriter writer(out, m_map, kControl, words, data, "2026-12-25 03:00:00");
        writer.Signal(1500, 1, 0, true);
        writer.Signal(1500, 0, 3, false);
        writer.Signal(1200, 2, 7, true);  // late: kept at 1500, never back in time
        // 0x81 differs from the initial 0x5a, so this is a real change, and it reads back as "data
        // 129". With dataBytes 0 the dump has no data change at all.
        if (dataBytes) writer.Data(2000, std::vector<uint8_t>(dataBytes, 0x81));
        writer.Signal(2500, 1, 0, false);
        // Finish gets a time later than the last change, so the reader's end time can be told
        // apart from it. The file is closed before it is read back, since buffered output may not
        // have reached the disk until then.
        EXPECT_TRUE(writer.Finish(4000));
        fclose(out);
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before a reader opens it. Earlier content is replaced.
    void Write(const std::string& text) { std::ofstream(m_path) << text; }

    SignalMap m_map = SignalMap::Parse(
        "[control]\n\"0:3\" = \"spindle_ready\"\n\"1:0\" = \"door_closed\"\n", "map.toml");
    std::string m_dir, m_path;
};

// The changes after time 0, as "micros index:bit value" or "micros data <first byte>".
std::vector<std::string> Changes(const VcdDump& dump) {
    std::vector<std::string> out;
    for (const VcdChange& c : dump.changes) {
        // Entries at time 0 are the initial values, which would otherwise bury the few real
        // changes.
        if (c.micros == 0) continue;
        // A negative nIndex marks a change of the data block, of which only the first byte is
        // shown.
        out.push_back(std::to_string(c.micros) + " " +
                      (c.nIndex < 0 ? "data " + std::to_string(c.data[0])
                                    : std::to_string(c.nIndex) + ":" + std::to_string(c.nBit) +
                                          " " + (c.bOn ? "1" : "0")));
    }
    return out;
}

TEST_F(VcdTest, ReadsBackWhatWasWrittenWithNamesAndTimes) {
    const std::string text = Record(2);
    EXPECT_NE(std::string::npos, text.find("$timescale 1us $end"));
    EXPECT_NE(std::string::npos, text.find(" door_closed $end"));
    EXPECT_NE(std::string::npos, text.find(" s2_7 $end")) << "unnamed signals by address";
    const VcdDump dump = ReadVcd(m_path, m_map, kControl);
    // 5 words of 64 bits give 320 signal wires, and the data block adds one.
    EXPECT_EQ(321u, dump.wires.size());
    const std::vector<std::string> want = {"1500 1:0 1", "1500 0:3 0", "1500 2:7 1",
                                           "2000 data 129", "2500 1:0 0"};
    EXPECT_EQ(want, Changes(dump));
    EXPECT_EQ(4000u, dump.end);
    int on = 0;
    for (const VcdChange& c : dump.changes)
        if (c.micros == 0 && c.nIndex >= 0 && c.bOn) ++on;
    EXPECT_EQ(2, on) << "initial values: 0:3 and 4:63";
}

TEST_F(VcdTest, ADumpCutAnywhereReadsUpToItsLastWholeLine) {
    const std::string text = Record(0);
    // Cutting starts at the first time after 0, so the definitions are whole in every attempt; a
    // dump without them is refused.
    const size_t body = text.find("#1500");
    ASSERT_NE(std::string::npos, body);
    // cut is the number of bytes kept. A cut inside "#2500" may leave "#25", which taken as a time
    // would go back from 1500, so the reader has to drop the unfinished line.
    for (size_t cut = body; cut < text.size(); ++cut) {
        Write(text.substr(0, cut));
        VcdDump dump;
        ASSERT_NO_THROW(dump = ReadVcd(m_path, m_map, kControl)) << "cut at " << cut;
        const std::vector<std::string> all = {"1500 1:0 1", "1500 0:3 0", "1500 2:7 1",
                                              "2500 1:0 0"};
        const std::vector<std::string> got = Changes(dump);
        // std::equal below gets no end for the second range, so a longer result must stop the test
        // here. How many changes survive depends on the cut, hence the prefix comparison.
        ASSERT_LE(got.size(), all.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "cut at " << cut;
    }
}

TEST_F(VcdTest, RefusesFilesThatDoNotFitTheType) {
    const std::string head = "$timescale 10 ns $end\n$scope module x $end\n";
    const std::string end = "$upscope $end\n$enddefinitions $end\n#0\n";
    // The map decides which wires fit: s1_0 is refused because 1:0 is called door_closed there,
    // while s0_0 is accepted as the unnamed 0:0 if it is one bit wide.
    const struct {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"unknown wire", head + "$var wire 1 ! pump_on $end\n" + end,
         "rec.vcd:3: wire 'pump_on' is not a signal of control"},
        {"address that has a name", head + "$var wire 1 ! s1_0 $end\n" + end, "wire 's1_0'"},
        {"address out of range", head + "$var wire 1 ! s5_0 $end\n" + end, "wire 's5_0'"},
        {"wide wire not data", head + "$var wire 8 ! s0_0 $end\n" + end, "wire 's0_0'"},
        {"undeclared value", head + "$var wire 1 ! s0_0 $end\n" + end + "1?\n",
         "rec.vcd:7: value for an undeclared wire '?'"},
        {"time going back", head + "$var wire 1 ! s0_0 $end\n" + end + "#5\n#4\n",
         "rec.vcd:8: time goes back"},
        {"no definitions", "#0\n1!\n", "no $enddefinitions"},
        {"unknown time scale", "$timescale 1 fortnight $end\n", "unknown time scale"},
    };
    for (const auto& c : cases) {
        Write(c.text);
        try {
            ReadVcd(m_path, m_map, kControl);
            // Unlike FAIL, this doesn't return, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const VcdError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error))
                << c.what << ": " << e.what();
        }
    }
}

TEST_F(VcdTest, OtherTimeScalesBecomeMicroseconds) {
    // 150000 steps of 10 ns are 1500000 ns, or 1500 microseconds. The $timescale is also spread
    // over three lines, so the reader can't rely on finding it on one.
    Write(
        "$timescale\n  10 ns\n$end\n$var wire 1 ! door_closed $end\n$enddefinitions $end\n"
        "#0\n0!\n#150000\n1!\n");
    const VcdDump dump = ReadVcd(m_path, m_map, kControl);
    EXPECT_EQ(std::vector<std::string>{"1500 1:0 1"}, Changes(dump));
}

}  // namespace
}  // namespace moxsig
