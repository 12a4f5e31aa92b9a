// moxsig bridge's link to the broker: holds a region like any application and mirrors it
// through MQTT. One thread does all the MQTT work and every region write of the bridge: it polls
// the broker's socket, the stop requests (os::StopDescriptor) and a wake-up that the monitor's
// tick notifies, so libmosquitto is never used from two threads and the merge state needs no lock.
#ifndef MOXSIG_BRIDGE_LINK_H
#define MOXSIG_BRIDGE_LINK_H

#include <mosquitto.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "tools/moxsig/bridge/faults.h"
#include "tools/moxsig/bridge/options.h"
#include "tools/moxsig/bridge/sync.h"
#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/json.h"
#include "tools/moxsig/common/log.h"
#include "tools/moxsig/common/net.h"

namespace moxsig {

class Bridge {
public:
    Bridge(SigClient& client, BridgeOptions& opt, const Log& log, int sigFd,
           const os::Wakeup& tick);
    ~Bridge();
    int Run();

private:
    enum class State { Idle, Connecting, Connected };
    static constexpr int64_t kBackoffFirstMs = 100;  // the first reconnect waits this long
    // A session that lasted this long was not a flapping one: the next reconnect starts again from
    // kBackoffFirstMs.
    static constexpr int64_t kStableSessionMs = 30000;

    static void OnConnect(mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
        static_cast<Bridge*>(obj)->Connected(rc);
    }
    static void OnDisconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
        static_cast<Bridge*>(obj)->Disconnected(rc);
    }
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
    void Disconnected(int rc);
    void Lost(const std::string& why, bool takenOver = false);
    void LoadBase();
    void SaveBase(bool force);
    void BadMessage(const mosquitto_message* m, const std::string& topic, bool signal);
    void Message(const mosquitto_message* m, const mosquitto_property* props);
    void DataMessage(const mosquitto_message* m, const Stamp* stamp);
    void Resynced();
    void ScanLocal();
    void ScanData();
    void PublishSignals(const std::vector<Outgoing>& out);
    void PublishData();
    bool Publish(const std::string& topic, const void* payload, size_t size, bool retain,
                 const Stamp* stamp);
    void ReadWords(uint64_t words[5]) const;
    void Attempt();
    int ConnectFailed(const std::string& why);
    int Deadlines(int64_t now);
    int Socket(short revents);
    void ScheduleRetry();
    void Stop();
    Json Fields() const;

    SigClient& m_client;
    BridgeOptions& m_opt;
    const Log& m_log;
    int m_sigFd;
    const os::Wakeup& m_tick;
    mosquitto* m_mosq = nullptr;
    SignalSync m_sync;
    DataSync m_dataSync;
    std::vector<uint8_t> m_dataCopy;  // the data area as read this tick
    std::string m_topics[320];
    std::string m_dataTopic, m_onlineTopic, m_syncTopic, m_syncNonce;
    State m_state = State::Idle;
    bool m_attempted = false;  // the first connect has been made
    bool m_everConnected = false;
    bool m_synced = false;
    int m_fatal = -1;            // exit status once the first connection has failed
    int64_t m_deadline = 0;      // Connecting: give up at; Idle: next attempt at
    int64_t m_syncDeadline = 0;  // Connected and not synced: resync without the marker at
    int64_t m_backoffMs = kBackoffFirstMs;
    uint64_t m_sessions = 0;
    int m_stopMid = -1;        // the offline message sent when stopping
    bool m_stopAcked = false;  // and its acknowledgement came
    int64_t m_connectedAt = 0;
    std::set<std::string> m_ourNonces;  // the markers of this process's sessions
    bool m_takenOver = false;  // another client has used this client id since our last connect
    bool m_ready = false;      // the service manager was told
    FaultLog m_faults;
    std::set<std::string> m_badRetained;  // topic and payload of each bad retained value reported
    std::string m_statePath;
    std::string m_baseNote;  // for the first resync's line
    bool m_baseDirty = false;
    int64_t m_nextSave = 0;  // the state file is written at most this often while changes go on
};

}  // namespace moxsig

#endif
