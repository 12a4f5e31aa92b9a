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
    std::string prefix;    // PREFIX/<type>
    std::string clientId;  // empty until the state folder gives the default its installation id
    std::string stateDir;  // --state-dir, or the platform's default
    std::string username;
    std::string password;  // wiped once handed to libmosquitto
    std::string cafile, cert, key;
    bool data = false;
    bool json = false;              // --json: the log as JSON lines
    bool clearBadRetained = false;  // --clear-bad-retained: remove malformed retained values
    unsigned period = 10;
    int64_t backoffMaxMs = 10000;
};

// The bridge's own options besides TYPE; UsageError for anything wrong, a password on the command
// line included.
Syntax BridgeSyntax();
BridgeOptions ParseBridgeOptions(const Args& args);
// Refuses --password, which would show in the process list, before the parser sees it.
void RefusePasswordArgument(int argc, char** argv);

BrokerUrl ParseBrokerUrl(const std::string& url);

// moxsig-<host>-<installation id's first 8 digits>-[<name prefix>]<type>: cloned computers with one
// host name still differ by their installation id.
std::string DefaultClientId(int type, const std::string& installationId);
// MOXSM_NAME_PREFIX, "" when unset.
std::string NamePrefix();

}  // namespace moxsig

#endif
