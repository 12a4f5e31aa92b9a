// moxsig's command line: exit statuses, the one argument parser, and the options that several
// commands share (--period, --create, --data-size), each named and checked here once.
#ifndef MOXSIG_COMMON_CLI_H
#define MOXSIG_COMMON_CLI_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace moxsig {

// Exit statuses: 0 done, 1 the region or the system refused, 2 bad input; wait also has 3 for
// its time-out, and a wait that Ctrl-C ends exits with 130.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitInterrupted = 130;

// Bad input: main prints "moxsig: <command>: <message>" on one line and exits with 2.
struct UsageError {
    std::string message;
};

// What a command accepts; Parse throws UsageError for anything else.
struct Syntax {
    std::vector<std::string> positionalNames;     // required, in order ("TYPE", "INDEX:BIT")
    std::vector<std::string> valueOptions;        // "--period"
    std::vector<std::string> flagOptions;         // "--json"
    std::vector<std::string> optionalNames = {};  // after the required ones ("OFFSET")
};
// The options of both, positionals of a first.
Syntax operator+(Syntax a, const Syntax& b);

// The shared options, to add to a command's own: Syntax{{"TYPE"}, {"--delay"}, {}} + OpenSyntax().
// Functions, not constants, so that another file's constant may be made of them.
Syntax OpenSyntax();    // --create, --data-size N
Syntax PeriodSyntax();  // --period MS

// One command's arguments after parsing: positionals in order, options by name ("--period").
struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    bool Has(const std::string& name) const { return flags.count(name) || values.count(name); }
    // The option's value; fallback when it was not given.
    std::string Value(const std::string& name, const std::string& fallback = "") const;
    // The option's value as a number of min..max (UsageError otherwise); fallback when not given.
    uint64_t Number(const std::string& name, uint64_t min, uint64_t max, uint64_t fallback) const;
};

// Every command also takes --signals FILE, the signal map (common/signals.h).
Args Parse(const std::string& command, int argc, char** argv, const Syntax& syntax);
int ParseType(const std::string& text);
void ParseSignal(const std::string& text, int& nIndex, int& nBit);
int ParseOnOff(const std::string& text);
uint64_t ParseNumber(const std::string& what, const std::string& text, uint64_t min, uint64_t max);

// --period MS of 1..max, fallback when not given.
unsigned PeriodOption(const Args& args, unsigned fallback, unsigned max);

}  // namespace moxsig

#endif
