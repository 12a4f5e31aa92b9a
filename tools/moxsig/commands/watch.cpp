// moxsig watch: one line per signal change as the library's monitor reports it, as text or as
// JSON, until a stop request (Ctrl-C) or until stdout's reader goes away. The main thread looks
// for both once per period (at most 100 ms apart), changes or not, so a watch piped into
// `head -1` ends soon after head's exit instead of at its next write; then the monitor is stopped
// and the region released.
#include <stdio.h>

#include <string>

#include "tools/moxsig/commands/commands.h"
#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/common/json.h"
#include "tools/moxsig/common/os.h"
#include "tools/moxsig/common/output.h"
#include "tools/moxsig/common/signals.h"

namespace moxsig {
namespace {

constexpr unsigned kDrainMs = 500;  // Ctrl-C waits this long at most for a slow reader
Json NameOrNull(const std::string& name) { return name.empty() ? Json() : Json(name); }

}  // namespace

int CmdWatch(int argc, char** argv) {
    Args args = Parse("watch", argc, argv,
                      Syntax{{"TYPE"}, {}, {"--json", "--wake"}} + PeriodSyntax() + OpenSyntax());
    const int type = ParseType(args.positional[0]);
    const DWORD dwPeriod = PeriodOption(args, 100, 3600000);
    const bool json = args.Has("--json");
    const OpenRequest request = OpenOptions(args);
    const SignalMap& signals = SignalsOf(args);

    // Before the client and the output's writer exist, so that their threads never take a stop
    // request.
    os::CatchStops();
    auto client = OpenClient(type, dwPeriod, request);
    if (!client) return kExitFailure;

    // The monitor only queues its lines: a reader that stops reading must not hold it, or
    // StopThread would wait for a write that never ends.
    OutputQueue output;
    client->SetChangeHandler([&](int nIndex, int nBit, bool bOn) {
        std::string line;
        if (json)
            line = JsonText(Json{{"time", Timestamp()},
                                 {"type", TypeName(type)},
                                 {"memory_type", type},
                                 {"region", RegionName(type)},
                                 {"index", nIndex},
                                 {"bit", nBit},
                                 {"on", bOn},
                                 {"name", NameOrNull(signals.NameOf(type, nIndex, nBit))}});
        else
            line = Timestamp() + " " + TypeName(type) + " " +
                   SignalLabel(args, type, nIndex, nBit) + (bOn ? " on" : " off");
        output.Push(line + '\n');
    });
    // --wake: woken by every change besides the periodic ticks.
    if (!client->SetWakeOnChange(args.Has("--wake") ? TRUE : FALSE) || !client->StartThread()) {
        fprintf(stderr, "moxsig: cannot start the monitor of %s\n", RegionName(type));
        return kExitFailure;
    }
    fprintf(stderr,
            "moxsig: watching %s (region %llu bytes) every %u ms from 1 s on%s; the first "
            "lines show the signals already on; Ctrl-C ends\n",
            RegionName(type), static_cast<unsigned long long>(client->RegionSize()),
            static_cast<unsigned>(dwPeriod), args.Has("--wake") ? " and at every change" : "");

    // At every period, and at least every 100 ms so that a long period does not keep a watch
    // that nobody reads.
    const unsigned checkMs = dwPeriod < 100 ? static_cast<unsigned>(dwPeriod) : 100u;
    bool readerGone = false;
    while (!readerGone && !os::WaitForStop(checkMs))
        readerGone = output.Failed() || os::OutputGone();
    client->StopThread();
    client->Close();
    // A reader that still reads gets what is queued; one that does not costs at most this.
    const uint64_t lost = output.Close(kDrainMs);
    if (lost)
        fprintf(stderr, "moxsig: watch: %llu change%s could not be written to its output\n",
                static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
    return readerGone || lost ? kExitFailure : kExitOk;
}

}  // namespace moxsig
