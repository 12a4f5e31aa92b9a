// moxsig bridge: holds a region like any application and mirrors it through an MQTT broker.
// One thread does all the MQTT work and every region write of the bridge: it polls the broker's
// socket, a signalfd for SIGINT/SIGTERM/SIGHUP and an eventfd that the monitor's tick writes, so
// libmosquitto is never used from two threads and the merge state needs no lock.
#include "bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge_sync.h"
#include "moxsig.h"

namespace moxsig {
namespace {

const char kStampProperty[] = "moxsig-stamp";  // MQTT 5 user property carrying a change's stamp
// Read by ReadPassword when --password-file is absent, and then only if a user name was given;
// without --username the variable has no effect.
const char kPasswordVariable[] = "MOXSIG_MQTT_PASSWORD";
// While connected, Run polls for at most 1000 ms and then calls mosquitto_loop_misc, which sends
// the keepalive pings. A longer poll has to stay well below this value, or the broker may drop a
// quiet connection.
constexpr int kKeepaliveS = 10;
// Covers the whole way from Attempt to the broker's answer in Connected, so a host that accepts
// the TCP connection and then stays silent is given up as well.
constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int64_t kBackoffFirstMs = 100;
// Counted from the moment the marker is published in Connected. When it runs out, Run calls
// Resynced without having seen the marker.
constexpr int64_t kSyncTimeoutMs = 5000;
// A stamp further ahead of this computer's clock than this is taken as unstamped, so that a peer
// with a broken clock cannot pin a signal for ever.
constexpr uint64_t kFutureLimitUs = 24ull * 3600 * 1000000;

// The defaults stand as they are when --broker is absent, since ParseBrokerUrl does not run then;
// text therefore has to agree with host and port here. It is used for log lines and messages,
// while the connection itself uses host, port and tls.
struct BrokerUrl {
    bool tls = false;
    std::string host = "localhost";
    int port = 1883;
    std::string text = "mqtt://localhost:1883";
};

// Splits the URL by hand and throws UsageError for whatever does not fit, so a returned BrokerUrl
// has a host and a port from 1 to 65535. With mqtts, a host called broker and no port, the result
// is tls set, port 8883 and a text that ends in broker:8883.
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
    // One trailing slash is tolerated; a second one, or a path, stays in the host or the port and
    // is refused by the checks below.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Credentials in a URL would show in the process list and in every log line.
    if (rest.find('@') != std::string::npos)
        throw UsageError{
            "the broker URL must not carry credentials (use --username and "
            "--password-file)"};
    std::string port;
    // Brackets set off an IPv6 literal, whose own colons would otherwise be taken for the start of
    // a port. Without them such a literal is refused: what follows its first colon still holds a
    // colon and so is no number.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) throw UsageError{expected};
        b.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw UsageError{expected};
            port = rest.substr(close + 2);
            if (port.empty()) throw UsageError{expected};
        }
    } else {
        size_t colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) throw UsageError{expected};
        }
    }
    if (b.host.empty() || b.host.find_first_of("/?#[] \t") != std::string::npos)
        throw UsageError{expected};
    if (!port.empty()) {
        // The length limit keeps std::stoi within int: five digits give 99999 at most, which the
        // range check then refuses. The digit check comes first because stoi itself would accept a
        // sign, leading blanks or trailing text.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError{expected};
        b.port = std::stoi(port);
        if (b.port < 1 || b.port > 65535) throw UsageError{expected};
    }
    // The brackets were stripped from host, as libmosquitto wants the bare address, and are put
    // back here so that the port in text stays readable. The port is written even when it is the
    // default.
    const bool v6 = b.host.find(':') != std::string::npos;
    b.text = std::string(b.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + b.host +
             (v6 ? "]" : "") + ":" + std::to_string(b.port);
    return b;
}

// A topic prefix of one or more levels, without wildcards and not in the broker's $ space.
void CheckTopicPrefix(const std::string& p) {
    // Wildcards are refused because the prefix is used both to publish and to subscribe: MQTT
    // forbids them in a published topic, and in a subscription they would match other prefixes.
    // The length limit leaves ample room below MQTT's 65535 bytes for the levels added later.
    if (p.empty() || p.size() > 1000 || p[0] == '$' || p.front() == '/' || p.back() == '/' ||
        p.find("//") != std::string::npos || p.find_first_of("+#") != std::string::npos ||
        std::any_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
        throw UsageError{"--topic '" + p +
                         "' is not a topic prefix (levels separated by '/', "
                         "no '+', '#', empty levels or leading '$')"};
}

// Works byte by byte, so a character of several UTF-8 bytes becomes as many dashes. The cast
// matters: isalnum is undefined for a negative char. Different inputs can give the same result,
// for example "a b" and "a/b" both give "a-b".
std::string PlainText(const std::string& s) {
    std::string out;
    for (char c : s)
        out +=
            (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '-';
    return out;
}

// The identifier becomes one level of the online and sync topics, so a slash would add a level and
// a wildcard would make the topic invalid for publishing. The range 33 to 126 also keeps out
// blanks, control characters and non-ASCII bytes.
void CheckClientId(const std::string& id) {
    if (id.empty() || id.size() > 128 || id.find_first_of("/+#") != std::string::npos ||
        std::any_of(id.begin(), id.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) > 126;
        }))
        throw UsageError{"--client-id must be 1 to 128 visible characters without '/', '+' or '#'"};
}

// The name is the same on every start, so the online topic stays the same across restarts. Two
// bridges with the same host name, name prefix and type get the same identifier, and an MQTT
// broker ends the older connection when a second client arrives with it; such bridges need
// --client-id.
std::string DefaultClientId(int type) {
    char host[256] = "host";
    gethostname(host, sizeof host - 1);
    // gethostname may leave a truncated name without its terminating null, so the last byte is set
    // here in any case.
    host[sizeof host - 1] = 0;
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    std::string id = "moxsig-" + PlainText(host) + "-";
    if (prefix && *prefix) id += PlainText(prefix);
    return id + TypeName(type);
}

// The password's first line from a file, or the environment; never from the command line.
std::string ReadPassword(const Args& args) {
    // A given file wins over the environment, and an unreadable or empty one is an error rather
    // than a reason to fall back. An unset variable gives an empty string instead, which Setup
    // turns into a user name without a password.
    if (args.values.count("--password-file")) {
        const std::string& path = args.values.at("--password-file");
        FILE* f = fopen(path.c_str(), "re");
        if (!f) throw UsageError{"cannot read the password file " + path + ": " + strerror(errno)};
        std::string line;
        int c;
        // Reading stops at 65535 bytes, the most that MQTT's two-byte length field can carry for a
        // password.
        while ((c = fgetc(f)) != EOF && c != '\n' && line.size() < 65535)
            line += static_cast<char>(c);
        fclose(f);
        // A file saved with CRLF line ends would otherwise add an invisible character to the
        // password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) throw UsageError{"the password file " + path + " is empty"};
        return line;
    }
    const char* env = getenv(kPasswordVariable);
    return env ? env : "";
}

// Wall-clock time, because stamps are compared between computers. It can jump when the clock is
// set, so deadlines use MonoMs instead.
uint64_t NowUs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// For deadlines and waits within this process: setting the system clock neither cuts a retry short
// nor stretches it. Its zero point is arbitrary, so the values must not be compared with NowUs or
// sent to a peer.
int64_t MonoMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Falls back to the time mixed with the process id when getrandom fails or returns too little,
// which is enough to tell bridges apart but not unpredictable. The result is never 0.
uint64_t RandomU64() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
        v = NowUs() ^ (static_cast<uint64_t>(getpid()) << 40);
    return v ? v : 1;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 32) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One line per event on stderr, as text or as a JSON object. fields are JSON members, already
// formatted ("\"broker\":\"...\"").
class Log {
public:
    explicit Log(bool json) : m_json(json) {}
    // Only text is escaped here. event and fields go into the JSON line as they stand, so event
    // must be a plain word and strings inside fields must already have gone through JsonString, as
    // Fields() does. In text mode event and fields are dropped, so whatever a reader needs must be
    // in text too.
    void Event(const char* event, const std::string& text, const std::string& fields = "") const {
        if (m_json)
            fprintf(stderr, "{\"time\":\"%s\",\"event\":\"%s\"%s%s,\"message\":%s}\n",
                    Timestamp().c_str(), event, fields.empty() ? "" : ",", fields.c_str(),
                    JsonString(text).c_str());
        else
            fprintf(stderr, "moxsig bridge: %s\n", text.c_str());
        fflush(stderr);
    }

private:
    bool m_json;
};

// Filled by CmdBridge and held by the bridge as a non-const reference, because Setup clears the
// password in it. It must outlive the bridge.
struct Options {
    int type = 0;
    BrokerUrl broker;
    std::string prefix;  // PREFIX/<type>
    std::string clientId;
    std::string username;
    std::string password;  // wiped once handed to libmosquitto
    std::string cafile, cert, key;
    bool data = false;
    DWORD period = 10;
    int64_t backoffMaxMs = 10000;
};

// A state machine driven by Run. Idle waits for the next attempt, Connecting for the broker's
// answer, and Connected mirrors changes; m_synced splits Connected into the time before and after
// the broker's retained state is known. Every change of state happens on the thread that calls
// Run, either in Run's own code or in a libmosquitto callback below it.
class Bridge {
public:
    Bridge(SigClient& client, Options& opt, const Log& log, int sigFd, int tickFd);
    ~Bridge();
    int Run();

private:
    enum class State { Idle, Connecting, Connected };

    // libmosquitto takes plain functions, so these four get the object from the pointer given to
    // mosquitto_new. No libmosquitto thread is started: they run inside the loop calls made by Run
    // and Stop, and can therefore change m_state and m_fatal before such a call returns.
    static void OnConnect(mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
        static_cast<Bridge*>(obj)->Connected(rc);
    }
    static void OnDisconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
        static_cast<Bridge*>(obj)->Lost(rc == 0 ? "closed" : mosquitto_strerror(rc));
    }
    // For a QoS 1 message this comes when the broker has acknowledged it. m_stopMid is -1 until
    // Stop sets it, which no message id equals, so acknowledgements of ordinary changes are passed
    // over.
    static void OnPublish(mosquitto*, void* obj, int mid, int, const mosquitto_property*) {
        Bridge* self = static_cast<Bridge*>(obj);
        if (mid == self->m_stopMid) self->m_stopAcked = true;
    }
    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m,
                          const mosquitto_property* props) {
        static_cast<Bridge*>(obj)->Message(m, props);
    }

    int Setup();
    void Connected(int rc);
    void Lost(const std::string& why);
    void Message(const mosquitto_message* m, const mosquitto_property* props);
    void Resynced();
    void ScanLocal();
    void ScanData();
    void PublishSignals(const std::vector<Outgoing>& out);
    void PublishData();
    bool Publish(const std::string& topic, const void* payload, size_t size, bool retain,
                 const Stamp* stamp);
    void ReadWords(uint64_t words[5]) const;
    void Attempt();
    void ScheduleRetry();
    void Stop();
    std::string Fields() const;

    SigClient& m_client;
    Options& m_opt;
    const Log& m_log;
    int m_sigFd, m_tickFd;
    mosquitto* m_mosq = nullptr;
    // Must stay declared before m_dataSync: members are initialised in the order of declaration,
    // and m_dataSync is built from m_sync.Clock().
    SignalSync m_sync;
    DataSync m_dataSync;
    std::vector<uint8_t> m_dataCopy;  // the data area as read this tick
    // One topic per signal, at word * 64 + bit: bit 17 of word 3 is entry 209 and ends in "/3/17".
    // Built once, so publishing a change composes no strings.
    std::string m_topics[320];
    std::string m_dataTopic, m_onlineTopic, m_syncTopic, m_syncNonce;
    State m_state = State::Idle;
    bool m_attempted = false;  // the first connect has been made
    bool m_everConnected = false;
    bool m_synced = false;
    // Still -1 while Run should go on. Callbacks cannot return a status to Run, so they leave it
    // here and Run's loop ends on it.
    int m_fatal = -1;            // exit status once the first connection has failed
    int64_t m_deadline = 0;      // Connecting: give up at; Idle: next attempt at
    int64_t m_syncDeadline = 0;  // Connected and not synced: resync without the marker at
    int64_t m_backoffMs = kBackoffFirstMs;
    uint64_t m_sessions = 0;
    int m_stopMid = -1;        // the offline message sent when stopping
    bool m_stopAcked = false;  // and its acknowledgement came
};

// Wraps the array so that it can be returned by value.
struct Words {
    uint64_t w[5];
};
// Each word is loaded atomically, so no word is ever half old and half new, but the five are read
// one after another and are not a snapshot of a single moment. A region without a signal block
// reads as all zeros.
Words ReadRegion(const SigClient& client) {
    Words words{};
    const uint64_t* block = static_cast<const uint64_t*>(client.GetSignalData());
    for (int j = 0; j < 5; ++j)
        words.w[j] = block ? __atomic_load_n(&block[j], __ATOMIC_ACQUIRE) : 0;
    return words;
}

Bridge::Bridge(SigClient& client, Options& opt, const Log& log, int sigFd, int tickFd)
    : m_client(client),
      m_opt(opt),
      m_log(log),
      m_sigFd(sigFd),
      m_tickFd(tickFd),
      // The region as it is now is the bridge's starting point, with the lowest stamps.
      m_sync(RandomU64(), ReadRegion(client).w),
      m_dataSync(m_sync.Clock(), static_cast<const uint8_t*>(client.GetMemoryData(0)),
                 opt.data ? static_cast<size_t>(client.DataSize()) : 0) {
    // The same size that m_dataSync was given above. ScanData and Message rely on the two being
    // equal, since they pass this buffer or its size along without a length of its own.
    m_dataCopy.resize(opt.data ? static_cast<size_t>(client.DataSize()) : 0);
    for (int s = 0; s < 320; ++s)
        m_topics[s] = opt.prefix + "/" + std::to_string(s / 64) + "/" + std::to_string(s % 64);
    m_dataTopic = opt.prefix + "/data";
    m_onlineTopic = opt.prefix + "/bridge/" + opt.clientId + "/online";
    m_syncTopic = opt.prefix + "/bridge/" + opt.clientId + "/sync";
}

// Must run before mosquitto_lib_cleanup, which is why CmdBridge keeps the bridge in an inner
// block. After a failed Setup the client may still be null.
Bridge::~Bridge() {
    if (m_mosq) mosquitto_destroy(m_mosq);
}

std::string Bridge::Fields() const {
    return "\"broker\":" + JsonString(m_opt.broker.text) +
           ",\"client_id\":" + JsonString(m_opt.clientId) +
           ",\"topic\":" + JsonString(m_opt.prefix);
}

void Bridge::ReadWords(uint64_t words[5]) const {
    const Words now = ReadRegion(m_client);
    for (int j = 0; j < 5; ++j)
        words[j] = now.w[j];
}

int Bridge::Setup() {
    // The true asks for a clean session: the broker forgets the subscriptions when the connection
    // ends, so Connected has to subscribe anew each time.
    m_mosq = mosquitto_new(m_opt.clientId.c_str(), true, this);
    if (!m_mosq) {
        m_log.Event("error", "cannot create the MQTT client");
        return kExitFailure;
    }
    // MQTT 5: the stamps travel as user properties, so payloads stay plain 1 and 0.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Each change is a small packet of its own: Nagle's algorithm would hold it back behind the
    // acknowledgement of the one before.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Set before the first attempt, since the answer to a connect is reported only through these.
    mosquitto_connect_v5_callback_set(m_mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, OnDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, OnMessage);
    mosquitto_publish_v5_callback_set(m_mosq, OnPublish);
    if (!m_opt.username.empty()) {
        int rc =
            mosquitto_username_pw_set(m_mosq, m_opt.username.c_str(),
                                      m_opt.password.empty() ? nullptr : m_opt.password.c_str());
        // libmosquitto keeps its own copy, so later reconnects still have the password. The wipe
        // comes before the result is looked at, so that it also happens when the call fails.
        explicit_bzero(&m_opt.password[0], m_opt.password.size());
        m_opt.password.clear();
        if (rc != MOSQ_ERR_SUCCESS) {
            m_log.Event("error", std::string("bad credentials: ") + mosquitto_strerror(rc));
            return kExitUsage;
        }
    }
    // Without --cafile the system's certificate directory is used, as libmosquitto needs either a
    // file or a directory to check the broker against. A missing client certificate and key are
    // passed as null, meaning none.
    if (m_opt.broker.tls) {
        const char* capath = m_opt.cafile.empty() ? "/etc/ssl/certs" : nullptr;
        int rc = mosquitto_tls_set(m_mosq, m_opt.cafile.empty() ? nullptr : m_opt.cafile.c_str(),
                                   capath, m_opt.cert.empty() ? nullptr : m_opt.cert.c_str(),
                                   m_opt.key.empty() ? nullptr : m_opt.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            m_log.Event("error", std::string("TLS setup refused (--cafile, --cert, --key): ") +
                                     mosquitto_strerror(rc));
            return kExitUsage;
        }
    }
    // The will is part of the connect packet, so it must be set before the first attempt. If the
    // connection breaks without a proper disconnect, the broker publishes this retained "0" for us
    // and replaces the "1" that Connected put there.
    const char offline[] = "0";
    if (mosquitto_will_set_v5(m_mosq, m_onlineTopic.c_str(), 1, offline, 1, true, nullptr) !=
        MOSQ_ERR_SUCCESS) {
        m_log.Event("error", "cannot set the last will");
        return kExitFailure;
    }
    return kExitOk;
}

bool Bridge::Publish(const std::string& topic, const void* payload, size_t size, bool retain,
                     const Stamp* stamp) {
    // The list is built for this one message and freed below whatever the publish returned, as
    // libmosquitto does not take it over. Without a stamp it stays null, which means no
    // properties.
    mosquitto_property* props = nullptr;
    if (stamp)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kStampProperty,
                                           FormatStamp(*stamp).c_str());
    int rc = mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(size), payload,
                                  1, retain, props);
    mosquitto_property_free_all(&props);
    // A failure here means the connection is going: the resync after the next connect sends it.
    return rc == MOSQ_ERR_SUCCESS;
}

void Bridge::PublishSignals(const std::vector<Outgoing>& out) {
    // Retained, so a bridge that connects later receives the latest value of each signal at once
    // when it subscribes. QoS 1 may deliver a message twice, which does no harm to a value that is
    // set rather than toggled.
    for (const Outgoing& o : out)
        Publish(m_topics[o.nIndex * 64 + o.nBit], o.bOn ? "1" : "0", 1, true, &o.stamp);
}

void Bridge::PublishData() {
    const std::vector<uint8_t>& bytes = m_dataSync.Bytes();
    const Stamp stamp = m_dataSync.Mine();
    Publish(m_dataTopic, bytes.data(), bytes.size(), true, &stamp);
    m_dataSync.MarkPublished();
}

// Compares the region with what m_sync knows and stamps the differences. It runs in every
// connection state: a change made while offline gets the time of the tick that saw it, not that of
// the reconnect, and can so be weighed correctly against a peer's change. Offline, the list is
// dropped and SessionSynced supplies what is to be sent later.
void Bridge::ScanLocal() {
    uint64_t words[5];
    ReadWords(words);
    std::vector<Outgoing> out;
    m_sync.Local(words, NowUs(), out);
    if (m_state == State::Connected) PublishSignals(out);
}

// Does for the data area what ScanLocal does for the signals, but the area goes out as one message
// with one stamp, however few bytes changed.
void Bridge::ScanData() {
    if (!m_opt.data || m_dataCopy.empty()) return;
    const uint8_t* data = static_cast<const uint8_t*>(m_client.GetMemoryData(0));
    if (!data) return;
    // Taken only when two reads agree: a copy made while the application writes is not sent.
    memcpy(m_dataCopy.data(), data, m_dataCopy.size());
    if (memcmp(m_dataCopy.data(), data, m_dataCopy.size()) != 0) return;
    // Local stands first in the condition on purpose: it has to see and stamp the change even when
    // there is no connection and nothing can be published.
    Stamp stamp;
    if (m_dataSync.Local(m_dataCopy.data(), NowUs(), stamp) && m_state == State::Connected)
        PublishData();
}

void Bridge::Connected(int rc) {
    // A refusal before any success ends the program through m_fatal, with an exit status that
    // tells bad credentials from other reasons. After a first success the same refusal only
    // schedules a retry. The codes of MQTT 5 and of 3.1.1 are both checked, as a broker may answer
    // with either.
    if (rc != 0) {
        const bool credentials =
            rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
            rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED;
        const std::string why = std::string("the broker ") + m_opt.broker.text + " refused " +
                                (credentials ? "the credentials" : "the connection") + " (" +
                                mosquitto_reason_string(rc) + ")";
        if (!m_everConnected) {
            m_log.Event("error", why, Fields());
            m_fatal = credentials ? kExitBrokerRefused : kExitBrokerUnreachable;
        } else {
            m_log.Event("refused", why + "; retrying", Fields());
        }
        m_state = State::Idle;
        ScheduleRetry();
        return;
    }
    m_state = State::Connected;
    m_everConnected = true;
    m_backoffMs = kBackoffFirstMs;
    // The session flags are reset before anything is subscribed, so that the retained messages
    // that follow count towards this session's sync.
    m_synced = false;
    m_sync.SessionStart();
    m_dataSync.SessionStart();
    m_log.Event("connect",
                "connected to " + m_opt.broker.text + " as " + m_opt.clientId + " (topics " +
                    m_opt.prefix + "/...)",
                Fields());
    // The retained messages come after each subscription, and the marker after them all: when
    // it comes back, the broker's state is known.
    mosquitto_subscribe(m_mosq, nullptr, (m_opt.prefix + "/+/+").c_str(), 1);
    // The subscription above matches exactly two levels below the prefix, as in 3/17. The data
    // topic has one level and the sync topic three, so each needs a subscription of its own.
    if (m_opt.data) mosquitto_subscribe(m_mosq, nullptr, m_dataTopic.c_str(), 1);
    mosquitto_subscribe(m_mosq, nullptr, m_syncTopic.c_str(), 1);
    Publish(m_onlineTopic, "1", 1, true, nullptr);
    // A random number and the session's count, so that neither another client's message nor a late
    // marker of an earlier session passes for this one. It is published without the retain flag,
    // or the broker would hand an old marker to the next session.
    m_syncNonce = std::to_string(RandomU64()) + "." + std::to_string(++m_sessions);
    Publish(m_syncTopic, m_syncNonce.data(), m_syncNonce.size(), false, nullptr);
    m_syncDeadline = MonoMs() + kSyncTimeoutMs;
    ScanLocal();
    ScanData();
}

void Bridge::Resynced() {
    // Reached from Message when the marker returns or from Run when it does not. Setting the flag
    // first keeps a marker that arrives after the timeout from running this a second time, as both
    // callers test it.
    m_synced = true;
    std::vector<Outgoing> out;
    const int taken = m_sync.TakenInSync();
    m_sync.SessionSynced(out);
    PublishSignals(out);
    bool data = m_opt.data && m_dataSync.SessionSynced();
    if (data) PublishData();
    m_log.Event("resync",
                "resynchronised: " + std::to_string(taken) + " signals taken from the broker, " +
                    std::to_string(out.size()) + " published" +
                    (m_opt.data ? (data ? ", data area published" : ", data area current") : ""),
                Fields() + ",\"taken\":" + std::to_string(taken) +
                    ",\"published\":" + std::to_string(out.size()));
}

void Bridge::Lost(const std::string& why) {
    // One broken connection can be reported twice, by OnDisconnect and again by the failed loop
    // call in Run; the second report finds the state Idle and ends here. Failures while still
    // Connecting are left to Run.
    if (m_state != State::Connected) return;
    m_state = State::Idle;
    m_synced = false;
    m_sync.SessionEnd();
    m_dataSync.SessionEnd();
    // Comes before the log line, which reads the new m_deadline to tell how long the wait will be.
    ScheduleRetry();
    m_log.Event("disconnect",
                "disconnected from " + m_opt.broker.text + " (" + why + "); reconnecting in " +
                    std::to_string(m_deadline - MonoMs()) + " ms, changes are kept",
                Fields());
}

void Bridge::ScheduleRetry() {
    // Exponential backoff with jitter, so that many bridges do not return in step.
    const int64_t jitter =
        static_cast<int64_t>(RandomU64() % static_cast<uint64_t>(m_backoffMs / 4 + 1));
    // With the first backoff of 100 ms the jitter is 0 to 25, so the attempt comes 100 to 125 ms
    // from now. The following backoffs are 200, 400 and so on up to 6400, then 10000 with the
    // default maximum. Jitter is added on top, so a wait can exceed the maximum by a quarter.
    m_deadline = MonoMs() + m_backoffMs + jitter;
    m_backoffMs = std::min(m_backoffMs * 2, std::max<int64_t>(m_opt.backoffMaxMs, kBackoffFirstMs));
}

// Starts a connection without waiting for it. Success here only means that it is under way: the
// broker's answer arrives later in Connected, and m_deadline changes its meaning from the time of
// the next attempt to the time to give this one up.
void Bridge::Attempt() {
    // The first attempt sets the broker's address; later ones reuse it.
    const int rc = m_attempted ? mosquitto_reconnect_async(m_mosq)
                               : mosquitto_connect_async(m_mosq, m_opt.broker.host.c_str(),
                                                         m_opt.broker.port, kKeepaliveS);
    m_attempted = true;
    if (rc == MOSQ_ERR_SUCCESS) {
        m_state = State::Connecting;
        m_deadline = MonoMs() + kConnectTimeoutMs;
        return;
    }
    // errno is read before any other call can overwrite it. A failure that is not the first
    // connection's goes back to Idle with a longer wait.
    const std::string why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
    if (!m_everConnected) {
        m_log.Event("error", "cannot connect to " + m_opt.broker.text + ": " + why, Fields());
        m_fatal = kExitBrokerUnreachable;
        return;
    }
    m_state = State::Idle;
    ScheduleRetry();
}

// Handles the marker, the data area and single signals in that order. The bridge's own publishes
// arrive here too, because a plain subscription also returns a client's own messages; they carry
// the stamp they were sent with.
void Bridge::Message(const mosquitto_message* m, const mosquitto_property* props) {
    const std::string topic = m->topic ? m->topic : "";
    if (topic == m_syncTopic) {
        // The marker is compared by length and bytes, as a payload has no terminating null. One
        // with another value is dropped without a log line.
        if (!m_synced && m->payloadlen == static_cast<int>(m_syncNonce.size()) &&
            memcmp(m->payload, m_syncNonce.data(), m_syncNonce.size()) == 0)
            Resynced();
        return;
    }
    // The stamp, when the sender was a bridge; an unreadable or far-future one counts as none.
    Stamp stamp;
    // User properties may repeat and may come from any client, so the loop goes on until one has
    // the right name, can be parsed and is not too far ahead. The strings are allocated for each
    // property found and are freed here.
    bool stamped = false;
    char* name = nullptr;
    char* value = nullptr;
    bool skip = false;
    for (const mosquitto_property* p = props;
         (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                  skip)) != nullptr;
         skip = true) {
        if (name && value && strcmp(name, kStampProperty) == 0 && ParseStamp(value, stamp))
            stamped = stamp.ver <= NowUs() + kFutureLimitUs;
        free(name);
        free(value);
        name = value = nullptr;
        if (stamped) break;
    }
    const uint64_t now = NowUs();
    if (topic == m_dataTopic) {
        if (!m_opt.data || m->payloadlen == 0) return;  // empty: a retained message was removed
        // Stamps a change made here since the last tick before the incoming one is weighed against
        // it; otherwise the message could overwrite it unseen.
        ScanData();
        bool publishOurs = false;
        const uint8_t* bytes = static_cast<const uint8_t*>(m->payload);
        DataSync::Result r = m_dataSync.Remote(bytes, static_cast<size_t>(m->payloadlen),
                                               stamped ? &stamp : nullptr, now, publishOurs);
        if (r == DataSync::Result::WrongSize) {
            m_log.Event("ignored",
                        "data message of " + std::to_string(m->payloadlen) +
                            " bytes ignored: the data area here has " +
                            std::to_string(m_dataCopy.size()),
                        Fields());
            return;
        }
        if (r == DataSync::Result::Apply) {
            // Copies the size of the data area, not the payload's length. The two must be equal by
            // now, which is why a message of the wrong size has to leave above.
            if (void* dst = m_client.GetMemoryData(0)) memcpy(dst, bytes, m_dataCopy.size());
        }
        if (publishOurs) PublishData();
        return;
    }
    // PREFIX/<index>/<bit>, decimal without leading zeros.
    if (topic.size() <= m_opt.prefix.size() + 1 ||
        topic.compare(0, m_opt.prefix.size() + 1, m_opt.prefix + "/") != 0)
        return;
    const std::string rest = topic.substr(m_opt.prefix.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return;
    const std::string index = rest.substr(0, slash), bit = rest.substr(slash + 1);
    // Accepts one spelling per number, so each signal has exactly one topic: "7" is taken, "07"
    // and "+7" are not, and "64" exceeds the highest bit 63. The two-digit limit also keeps
    // std::stoi from overflowing.
    auto number = [](const std::string& s, int max) {
        if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos ||
            (s.size() > 1 && s[0] == '0'))
            return -1;
        int v = std::stoi(s);
        return v <= max ? v : -1;
    };
    const int nIndex = number(index, 4), nBit = number(bit, 63);
    if (nIndex < 0 || nBit < 0) return;
    if (m->payloadlen == 0) return;  // a retained message was removed: nothing to apply
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<size_t>(m->payloadlen));
    if (payload != "0" && payload != "1") {
        m_log.Event("ignored", "message on " + topic + " ignored: the payload is not 1 or 0",
                    Fields());
        return;
    }
    // A change made here since the last tick is stamped first, so that it is not overwritten.
    ScanLocal();
    std::vector<Outgoing> out;
    const bool bOn = payload == "1";
    // Remote decides whether the incoming value is to be written to the region; out collects what
    // has to be published in answer, which can happen whether or not the value was written.
    if (m_sync.Remote(nIndex, nBit, bOn, stamped ? &stamp : nullptr, now, out))
        m_client.SendSignal(nIndex, nBit, bOn ? 1 : 0);
    PublishSignals(out);
}

void Bridge::Stop() {
    if (m_state != State::Connected) return;
    // A clean disconnect sends no will: say offline ourselves, and wait until the broker has
    // it. Closing while its acknowledgement is unread would reset the connection, and the broker
    // could drop what it had not read yet.
    int mid = -1;
    mosquitto_publish_v5(m_mosq, &mid, m_onlineTopic.c_str(), 1, "0", 1, true, nullptr);
    // The acknowledgement cannot be missed between the publish and this line, as it is only read
    // by the loop call below.
    m_stopMid = mid;
    const int64_t until = MonoMs() + 2000;
    // A small version of Run's loop, limited to about 2 seconds so that a silent broker cannot
    // hold up the exit. Other messages read meanwhile still go through Message and can still write
    // to the region.
    while (MonoMs() < until && !m_stopAcked && m_state == State::Connected) {
        const int fd = mosquitto_socket(m_mosq);
        if (fd < 0) break;
        pollfd p{fd, static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLOUT) && mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) break;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) &&
            mosquitto_loop_read(m_mosq, 100) != MOSQ_ERR_SUCCESS)
            break;
    }
    // Set before the disconnect, so that an OnDisconnect it causes finds the state Idle in Lost
    // and neither logs a lost connection nor schedules a retry.
    m_state = State::Idle;
    mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    m_log.Event("disconnect", "disconnected from " + m_opt.broker.text + ": stopping", Fields());
}

// Each round first acts on deadlines that have passed, then sleeps in poll until the next one or
// until a descriptor is ready, then serves signals, ticks and the broker in that order. It ends on
// a stop signal or when the first connection fails.
int Bridge::Run() {
    if (int rc = Setup()) return rc;
    Attempt();
    while (m_fatal < 0) {
        const int64_t now = MonoMs();
        if (m_state == State::Idle && now >= m_deadline) {
            Attempt();
            continue;
        }
        if (m_state == State::Connecting && now >= m_deadline) {
            if (!m_everConnected) {
                m_log.Event("error",
                            "cannot connect to " + m_opt.broker.text + ": no answer within " +
                                std::to_string(kConnectTimeoutMs / 1000) + " s",
                            Fields());
                return kExitBrokerUnreachable;
            }
            m_state = State::Idle;
            ScheduleRetry();
            continue;
        }
        if (m_state == State::Connected && !m_synced && now >= m_syncDeadline) {
            // The marker did not come back: a broker whose access rules keep the bridge off its
            // sync topic. The retained messages have had time to arrive.
            m_log.Event("ignored",
                        "no answer on " + m_syncTopic +
                            " (may this client use PREFIX/<type>/bridge/#?); "
                            "resynchronising without it",
                        Fields());
            Resynced();
        }
        pollfd fds[3] = {{m_sigFd, POLLIN, 0}, {m_tickFd, POLLIN, 0}, {-1, 0, 0}};
        int n = 2;
        // In Idle the socket is left out of the poll even if the client still has one, for example
        // after a connect that timed out; a dead socket would otherwise wake the loop again and
        // again.
        const int sock = m_state == State::Idle ? -1 : mosquitto_socket(m_mosq);
        if (sock >= 0) {
            fds[2] = {sock,
                      static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
            n = 3;
        }
        // The sleep is cut to the nearest deadline. It may have passed since now was read, and
        // poll takes a negative timeout as endless, so the value is held at 0 or more below.
        int64_t wait = m_state == State::Idle ? m_deadline - now : 1000;
        if (m_state == State::Connected && !m_synced) wait = std::min(wait, m_syncDeadline - now);
        if (m_state == State::Connecting) wait = std::min<int64_t>(wait, m_deadline - now);
        poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<int64_t>(wait, 0)));
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(m_sigFd, &si, sizeof si) > 0) {
                Stop();
                return kExitOk;
            }
        }
        if (fds[1].revents & POLLIN) {
            uint64_t ticks;
            // Reading an eventfd returns its count and resets it to 0, so several ticks that came
            // during slow work lead to one scan. That loses nothing, because a scan looks at the
            // region's present state.
            if (read(m_tickFd, &ticks, sizeof ticks) > 0) {
                ScanLocal();
                ScanData();
            }
        }
        if (n == 3) {
            // Each step runs only if the one before succeeded, so rc holds the first failure.
            // mosquitto_loop_misc runs in every round that has a socket, even when nothing is
            // ready, since it looks after the keepalive.
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
                rc = mosquitto_loop_read(m_mosq, 100);
            if (rc == MOSQ_ERR_SUCCESS && (fds[2].revents & POLLOUT))
                rc = mosquitto_loop_write(m_mosq, 100);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_mosq);
            // The callbacks may have dealt with the failure already: a refusal has set m_fatal or
            // gone back to Idle, and OnDisconnect has called Lost. The state is therefore tested
            // again, and only a failure nobody has handled is acted on.
            if (rc != MOSQ_ERR_SUCCESS && m_fatal < 0) {
                const std::string why =
                    rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
                if (m_state == State::Connected) {
                    Lost(why);
                } else if (m_state == State::Connecting) {
                    if (!m_everConnected) {
                        m_log.Event("error", "cannot connect to " + m_opt.broker.text + ": " + why,
                                    Fields());
                        return kExitBrokerUnreachable;
                    }
                    m_state = State::Idle;
                    ScheduleRetry();
                }
            }
        }
    }
    return m_fatal;
}

}  // namespace

int CmdBridge(int argc, char** argv) {
    // Runs before Parse so that the user gets this explanation rather than a general complaint
    // about the option. The 11 characters include the equals sign, so --password-file does not
    // match.
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "--password") == 0 || strncmp(argv[i], "--password=", 11) == 0)
            throw UsageError{std::string("a password is never taken from the command line: use "
                                         "--password-file FILE or $") +
                             kPasswordVariable};
    Args args =
        Parse("bridge", argc, argv,
              Syntax{{"TYPE"},
                     {"--broker", "--topic", "--client-id", "--username", "--password-file",
                      "--cafile", "--cert", "--key", "--period", "--backoff-max", "--data-size"},
                     {"--data", "--json", "--create"}});
    Options opt;
    opt.type = ParseType(args.positional[0]);
    if (args.values.count("--broker")) opt.broker = ParseBrokerUrl(args.values.at("--broker"));
    if (!args.values.count("--topic")) throw UsageError{"missing --topic PREFIX"};
    CheckTopicPrefix(args.values.at("--topic"));
    opt.prefix = args.values.at("--topic") + "/" + TypeName(opt.type);
    opt.clientId = args.values.count("--client-id") ? args.values.at("--client-id")
                                                    : DefaultClientId(opt.type);
    // The default name is checked as well, since a long host name or name prefix can push it past
    // the limit.
    CheckClientId(opt.clientId);
    if (args.values.count("--username")) opt.username = args.values.at("--username");
    if (args.values.count("--password-file") && opt.username.empty())
        throw UsageError{"--password-file needs --username"};
    // Refused rather than ignored: with a plain mqtt broker these files would have no effect, and
    // the user would believe the connection to be encrypted.
    for (const char* o : {"--cafile", "--cert", "--key"})
        if (args.values.count(o) && !opt.broker.tls)
            throw UsageError{std::string(o) + " needs an mqtts:// broker"};
    if (args.values.count("--cert") != args.values.count("--key"))
        throw UsageError{"--cert and --key go together"};
    if (args.values.count("--cafile")) opt.cafile = args.values.at("--cafile");
    if (args.values.count("--cert")) opt.cert = args.values.at("--cert");
    if (args.values.count("--key")) opt.key = args.values.at("--key");
    if (args.values.count("--period"))
        opt.period =
            static_cast<DWORD>(ParseNumber("--period", args.values.at("--period"), 1, 60000));
    if (args.values.count("--backoff-max"))
        opt.backoffMaxMs = static_cast<int64_t>(
            ParseNumber("--backoff-max", args.values.at("--backoff-max"), 100, 3600000));
    opt.data = args.Has("--data");
    const Log log(args.Has("--json"));
    // Read after the options have been checked, so a mistake in them is reported before the
    // password file is opened.
    if (!opt.username.empty()) opt.password = ReadPassword(args);
    const OpenRequest request = OpenOptions(args, false);

    // Timers of this thread and of the threads it starts (the monitor's among them) wake within
    // a microsecond instead of the default 50: that slack sits on every change's road.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Blocked before any thread exists, so that the signals reach only the signalfd.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Writing to a socket that the broker has closed would otherwise kill the process; ignored, it
    // shows up as an error from the loop call and leads to a reconnect.
    signal(SIGPIPE, SIG_IGN);
    const int sigFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    // Non-blocking for the writer too: the tick handler must not get stuck in write on the
    // monitor's thread when the counter is full.
    const int tickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigFd < 0 || tickFd < 0) {
        log.Event("error", std::string("cannot create its descriptors: ") + strerror(errno));
        return kExitFailure;
    }

    int rc = kExitOk;
    {
        // Lives in a block of its own so that it is gone before the descriptors are closed below.
        // A tick that wrote to tickFd after the close could hit another file that had been given
        // the same number.
        SigClient client(opt.type, opt.period);
        if ((rc = OpenRegion(client, request)) != kExitOk) {
            close(sigFd);
            close(tickFd);
            return rc;
        }
        // Has to come before the bridge is built, as its constructor sizes the data buffers by
        // opt.data. The signals are mirrored all the same.
        if (opt.data && client.DataSize() == 0) {
            log.Event("ignored", "the region has no data area: --data has nothing to mirror");
            opt.data = false;
        }
        // Runs on the monitor's thread, so it captures only the descriptor and touches nothing of
        // the bridge; the scan itself happens in Run.
        client.SetTickHandler([tickFd] {
            const uint64_t one = 1;
            ssize_t w = write(tickFd, &one, sizeof one);
            (void)w;  // a full counter already wakes the bridge
        });
        mosquitto_lib_init();
        {
            // Built after the region is open, because the constructor reads it, and before the
            // monitor starts. Ticks that come before Run polls are held in the eventfd's counter.
            Bridge bridge(client, opt, log, sigFd, tickFd);
            if (!client.StartThread()) {
                log.Event("error",
                          std::string("cannot start the monitor of ") + RegionName(opt.type));
                rc = kExitFailure;
            } else {
                rc = bridge.Run();
            }
            // Ends the ticks while the bridge and the descriptors still exist. What follows runs
            // in reverse order of setup: the bridge with its MQTT client, the library, the region,
            // then the descriptors.
            client.StopThread();
        }
        mosquitto_lib_cleanup();
        client.Close();
    }
    close(sigFd);
    close(tickFd);
    return rc;
}

}  // namespace moxsig
