// The merge rules of moxsig bridge, apart from MQTT and the region so that they can be tested
// alone. Every signal (and the data area) is a last-writer-wins register: each change carries a
// stamp (a hybrid clock in microseconds and the random origin of the bridge that saw it), the
// higher stamp wins everywhere, and a bridge that sees the broker retain an older stamp than its
// own publishes its own again. That makes every bridge and the broker end equal after any order of
// changes, splits and broker restarts, without echoes: a value applied from the broker already
// carries the stamp the broker holds, so it is never published back.
#ifndef MOXSIG_BRIDGE_SYNC_H
#define MOXSIG_BRIDGE_SYNC_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace moxsig {

struct Stamp {
    uint64_t ver = 0;  // hybrid clock: microseconds since 1970, or one more than the last seen
    uint64_t org = 0;  // random per bridge process; breaks ties of equal clocks
};
inline bool operator<(const Stamp& a, const Stamp& b) {
    return a.ver != b.ver ? a.ver < b.ver : a.org < b.org;
}
inline bool operator==(const Stamp& a, const Stamp& b) { return a.ver == b.ver && a.org == b.org; }

// "<ver> <org as 16 hex digits>", the form carried in the messages; Parse is strict.
std::string FormatStamp(const Stamp& s);
bool ParseStamp(const std::string& text, Stamp& out);

// A hybrid logical clock folded into one number: the wall clock in microseconds while it is ahead
// of every stamp seen, else one more than the highest stamp seen. So a stamp never falls behind
// what this bridge has seen, whatever any computer's clock says, and a change made after seeing
// another always wins over it; equal numbers are decided by the origin, the same way on every
// bridge.
class HybridClock {
public:
    explicit HybridClock(uint64_t origin) : m_origin(origin) {}
    Stamp Next(uint64_t nowUs);
    void See(uint64_t ver) {
        if (ver > m_last) m_last = ver;
    }
    uint64_t Origin() const { return m_origin; }

private:
    uint64_t m_origin;
    uint64_t m_last = 0;
};

// What one register knows about itself and about the broker's retained copy in this session.
struct Register {
    Stamp mine;              // stamp of the value this bridge holds
    Stamp broker;            // stamp of the last message the broker delivered (its retained one)
    bool brokerHas = false;  // a message arrived in this session
    bool inflight = false;   // a publish of ours has not come back yet
    Stamp published;         // the stamp of that publish
};

// The last state a bridge knew the broker to hold, kept over the bridge's restarts: the base of the
// three-way merge at its next start.
struct BaseEntry {
    bool known = false;
    bool on = false;  // signals: the value; the data area: unused
    Stamp stamp;
};
struct SavedState {
    BaseEntry signals[320];
    BaseEntry data;
    uint64_t dataSize = 0;
    uint64_t dataDigest = 0;
};
// A text form with a check sum over it; Parse refuses anything torn, edited or of another form.
std::string FormatState(const SavedState& st);
bool ParseState(const std::string& text, SavedState& out, std::string& why);
// FNV-1a, 64 bits: tells a data area from another, not meant against an adversary.
uint64_t Digest(const uint8_t* data, size_t size);

// How the signals went at a resync, for the log (signals as index*64+bit).
struct SyncReport {
    std::vector<int> taken;            // from the broker (its value differed from ours)
    std::vector<int> published;        // ours to the broker
    std::vector<int> changedHere;      // changed while the bridge was down and published
    std::vector<int> conflictsHere;    // changed on both sides: ours was later
    std::vector<int> conflictsBroker;  // changed on both sides: the broker's was later
};

// How a message from the broker is taken.
enum class Verdict {
    Newer,  // taken: write the value into the region
    Same,   // the value held already (an echo or a copy)
    Older,  // kept ours; ours is published again when the register says so
};

// The rules for one register, shared by the signals and the data area. A message with stamp `s`:
// the broker now retains `s`; the higher of `s` and ours wins.
Verdict TakeRemote(Register& reg, const Stamp& s, HybridClock& clock);
// Whether ours should be published now: the broker holds nothing or less, and nothing of ours is on
// its way there (a publish on its way lands after whatever the broker delivered before it).
bool NeedsPublish(const Register& reg, bool synced);
void MarkPublished(Register& reg);

// One publish the caller is to make: a signal (index, bit, value) or the data area (index -1).
struct Outgoing {
    int nIndex = -1;
    int nBit = -1;
    bool bOn = false;
    Stamp stamp;
};

// The 320 signals of one region.
class SignalSync {
public:
    // The region's signals when the bridge starts, with the lowest stamps of this origin: any value
    // already retained at the broker wins over them, and they fill what it lacks.
    SignalSync(uint64_t origin, const uint64_t words[5]);
    // The state saved when the bridge last ran (null: none, or unreadable). A signal that differs
    // from it was changed here while the bridge was down: it is stamped now, so it wins over the
    // broker's value unless that one is later. One that equals it keeps the saved stamp, so the
    // broker's later value wins. Call before the first Local.
    void Start(const SavedState* base, uint64_t nowUs);
    // What the broker is known to hold, for the next start; true once when it has changed.
    void Base(SavedState& st) const;
    bool TakeBaseDirty() {
        const bool d = m_baseDirty;
        m_baseDirty = false;
        return d;
    }

    // The region as read now: each signal that differs from what the bridge holds is a change made
    // on this computer, stamped now and (when connected) published.
    void Local(const uint64_t words[5], uint64_t nowUs, std::vector<Outgoing>& out);
    // A message from the broker for one signal; stamp null for a plain MQTT client's message, taken
    // as a change made now. Returns true when the region's signal is to be written with bOn. Call
    // Local with the region first, so that a change made here is not overwritten.
    bool Remote(int nIndex, int nBit, bool bOn, const Stamp* stamp, uint64_t nowUs,
                std::vector<Outgoing>& out);

    // Connected: nothing is known of the broker yet, and nothing of ours is on its way.
    void SessionStart();
    // Every retained message has arrived: publish what the broker lacks or holds older.
    void SessionSynced(std::vector<Outgoing>& out);
    // What this session's resync took and published.
    const SyncReport& Report() const { return m_report; }
    void SessionEnd() {
        m_connected = false;
        m_synced = false;
    }

    bool Value(int nIndex, int nBit) const { return (m_known[nIndex] >> nBit) & 1u; }
    const Register& Reg(int nIndex, int nBit) const { return m_regs[nIndex * 64 + nBit]; }
    HybridClock& Clock() { return m_clock; }
    int TakenInSync() const { return static_cast<int>(m_report.taken.size()); }

private:
    void Publish(int s, std::vector<Outgoing>& out);
    void Set(int s, bool bOn);
    void SawBroker(int s, bool bOn, const Stamp& st);

    HybridClock m_clock;
    uint64_t m_known[5];
    Register m_regs[320];
    bool m_connected = false;
    bool m_synced = false;
    BaseEntry m_base[320];
    bool m_baseDirty = false;
    bool m_changedDown[320] = {};  // changed while the bridge was down, until the first resync
    SyncReport m_report;           // of the session's resync
};

// The data area: one register whose value is all of its bytes.
class DataSync {
public:
    DataSync(HybridClock& clock, const uint8_t* data, size_t size);
    // As SignalSync::Start, the whole area as one value (compared by its digest).
    void Start(const SavedState* base, uint64_t nowUs);
    void Base(SavedState& st) const {
        st.data = m_base;
        st.dataSize = m_known.size();
        st.dataDigest = m_baseDigest;
    }
    bool TakeBaseDirty() {
        const bool d = m_baseDirty;
        m_baseDirty = false;
        return d;
    }
    // What the first resync did with the area: "", or a few words for the log.
    const char* Outcome() const { return m_outcome; }

    // The data area as read now (a stable copy): true when it changed here and is to be published
    // with stamp (when connected).
    bool Local(const uint8_t* data, uint64_t nowUs, Stamp& stamp);
    enum class Result { Apply, Keep, WrongSize };
    // A data message; on Apply the caller copies it into the region.
    Result Remote(const uint8_t* data, size_t size, const Stamp* stamp, uint64_t nowUs,
                  bool& publishOurs);
    void SessionStart() {
        m_outcome = "";
        m_reg.brokerHas = false;
        m_reg.inflight = false;
        m_connected = true;
        m_synced = false;
    }
    bool SessionSynced();  // true: publish ours
    void SessionEnd() {
        m_connected = false;
        m_synced = false;
    }
    void MarkPublished() { moxsig::MarkPublished(m_reg); }
    const Stamp& Mine() const { return m_reg.mine; }
    const std::vector<uint8_t>& Bytes() const { return m_known; }

private:
    HybridClock& m_clock;
    std::vector<uint8_t> m_known;
    Register m_reg;
    bool m_connected = false;
    bool m_synced = false;
    BaseEntry m_base;
    uint64_t m_baseDigest = 0;
    bool m_baseDirty = false;
    bool m_changedDown = false;
    const char* m_outcome = "";
};

}  // namespace moxsig

#endif
