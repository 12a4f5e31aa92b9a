// moxsig watch: one line per signal change as the library's monitor reports it, as text or as
// JSON, until SIGINT, SIGTERM or SIGHUP. The signals are taken by sigwait on the main thread, so
// nothing runs in a signal handler, and the monitor is stopped and the region released after.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "moxsig.h"

namespace moxsig {

int CmdWatch(int argc, char** argv) {
    Args args = Parse("watch", argc, argv,
                      Syntax{{"TYPE"}, {"--period", "--data-size"}, {"--json", "--create", "--wake"}});
    const int type = ParseType(args.positional[0]);
    DWORD dwPeriod = 100;
    if (args.values.count("--period"))
        dwPeriod = static_cast<DWORD>(
            ParseNumber("--period", args.values.at("--period"), 1, 3600000));
    const bool json = args.Has("--json");
    const OpenRequest request = OpenOptions(args, false);

    // Blocked before the client exists, so that its pool threads inherit the mask and the
    // signals reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader that goes away (| head) shows as a failed write, which ends the watch cleanly.
    signal(SIGPIPE, SIG_IGN);

    SigClient client(type, dwPeriod);
    if (int rc = OpenRegion(client, request)) return rc;

    std::atomic<bool> outputLost{false};
    client.SetChangeHandler([&](int nIndex, int nBit, bool bOn) {
        if (outputLost) return;
        char line[256];
        if (json)
            snprintf(line, sizeof line,
                     "{\"time\":\"%s\",\"type\":\"%s\",\"memory_type\":%d,\"region\":\"%s\","
                     "\"index\":%d,\"bit\":%d,\"on\":%s}\n",
                     Timestamp().c_str(), TypeName(type), type, RegionName(type), nIndex, nBit,
                     bOn ? "true" : "false");
        else
            snprintf(line, sizeof line, "%s %s %d:%d %s\n", Timestamp().c_str(), TypeName(type),
                     nIndex, nBit, bOn ? "on" : "off");
        if (fputs(line, stdout) == EOF || fflush(stdout) == EOF) {
            outputLost = true;
            kill(getpid(), SIGTERM);  // taken by the sigwait below
        }
    });
    // --wake: woken by every change besides the periodic ticks.
    if (!client.SetWakeOnChange(args.Has("--wake") ? TRUE : FALSE) || !client.StartThread()) {
        fprintf(stderr, "moxsig: cannot start the monitor of %s\n", RegionName(type));
        return kExitFailure;
    }
    fprintf(stderr,
            "moxsig: watching %s (region %llu bytes) every %u ms from 1 s on%s; the first "
            "lines show the signals already on; Ctrl-C ends\n",
            RegionName(type), static_cast<unsigned long long>(client.RegionSize()),
            static_cast<unsigned>(dwPeriod), args.Has("--wake") ? " and at every change" : "");

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    client.StopThread();
    client.Close();
    return outputLost ? kExitFailure : kExitOk;
}

}  // namespace moxsig
