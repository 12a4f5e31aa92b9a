// The signal map's good and bad files as one table: what each names, or the line and the reason
// it is refused for.
#include "tools/moxsig/common/signal_map.h"

#include <gtest/gtest.h>

namespace moxsig {
namespace {

struct MapCase {
    // Also becomes the test's name, so two cases must still differ once their spaces have turned
    // into underscores.
    const char* what;
    const char* text;
    const char* error;  // nullptr: accepted; else a part of the message, "map.toml:LINE: ..."
};

// Each text is a whole map file, and the line in an error counts from 1 over its "\n" ends. In
// "one address twice" the keys "0:3" and "00:3" are different strings, yet both parse to word 0,
// bit 3. The clash therefore shows only when the addresses are compared, and the message gives the
// later spelling and its line, 3.
const MapCase kCases[] = {
    {"empty", "", nullptr},
    {"plain and table entries",
     "[control]\n\"0:3\" = \"spindle_ready\"\n"
     "\"1:0\" = { name = \"door_closed\", description = \"Safety door closed\" }\n",
     nullptr},
    {"one name in two types", "[inspect]\n\"0:0\" = \"a\"\n[review]\n\"0:0\" = \"a\"\n", nullptr},
    {"names with dots and dashes", "[review]\n\"4:63\" = \"_line.2-ok\"\n", nullptr},
    {"syntax error", "[control]\n\"0:3\" = \n", "map.toml:2:"},
    {"unknown type", "[control]\n\"0:0\" = \"a\"\n[press]\n\"0:1\" = \"b\"\n",
     "map.toml:3: unknown memory type 'press'"},
    {"word out of range", "[control]\n\"5:0\" = \"a\"\n", "map.toml:2: bad address '5:0'"},
    {"bit out of range", "[control]\n\"0:64\" = \"a\"\n", "map.toml:2: bad address '0:64'"},
    {"not an address", "[control]\nspindle = \"a\"\n", "map.toml:2: bad address 'spindle'"},
    {"signed bit", "[control]\n\"0:+1\" = \"a\"\n", "map.toml:2: bad address '0:+1'"},
    {"one address twice", "[control]\n\"0:3\" = \"a\"\n\"00:3\" = \"b\"\n",
     "map.toml:3: address 00:3 named twice"},
    {"duplicate name", "[control]\n\"0:3\" = \"a\"\n\"0:4\" = \"a\"\n",
     "map.toml:3: duplicate name 'a' in [control]"},
    {"name with a space", "[control]\n\"0:3\" = \"door closed\"\n",
     "map.toml:2: bad name 'door closed'"},
    {"name starting with a digit", "[control]\n\"0:3\" = \"3door\"\n", "map.toml:2: bad name"},
    {"table without a name", "[control]\n\"0:3\" = { description = \"x\" }\n",
     "map.toml:2: an entry needs a name"},
    {"unknown field", "[control]\n\"0:3\" = { name = \"a\", colour = \"red\" }\n",
     "map.toml:2: unknown field 'colour'"},
    {"number as name", "[control]\n\"0:3\" = 7\n", "map.toml:2: a signal's value must be"},
    {"type not a table", "control = 3\n", "map.toml:1: [control] must be a table"},
};

class SignalMapCases : public ::testing::TestWithParam<MapCase> {};

TEST_P(SignalMapCases, AcceptsOrRefusesWithLineAndReason) {
    const MapCase& c = GetParam();
    if (!c.error) {
        EXPECT_NO_THROW(SignalMap::Parse(c.text, "map.toml"));
        return;
    }
    // Only SignalMapError is caught. An exception of another type escapes and fails the test, so
    // the error type is checked as well as the text.
    try {
        SignalMap::Parse(c.text, "map.toml");
        FAIL() << "accepted";
    } catch (const SignalMapError& e) {
        // A substring match lets a case pin as much as it cares about: "map.toml:2:" checks the
        // line of a syntax error and leaves the wording open.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, SignalMapCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MapCase>& info) {
                             // googletest takes only letters, digits and underscores in a
                             // parameter name and refuses duplicates, so "one name in two types"
                             // runs as one_name_in_two_types.
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(SignalMap, NamesAndAddressesBothWays) {
    const SignalMap map = SignalMap::Parse(
        "[control]\n\"0:3\" = \"spindle_ready\"\n"
        "\"1:0\" = { name = \"door_closed\", description = \"Safety door closed\" }\n"
        "[inspect]\n\"1:0\" = \"camera_busy\"\n",
        "map.toml");
    // -1 is no valid word or bit, so the checks below pass only if Find stored both results.
    int nIndex = -1, nBit = -1;
    ASSERT_TRUE(map.Find(2, "door_closed", nIndex, nBit));
    EXPECT_EQ(1, nIndex);
    EXPECT_EQ(0, nBit);
    EXPECT_EQ("Safety door closed", map.At(2, 1, 0).description);
    EXPECT_EQ("spindle_ready", map.NameOf(2, 0, 3));
    // Address 1:0 is named in both sections. Type 0 is [inspect] and type 2 is [control], so each
    // lookup must give its own section's name.
    EXPECT_EQ("camera_busy", map.NameOf(0, 1, 0));
    EXPECT_FALSE(map.Find(0, "door_closed", nIndex, nBit)) << "names belong to their type";
    // Type 1 names nothing in this map, although 1:0 is named in the other two.
    EXPECT_EQ("", map.NameOf(1, 1, 0));
    EXPECT_EQ("", map.NameOf(3, 0, 0));
    // Word 5 is refused as an address when a map is parsed, but asking for its name gives an empty
    // string instead of an error.
    EXPECT_EQ("", map.NameOf(2, 5, 0));
}

TEST(SignalMap, UnreadableFileNamesTheFile) {
    try {
        SignalMap::Load("/nonexistent/map.toml");
        FAIL() << "loaded";
    } catch (const SignalMapError& e) {
        // The whole message is compared: the path comes first, with no line number, because no
        // line was read.
        EXPECT_EQ("/nonexistent/map.toml: cannot be read", std::string(e.what()));
    }
}

}  // namespace
}  // namespace moxsig
