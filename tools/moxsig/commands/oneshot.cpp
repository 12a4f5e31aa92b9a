// The one-shot commands of moxsig: list, dump, get, set, pulse, clear and wait.
#include <stdio.h>

#include <atomic>
#include <chrono>

#include "tools/moxsig/commands/commands.h"
#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/common/os.h"
#include "tools/moxsig/common/signals.h"

namespace moxsig {

namespace {

// A command on one region: TYPE first, then its own positionals, and --create --data-size N.
Syntax RegionSyntax(std::vector<std::string> names) {
    // TYPE goes in front, so every command built on this finds the type at positional[0] and its
    // own arguments from positional[1] on.
    names.insert(names.begin(), "TYPE");
    return Syntax{names, {}, {}} + OpenSyntax();
}

// One wording for a signal's state, shared by set, pulse and wait, so that their output lines read
// the same.
std::string SignalText(const Args& args, int nMemoryType, int nIndex, int nBit, bool bOn) {
    return std::string(TypeName(nMemoryType)) + " " + SignalLabel(args, nMemoryType, nIndex, nBit) +
           " " + (bOn ? "on" : "off");
}

void PrintGrid(const Args& args, int type, const unsigned long long* words) {
    printf("signals (# on, . off; bit 0 on the left):\n");
    printf("          0         1         2         3         4         5         6\n");
    printf("          0123456789012345678901234567890123456789012345678901234567890123\n");
    for (int i = 0; i < 5; ++i) {
        // One character for each of the 64 bits and one for the terminating zero.
        char row[65];
        // Bit b lands in column b, so the row reads in the opposite direction to the hex word: a
        // word of 0x5 has bits 0 and 2 on and starts "#.#".
        for (int b = 0; b < 64; ++b) row[b] = (words[i] >> b) & 1 ? '#' : '.';
        row[64] = 0;
        printf("  word %d  %s\n", i, row);
    }
    std::string on;
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 64; ++b)
            if ((words[i] >> b) & 1) {
                // Names are looked up only for signals that are on; one without a name prints as
                // its plain INDEX:BIT.
                const std::string& name = SignalsOf(args).NameOf(type, i, b);
                on += " " + std::to_string(i) + ":" + std::to_string(b);
                if (!name.empty()) on += "(" + name + ")";
            }
    printf("on:%s\n", on.empty() ? " none" : on.c_str());
}

// Prints 16 bytes a row, as hex and as text; a size of 0 prints nothing.
void PrintHex(const unsigned char* data, uint64_t size) {
    for (uint64_t off = 0; off < size; off += 16) {
        // Room for 16 cells of three characters, the extra space before the ninth byte and the
        // terminating zero: 50 in all. Zero-filling text also ends it properly when the last row
        // is short.
        char hex[16 * 3 + 2] = {0}, text[17] = {0};
        size_t used = 0;
        for (uint64_t k = 0; k < 16; ++k) {
            if (k == 8) hex[used++] = ' ';
            if (off + k < size) {
                unsigned char c = data[off + k];
                used += static_cast<size_t>(snprintf(hex + used, sizeof hex - used, "%02x ", c));
                // Only printable ASCII is shown as it is; other bytes become dots, so control
                // characters in the data cannot disturb the terminal or the columns.
                text[k] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
            } else {
                // Blank cells keep the text column in line: a last row of 4 bytes still gets 12
                // cells of padding.
                used += static_cast<size_t>(snprintf(hex + used, sizeof hex - used, "   "));
            }
        }
        printf("  %08llx  %s |%s|\n", static_cast<unsigned long long>(off), hex, text);
    }
}

}  // namespace

// Probes each of the three types without opening a client on it, and returns success whatever
// state they are in. Parsing with an empty syntax is only there to refuse stray arguments.
int CmdList(int argc, char** argv) {
    Parse("list", argc, argv, Syntax{});
    printf("%-4s %-8s %-19s %12s %12s  %s\n", "TYPE", "NAME", "REGION", "REGION_SIZE", "DATA_SIZE",
           "STATE");
    for (int type = 0; type < 3; ++type) {
        RegionInfo info = ProbeRegion(type);
        // The order matters: held is asked first, so "left behind" is printed only for a region
        // that exists without a holder.
        const char* state = info.held     ? "held"
                            : info.exists ? "left behind (no holder)"
                                          : "not held";
        std::string size = info.exists ? std::to_string(info.size) : "-";
        // A region smaller than the header has no data area to speak of, and the subtraction would
        // go below zero; it shows "-" instead.
        std::string data =
            info.exists && info.size >= kHeaderSize ? std::to_string(info.size - kHeaderSize) : "-";
        printf("%-4d %-8s %-19s %12s %12s  %s\n", type, TypeName(type), RegionName(type),
               size.c_str(), data.c_str(), state);
    }
    return kExitOk;
}

int CmdDump(int argc, char** argv) {
    Args args = Parse("dump", argc, argv, RegionSyntax({}));
    const int type = ParseType(args.positional[0]);
    auto client = OpenClient(args, 100, true);
    if (!client) return kExitFailure;

    // The words are copied once, and both the hex lines and the grid print from that copy, so the
    // two views agree even if a signal changes meanwhile.
    unsigned long long words[5] = {};
    client->ReadWords(words);
    const unsigned long long dataSize = client->DataSize();
    printf("%s (type %d, %s): region %llu bytes, data area %llu bytes\n", RegionName(type), type,
           TypeName(type), static_cast<unsigned long long>(client->RegionSize()), dataSize);
    for (int i = 0; i < 5; ++i) printf("  word %d  0x%016llx\n", i, words[i]);
    PrintGrid(args, type, words);
    // For dump, --data-size is the number of bytes to show, clipped to the area: asking for 100 of
    // a 64-byte area shows 64.
    if (args.Has("--data-size")) {
        const uint64_t asked = args.Number("--data-size", 0, kMaxDataSize, 0);
        const uint64_t shown = asked < dataSize ? asked : dataSize;
        printf("data area, first %llu of %llu bytes:\n", static_cast<unsigned long long>(shown),
               dataSize);
        if (shown) PrintHex(static_cast<const unsigned char*>(client->GetMemoryData(0)), shown);
    } else {
        printf("data area: %llu bytes (--data-size N shows the first N)\n", dataSize);
    }
    return kExitOk;
}

// Prints only "on" or "off" to stdout, which suits scripts; a failed read goes to stderr with a
// failure status, so it cannot be mistaken for "off".
int CmdGet(int argc, char** argv) {
    Args args = Parse("get", argc, argv, RegionSyntax({"INDEX:BIT"}));
    const int type = ParseType(args.positional[0]);
    int nIndex = 0, nBit = 0;
    ParseSignal(args, type, args.positional[1], nIndex, nBit);
    auto client = OpenClient(args);
    if (!client) return kExitFailure;
    int bOn = 0;
    if (!client->GetSignalData(nIndex, nBit, bOn)) {
        fprintf(stderr, "moxsig: cannot read %d:%d of %s\n", nIndex, nBit, RegionName(type));
        return kExitFailure;
    }
    printf("%s\n", bOn ? "on" : "off");
    return kExitOk;
}

// All arguments are parsed before the region is opened, so a mistyped signal or value ends the
// command before any region is touched. The line with the time is printed only after the write
// succeeded.
int CmdSet(int argc, char** argv) {
    Args args = Parse("set", argc, argv, RegionSyntax({"INDEX:BIT", "on|off"}));
    const int type = ParseType(args.positional[0]);
    int nIndex = 0, nBit = 0;
    ParseSignal(args, type, args.positional[1], nIndex, nBit);
    const int bOn = ParseOnOff(args.positional[2]);
    auto client = OpenClient(args);
    if (!client) return kExitFailure;
    if (!client->SendSignal(nIndex, nBit, bOn)) {
        fprintf(stderr, "moxsig: cannot write %d:%d of %s\n", nIndex, nBit, RegionName(type));
        return kExitFailure;
    }
    printf("%s %s\n", Timestamp().c_str(), SignalText(args, type, nIndex, nBit, bOn).c_str());
    return kExitOk;
}

int CmdPulse(int argc, char** argv) {
    Args args =
        Parse("pulse", argc, argv,
              RegionSyntax({"INDEX:BIT", "on|off"}) + Syntax{{}, {"--delay", "--hold"}, {}});
    const int type = ParseType(args.positional[0]);
    int nIndex = 0, nBit = 0;
    ParseSignal(args, type, args.positional[1], nIndex, nBit);
    const int bOn = ParseOnOff(args.positional[2]);
    // The syntax only permits these options. Without the two tests a forgotten one would quietly
    // count as its default of 0 ms.
    if (!args.Has("--delay")) throw UsageError{"missing --delay MS"};
    if (!args.Has("--hold")) throw UsageError{"missing --hold MS"};
    // 0xFFFFFFFF means "for ever" to the library, which refuses it.
    const DWORD dwDelay = static_cast<DWORD>(args.Number("--delay", 0, 4294967294u, 0));
    const DWORD dwHold = static_cast<DWORD>(args.Number("--hold", 0, 4294967294u, 0));
    const OpenRequest request = OpenOptions(args);
    // Ctrl-C must not cut a pulse in half and leave its signal at the first value: a stop is
    // only recorded (in every thread, the client's included) and never looked at.
    os::CatchStops();
    auto client = OpenClient(type, 100, request);
    if (!client) return kExitFailure;

    // Set by the write handler and read after WaitPulses; atomic because the handler may run on a
    // thread of the client.
    std::atomic<bool> failed{false};
    // Installed before the pulse is queued, so that even a delay of 0 has its first write
    // reported. A failed write is printed and remembered, and the command still waits for the rest
    // of the pulse.
    client->SetWriteHandler([&](int i, int b, bool on, BOOL bOk) {
        printf("%s %s%s\n", Timestamp().c_str(), SignalText(args, type, i, b, on).c_str(),
               bOk ? "" : " (write failed)");
        if (!bOk) failed = true;
    });
    if (!client->QueuePulse(nIndex, nBit, bOn, dwDelay, dwHold)) {
        fprintf(stderr, "moxsig: the library refused the pulse\n");
        return kExitFailure;
    }
    // Waits for the second write however long the pulse is: exiting earlier would withdraw it.
    client->WaitPulses();
    return failed ? kExitFailure : kExitOk;
}

// Turns off the signals of the region through the client in one call and reports it with a single
// line, not one for each signal.
int CmdClear(int argc, char** argv) {
    Args args = Parse("clear", argc, argv, RegionSyntax({}));
    const int type = ParseType(args.positional[0]);
    auto client = OpenClient(args);
    if (!client) return kExitFailure;
    if (!client->ClearSignalData()) {
        fprintf(stderr, "moxsig: cannot clear %s\n", RegionName(type));
        return kExitFailure;
    }
    printf("%s %s all off\n", Timestamp().c_str(), TypeName(type));
    return kExitOk;
}

int CmdWait(int argc, char** argv) {
    Args args =
        Parse("wait", argc, argv, Syntax{{"TYPE", "INDEX:BIT", "on|off"}, {"--timeout"}, {}});
    const int type = ParseType(args.positional[0]);
    int nIndex = 0, nBit = 0;
    ParseSignal(args, type, args.positional[1], nIndex, nBit);
    // Reduced to a bool, and compared below with bOn != 0, so any nonzero reading counts as on.
    const bool want = ParseOnOff(args.positional[2]) != 0;
    const bool bounded = args.Has("--timeout");
    const uint64_t timeoutMs = args.Number("--timeout", 0, 4294967294u, 0);

    // Stops are caught before the region is opened, so a Ctrl-C during the wait is seen by
    // WaitForStop and ends in kExitInterrupted.
    os::CatchStops();
    auto client = OpenClient(type, 100, OpenRequest{});
    if (!client) return kExitFailure;
    // Reading a signal is one load of its word: polling every few milliseconds costs nothing
    // and answers faster than a monitor's tick would.
    constexpr unsigned kPollMs = 5;
    // Without --timeout this deadline has already passed, but it is never looked at, since only
    // the bounded branch uses it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The signal is read before the time is checked, so --timeout 0 still makes one full test:
        // success if the signal already has the value, a timeout if not.
        int bOn = 0;
        if (!client->GetSignalData(nIndex, nBit, bOn)) {
            fprintf(stderr, "moxsig: cannot read %d:%d of %s\n", nIndex, nBit, RegionName(type));
            return kExitFailure;
        }
        if ((bOn != 0) == want) {
            printf("%s %s\n", Timestamp().c_str(),
                   SignalText(args, type, nIndex, nBit, want).c_str());
            return kExitOk;
        }
        unsigned step = kPollMs;
        if (bounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // The cast drops fractions, so less than a whole millisecond left counts as time up.
            if (left <= 0) {
                // The state printed is the opposite of the one wanted, because the reading just
                // above did not match.
                fprintf(stderr, "moxsig: wait: %s %d:%d is still %s after %llu ms\n",
                        TypeName(type), nIndex, nBit, want ? "off" : "on",
                        static_cast<unsigned long long>(timeoutMs));
                return kExitTimeout;
            }
            // The last step shrinks to the time left: with 3 ms to go it waits 3 ms, not 5, and so
            // does not overrun the limit by a whole step.
            if (left < step) step = static_cast<unsigned>(left);
        }
        // This is both the pause between two readings and the check for Ctrl-C: false means the
        // step passed quietly.
        if (os::WaitForStop(step)) return kExitInterrupted;
    }
}

}  // namespace moxsig
