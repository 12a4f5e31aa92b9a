// Argument parsing of moxsig: options in either "--name value" or "--name=value" form anywhere
// after the command, strict numbers, memory types and signal addresses. Every mistake becomes
// a UsageError naming what was wrong.
#include "tools/moxsig/common/cli.h"

#include <ctype.h>

#include <algorithm>

#include "MoxSharedMemoryC.h"
#include "tools/moxsig/common/signals.h"

namespace moxsig {
namespace {

// Turns raw command-line words into checked values in two stages. Parse sorts argv by the Syntax a
// command builds with operator+, storing option values as plain text. Conversion comes later, when
// the command calls ParseType, ParseSignal, ParseOnOff or Args::Number on that text, so a
// malformed number surfaces only when its option is read. Nothing is shared between calls: results
// travel in the returned Args, and errors leave as exceptions.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Syntax OpenSyntax() { return Syntax{{}, {"--data-size"}, {"--create"}}; }
Syntax PeriodSyntax() { return Syntax{{}, {"--period"}, {}}; }

Syntax operator+(Syntax a, const Syntax& b) {
    a.valueOptions.insert(a.valueOptions.end(), b.valueOptions.begin(), b.valueOptions.end());
    a.flagOptions.insert(a.flagOptions.end(), b.flagOptions.begin(), b.flagOptions.end());
    a.optionalNames.insert(a.optionalNames.end(), b.optionalNames.begin(), b.optionalNames.end());
    return a;
}

std::string Args::Value(const std::string& name, const std::string& fallback) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

// Only a given value is checked against min..max; the fallback is returned as it is, so it may lie
// outside that range.
uint64_t Args::Number(const std::string& name, uint64_t min, uint64_t max,
                      uint64_t fallback) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : ParseNumber(name, it->second, min, max);
}

Args Parse(const std::string& command, int argc, char** argv, const Syntax& syntax) {
    Args args;
    args.command = command;
    bool onlyPositional = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // A single dash does not make an option: "-5" and "-" are positionals. After a bare "--",
        // even "--json" is one.
        if (onlyPositional || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = arg, value;
        bool inlineValue = false;
        // Splits at the first '=' only, so a value may itself contain '='. "--name=" gives an
        // empty value and does not consume the next argument.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        if (Contains(syntax.valueOptions, name) || name == "--signals") {
            if (!inlineValue) {
                if (i + 1 >= argc) throw UsageError{name + " needs a value"};
                // Taken whatever it looks like: in "--period --json" the text "--json" becomes the
                // period's value, which Number then rejects.
                value = argv[++i];
            }
            // A repeated value option is refused rather than letting one value win silently;
            // repeated flags just collapse in the set.
            if (args.values.count(name)) throw UsageError{name + " given twice"};
            args.values[name] = value;
        } else if (Contains(syntax.flagOptions, name)) {
            if (inlineValue) throw UsageError{name + " takes no value"};
            args.flags.insert(name);
        } else {
            throw UsageError{"unknown option " + name};
        }
    }
    const size_t want = syntax.positionalNames.size();
    // The count of positionals received is also the index of the first missing name.
    if (args.positional.size() < want)
        throw UsageError{"missing " + syntax.positionalNames[args.positional.size()]};
    const size_t most = want + syntax.optionalNames.size();
    if (args.positional.size() > most)
        throw UsageError{"unexpected argument '" + args.positional[most] + "'"};
    SignalsOf(args);  // a map that cannot be used stops every command before it acts
    return args;
}

int ParseType(const std::string& text) {
    const std::string t = Lower(text);
    if (t == "0" || t == "inspect") return MOXSM_MEMORY_TYPE_INSPECT;
    if (t == "1" || t == "review") return MOXSM_MEMORY_TYPE_REVIEW;
    if (t == "2" || t == "control") return MOXSM_MEMORY_TYPE_CONTROL;
    throw UsageError{"unknown memory type '" + text +
                     "' (expected 0, 1, 2, inspect, review or control)"};
}

uint64_t ParseNumber(const std::string& what, const std::string& text, uint64_t min, uint64_t max) {
    // Decimal digits only: no sign, no blanks, no hex, so "-1" cannot wrap to a huge value.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError{what + ": '" + text + "' is not a number"};
    uint64_t value = 0;
    for (char c : text) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since value * 10 + digit would wrap. For 18446744073709551616
        // the last digit is 6: the limit is 1844674407370955160, value is 1844674407370955161, so
        // it stops. A last digit of 5 raises the limit by one and fits.
        if (value > (UINT64_MAX - digit) / 10) {
            // Saturating leaves the rejection to the range check below, for any max under
            // UINT64_MAX.
            value = UINT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    if (value < min || value > max)
        throw UsageError{what + ": " + text + " is out of range " + std::to_string(min) + ".." +
                         std::to_string(max)};
    return value;
}

// Writes nIndex and nBit only after every check has passed, so a throw leaves the caller's
// variables untouched.
void ParseSignal(const std::string& text, int& nIndex, int& nBit) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw UsageError{"signal '" + text + "' is not INDEX:BIT (for example 1:5)"};
    const std::string index = text.substr(0, colon), bit = text.substr(colon + 1);
    auto digits = [](const std::string& s) {
        // Ten digits at most keep std::stoull from throwing its own out_of_range instead of a
        // UsageError. A second colon, as in "1:5:2", ends up in the bit part and fails here.
        return !s.empty() && s.size() <= 10 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(index) || !digits(bit))
        throw UsageError{"signal '" + text + "' is not INDEX:BIT (for example 1:5)"};
    uint64_t i = std::stoull(index), b = std::stoull(bit);
    // These limits match the signal block that SigClient::ReadWords reads: five words of 64 bits.
    if (i > 4) throw UsageError{"index " + index + " is out of range 0..4"};
    if (b > 63) throw UsageError{"bit " + bit + " is out of range 0..63"};
    nIndex = static_cast<int>(i);
    nBit = static_cast<int>(b);
}

int ParseOnOff(const std::string& text) {
    const std::string t = Lower(text);
    if (t == "on" || t == "1") return 1;
    if (t == "off" || t == "0") return 0;
    throw UsageError{"'" + text + "' is neither on nor off"};
}

// The cast cannot truncate a given value, because max is itself an unsigned. Zero is refused.
unsigned PeriodOption(const Args& args, unsigned fallback, unsigned max) {
    return static_cast<unsigned>(args.Number("--period", 1, max, fallback));
}

}  // namespace moxsig
