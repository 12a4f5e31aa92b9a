// moxsig: look at and poke the signals of a live system from the command line. Dispatches the
// command through one table (a new command is one row), prints help and the version, and turns
// bad input into one line on stderr and exit status 2.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <exception>

#include "MoxSharedMemoryC.h"
#include "platform/inspect.h"
#include "tools/moxsig/bridge/bridge.h"
#include "tools/moxsig/commands/commands.h"
#include "tools/moxsig/common/cli.h"
#include "tools/moxsig/common/os.h"
#include "tools/moxsig/serve/serve.h"

namespace moxsig {
namespace {

// One row of kCommands, which is what Dispatch and the help printers go by. The strings are held
// by pointer, so a row needs text that lasts as long as the program, as a literal does.
struct Command {
    const char* name;
    // Gets only what follows the command's name: for "moxsig get control 1:5" argc is 2 and
    // argv[0] is "control", not the program. The value returned becomes the exit status, unless
    // CheckOutput turns a 0 into a 1.
    int (*run)(int argc, char** argv);
    // One line without a newline, because PrintOverview and PrintHelp each add their own.
    const char* usage;
    // Printed as it stands, possibly with kTypeHelp straight after it, so the text has to end in a
    // newline.
    const char* help;
};

// Kept apart from the rows so that the rules for TYPE are worded once; PrintHelp decides which
// commands get it.
const char kTypeHelp[] =
    "  TYPE is 0, 1, 2 or inspect, review, control (any case).\n"
    "  Opens only a region that some process holds (exit status 1 when none does);\n"
    "  --create --data-size N creates it on purpose, for as long as moxsig runs.\n"
    "  --signals FILE names signals (a TOML signal map; MOXSM_SIGNALS also gives it).\n";

// The order here is the order of the overview. Names have to be unique, since Find stops at the
// first match. The two macros at the end stand side by side without a comma, so whatever the first
// one expands to must bring its own trailing comma or be empty.
const Command kCommands[] = {
    {"list", CmdList, "moxsig list",
     "Shows which memory types are held on this machine now, with their region sizes.\n"},
    {"dump", CmdDump, "moxsig dump TYPE [--data-size N] [--create]",
     "Prints the five signal words in hex and the 320 signals as a grid (word rows,\n"
     "bit columns), and with --data-size N a hex dump of the first N data bytes.\n"},
    {"watch", CmdWatch,
     "moxsig watch TYPE [--period MS] [--wake] [--json] [--create --data-size N]",
     "Starts a monitor (every MS ms, default 100; the first tick comes after 1 s) and\n"
     "prints one line per change: timestamp, type, INDEX:BIT, on/off. --json prints one\n"
     "JSON object per line. Runs until Ctrl-C (or SIGTERM), or until its reader goes\n"
     "away (exit status 1, noticed within one period), then releases the region.\n"},
    {"get", CmdGet, "moxsig get TYPE INDEX:BIT [--create --data-size N]",
     "Prints on or off. INDEX is 0..4, BIT is 0..63.\n"},
    {"set", CmdSet, "moxsig set TYPE INDEX:BIT on|off [--create --data-size N]",
     "Turns one signal on or off at once.\n"},
    {"pulse", CmdPulse,
     "moxsig pulse TYPE INDEX:BIT on|off --delay MS --hold MS [--create --data-size N]",
     "Writes the signal after MS ms of delay and the opposite value after MS ms of hold,\n"
     "printing each write, and exits after the second one. Ctrl-C does not cut a pulse\n"
     "short: its signal never stays at the first value.\n"},
    {"wait", CmdWait, "moxsig wait TYPE INDEX:BIT on|off [--timeout MS]",
     "Exits 0 as soon as the signal has that value (at once when it has it already),\n"
     "3 when --timeout MS passes first (0 looks once), 130 on Ctrl-C. Without --timeout\n"
     "it waits as long as it takes. Opens only a region that some process holds.\n"
     "  TYPE is 0, 1, 2 or inspect, review, control (any case).\n"},
    {"clear", CmdClear, "moxsig clear TYPE [--create --data-size N]",
     "Turns all 320 signals off; the data area is untouched.\n"},
    {"read", CmdRead, "moxsig read TYPE [OFFSET [LENGTH]] [--raw]",
     "Prints LENGTH bytes of the data area from OFFSET (default: all of it from 0) in hex,\n"
     "16 a line after their offset, or with --raw writes the bytes themselves. A range\n"
     "past the end of the data area is refused.\n"},
    {"write", CmdWrite, "moxsig write TYPE OFFSET (HEX | --file F)",
     "Writes bytes into the data area at OFFSET: HEX digits (01ff, \"01 ff\" or 0x01ff) or\n"
     "the contents of file F. A write past the end is refused and writes nothing.\n"},
    {"record", CmdRecord,
     "moxsig record TYPE --out FILE.vcd [--duration S] [--data N] [--period MS]",
     "Writes every change of the signals into FILE.vcd, a value change dump (IEEE 1364)\n"
     "that GTKWave, PulseView and sigrok-cli open: one wire per signal, named from the\n"
     "signal map or sINDEX_BIT, in microseconds from the start, as a monitor woken at\n"
     "each change sees them. --data N adds the first N data bytes as the vector data\n"
     "(looked at every period, default 100 ms). Ends on Ctrl-C, SIGTERM or after S\n"
     "seconds; a recording cut short by a crash is readable up to its last change.\n"},
    {"replay", CmdReplay, "moxsig replay FILE.vcd TYPE [--speed X] [--create --data-size N]",
     "Writes the changes of a recording back into the region with their timing (X times\n"
     "as fast; default 1), starting from its initial values. A recording whose wires are\n"
     "not signals of TYPE (by the signal map or sINDEX_BIT) is refused.\n"},
    {"demo", CmdDemo, "moxsig demo",
     "Shows a signal's road across two processes: starts a peer that monitors the control\n"
     "region, then sets a signal, fires a pulse and writes the data area while both\n"
     "print what they do and see. Uses names of its own (a live system is never touched),\n"
     "ends by itself within a few seconds and leaves nothing in /dev/shm.\n"},
    MOXSIG_BRIDGE_COMMAND MOXSIG_SERVE_COMMAND};

// Compares the whole name, case included: neither "GET" nor the abbreviation "rec" finds a row.
// The pointer leads into the static table, so it stays valid and is not to be freed.
const Command* Find(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    // Callers treat null as an unknown command; main also uses it to tell a command from an option
    // such as --version.
    return nullptr;
}

// Builds the command list from the table, so a new row shows up here without another edit.
void PrintOverview(FILE* out) {
    fprintf(out, "usage: moxsig COMMAND [ARGS]   (moxsig COMMAND --help for one command)\n");
    for (const Command& c : kCommands) fprintf(out, "  %s\n", c.usage);
    fprintf(out, "  moxsig --version\n");
    fprintf(out,
            "Every command takes --signals FILE (or MOXSM_SIGNALS=FILE), a signal map that\n"
            "names signals: a name then goes wherever INDEX:BIT does, and shows beside it.\n");
    // This text repeats the kExit constants by hand; a change to one of them has to be made here
    // too.
    fprintf(out,
            "Exit status: 0 done, 1 no process holds the region or the system refused, "
            "2 bad input; wait: 3 time-out.\n");
}

// Prints a command's help on stdout; false for an unknown command.
bool PrintHelp(const std::string& command) {
    // An empty name is how Dispatch asks for the general help, when "moxsig --help" comes without
    // a topic.
    if (command.empty()) {
        PrintOverview(stdout);
        return true;
    }
    const Command* c = Find(command);
    if (!c) return false;
    printf("usage: %s\n%s", c->usage, c->help);
    // list and demo take no TYPE. wait takes one but has no --create, so its own help carries the
    // TYPE line and the shared text, which describes --create, would mislead.
    if (command != "list" && command != "demo" && command != "wait") printf("%s", kTypeHelp);
    return true;
}

// True when the arguments ask for the command's help.
bool WantsHelp(int argc, char** argv) {
    // Looks at each argument, not just the first, so "moxsig set control 1:5 --help" prints help
    // and writes no signal.
    for (int i = 0; i < argc; ++i) {
        // After "--" the rest is plain arguments, so a "--help" behind it is left for the command
        // to judge.
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

// Runs the command line's command; its exit status.
int Dispatch(int argc, char** argv) {
    // argv[0] is the program, so a count below 2 means that no command was given. The code below
    // relies on this when it reads argv[1] and passes on argc - 2.
    if (argc < 2) {
        fprintf(stderr, "moxsig: missing command (moxsig --help lists them)\n");
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--version" || name == "-V") {
        if (argc > 2) {
            fprintf(stderr, "moxsig: %s takes no arguments\n", name.c_str());
            return kExitUsage;
        }
        // The library's own number, which is also the tool's and the packages': the one that
        // runs here, should an older library sit beside a newer moxsig.
        printf("moxsig %s\n", moxsm_version());
        return kExitOk;
    }
    // Takes the topic from the next argument: "moxsig help set" prints the same text as "moxsig
    // set --help".
    if (name == "--help" || name == "-h" || name == "help") {
        const std::string topic = argc > 2 ? argv[2] : "";
        if (PrintHelp(topic)) return kExitOk;
        fprintf(stderr, "moxsig: unknown command '%s' (moxsig --help lists them)\n", topic.c_str());
        return kExitUsage;
    }
    const Command* command = Find(name);
    if (!command) {
        fprintf(stderr, "moxsig: unknown command '%s' (moxsig --help lists them)\n", name.c_str());
        return kExitUsage;
    }
    // Comes before the prefix check and before the command runs, so help can be had even when the
    // environment holds a bad prefix. The result of PrintHelp can be ignored, because Find has
    // already found this name.
    if (WantsHelp(argc - 2, argv + 2)) {
        PrintHelp(name);
        return kExitOk;
    }
    // Checked once here for all commands, before one of them can use a region name built with the
    // prefix. The problem is bad input from the environment, hence status 2.
    const std::string prefixProblem = moxsm::inspect::NamePrefixProblem();
    if (!prefixProblem.empty()) {
        fprintf(stderr, "moxsig: %s\n", prefixProblem.c_str());
        return kExitUsage;
    }
    // Catching here unwinds the command's objects and still lets main check the output and pick
    // the exit status.
    try {
        return command->run(argc - 2, argv + 2);
    } catch (const UsageError& e) {
        // UsageError has no base class, so the std::exception clause below would not catch it;
        // without a clause of its own, bad input would end the process through std::terminate.
        fprintf(stderr, "moxsig: %s: %s\n", name.c_str(), e.message.c_str());
        return kExitUsage;
    } catch (const std::exception& e) {
        fprintf(stderr, "moxsig: %s: %s\n", name.c_str(), e.what());
        return kExitFailure;
    }
}

// Output that could not be written fails the command with one line, whatever it did: a wait
// whose line went nowhere has not told anyone.
int CheckOutput(const std::string& command, int status) {
    // errno is read only when fflush fails, since a successful call may leave an old value in it.
    const int err = fflush(stdout) != 0 ? errno : 0;
    // An earlier write may have failed although this flush had nothing left to do; ferror
    // remembers that. Its errno is long gone by now, so the message then comes without a reason in
    // brackets.
    if (!err && !ferror(stdout)) return status;
    const std::string who = command.empty() ? "moxsig" : "moxsig: " + command;
    fprintf(stderr, "%s: cannot write its output%s%s%s\n", who.c_str(), err ? " (" : "",
            err ? strerror(err) : "", err ? ")" : "");
    // A status that already tells of trouble is kept: a wait that timed out still exits with 3,
    // while a get that returned 0 becomes 1.
    return status == kExitOk ? kExitFailure : status;
}

}  // namespace
}  // namespace moxsig

// The set-up calls come before Dispatch because it is the first to print or to start a command.
int main(int argc, char** argv) {
    using namespace moxsig;
    os::OpenStandardDescriptors();
    // A reader that went away is a failed write, reported as such, not the end of the process.
    os::SurviveLostReader();
    // One line per event, at once, also when piped to grep.
    os::LineBufferedOutput();
    const int status = Dispatch(argc, argv);
    // Only a name found in the table is passed on, so a failed "get" is reported as "moxsig: get:
    // ..." and a failed "--version" simply as "moxsig: ...". The argc test must come first, as
    // argv[1] is null without arguments.
    const int result = CheckOutput(argc > 1 && Find(argv[1]) ? argv[1] : "", status);
    os::BeforeExit();
    return result;
}
