// Reading a signal map: TOML tables named after the memory types, each key an address INDEX:BIT
// and each value a name or { name = ..., description = ... }. Everything that would make a name
// ambiguous or an address wrong is refused with the line it is on.
#include "tools/moxsig/common/signal_map.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

namespace moxsig {
namespace {

// Turns TOML text into a map that can be searched by address and by name. Load reads the file and
// hands its text to Parse, which gathers the entries of the type tables, sorts them by line and
// checks each one before storing it in both m_entries and m_byName. The two share one number,
// nIndex * 64 + nBit, which At computes and Find takes apart again. A fault in the text leaves
// Parse as a SignalMapError, so a caller gets a whole map or none. The order of these keys sets
// the type numbers: inspect is 0, review 1, control 2.
const char* const kTypeKeys[SignalMap::kTypes] = {"inspect", "review", "control"};

[[noreturn]] void Fail(const std::string& source, const toml::source_region& where,
                       const std::string& reason) {
    std::string at = source;
    // Lines count from 1, so 0 means that no position is known and the message has only the file.
    if (where.begin.line > 0) at += ":" + std::to_string(where.begin.line);
    throw SignalMapError(at + ": " + reason);
}

int TypeOfKey(const std::string& key) {
    for (int t = 0; t < SignalMap::kTypes; ++t)
        if (key == kTypeKeys[t]) return t;
    return -1;
}

// A decimal number of at most two digits within [0, max]; -1 otherwise.
int SmallNumber(const std::string& text, int max) {
    // Two digits keep n at 99 or less, so it cannot overflow. A leading zero is allowed: "05"
    // gives 5.
    if (text.empty() || text.size() > 2) return -1;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n <= max ? n : -1;
}

bool ParseAddress(const std::string& key, int& nIndex, int& nBit) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos) return false;
    // "1:63" gives 1 and 63. "1:64" fails on the range, and "1:2:3" fails because "2:3" is left
    // after the first colon. On failure either output may hold -1.
    nIndex = SmallNumber(key.substr(0, colon), SignalMap::kWords - 1);
    nBit = SmallNumber(key.substr(colon + 1), SignalMap::kBits - 1);
    return nIndex >= 0 && nBit >= 0;
}

// The name and description of one entry's value, checked.
SignalEntry ReadEntry(const std::string& source, const toml::node& value) {
    SignalEntry entry;
    // value_exact converts nothing, so a number or a boolean is not taken for a name.
    if (auto name = value.value_exact<std::string>()) {
        entry.name = *name;
    } else if (const toml::table* fields = value.as_table()) {
        for (auto&& [field, fieldValue] : *fields) {
            const std::string key(field.str());
            auto text = fieldValue.value_exact<std::string>();
            if (key != "name" && key != "description")
                Fail(source, field.source(),
                     "unknown field '" + key + "' (expected name or description)");
            if (!text) Fail(source, fieldValue.source(), "'" + key + "' must be a string");
            (key == "name" ? entry.name : entry.description) = *text;
        }
        // Asked separately so that a missing name gets its own message; name = "" passes here and
        // is refused by ValidName below.
        if (!fields->contains("name")) Fail(source, value.source(), "an entry needs a name");
    } else {
        Fail(source, value.source(), "a signal's value must be a name or a table with a name");
    }
    // Both forms of value pass through this check, so no stored entry has an empty name. Parse
    // relies on that to tell a used slot from a free one.
    if (!SignalMap::ValidName(entry.name))
        Fail(source, value.source(),
             "bad name '" + entry.name + "' (a letter or _, then letters, digits, _ . -)");
    return entry;
}

}  // namespace

// A colon or a leading digit is refused, so a name can never be mistaken for INDEX:BIT;
// ParseSignal depends on this to tell the two apart.
bool SignalMap::ValidName(const std::string& name) {
    if (name.empty()) return false;
    const auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
    return true;
}

SignalMap SignalMap::Parse(const std::string& text, const std::string& source) {
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        // Callers then have one exception type to catch for syntax errors and for faults in the
        // content.
        Fail(source, e.source(), std::string(e.description()));
    }
    // toml++ keeps keys sorted: take the entries in file order, so that of two clashing
    // entries the later one is reported.
    struct Item {
        int type;
        // Both pointers lead into root, which must stay alive and unchanged until the last item
        // has been handled.
        const toml::key* address;
        const toml::node* value;
    };
    std::vector<Item> items;
    for (auto&& [typeKey, typeNode] : root) {
        const std::string typeName(typeKey.str());
        const int type = TypeOfKey(typeName);
        if (type < 0)
            Fail(source, typeKey.source(),
                 "unknown memory type '" + typeName + "' (expected inspect, review or control)");
        const toml::table* signals = typeNode.as_table();
        if (!signals) Fail(source, typeNode.source(), "[" + typeName + "] must be a table");
        for (auto&& [addressKey, value] : *signals) items.push_back({type, &addressKey, &value});
    }
    // A stable sort keeps the table's key order for entries on one line, as in an inline table, so
    // the reported clash does not vary.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.address->source().begin.line < b.address->source().begin.line;
    });
    SignalMap map;
    for (const Item& item : items) {
        const std::string address(item.address->str());
        int nIndex = 0, nBit = 0;
        if (!ParseAddress(address, nIndex, nBit))
            Fail(source, item.address->source(),
                 "bad address '" + address + "' (expected INDEX:BIT, 0-4:0-63)");
        SignalEntry entry = ReadEntry(source, *item.value);
        SignalEntry& slot = map.m_entries[item.type][nIndex * kBits + nBit];
        // TOML refuses a repeated key, but "1:5" and "1:05" are different keys for the same slot
        // and meet here.
        if (!slot.name.empty())
            Fail(source, item.address->source(), "address " + address + " named twice");
        // emplace inserts nothing when the name is already there. Names are unique within a type
        // only; two types may use the same one.
        if (!map.m_byName[item.type].emplace(entry.name, nIndex * kBits + nBit).second)
            Fail(source, item.value->source(),
                 "duplicate name '" + entry.name + "' in [" + kTypeKeys[item.type] + "]");
        // Moved last, since the lookup and the error message above still need entry.name.
        slot = std::move(entry);
        ++map.m_count;
    }
    return map;
}

SignalMap SignalMap::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SignalMapError(path + ": cannot be read");
    std::ostringstream text;
    // An empty file inserts no characters, which marks only text as failed; Parse then gets an
    // empty string and returns an empty map.
    text << in.rdbuf();
    if (in.bad()) throw SignalMapError(path + ": cannot be read");
    return Parse(text.str(), path);
}

const SignalEntry& SignalMap::At(int nMemoryType, int nIndex, int nBit) const {
    // A static entry, so that the reference returned for an address out of range stays valid after
    // the call.
    static const SignalEntry none;
    if (nMemoryType < 0 || nMemoryType >= kTypes || nIndex < 0 || nIndex >= kWords || nBit < 0 ||
        nBit >= kBits)
        return none;
    return m_entries[nMemoryType][nIndex * kBits + nBit];
}

bool SignalMap::Find(int nMemoryType, const std::string& name, int& nIndex, int& nBit) const {
    if (nMemoryType < 0 || nMemoryType >= kTypes) return false;
    auto it = m_byName[nMemoryType].find(name);
    if (it == m_byName[nMemoryType].end()) return false;
    // Undoes nIndex * 64 + nBit: 69 gives index 1 and bit 5. When the name is not found, both
    // outputs keep their old values.
    nIndex = it->second / kBits;
    nBit = it->second % kBits;
    return true;
}

SignalMap LoadSignalMap(const std::string& optionValue) {
    std::string path = optionValue;
    if (path.empty()) {
        // The option wins over the environment, and a variable set to nothing counts as not set.
        const char* env = getenv("MOXSM_SIGNALS");
        if (env) path = env;
    }
    return path.empty() ? SignalMap() : SignalMap::Load(path);
}

}  // namespace moxsig
