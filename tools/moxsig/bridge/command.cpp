// moxsig bridge as a command: its options, the descriptors its loop polls, the region, then the
// link to the broker until a stop signal.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <mosquitto.h>

#include "tools/moxsig/bridge/bridge.h"
#include "tools/moxsig/bridge/link.h"
#include "tools/moxsig/bridge/options.h"
#include "tools/moxsig/bridge/state.h"
#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/log.h"
#include "tools/moxsig/common/net.h"
#include "tools/moxsig/common/os.h"

namespace moxsig {

namespace {

// What the bridge's loop polls besides the broker's socket.
struct LoopFds {
    int sig = -1;     // a stop request (Ctrl-C, SIGTERM, SIGHUP; os.h)
    os::Wakeup tick;  // notified after each tick of the monitor
};

// Called before any thread exists: stop requests reach only the loop, in every thread started
// later too.
bool MakeLoopFds(LoopFds& fds) {
    os::FineTimers();
    os::CatchStops();
    fds.sig = os::StopDescriptor();
    return fds.sig >= 0 && fds.tick.Open();
}

int RunBridge(SigClient& client, BridgeOptions& opt, const Log& log, const LoopFds& fds) {
    if (opt.data && client.DataSize() == 0) {
        log.Event("ignored", "the region has no data area: --data has nothing to mirror");
        opt.data = false;
    }
    const os::Wakeup& tick = fds.tick;
    client.SetTickHandler([&tick] { tick.Notify(); });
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
