// moxsig bridge: mirrors a region's 320 signals (and optionally its data area) through an MQTT
// broker, so that stations on different computers share them. Built when libmosquitto is found
// (MOXSIG_HAVE_BRIDGE); MOXSIG_BRIDGE_COMMAND is its row of moxsig's command table, empty
// otherwise.
#ifndef MOXSIG_BRIDGE_BRIDGE_H
#define MOXSIG_BRIDGE_BRIDGE_H

namespace moxsig {

// Exit statuses of the bridge beyond moxsig's own 0, 1 and 2.
constexpr int kExitBrokerUnreachable = 3;  // no connection: refused, unreachable, TLS, time-out
constexpr int kExitBrokerRefused = 4;      // the broker refused the user name or password

int CmdBridge(int argc, char** argv);

}  // namespace moxsig

#if defined(MOXSIG_HAVE_BRIDGE)
#define MOXSIG_BRIDGE_COMMAND                                                                 \
    {"bridge", moxsig::CmdBridge,                                                             \
     "moxsig bridge TYPE --topic PREFIX [--broker mqtt://HOST[:PORT]] [--data] [--json]\n"    \
     "                   [--client-id ID] [--username NAME --password-file FILE]\n"           \
     "                   [--cafile FILE [--cert FILE --key FILE]] [--period MS]\n"            \
     "                   [--backoff-max MS] [--state-dir DIR] [--clear-bad-retained]\n"       \
     "                   [--create --data-size N]",                                           \
     "Mirrors the region's 320 signals through an MQTT broker (default mqtt://localhost,\n"   \
     "mqtts:// for TLS) as retained QoS 1 messages PREFIX/<type>/<index>/<bit> = 1|0, and\n"  \
     "writes the changes that other bridges or any MQTT client publish there into the\n"      \
     "region. --data also mirrors the data area as PREFIX/<type>/data. The password comes\n"  \
     "from --password-file or $MOXSIG_MQTT_PASSWORD, never the command line. At each start\n" \
     "a three-way merge against the state saved in --state-dir keeps what the station\n"      \
     "changed while the bridge was down. Logs one line per connect, disconnect and resync\n"  \
     "on stderr (--json: JSON lines only). Runs until Ctrl-C or SIGTERM. Exit status 3:\n"    \
     "no connection to the broker; 4: credentials refused.\n"                                 \
     "See docs/bridge.md.\n"},
#else
#define MOXSIG_BRIDGE_COMMAND
#endif

#endif
