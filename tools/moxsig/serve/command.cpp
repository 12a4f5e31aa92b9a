// moxsig serve as a command: its options, the HTTP server's limits and headers, the region and
// its monitor, then serving until a stop request. A pulse is never cut short at the end.
#include <stdio.h>

#include <string>
#include <thread>

#include <httplib.h>

#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/net.h"
#include "tools/moxsig/common/os.h"
#include "tools/moxsig/common/signals.h"
#include "tools/moxsig/common/url.h"
#include "tools/moxsig/serve/auth.h"
#include "tools/moxsig/serve/board.h"
#include "tools/moxsig/serve/front.h"
#include "tools/moxsig/serve/serve.h"

namespace moxsig {
namespace {

constexpr size_t kMaxBody = 1024;        // bytes of a write request's body
constexpr int kSendBuffer = 256 * 1024;  // bytes of each socket's send buffer
constexpr int kIoTimeoutMs = 5000;       // a stream whose browser stops reading fails its write
                                         // after this and is dropped

struct ServeOptions {
    int type = 0;
    std::string host = "127.0.0.1";
    int port = 8080;
    unsigned period = 100;
    int maxClients = 64;
    bool allowSet = false;
    bool tokenFromFile = false;
    std::string token;
};

ServeOptions ParseServeOptions(const Args& args) {
    ServeOptions o;
    o.type = ParseType(args.positional[0]);
    if (args.Has("--listen")) {
        const std::string text = args.Value("--listen");
        HostPort split;
        if (!SplitHostPort(text, split) || !split.hasPort || split.host.empty())
            throw UsageError{"--listen wants HOST:PORT, got '" + text + "'"};
        o.host = split.host;
        o.port = static_cast<int>(ParseNumber("--listen port", split.port, 0, 65535));
    }
    o.period = PeriodOption(args, 100, 3600000);
    o.maxClients = static_cast<int>(args.Number("--max-clients", 1, 1000, 64));
    o.allowSet = args.Has("--allow-set");
    o.tokenFromFile = args.Has("--token-file");
    if (o.tokenFromFile && !o.allowSet) throw UsageError{"--token-file needs --allow-set"};
    if (o.allowSet) o.token = o.tokenFromFile ? ReadToken(args.Value("--token-file")) : NewToken();
    return o;
}

// The front's limits. One server thread per stream and a few for the rest: a full pool would
// queue new requests behind streams that never end.
FrontLimits Limits(const ServeOptions& o) {
    FrontLimits limits;
    limits.maxBody = kMaxBody;
    limits.serverThreads = static_cast<size_t>(o.maxClients) + 8;
    limits.ioTimeoutMs = kIoTimeoutMs;
    return limits;
}

// The server's headers and errors; a loopback board answers loopback names only.
void Configure(httplib::Server& server, const ServeOptions& o) {
    server.set_payload_max_length(kMaxBody);
    // A fixed send buffer (inherited by every accepted socket) instead of the kernel's growing
    // one: a browser that stops reading then costs at most this much, and its stream fills up
    // and is dropped soon rather than after megabytes.
    server.set_socket_options(
        [](socket_t sock) { os::SetListenOptions(static_cast<int>(sock), kSendBuffer); });
    server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
         {"Cache-Control", "no-store"}});
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const char* what = res.status == 404   ? "no such path"
                           : res.status == 413 ? "request body too large"
                           : res.status == 400 ? "bad request"
                                               : "refused";
        SendError(res, res.status, what);
    });
    // Listening on the loopback interface only, the board also answers only to a loopback name:
    // a page elsewhere that rebinds its own host name to 127.0.0.1 cannot read it from a browser
    // on this machine.
    if (!IsLoopbackHost(o.host)) return;
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (IsLoopbackHost(HostName(req.get_header_value("Host"))))
            return httplib::Server::HandlerResponse::Unhandled;
        SendError(res, 421, "this board answers only to a loopback host name");
        return httplib::Server::HandlerResponse::Handled;
    });
}

// The port it listens on (a free one for port 0), or -1.
int Bind(httplib::Server& server, const ServeOptions& o) {
    if (o.port == 0) {
        const int port = server.bind_to_any_port(o.host);
        return port > 0 ? port : -1;
    }
    return server.bind_to_port(o.host, o.port) ? o.port : -1;
}

}  // namespace

int CmdServe(int argc, char** argv) {
    const Args args =
        Parse("serve", argc, argv,
              Syntax{{"TYPE"}, {"--listen", "--token-file", "--max-clients"}, {"--allow-set"}} +
                  PeriodSyntax() + OpenSyntax());
    const ServeOptions o = ParseServeOptions(args);
    const OpenRequest request = OpenOptions(args);
    const SignalMap& signals = SignalsOf(args);  // a bad map is bad input, before anything opens

    os::CatchStops();

    auto client = OpenClient(o.type, o.period, request);
    if (!client) return kExitFailure;
    Board board(*client, o.period, o.allowSet, o.token, o.maxClients);
    FrontServer server(Limits(o));
    Configure(server, o);
    board.SetSignals(signals);
    board.Routes(server);

    client->SetChangeHandler(
        [&](int nIndex, int nBit, bool bOn) { board.Log().Push(nIndex, nBit, bOn); });
    client->SetPulseEndHandler([&] { board.PulseEnded(); });
    // Woken by every write, the monitor reports a pulse shorter than its period as two changes.
    if (!client->SetWakeOnChange(TRUE) || !client->StartThread()) {
        fprintf(stderr, "moxsig: cannot start the monitor of %s\n", RegionName(o.type));
        return kExitFailure;
    }
    const int port = Bind(server, o);
    if (port < 0) {
        fprintf(stderr, "moxsig: cannot listen on %s\n",
                args.Value("--listen", "127.0.0.1:8080").c_str());
        client->StopThread();
        client->Close();
        return kExitFailure;
    }
    // The token before the address: whoever waits for the address has the token then too.
    if (o.allowSet && !o.tokenFromFile)
        fprintf(stderr, "moxsig: write token: %s\n", o.token.c_str());
    const std::string shown = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    fprintf(stderr, "moxsig: serving %s on http://%s:%d/ every %u ms%s; Ctrl-C ends\n",
            RegionName(o.type), shown.c_str(), port, o.period,
            o.allowSet ? ", writes allowed" : "");
    fflush(stderr);

    std::thread listener([&] { server.listen_after_bind(); });
    while (!os::WaitForStop(100)) {
    }
    board.Log().Stop();
    server.stop();
    listener.join();
    server.Shutdown();
    client->StopThread();
    // A pulse is never cut short: its signal must not stay at the first value.
    if (board.PendingPulses() > 0)
        fprintf(stderr, "moxsig: waiting for %d pulses to end\n", board.PendingPulses());
    client->WaitPulses();
    client->Close();
    return kExitOk;
}

}  // namespace moxsig
