// Writing and reading Value Change Dumps of a region's signals. The writer flushes every change
// as whole lines, so a dump cut short by a crash is readable up to its last time step; the
// reader takes what other tools write too (any time scale, scopes, $dumpvars, unknown values).
#include "tools/moxsig/common/vcd.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "tools/moxsig/common/signal_map.h"

namespace moxsig {
namespace {

// Turns signal changes into dump text and dump text back into a list of changes. VcdWriter puts
// the header and the starting values out in its constructor; each later change adds a time stamp
// if time has moved, then the value, and is flushed. ReadVcd runs a Reader over the file word by
// word: declarations go to Header until $enddefinitions, after which words are times or values.
// Both sides number a signal nIndex * 64 + nBit, but the reader takes identifiers from the $var
// declarations and does not assume the writer's own.
constexpr int kWords = SignalMap::kWords;
constexpr int kBits = SignalMap::kBits;

const char* const kScopes[SignalMap::kTypes] = {"inspect", "review", "control"};

// The first byte comes first and each byte starts with its highest bit, so 0x05 gives "b00000101".
// Vector unpacks in the same order.
std::string Bits(const std::vector<uint8_t>& data) {
    std::string bits = "b";
    for (uint8_t byte : data)
        for (int b = 7; b >= 0; --b) bits += ((byte >> b) & 1) ? '1' : '0';
    return bits;
}

// "sI_B" back to an address.
bool AddressName(const std::string& name, int& nIndex, int& nBit) {
    if (name.size() < 4 || name[0] != 's' || !isdigit(static_cast<unsigned char>(name[1])) ||
        name[2] != '_')
        return false;
    nIndex = name[1] - '0';
    const std::string bit = name.substr(3);
    if (bit.size() > 2 || !isdigit(static_cast<unsigned char>(bit[0])) ||
        (bit.size() == 2 && !isdigit(static_cast<unsigned char>(bit[1]))))
        return false;
    nBit = std::stoi(bit);
    // Comparing with to_string refuses leading zeros: "s1_5" is an address and "s1_05" is not, so
    // each signal has one such name.
    return nIndex < kWords && nBit < kBits && bit == std::to_string(nBit);
}

// How many microseconds one unit of a time scale ("1us", "10 ns", "1 s") is; 0 when unknown.
double MicrosPerUnit(const std::string& scale) {
    std::string s;
    for (char c : scale)
        if (!isspace(static_cast<unsigned char>(c))) s += c;
    size_t digits = 0;
    while (digits < s.size() && isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
    // The number is required; "us" alone gives 0, which Header reports as an unknown scale.
    if (digits == 0) return 0;
    // "10ns" splits into 10 and "ns" and gives 10 * 0.001 = 0.01 microseconds.
    const double n = std::stod(s.substr(0, digits));
    const std::string unit = s.substr(digits);
    const std::pair<const char*, double> units[] = {{"s", 1e6},   {"ms", 1e3},  {"us", 1},
                                                    {"ns", 1e-3}, {"ps", 1e-6}, {"fs", 1e-9}};
    for (const auto& u : units)
        if (unit == u.first) return n * u.second;
    return 0;
}

class Reader {
public:
    Reader(const std::string& path, const SignalMap& map, int type)
        : m_path(path), m_map(map), m_type(type) {}

    VcdDump Read() {
        m_in.open(m_path, std::ios::binary);
        if (!m_in) throw VcdError(m_path + ": cannot be read");
        std::string word;
        while (Next(word)) Word(word);
        // Also reached by an empty file or one cut short inside its header.
        if (!m_defined) Fail("no $enddefinitions: not a value change dump");
        // The result is moved out, so a Reader is good for one Read.
        return std::move(m_dump);
    }

private:
    [[noreturn]] void Fail(const std::string& reason) const {
        throw VcdError(m_path + ":" + std::to_string(m_line) + ": " + reason);
    }

    // The next word of the file, across lines; false at its end.
    bool Next(std::string& word) {
        while (!(m_words >> word)) {
            std::string line;
            if (!std::getline(m_in, line)) return false;
            // A last line without its newline is a write that a crash cut short.
            if (m_in.eof()) return false;
            ++m_line;
            // The failed read left the stream in its end state; without clear() no word of the new
            // line could be read.
            m_words.clear();
            m_words.str(line);
        }
        return true;
    }

    // The words of a $keyword ... $end block, which may span lines.
    std::vector<std::string> Block() {
        // If the file ends before $end, the words found so far are returned.
        std::vector<std::string> block;
        std::string word;
        while (Next(word) && word != "$end") block.push_back(word);
        return block;
    }

    void Word(const std::string& word) {
        if (!m_defined) return Header(word);
        if (word[0] == '#') return Time(word.substr(1));
        // These words only bracket values. The values between them are read as ordinary changes,
        // so the starting state ends up in the list too.
        if (word == "$dumpvars" || word == "$dumpall" || word == "$dumpon" || word == "$dumpoff" ||
            word == "$end")
            return;
        // Skipped as a whole, or the words of the comment would be read as values.
        if (word == "$comment") return (void)Block();
        if (word[0] == 'b' || word[0] == 'B') {
            std::string id;
            if (!Next(id)) Fail("a vector value without a wire");
            return Vector(word.substr(1), id);
        }
        if (word[0] == 'r' || word[0] == 'R') {
            // The identifier is a word of its own and must be consumed, or it would be taken for
            // the next value.
            std::string id;
            Next(id);
            return;  // real values: no wire of ours is one
        }
        Scalar(word[0], word.substr(1));
    }

    void Header(const std::string& word) {
        if (word == "$enddefinitions") {
            Block();
            m_defined = true;
            return;
        }
        if (word == "$timescale") {
            std::string scale;
            // The words are joined without a space, so "10 ns" and "10ns" both become "10ns".
            for (const std::string& w : Block()) scale += w;
            m_dump.timescale = scale;
            m_scale = MicrosPerUnit(scale);
            if (m_scale <= 0) Fail("unknown time scale '" + scale + "'");
            return;
        }
        if (word == "$var") return Var(Block());
        if (word[0] == '$') Block();  // $date, $version, $scope, $upscope, $comment
    }

    void Var(const std::vector<std::string>& var) {
        // In "wire 1 ! door_closed" the identifier is "!" and the name "door_closed". Further
        // words, such as a bit range, are ignored.
        if (var.size() < 4) Fail("a $var needs a type, a size, an identifier and a name");
        const std::string& id = var[2];
        const std::string& name = var[3];
        const int size = std::stoi(var[1]);
        int nIndex = -1, nBit = 0;
        // A one-bit wire must have a name from the map or the form sI_B, and the latter only for a
        // signal the map leaves unnamed. A width of 16 for data means 2 bytes.
        if (name == "data" && size % 8 == 0 && size > 0) {
            m_dataBytes = static_cast<size_t>(size / 8);
        } else if (size != 1 || !(m_map.Find(m_type, name, nIndex, nBit) ||
                                  (AddressName(name, nIndex, nBit) &&
                                   m_map.NameOf(m_type, nIndex, nBit).empty()))) {
            Fail("wire '" + name + "' is not a signal of " + kScopes[m_type]);
        }
        // For data nIndex is still -1, so -64 is stored; Scalar and Vector look only at the sign
        // to tell data from a signal.
        m_address[id] = nIndex * kBits + nBit;
        m_dump.wires[id] = name;
    }

    void Time(const std::string& digits) {
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            Fail("bad time stamp '#" + digits + "'");
        const unsigned long long units = strtoull(digits.c_str(), nullptr, 10);
        // An equal stamp is accepted, and the writer's Finish may produce one. The check uses the
        // file's own units, before any rounding.
        if (units < m_units) Fail("time goes back");
        m_units = units;
        // Adding 0.5 rounds to the nearest microsecond: at 100ns per unit, #17 is 1.7 and becomes
        // 2. Changes that follow take this value as their time.
        m_dump.end = static_cast<uint64_t>(static_cast<double>(units) * m_scale + 0.5);
    }

    int Address(const std::string& id) const {
        auto it = m_address.find(id);
        if (it == m_address.end()) Fail("value for an undeclared wire '" + id + "'");
        return it->second;
    }

    void Scalar(char value, const std::string& id) {
        // An unknown value adds no change, but the lookup still refuses an undeclared wire.
        if (value == 'x' || value == 'X' || value == 'z' || value == 'Z') return (void)Address(id);
        if (value != '0' && value != '1') Fail(std::string("bad value '") + value + id + "'");
        const int address = Address(id);
        if (address < 0) Fail("a one-bit value for the data vector");
        VcdChange change;
        change.micros = m_dump.end;
        change.nIndex = address / kBits;
        change.nBit = address % kBits;
        change.bOn = value == '1';
        m_dump.changes.push_back(std::move(change));
    }

    void Vector(const std::string& bits, const std::string& id) {
        if (Address(id) >= 0) Fail("a vector value for a one-bit wire");
        // Also keeps the subtraction below from wrapping around, since both sizes are unsigned.
        if (bits.size() > m_dataBytes * 8) Fail("a data value longer than its wire");
        // A vector may leave out its leading zeros; x and z read as 0.
        const std::string full = std::string(m_dataBytes * 8 - bits.size(), '0') + bits;
        VcdChange change;
        change.micros = m_dump.end;
        change.data.assign(m_dataBytes, 0);
        // Character i belongs to byte i / 8, highest bit first. With 2 data bytes "101" gets 13
        // zeros in front, and its ones at 13 and 15 set 0x04 and 0x01 in the second byte, giving
        // 00 05.
        for (size_t i = 0; i < full.size(); ++i) {
            if (full[i] == '1')
                change.data[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            else if (!strchr("0xXzZ", full[i]))
                Fail("bad vector value 'b" + bits + "'");
        }
        m_dump.changes.push_back(std::move(change));
    }

    const std::string m_path;
    // Held by reference, so the map must outlive the Reader; ReadVcd uses the Reader only within
    // its own call.
    const SignalMap& m_map;
    const int m_type;
    std::ifstream m_in;
    std::istringstream m_words;
    int m_line = 0;
    bool m_defined = false;
    double m_scale = 1;  // microseconds per unit; 1us when the file gives no scale
    size_t m_dataBytes = 0;
    unsigned long long m_units = 0;        // the last time stamp, in the file's own units
    std::map<std::string, int> m_address;  // identifier -> nIndex * 64 + nBit, -1 for data
    VcdDump m_dump;
};

}  // namespace

// Var resolves these names when reading, so a dump that says door_closed needs a map with that
// name, while "s1_5" can be read without one.
std::string WireName(const SignalMap& map, int nMemoryType, int nIndex, int nBit) {
    const std::string& name = map.NameOf(nMemoryType, nIndex, nBit);
    return name.empty() ? "s" + std::to_string(nIndex) + "_" + std::to_string(nBit) : name;
}

// Writes n, which must not be negative, in base 93 with the lowest digit first: 0 is "!", 92 is
// "~" and 93 is "!" followed by a double quote. Distinct numbers give distinct identifiers.
std::string VcdWriter::Id(int n) {
    // Printable ASCII from '!' to '~' but '$', which starts the file's keywords; fewest
    // characters first.
    static const std::string digits = [] {
        std::string d;
        for (char c = '!'; c <= '~'; ++c)
            if (c != '$') d += c;
        return d;
    }();
    std::string id;
    do {
        id += digits[static_cast<size_t>(n) % digits.size()];
        n /= static_cast<int>(digits.size());
    } while (n > 0);
    return id;
}

// nMemoryType is used as an index without a check, so it must be 0 to 2, and words must hold five
// values. The size of data fixes the width of the data wire for the whole dump.
VcdWriter::VcdWriter(FILE* out, const SignalMap& map, int nMemoryType, const uint64_t words[5],
                     const std::vector<uint8_t>& data, const std::string& date)
    : m_out(out), m_dataBytes(data.size()) {
    std::string head = "$date " + date +
                       " $end\n$version moxsig record $end\n"
                       "$timescale 1us $end\n$scope module " +
                       std::string(kScopes[nMemoryType]) + " $end\n";
    // Filled in the same loops as the header so that both use the same identifiers, but kept apart
    // because values may come only after all definitions.
    std::string values = "#0\n$dumpvars\n";
    for (int i = 0; i < kWords; ++i)
        for (int b = 0; b < kBits; ++b) {
            const std::string id = Id(i * kBits + b);
            head += "$var wire 1 " + id + " " + WireName(map, nMemoryType, i, b) + " $end\n";
            values += ((words[i] >> b) & 1 ? "1" : "0") + id + "\n";
        }
    if (m_dataBytes > 0) {
        // The signals use 0 to 319, so 320 is the first free number; Data computes the same
        // identifier.
        const std::string id = Id(kWords * kBits);
        head += "$var wire " + std::to_string(m_dataBytes * 8) + " " + id + " data $end\n";
        values += Bits(data) + " " + id + "\n";
    }
    m_pending = head + "$upscope $end\n$enddefinitions $end\n" + values + "$end\n";
    Flush();
}

void VcdWriter::Step(uint64_t micros) {
    if (micros < m_now) micros = m_now;  // a late callback never moves the dump back
    // Changes in the same microsecond share one stamp: times 5, 5 and 3 give a single "#5", the
    // last being raised to 5.
    if (micros != m_now) m_pending += "#" + std::to_string(micros) + "\n";
    m_now = micros;
}

void VcdWriter::Signal(uint64_t micros, int nIndex, int nBit, bool bOn) {
    Step(micros);
    m_pending += (bOn ? "1" : "0") + Id(nIndex * kBits + nBit) + "\n";
    Flush();
}

void VcdWriter::Data(uint64_t micros, const std::vector<uint8_t>& data) {
    // The header has fixed the wire's width, so data of another size is dropped. This comes before
    // Step, so no stamp is left behind without a value.
    if (m_dataBytes == 0 || data.size() != m_dataBytes) return;
    Step(micros);
    m_pending += Bits(data) + " " + Id(kWords * kBits) + "\n";
    Flush();
}

bool VcdWriter::Finish(uint64_t micros) {
    Step(micros);
    // If the end falls on the last stamp, Step adds nothing; the stamp is then repeated so that
    // the dump still closes with its end time.
    if (m_pending.empty()) m_pending = "#" + std::to_string(m_now) + "\n";
    Flush();
    // m_failed is kept from earlier flushes, so a write that failed during the recording is
    // reported here too.
    return !m_failed;
}

void VcdWriter::Flush() {
    if (!m_pending.empty() &&
        fwrite(m_pending.data(), 1, m_pending.size(), m_out) != m_pending.size())
        m_failed = true;
    // fflush hands the text to the system at once, so it is not lost in the process's buffer if
    // the process dies.
    if (fflush(m_out) != 0) m_failed = true;
    // Cleared after a failure as well; text that could not be written is not tried again.
    m_pending.clear();
}

VcdDump ReadVcd(const std::string& path, const SignalMap& map, int nMemoryType) {
    // Checked before a Reader exists, because its messages use the type as an index into kScopes.
    if (nMemoryType < 0 || nMemoryType >= SignalMap::kTypes)
        throw VcdError(path + ": no such memory type");
    return Reader(path, map, nMemoryType).Read();
}

}  // namespace moxsig
