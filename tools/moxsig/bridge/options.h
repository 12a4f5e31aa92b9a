// moxsig bridge's command line: the broker's URL, the topic prefix, the client id and the
// credentials, each checked before anything connects.
#ifndef MOXSIG_BRIDGE_OPTIONS_H
#define MOXSIG_BRIDGE_OPTIONS_H

#include <stdint.h>

#include <string>

#include "tools/moxsig/common/cli.h"

namespace moxsig {

struct BrokerUrl {
    bool tls = false;
    std::string host = "localhost";
    int port = 1883;
    std::string text = "mqtt://localhost:1883";
};

struct BridgeOptions {
    int type = 0;
    BrokerUrl broker;
    std::string prefix;  // PREFIX/<type>
    std::string clientId;
    std::string username;
    std::string password;  // wiped once handed to libmosquitto
    std::string cafile, cert, key;
    bool data = false;
    bool json = false;  // --json: the log as JSON lines
    unsigned period = 10;
    int64_t backoffMaxMs = 10000;
};

// The bridge's own options besides TYPE; UsageError for anything wrong, a password on the
// command line included.
Syntax BridgeSyntax();
BridgeOptions ParseBridgeOptions(const Args& args);
// Refuses --password, which would show in the process list, before the parser sees it.
void RefusePasswordArgument(int argc, char** argv);

BrokerUrl ParseBrokerUrl(const std::string& url);

}  // namespace moxsig

#endif
