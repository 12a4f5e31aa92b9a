// Checking moxsig bridge's options; see options.h.
#include "tools/moxsig/bridge/options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/os.h"
#include "tools/moxsig/common/url.h"

namespace moxsig {
namespace {

// Turns moxsig bridge's parsed arguments into a BridgeOptions, throwing UsageError at the first
// thing wrong. RefusePasswordArgument looks at the raw argv and so belongs before parsing;
// ParseBridgeOptions then checks broker, topic and client id in turn and reads the password last.
// DefaultClientId stands apart because it needs the installation id, which the options do not
// hold.
const char kPasswordVariable[] = "MOXSIG_MQTT_PASSWORD";

// A topic prefix of one or more levels, without wildcards and not in the broker's $ space.
void CheckTopicPrefix(const std::string& p) {
    // The empty test comes first because p[0], front() and back() need a character.
    // "line1/control" passes; "/line1", "line1/" and "a//b" each hold an empty level and are
    // refused.
    if (p.empty() || p.size() > 1000 || p[0] == '$' || p.front() == '/' || p.back() == '/' ||
        p.find("//") != std::string::npos || p.find_first_of("+#") != std::string::npos ||
        std::any_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
        throw UsageError{"--topic '" + p +
                         "' is not a topic prefix (levels separated by '/', "
                         "no '+', '#', empty levels or leading '$')"};
}

// Replaces byte by byte, so the length stays the same and a two-byte UTF-8 letter becomes "--".
// Different inputs can give one result: "pc 1" and "pc-1" both end as "pc-1".
std::string PlainText(const std::string& s) {
    std::string out;
    for (char c : s)
        out +=
            (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '-';
    return out;
}

void CheckClientId(const std::string& id) {
    if (id.empty() || id.size() > 128 || id.find_first_of("/+#") != std::string::npos ||
        std::any_of(id.begin(), id.end(), [](char c) {
            // Refuses control characters, the space, DEL and every non-ASCII byte. Without the
            // cast, bytes from 128 up could be negative where char is signed.
            return static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) > 126;
        }))
        throw UsageError{"--client-id must be 1 to 128 visible characters without '/', '+' or '#'"};
}

// The password's first line from a file, or the environment; never from the command line.
std::string ReadPassword(const Args& args) {
    // The file wins over the environment variable when both are given.
    if (args.values.count("--password-file")) {
        const std::string& path = args.values.at("--password-file");
        FILE* f = os::OpenForReading(path);
        if (!f) throw UsageError{"cannot read the password file " + path + ": " + strerror(errno)};
        std::string line;
        // An int, so that EOF stays distinct from the byte 0xFF.
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n' && line.size() < 65535)
            line += static_cast<char>(c);
        fclose(f);
        // A file with CRLF line ends would otherwise leave '\r' in the password. This comes before
        // the empty test, so a file holding just "\r\n" counts as empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) throw UsageError{"the password file " + path + " is empty"};
        return line;
    }
    const char* env = getenv(kPasswordVariable);
    return env ? env : "";
}

}  // namespace

std::string NamePrefix() {
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    return prefix ? prefix : "";
}

// Host "pc 1" and installation id "0123456789abcdef" give "moxsig-pc-1-01234567-", then the name
// prefix and the type's name. At full length the parts before the type's name take 7+64+1+8+1+32 =
// 113 characters, which leaves 15 for it.
std::string DefaultClientId(int type, const std::string& installationId) {
    const std::string host = os::HostName();
    // A long host name is cut so that the id stays within the 128 characters checked for.
    std::string id =
        "moxsig-" + PlainText(host).substr(0, 64) + "-" + installationId.substr(0, 8) + "-";
    if (!NamePrefix().empty()) id += PlainText(NamePrefix()).substr(0, 32);
    return id + TypeName(type);
}

Syntax BridgeSyntax() {
    return Syntax{{"TYPE"},
                  {"--broker", "--topic", "--client-id", "--username", "--password-file",
                   "--cafile", "--cert", "--key", "--backoff-max", "--state-dir"},
                  {"--data", "--json", "--clear-bad-retained"}} +
           PeriodSyntax() + OpenSyntax();
}

void RefusePasswordArgument(int argc, char** argv) {
    // The 11 characters compared include the '=', so "--password-file" gets through.
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "--password") == 0 || strncmp(argv[i], "--password=", 11) == 0)
            throw UsageError{std::string("a password is never taken from the command line: use "
                                         "--password-file FILE or $") +
                             kPasswordVariable};
}

BrokerUrl ParseBrokerUrl(const std::string& url) {
    const std::string expected =
        "bad broker URL '" + url + "' (expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])";
    BrokerUrl b;
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) {
        rest = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        rest = url.substr(8);
        b.tls = true;
        b.port = 8883;
    } else {
        throw UsageError{expected};
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Credentials in a URL would show in the process list and in every log line.
    if (rest.find('@') != std::string::npos)
        throw UsageError{
            "the broker URL must not carry credentials (use --username and "
            "--password-file)"};
    HostPort split;
    // An IPv6 address has to be in brackets, since in a bare "::1" the last colon could just as
    // well start a port.
    if (!SplitHostPort(rest, split) ||
        (!split.bracketed && split.host.find(':') != std::string::npos))
        throw UsageError{expected};
    b.host = split.host;
    const std::string& port = split.port;
    if (b.host.empty() || b.host.find_first_of("/?#[] \t") != std::string::npos)
        throw UsageError{expected};
    if (!port.empty()) {
        // At most five digits and nothing else, so std::stoi can neither throw nor overflow; "0"
        // and "99999" get this far and fail the range test.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError{expected};
        b.port = std::stoi(port);
        if (b.port < 1 || b.port > 65535) throw UsageError{expected};
    }
    const bool v6 = b.host.find(':') != std::string::npos;
    b.text = std::string(b.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + b.host +
             (v6 ? "]" : "") + ":" + std::to_string(b.port);
    return b;
}

// The order matters: the type is needed for the topic prefix, and the broker has to be parsed
// before the TLS options are held against it. TYPE must be present as args.positional[0].
BridgeOptions ParseBridgeOptions(const Args& args) {
    BridgeOptions opt;
    opt.type = ParseType(args.positional[0]);
    if (args.Has("--broker")) opt.broker = ParseBrokerUrl(args.Value("--broker"));
    if (!args.Has("--topic")) throw UsageError{"missing --topic PREFIX"};
    CheckTopicPrefix(args.Value("--topic"));
    opt.prefix = args.Value("--topic") + "/" + TypeName(opt.type);
    if (args.Has("--client-id")) {
        opt.clientId = args.Value("--client-id");
        CheckClientId(opt.clientId);
    }
    opt.stateDir = args.Value("--state-dir", os::DefaultStateDir());
    if (opt.stateDir.empty())
        throw UsageError{
            "no folder for the bridge's state ($HOME is not set): "
            "give --state-dir DIR"};
    opt.username = args.Value("--username");
    if (args.Has("--password-file") && opt.username.empty())
        throw UsageError{"--password-file needs --username"};
    // Without --broker the default broker has no TLS, so these options are refused then too.
    for (const char* o : {"--cafile", "--cert", "--key"})
        if (args.Has(o) && !opt.broker.tls)
            throw UsageError{std::string(o) + " needs an mqtts:// broker"};
    if (args.Has("--cert") != args.Has("--key")) throw UsageError{"--cert and --key go together"};
    opt.cafile = args.Value("--cafile");
    opt.cert = args.Value("--cert");
    opt.key = args.Value("--key");
    opt.period = PeriodOption(args, 10, 60000);
    opt.backoffMaxMs = static_cast<int64_t>(args.Number("--backoff-max", 100, 3600000, 10000));
    opt.data = args.Has("--data");
    opt.json = args.Has("--json");
    opt.clearBadRetained = args.Has("--clear-bad-retained");
    // Without a user name the password variable is not even looked at. Coming last, the file is
    // opened after all other options have passed.
    if (!opt.username.empty()) opt.password = ReadPassword(args);
    return opt;
}

}  // namespace moxsig
