// moxsig bridge's mirroring: the region's changes published, the broker's messages merged into the
// region, and the resync after each connect; see link.h and sync.h.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <mqtt_protocol.h>

#include "tools/moxsig/bridge/link.h"
#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/common/os.h"

namespace moxsig {
namespace {

const char kStampProperty[] = "moxsig-stamp";  // MQTT 5 user property carrying a change's stamp

// The stamp of a message, when the sender was a bridge; an unreadable one counts as none (null). A
// stamp ahead of this computer's clock is taken as it is: the hybrid clock moves past it, so the
// next change made here still wins, and no clock makes two bridges answer each other.
const Stamp* ReadStamp(const mosquitto_property* props, Stamp& stamp) {
    bool stamped = false;
    char* name = nullptr;
    char* value = nullptr;
    bool skip = false;
    for (const mosquitto_property* p = props;
         (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                  skip)) != nullptr;
         skip = true) {
        if (name && value && strcmp(name, kStampProperty) == 0 && ParseStamp(value, stamp))
            stamped = true;
        free(name);
        free(value);
        name = value = nullptr;
        if (stamped) break;
    }
    return stamped ? &stamp : nullptr;
}

// A decimal of 0..max without leading zeros, as the signal topics write them; -1 otherwise.
int TopicNumber(const std::string& s, int max) {
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos ||
        (s.size() > 1 && s[0] == '0'))
        return -1;
    const int v = std::stoi(s);
    return v <= max ? v : -1;
}

}  // namespace

void Bridge::Message(const mosquitto_message* m, const mosquitto_property* props) {
    const std::string topic = m->topic ? m->topic : "";
    if (topic == m_syncTopic) {
        const std::string marker(static_cast<const char*>(m->payload),
                                 static_cast<size_t>(std::max(m->payloadlen, 0)));
        if (marker == m_syncNonce) {
            if (!m_synced) Resynced();
        } else if (m->retain && m_sessions > 1 && !m_ourNonces.count(marker)) {
            // The last session of this client id, since this process first connected, was not
            // one of ours.
            m_takenOver = true;
        }
        return;
    }
    Stamp stamp;
    const Stamp* stamped = ReadStamp(props, stamp);
    if (topic == m_dataTopic) return DataMessage(m, stamped);
    // PREFIX/<index>/<bit>
    if (topic.size() <= m_opt.prefix.size() + 1 ||
        topic.compare(0, m_opt.prefix.size() + 1, m_opt.prefix + "/") != 0)
        return;
    const std::string rest = topic.substr(m_opt.prefix.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return;
    const int nIndex = TopicNumber(rest.substr(0, slash), 4);
    const int nBit = TopicNumber(rest.substr(slash + 1), 63);
    if (nIndex < 0 || nBit < 0) {
        if (rest.compare(0, 7, "bridge/") != 0 && m->payloadlen > 0) BadMessage(m, topic, false);
        return;
    }
    if (m->payloadlen == 0) return;  // a retained message was removed: nothing to apply
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<size_t>(m->payloadlen));
    if (payload != "0" && payload != "1") return BadMessage(m, topic, true);
    // A change made here since the last tick is stamped first, so that it is not overwritten.
    ScanLocal();
    std::vector<Outgoing> out;
    const bool bOn = payload == "1";
    if (m_sync.Remote(nIndex, nBit, bOn, stamped, WallUs(), out))
        m_client.SendSignal(nIndex, nBit, bOn ? 1 : 0);
    PublishSignals(out);
}

void Bridge::BadMessage(const mosquitto_message* m, const std::string& topic, bool signal) {
    const std::string shown =
        m->payloadlen <= 16
            ? std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen))
            : std::to_string(m->payloadlen) + " bytes";
    const std::string what =
        signal ? "the payload is not 1 or 0"
               : "not a signal topic (" + m_opt.prefix + "/<0..4>/<0..63>, no leading zeros)";
    Json fields = Fields();
    fields["on"] = topic;
    if (!m->retain) {
        m_faults.Note(signal ? "payload" : "topic", "message on " + topic + " ignored: " + what,
                      fields, MonoMs());
        return;
    }
    // The broker keeps it and delivers it at every connect: said once. On a signal topic the
    // resync replaces it with this bridge's value; elsewhere it stays unless asked to remove it.
    if (!m_badRetained.insert(topic + '\n' + shown).second) return;
    const bool clear = m_opt.clearBadRetained && !signal;
    if (clear) Publish(topic, nullptr, 0, true, nullptr);
    m_faults.Note(signal ? "retained-payload" : "retained-topic",
                  "the retained message on " + topic + " ('" + shown + "') is bad, " + what +
                      (signal  ? ": this bridge's value replaces it"
                       : clear ? ": removed from the broker (--clear-bad-retained)"
                               : ": ignored (--clear-bad-retained removes it)"),
                  fields, MonoMs());
}

void Bridge::DataMessage(const mosquitto_message* m, const Stamp* stamp) {
    if (!m_opt.data || m->payloadlen == 0) return;  // empty: a retained message was removed
    ScanData();
    bool publishOurs = false;
    const uint8_t* bytes = static_cast<const uint8_t*>(m->payload);
    DataSync::Result r =
        m_dataSync.Remote(bytes, static_cast<size_t>(m->payloadlen), stamp, WallUs(), publishOurs);
    if (r == DataSync::Result::WrongSize) {
        m_faults.Note("data-size",
                      "data message of " + std::to_string(m->payloadlen) +
                          " bytes ignored: the data area here has " +
                          std::to_string(m_dataCopy.size()),
                      Fields(), MonoMs());
        return;
    }
    if (r == DataSync::Result::Apply) {
        if (void* dst = m_client.GetMemoryData(0)) memcpy(dst, bytes, m_dataCopy.size());
    }
    if (publishOurs) PublishData();
}

bool Bridge::Publish(const std::string& topic, const void* payload, size_t size, bool retain,
                     const Stamp* stamp) {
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
    for (const Outgoing& o : out)
        Publish(m_topics[o.nIndex * 64 + o.nBit], o.bOn ? "1" : "0", 1, true, &o.stamp);
}

void Bridge::PublishData() {
    const std::vector<uint8_t>& bytes = m_dataSync.Bytes();
    const Stamp stamp = m_dataSync.Mine();
    Publish(m_dataTopic, bytes.data(), bytes.size(), true, &stamp);
    m_dataSync.MarkPublished();
}

void Bridge::ScanLocal() {
    uint64_t words[5];
    ReadWords(words);
    std::vector<Outgoing> out;
    m_sync.Local(words, WallUs(), out);
    if (m_state == State::Connected) PublishSignals(out);
}

void Bridge::ScanData() {
    if (!m_opt.data || m_dataCopy.empty()) return;
    const uint8_t* data = static_cast<const uint8_t*>(m_client.GetMemoryData(0));
    if (!data) return;
    // Taken only when two reads agree: a copy made while the application writes is not sent.
    memcpy(m_dataCopy.data(), data, m_dataCopy.size());
    if (memcmp(m_dataCopy.data(), data, m_dataCopy.size()) != 0) return;
    Stamp stamp;
    if (m_dataSync.Local(m_dataCopy.data(), WallUs(), stamp) && m_state == State::Connected)
        PublishData();
}

void Bridge::Resynced() {
    m_synced = true;
    std::vector<Outgoing> out;
    m_sync.SessionSynced(out);
    PublishSignals(out);
    bool data = m_opt.data && m_dataSync.SessionSynced();
    if (data) PublishData();
    const SyncReport& r = m_sync.Report();
    Json fields = Fields();
    fields["taken"] = r.taken.size();
    fields["published"] = out.size();
    std::string text = "resynchronised: " + std::to_string(r.taken.size()) +
                       " signals taken from the broker, " + std::to_string(out.size()) +
                       " published";
    // Which signals went which way, where the saved state told a change made here while the bridge
    // was down.
    const struct {
        const std::vector<int>& list;
        const char* field;
        const char* words;
    } parts[] = {
        {r.changedHere, "changed_here", "changed here while the bridge was down"},
        {r.conflictsHere, "conflicts_won_here", "changed on both sides, ours later"},
        {r.conflictsBroker, "conflicts_won_broker", "changed on both sides, the broker's later"}};
    for (const auto& part : parts) {
        if (part.list.empty()) continue;
        Json names = Json::array();
        std::string shown;
        for (int s : part.list) {
            const std::string name = std::to_string(s / 64) + ":" + std::to_string(s % 64);
            names.push_back(name);
            if (names.size() <= 32) shown += " " + name;
        }
        if (names.size() > 32) shown += " ...";
        fields[part.field] = names;
        text += std::string("; ") + part.words + ":" + shown;
    }
    if (m_opt.data) {
        fields["data"] = m_dataSync.Outcome();
        text += std::string("; data area: ") + m_dataSync.Outcome();
    }
    if (!m_baseNote.empty()) {
        text += "; " + m_baseNote;
        fields["state"] = m_baseNote;
        m_baseNote.clear();
    }
    m_log.Event("resync", text, fields);
    SaveBase(true);
    if (!m_ready) {
        m_ready = true;
        os::NotifyServiceManager("READY=1");
    }
}

}  // namespace moxsig
