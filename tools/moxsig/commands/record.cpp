// moxsig record and replay: the changes of a region as a value change dump, timed by a monitor
// woken at every change, and the same dump written back into a region with its timing.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tools/moxsig/commands/commands.h"
#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/common/os.h"
#include "tools/moxsig/common/signals.h"
#include "tools/moxsig/common/vcd.h"

namespace moxsig {
namespace {

using Steady = std::chrono::steady_clock;

// Taken from the steady clock, so setting the system's time during a recording cannot move its
// timestamps.
uint64_t MicrosSince(Steady::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count());
}

// Copies the first bytes of the data area. It does no range check: the caller must have compared
// the count with DataSize, as CmdRecord does before its first call. A count of 0 returns an empty
// vector without touching the area.
std::vector<uint8_t> DataHead(SigClient& client, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    if (bytes) memcpy(data.data(), client.GetMemoryData(0), bytes);
    return data;
}

// The recording's state, touched only on the monitor's thread once the monitor runs.
struct Recording {
    std::unique_ptr<VcdWriter> writer;
    // The signals as last written to the dump, one bit each; the change handler compares with
    // these.
    unsigned long long words[5] = {};
    std::vector<uint8_t> data;
    Steady::time_point start;
    // Counts signal changes only; blocks of the data area are written without being counted.
    uint64_t changes = 0;

    // Writes what the client's monitor reports from now on. The monitor reports signals that
    // differ from its own last copy, whose first is empty: only what differs from the
    // recording's own state is a change.
    void Attach(SigClient& client, size_t dataBytes) {
        // The handlers keep a pointer to this object, so it must neither move nor go away while
        // the monitor runs.
        client.SetChangeHandler([this](int nIndex, int nBit, bool bOn) {
            const unsigned long long mask = 1ull << nBit;
            // A signal that was on at the start is already set in words, so the monitor's first
            // report of it is dropped here and does not appear as a change.
            if (((words[nIndex] & mask) != 0) == bOn) return;
            // The bit is known to differ at this point, so flipping it gives the new state.
            words[nIndex] ^= mask;
            writer->Signal(MicrosSince(start), nIndex, nBit, bOn);
            ++changes;
        });
        if (!dataBytes) return;
        client.SetTickHandler([this, &client, dataBytes] {
            // The data area is compared once a tick and written whole when it differs. A value
            // that came and went between two ticks leaves no trace in the dump.
            std::vector<uint8_t> now = DataHead(client, dataBytes);
            if (now == data) return;
            data.swap(now);
            writer->Data(MicrosSince(start), data);
        });
    }
};

// Until a stop request, the end of the duration (0: none) or a failed write.
void WaitForEnd(const Recording& rec, uint64_t durationS) {
    const Steady::time_point end = rec.start + std::chrono::seconds(durationS);
    for (;;) {
        // Waiting in short steps means a failed write, on a full disk for example, ends the
        // recording within about 100 ms instead of at its planned end.
        unsigned step = 100;
        if (durationS) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
            if (left <= 0) return;
            if (left < step) step = static_cast<unsigned>(left);
        }
        if (os::WaitForStop(step) || rec.writer->Failed()) return;
    }
}

}  // namespace

int CmdRecord(int argc, char** argv) {
    Args args = Parse(
        "record", argc, argv,
        Syntax{{"TYPE"}, {"--out", "--duration", "--data"}, {}} + PeriodSyntax() + OpenSyntax());
    const int type = ParseType(args.positional[0]);
    if (!args.Has("--out")) throw UsageError{"missing --out FILE.vcd"};
    const std::string path = args.Value("--out");
    // The upper limit is 2678400 seconds, or 31 days; leaving the option out gives 0, which
    // WaitForEnd takes as no limit.
    const uint64_t durationS = args.Number("--duration", 1, 31u * 24 * 3600, 0);
    const size_t dataBytes = static_cast<size_t>(args.Number("--data", 0, 4096, 0));
    const DWORD dwPeriod = PeriodOption(args, 100, 3600000);
    const SignalMap& signals = SignalsOf(args);
    const OpenRequest request = OpenOptions(args);

    os::CatchStops();
    auto client = OpenClient(type, dwPeriod, request);
    if (!client) return kExitFailure;
    // Checked before the file is opened, since "wb" empties an existing file: a request that is
    // refused leaves an older recording as it was.
    if (dataBytes > client->DataSize()) {
        fprintf(stderr, "moxsig: record: --data %zu is more than the data area's %llu bytes\n",
                dataBytes, static_cast<unsigned long long>(client->DataSize()));
        return kExitUsage;
    }
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) {
        fprintf(stderr, "moxsig: record: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return kExitFailure;
    }
    // The order closes a gap: the state is copied first and written as the initial values, and the
    // monitor starts last. A signal that changes in between and stays changed differs from words,
    // so the monitor's first report of it is recorded.
    Recording rec;
    client->ReadWords(rec.words);
    rec.data = DataHead(*client, dataBytes);
    rec.start = Steady::now();
    // Copied one by one because uint64_t and unsigned long long can be different types of the same
    // size, as on 64-bit Linux, and then an array of one does not pass for an array of the other.
    const uint64_t initial[5] = {rec.words[0], rec.words[1], rec.words[2], rec.words[3],
                                 rec.words[4]};
    rec.writer.reset(new VcdWriter(out, signals, type, initial, rec.data, Timestamp()));

    // The handlers must be in place before StartThread, or the first ticks would go unrecorded.
    rec.Attach(*client, dataBytes);
    if (!client->SetWakeOnChange(TRUE) || !client->StartThread()) {
        fprintf(stderr, "moxsig: record: cannot start the monitor of %s\n", RegionName(type));
        fclose(out);
        return kExitFailure;
    }
    const std::string until = durationS ? " for " + std::to_string(durationS) + " s" : "";
    fprintf(stderr, "moxsig: recording %s into %s%s; Ctrl-C ends\n", RegionName(type), path.c_str(),
            until.c_str());
    WaitForEnd(rec, durationS);
    // The monitor stops before Finish, because the writer and the counters belong to its thread
    // until then and no change may follow the end of the dump. The result of fclose counts too:
    // buffered bytes may fail only there.
    client->StopThread();
    const bool ok = rec.writer->Finish(MicrosSince(rec.start)) && fclose(out) == 0;
    client->Close();
    if (!ok) {
        fprintf(stderr, "moxsig: record: writing %s failed\n", path.c_str());
        return kExitFailure;
    }
    fprintf(stderr, "moxsig: recorded %llu changes into %s\n",
            static_cast<unsigned long long>(rec.changes), path.c_str());
    return kExitOk;
}

namespace {

// Waits until `at` after the start, in steps that a stop request cuts short; false on a stop.
bool SleepUntil(Steady::time_point at) {
    for (;;) {
        const auto left = at - Steady::now();
        // A moment already past leaves the loop at once and sleep_until returns immediately, so
        // changes that are late follow each other without delay until the replay has caught up.
        if (left <= std::chrono::milliseconds(2)) break;
        // The wait stops at least a millisecond short and leaves the rest to the precise sleep:
        // with 50.7 ms left it waits 49. More than 2 ms remain here, so the result is at least 1.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() - 1;
        if (os::WaitForStop(static_cast<unsigned>(ms < 100 ? ms : 100))) return false;
    }
    std::this_thread::sleep_until(at);  // the last two milliseconds, to the microsecond
    return !os::WaitForStop(0);
}

}  // namespace

int CmdReplay(int argc, char** argv) {
    Args args =
        Parse("replay", argc, argv, Syntax{{"FILE.vcd", "TYPE"}, {"--speed"}, {}} + OpenSyntax());
    const int type = ParseType(args.positional[1]);
    double speed = 1;
    if (args.Has("--speed")) {
        const std::string text = args.Value("--speed");
        char* end = nullptr;
        speed = strtod(text.c_str(), &end);
        // *end catches trailing text such as "2x". The range is tested in the negated form because
        // "nan" parses as a number but fails both comparisons, and so is refused.
        if (text.empty() || *end || !(speed >= 0.001 && speed <= 1000))
            throw UsageError{"--speed: '" + text + "' is not a factor of 0.001..1000"};
    }
    VcdDump dump;
    // The whole dump is read before the region is opened, so a file that cannot be parsed is a
    // usage error and nothing of it is replayed.
    try {
        dump = ReadVcd(args.positional[0], SignalsOf(args), type);
    } catch (const VcdError& e) {
        throw UsageError{e.what()};
    }
    size_t dataBytes = 0;
    // A negative nIndex marks a block of the data area instead of a signal.
    for (const VcdChange& c : dump.changes)
        if (c.nIndex < 0) dataBytes = c.data.size();

    os::CatchStops();
    auto client = OpenClient(type, 100, OpenOptions(args));
    if (!client) return kExitFailure;
    if (dataBytes > client->DataSize()) {
        fprintf(stderr, "moxsig: replay: the recording has %zu data bytes, %s only %llu\n",
                dataBytes, RegionName(type), static_cast<unsigned long long>(client->DataSize()));
        return kExitUsage;
    }
    fprintf(stderr, "moxsig: replaying %zu changes over %.3f s into %s; Ctrl-C ends\n",
            dump.changes.size(), static_cast<double>(dump.end) / 1e6 / speed, RegionName(type));
    const Steady::time_point start = Steady::now();
    for (const VcdChange& c : dump.changes) {
        // Each moment is counted from the common start, not from the previous change, so small
        // delays do not add up. At speed 2 a change recorded at 3000000 microseconds is due after
        // 1500000; at 0.5, after 6000000.
        const auto at = start + std::chrono::microseconds(
                                    static_cast<long long>(static_cast<double>(c.micros) / speed));
        // A stop ends the replay between two changes; those already written are not undone here.
        if (!SleepUntil(at)) return kExitInterrupted;
        if (c.nIndex < 0) {
            // Changes are applied in the order of the dump, so data recorded ahead of a signal is
            // in place before that signal is sent.
            memcpy(client->GetMemoryData(0), c.data.data(), c.data.size());
            continue;
        }
        // The initial values too, but only where the region differs: no needless change.
        int bOn = 0;
        // Only changes at time 0 are skipped this way; later ones are sent even if the region
        // already has the value. If the read fails, the signal is sent after all.
        if (c.micros == 0 && client->GetSignalData(c.nIndex, c.nBit, bOn) && (bOn != 0) == c.bOn)
            continue;
        if (!client->SendSignal(c.nIndex, c.nBit, c.bOn ? 1 : 0)) {
            fprintf(stderr, "moxsig: replay: cannot write %d:%d of %s\n", c.nIndex, c.nBit,
                    RegionName(type));
            return kExitFailure;
        }
    }
    return kExitOk;
}

}  // namespace moxsig
