// moxsig bridge as a command: its options, the descriptors its loop polls, the region, then the
// link to the broker until a stop signal.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <mosquitto.h>

#include "tools/moxsig/bridge/bridge.h"
#include "tools/moxsig/bridge/link.h"
#include "tools/moxsig/bridge/options.h"
#include "tools/moxsig/bridge/state.h"
#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/log.h"

namespace moxsig {

namespace {

// The two descriptors the bridge's loop polls besides the broker's socket, closed at the end.
struct LoopFds {
    int sig = -1;   // SIGINT, SIGTERM, SIGHUP
    int tick = -1;  // written after each tick of the monitor
    ~LoopFds() {
        if (sig >= 0) close(sig);
        if (tick >= 0) close(tick);
    }
};

// Called before any thread exists: the stop signals are blocked, so that they reach only the
// signalfd, in every thread started later too.
bool MakeLoopFds(LoopFds& fds) {
    // Timers of this thread and of the threads it starts (the monitor's among them) wake within a
    // microsecond instead of the default 50: that slack sits on every change's road.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    fds.sig = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    fds.tick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fds.sig >= 0 && fds.tick >= 0;
}

int RunBridge(SigClient& client, BridgeOptions& opt, const Log& log, const LoopFds& fds) {
    if (opt.data && client.DataSize() == 0) {
        log.Event("ignored", "the region has no data area: --data has nothing to mirror");
        opt.data = false;
    }
    const int tickFd = fds.tick;
    client.SetTickHandler([tickFd] {
        const uint64_t one = 1;
        ssize_t w = write(tickFd, &one, sizeof one);
        (void)w;  // a full counter already wakes the bridge
    });
    mosquitto_lib_init();
    int rc = kExitFailure;
    {
        Bridge bridge(client, opt, log, fds.sig, fds.tick);
        // Wake on change: a change is mirrored when it is made, not at the next tick; the period
        // stays as the fallback that also catches changes made without a wake-up.
        if (client.SetWakeOnChange(TRUE) && client.StartThread())
            rc = bridge.Run();
        else
            log.Event("error", std::string("cannot start the monitor of ") + RegionName(opt.type));
        client.StopThread();
    }
    mosquitto_lib_cleanup();
    return rc;
}

}  // namespace

int CmdBridge(int argc, char** argv) {
    RefusePasswordArgument(argc, argv);
    const Args args = Parse("bridge", argc, argv, BridgeSyntax());
    BridgeOptions opt = ParseBridgeOptions(args);
    const Log log("moxsig bridge", opt.json);
    const OpenRequest request = OpenOptions(args);
    std::string why;
    const std::string installation = InstallationId(opt.stateDir, why);
    if (installation.empty()) {
        log.Event("error", "cannot use the state folder " + opt.stateDir + ": " + why +
                               " (--state-dir DIR names another)");
        return kExitFailure;
    }
    if (opt.clientId.empty()) opt.clientId = DefaultClientId(opt.type, installation);

    LoopFds fds;
    if (!MakeLoopFds(fds)) {
        log.Event("error", std::string("cannot create its descriptors: ") + strerror(errno));
        return kExitFailure;
    }
    // Through the log, so that --json keeps its stream to JSON lines.
    auto client = OpenClient(
        opt.type, opt.period, request,
        [&log](bool error, const std::string& text) { log.Event(error ? "error" : "note", text); });
    if (!client) return kExitFailure;
    const int rc = RunBridge(*client, opt, log, fds);
    client->Close();
    return rc;
}

}  // namespace moxsig
