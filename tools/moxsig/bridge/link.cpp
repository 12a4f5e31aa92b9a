// moxsig bridge's link to the broker: connecting, reconnecting with backoff, the loop and the clean
// stop; see link.h. What it mirrors is in mirror.cpp.
#include "tools/moxsig/bridge/link.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mqtt_protocol.h>

#include <algorithm>

#include "tools/moxsig/bridge/bridge.h"
#include "tools/moxsig/bridge/state.h"
#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/common/os.h"

namespace moxsig {
namespace {

constexpr int kKeepaliveS = 10;
constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int64_t kSyncTimeoutMs = 5000;
constexpr int64_t kFaultIntervalMs = 10000;  // bad input: at most one line per kind this often
constexpr int64_t kSaveEveryMs = 500;        // the state file, while changes go on

// Why a connection failed or ended, in words a person can act on.
std::string FaultWords(int rc, int err) {
    switch (rc) {
        case MOSQ_ERR_CONN_REFUSED: return "the broker refused the connection";
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_TLS_HANDSHAKE:
            return "TLS failed: the certificates do not match (--cafile, --cert, "
                   "--key)";
        case MOSQ_ERR_KEEPALIVE:
            return "time-out: the broker stopped answering (keepalive " +
                   std::to_string(kKeepaliveS) + " s)";
        case MOSQ_ERR_CONN_LOST: return "the connection was lost";
        case MOSQ_ERR_EAI: return "the host name is unknown";
        case MOSQ_ERR_PROTOCOL:
        case MOSQ_ERR_MALFORMED_PACKET: return "the broker broke the MQTT protocol";
        case MOSQ_ERR_ERRNO:
            switch (err) {
                case ECONNREFUSED: return "refused: nothing listens on that port";
                case ETIMEDOUT: return "time-out: the host does not answer";
                case EHOSTUNREACH:
                case ENETUNREACH: return "the host cannot be reached";
                case ECONNRESET:
                case EPIPE: return "the connection was reset";
                default: return strerror(err);
            }
        default: return mosquitto_strerror(rc);
    }
}

uint64_t RandomU64() {
    uint64_t v = 0;
    if (!os::RandomBytes(&v, sizeof v))
        v = WallUs() ^ (static_cast<uint64_t>(os::ProcessId()) << 40);
    return v ? v : 1;
}

struct Words {
    uint64_t w[5];
};
Words ReadRegion(const SigClient& client) {
    Words words{};
    const uint64_t* block = static_cast<const uint64_t*>(client.GetSignalData());
    for (int j = 0; j < 5; ++j)
        words.w[j] = block ? __atomic_load_n(&block[j], __ATOMIC_ACQUIRE) : 0;
    return words;
}

}  // namespace

Bridge::Bridge(SigClient& client, BridgeOptions& opt, const Log& log, int sigFd,
               const os::Wakeup& tick)
    : m_client(client),
      m_opt(opt),
      m_log(log),
      m_sigFd(sigFd),
      m_tick(tick),
      // The region as it is now is the bridge's starting point, with the lowest stamps.
      m_sync(RandomU64(), ReadRegion(client).w),
      m_dataSync(m_sync.Clock(), static_cast<const uint8_t*>(client.GetMemoryData(0)),
                 opt.data ? static_cast<size_t>(client.DataSize()) : 0),
      m_faults(log, kFaultIntervalMs),
      m_statePath(StateFilePath(opt.stateDir, opt.prefix, NamePrefix())) {
    m_dataCopy.resize(opt.data ? static_cast<size_t>(client.DataSize()) : 0);
    for (int s = 0; s < 320; ++s)
        m_topics[s] = opt.prefix + "/" + std::to_string(s / 64) + "/" + std::to_string(s % 64);
    m_dataTopic = opt.prefix + "/data";
    m_onlineTopic = opt.prefix + "/bridge/" + opt.clientId + "/online";
    m_syncTopic = opt.prefix + "/bridge/" + opt.clientId + "/sync";
}

Bridge::~Bridge() {
    if (m_mosq) mosquitto_destroy(m_mosq);
}

Json Bridge::Fields() const {
    return Json{
        {"broker", m_opt.broker.text}, {"client_id", m_opt.clientId}, {"topic", m_opt.prefix}};
}

void Bridge::ReadWords(uint64_t words[5]) const {
    const Words now = ReadRegion(m_client);
    for (int j = 0; j < 5; ++j) words[j] = now.w[j];
}

int Bridge::Setup() {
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
    mosquitto_connect_v5_callback_set(m_mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, OnDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, OnMessage);
    mosquitto_publish_v5_callback_set(m_mosq, OnPublish);
    if (!m_opt.username.empty()) {
        int rc =
            mosquitto_username_pw_set(m_mosq, m_opt.username.c_str(),
                                      m_opt.password.empty() ? nullptr : m_opt.password.c_str());
        os::Wipe(&m_opt.password[0], m_opt.password.size());
        m_opt.password.clear();
        if (rc != MOSQ_ERR_SUCCESS) {
            m_log.Event("error", std::string("bad credentials: ") + mosquitto_strerror(rc));
            return kExitUsage;
        }
    }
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
    const char offline[] = "0";
    if (mosquitto_will_set_v5(m_mosq, m_onlineTopic.c_str(), 1, offline, 1, true, nullptr) !=
        MOSQ_ERR_SUCCESS) {
        m_log.Event("error", "cannot set the last will");
        return kExitFailure;
    }
    return kExitOk;
}

void Bridge::Connected(int rc) {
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
            m_state = State::Idle;
            return;
        }
        m_state = State::Idle;
        ScheduleRetry();
        m_log.Event("refused",
                    why + "; retrying in " + std::to_string(m_deadline - MonoMs()) + " ms",
                    Fields());
        return;
    }
    m_state = State::Connected;
    m_everConnected = true;
    m_connectedAt = MonoMs();
    m_synced = false;
    m_sync.SessionStart();
    m_dataSync.SessionStart();
    m_log.Event("connect",
                "connected to " + m_opt.broker.text + " as " + m_opt.clientId + " (topics " +
                    m_opt.prefix + "/...)",
                Fields());
    // The retained messages come after each subscription, and the marker after them all: when it
    // comes back, the broker's state is known. Retain as published: a malformed value that the
    // broker keeps is told from a passing one.
    const int options = MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
    mosquitto_subscribe_v5(m_mosq, nullptr, (m_opt.prefix + "/+/+").c_str(), 1, options, nullptr);
    if (m_opt.data)
        mosquitto_subscribe_v5(m_mosq, nullptr, m_dataTopic.c_str(), 1, options, nullptr);
    mosquitto_subscribe(m_mosq, nullptr, m_syncTopic.c_str(), 1);
    Publish(m_onlineTopic, "1", 1, true, nullptr);
    m_syncNonce = std::to_string(RandomU64()) + "." + std::to_string(++m_sessions);
    m_ourNonces.insert(m_syncNonce);
    // Retained: the next session of this client id finds it, and so tells whether another
    // client connected with the id in between (older brokers close a taken-over session
    // without saying why).
    Publish(m_syncTopic, m_syncNonce.data(), m_syncNonce.size(), true, nullptr);
    m_syncDeadline = MonoMs() + kSyncTimeoutMs;
    ScanLocal();
    ScanData();
}

void Bridge::Disconnected(int rc) {
    if (rc == MQTT_RC_SESSION_TAKEN_OVER)
        return Lost("session taken over: another client connected with the client id " +
                        m_opt.clientId + "; give each bridge its own --client-id",
                    true);
    // A DISCONNECT from the broker carries an MQTT reason (128 and up); the rest are the library's
    // own codes.
    if (rc >= 128)
        return Lost(std::string("the broker closed the connection: ") +
                    mosquitto_reason_string(rc));
    Lost(rc == 0 ? "closed" : FaultWords(rc, errno));
}

void Bridge::Lost(const std::string& why, bool takenOver) {
    if (m_state != State::Connected) return;
    m_state = State::Idle;
    m_synced = false;
    m_sync.SessionEnd();
    m_dataSync.SessionEnd();
    SaveBase(true);
    // A flapping connection keeps its backoff growing; one taken over by a namesake waits the
    // longest, so that two bridges with one id take turns instead of throwing each other off.
    if (MonoMs() - m_connectedAt >= kStableSessionMs) {
        m_backoffMs = kBackoffFirstMs;
        m_takenOver = false;
    }
    std::string said = why;
    if (m_takenOver && !takenOver) {
        takenOver = true;
        said = "session taken over: another client connected with the client id " + m_opt.clientId +
               "; give each bridge its own --client-id";
    }
    if (takenOver) m_backoffMs = std::max<int64_t>(m_opt.backoffMaxMs, kBackoffFirstMs);
    ScheduleRetry();
    m_log.Event("disconnect",
                "disconnected from " + m_opt.broker.text + " (" + said + "); reconnecting in " +
                    std::to_string(m_deadline - MonoMs()) + " ms, changes are kept",
                Fields());
}

void Bridge::LoadBase() {
    SavedState st;
    std::string why;
    switch (LoadState(m_statePath, st, why)) {
        case Loaded::Ok: {
            const uint64_t now = WallUs();
            m_sync.Start(&st, now);
            m_dataSync.Start(&st, now);
            return;
        }
        case Loaded::Missing:
            // Said with the first resync, so that a start that fails stays one line.
            m_baseNote = "no saved state in " + m_statePath +
                         " yet, so what the broker retains won, as at a first start";
            return;
        case Loaded::Corrupt:
            m_log.Event("state",
                        "the saved state " + m_statePath + " is unreadable (" + why +
                            "): what the broker retains wins at this start, as at a first one",
                        Fields());
            return;
    }
}

void Bridge::SaveBase(bool force) {
    if (m_sync.TakeBaseDirty()) m_baseDirty = true;
    if (m_dataSync.TakeBaseDirty()) m_baseDirty = true;
    const int64_t now = MonoMs();
    if (!m_baseDirty || (!force && now < m_nextSave)) return;
    m_nextSave = now + kSaveEveryMs;
    SavedState st;
    m_sync.Base(st);
    m_dataSync.Base(st);
    std::string why;
    if (SaveState(m_statePath, st, why)) {
        m_baseDirty = false;
    } else {
        m_faults.Note("state", "cannot save the state: " + why, Fields(), now);
    }
}

void Bridge::ScheduleRetry() {
    // Exponential backoff with jitter, so that many bridges do not return in step.
    const int64_t jitter =
        static_cast<int64_t>(RandomU64() % static_cast<uint64_t>(m_backoffMs / 4 + 1));
    m_deadline = MonoMs() + m_backoffMs + jitter;
    m_backoffMs = std::min(m_backoffMs * 2, std::max<int64_t>(m_opt.backoffMaxMs, kBackoffFirstMs));
}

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
    m_fatal = ConnectFailed(FaultWords(rc, errno));
}

void Bridge::Stop() {
    if (m_state != State::Connected) return;
    // A clean disconnect sends no will: say offline ourselves, and wait until the broker has it.
    // Closing while its acknowledgement is unread would reset the connection, and the broker could
    // drop what it had not read yet.
    int mid = -1;
    mosquitto_publish_v5(m_mosq, &mid, m_onlineTopic.c_str(), 1, "0", 1, true, nullptr);
    m_stopMid = mid;
    const int64_t until = MonoMs() + 2000;
    while (MonoMs() < until && !m_stopAcked && m_state == State::Connected) {
        const int fd = mosquitto_socket(m_mosq);
        if (fd < 0) break;
        os::PollItem p{
            fd, static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        if (os::Poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLOUT) && mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) break;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) &&
            mosquitto_loop_read(m_mosq, 100) != MOSQ_ERR_SUCCESS)
            break;
    }
    m_state = State::Idle;
    mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    SaveBase(true);
    m_log.Event("disconnect", "disconnected from " + m_opt.broker.text + ": stopping", Fields());
}

// Not yet connected once: the first failure ends the bridge. Later ones retry.
int Bridge::ConnectFailed(const std::string& why) {
    if (!m_everConnected) {
        m_log.Event("error", "cannot connect to " + m_opt.broker.text + ": " + why, Fields());
        return kExitBrokerUnreachable;
    }
    m_state = State::Idle;
    ScheduleRetry();
    m_log.Event("refused",
                "cannot connect to " + m_opt.broker.text + ": " + why + "; retrying in " +
                    std::to_string(m_deadline - MonoMs()) + " ms, changes are kept",
                Fields());
    return -1;
}

// What is due by the clock: an attempt, a connect that took too long, a resync without the marker.
// An exit status, or -1 to go on.
int Bridge::Deadlines(int64_t now) {
    if (m_state == State::Idle && now >= m_deadline) Attempt();
    if (m_state == State::Connecting && now >= m_deadline)
        return ConnectFailed("time-out: no answer from the broker within " +
                             std::to_string(kConnectTimeoutMs / 1000) + " s");
    if (m_state == State::Connected && !m_synced && now >= m_syncDeadline) {
        // The marker did not come back: a broker whose access rules keep the bridge off its sync
        // topic. The retained messages have had time to arrive.
        m_log.Event("ignored",
                    "no answer on " + m_syncTopic +
                        " (may this client use PREFIX/<type>/bridge/#?); "
                        "resynchronising without it",
                    Fields());
        Resynced();
    }
    return m_fatal;
}

// The broker's socket is ready: libmosquitto reads, writes and keeps the connection alive.
int Bridge::Socket(short revents) {
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(m_mosq, 100);
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT)) rc = mosquitto_loop_write(m_mosq, 100);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_mosq);
    if (rc == MOSQ_ERR_SUCCESS || m_fatal >= 0) return m_fatal;
    const int err = errno;
    const std::string why = FaultWords(rc, err);
    if (m_state == State::Connected)
        Lost(why);
    else if (m_state == State::Connecting)
        // A TLS connection dropped before the broker's CONNACK is a refused handshake: the other
        // side does not trust our certificate, or we do not trust its.
        return ConnectFailed(m_opt.broker.tls && (rc == MOSQ_ERR_CONN_LOST ||
                                                  (rc == MOSQ_ERR_ERRNO && err == ECONNRESET))
                                 ? FaultWords(MOSQ_ERR_TLS, 0)
                                 : why);
    return -1;
}

int Bridge::Run() {
    if (int rc = Setup()) return rc;
    LoadBase();
    Attempt();
    while (m_fatal < 0) {
        SaveBase(false);
        const int64_t now = MonoMs();
        const int64_t faultsDue = m_faults.Flush(now);
        if (int rc = Deadlines(now); rc >= 0) {
            m_faults.Flush(now, true);
            return rc;
        }
        os::PollItem fds[3] = {{m_sigFd, POLLIN, 0}, {m_tick.Fd(), POLLIN, 0}, {-1, 0, 0}};
        const int sock = m_state == State::Idle ? -1 : mosquitto_socket(m_mosq);
        if (sock >= 0)
            fds[2] = {sock,
                      static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        int64_t wait = m_state == State::Idle ? m_deadline - now : 1000;
        if (m_state == State::Connected && !m_synced) wait = std::min(wait, m_syncDeadline - now);
        if (m_state == State::Connecting) wait = std::min<int64_t>(wait, m_deadline - now);
        if (faultsDue >= 0) wait = std::min(wait, faultsDue - now);
        if (m_baseDirty) wait = std::min(wait, m_nextSave - now);
        os::Poll(fds, sock >= 0 ? 3 : 2, static_cast<int>(std::max<int64_t>(wait, 0)));
        if ((fds[0].revents & POLLIN) && os::TakeStop(m_sigFd)) {
            os::NotifyServiceManager("STOPPING=1");
            Stop();
            SaveBase(true);
            m_faults.Flush(MonoMs(), true);
            return kExitOk;
        }
        if ((fds[1].revents & POLLIN) && m_tick.Drain()) {
            ScanLocal();
            ScanData();
        }
        if (sock >= 0) {
            if (int rc = Socket(fds[2].revents); rc >= 0) return rc;
        }
    }
    m_faults.Flush(MonoMs(), true);
    return m_fatal;
}

}  // namespace moxsig
