// The last-writer-wins registers of moxsig bridge; see sync.h for the rules.
#include "tools/moxsig/bridge/sync.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <sstream>

namespace moxsig {

// Decides, for each signal and for the data area, whether the broker's value or the region's wins,
// and what has to be published. Both classes run the same cycle: Start with the saved base, then
// SessionStart, Remote for each retained message, SessionSynced, and from then on Local and Remote
// as changes come. They share the register rules in TakeRemote and NeedsPublish and draw stamps
// from a HybridClock. Nothing is sent here: signals to publish go into a vector, the data area's
// are reported by return value or flag. The state's text form, with its check sum, is written and
// read here too.
std::string FormatStamp(const Stamp& s) {
    char text[48];
    snprintf(text, sizeof text, "%llu %016llx", static_cast<unsigned long long>(s.ver),
             static_cast<unsigned long long>(s.org));
    return text;
}

bool ParseStamp(const std::string& text, Stamp& out) {
    // Fixes the layout before any digit is read: 1 to 20 decimal digits, one space, 16 hex digits,
    // so the size must be space + 17.
    size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || space > 20 || text.size() != space + 17)
        return false;
    uint64_t ver = 0;
    for (size_t i = 0; i < space; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying: with ver at 1844674407370955161 a further 5 gives
        // exactly UINT64_MAX and passes, a 6 is refused.
        if (ver > (UINT64_MAX - digit) / 10) return false;
        ver = ver * 10 + digit;
    }
    uint64_t org = 0;
    for (size_t i = space + 1; i < text.size(); ++i) {
        char c = text[i];
        // Capital hex digits are refused, so a stamp's origin has one spelling, the one
        // FormatStamp writes.
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        org = org << 4 | static_cast<uint64_t>(v);
    }
    out.ver = ver;
    out.org = org;
    return true;
}

// With the last version at 100, a wall clock of 500 gives 500, while one of 50 gives 101. At
// UINT64_MAX the version stays there instead of wrapping to 0, which would lose to every other
// stamp.
Stamp HybridClock::Next(uint64_t nowUs) {
    uint64_t ver = m_last == UINT64_MAX ? UINT64_MAX : m_last + 1;
    if (nowUs > ver) ver = nowUs;
    m_last = ver;
    return Stamp{ver, m_origin};
}

uint64_t Digest(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

namespace {

const char kStateHeader[] = "moxsig-bridge-state 1\n";

uint64_t TextDigest(const std::string& text) {
    return Digest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string EntryText(const BaseEntry& e) {
    return e.known ? std::string(e.on ? "1 " : "0 ") + FormatStamp(e.stamp) : std::string("-");
}

// e may be half filled when this returns false; ParseState parses into a local copy for that
// reason.
bool ParseEntry(const std::string& text, BaseEntry& e) {
    if (text == "-") {
        e = BaseEntry{};
        return true;
    }
    if (text.size() < 3 || (text[0] != '0' && text[0] != '1') || text[1] != ' ') return false;
    e.known = true;
    e.on = text[0] == '1';
    return ParseStamp(text.substr(2), e.stamp);
}

}  // namespace

std::string FormatState(const SavedState& st) {
    std::string body = kStateHeader;
    // One line per signal in fixed order, named index:bit, so signal 319 is "4:63". ParseState
    // expects exactly this order.
    for (int s = 0; s < 320; ++s)
        body += std::to_string(s / 64) + ":" + std::to_string(s % 64) + " " +
                EntryText(st.signals[s]) + "\n";
    char line[96];
    snprintf(line, sizeof line, "data %llu %016llx ", static_cast<unsigned long long>(st.dataSize),
             static_cast<unsigned long long>(st.dataDigest));
    body += line + EntryText(st.data) + "\n";
    // The sum covers everything before the "check" line, so that line has to be added last.
    snprintf(line, sizeof line, "check %016llx\n",
             static_cast<unsigned long long>(TextDigest(body)));
    return body + line;
}

bool ParseState(const std::string& text, SavedState& out, std::string& why) {
    // why is set ahead of each group of checks and so holds text even on success; it means
    // something only when false is returned.
    why = "not a state file of this version";
    if (text.compare(0, sizeof kStateHeader - 1, kStateHeader) != 0) return false;
    const size_t check = text.rfind("check ");
    // "check " is 6 characters, the sum 16 and the newline 1, hence 23. Anything after that line
    // makes the size wrong.
    if (check == std::string::npos || text.size() != check + 23 || text.back() != '\n') {
        why = "cut short";
        return false;
    }
    char expected[32];
    snprintf(expected, sizeof expected, "%016llx",
             static_cast<unsigned long long>(TextDigest(text.substr(0, check))));
    if (text.compare(check + 6, 16, expected) != 0) {
        why = "its check sum does not match";
        return false;
    }
    why = "a line is malformed";
    SavedState st;
    std::istringstream in(text.substr(sizeof kStateHeader - 1, check - (sizeof kStateHeader - 1)));
    std::string line;
    for (int s = 0; s < 320; ++s) {
        const std::string name = std::to_string(s / 64) + ":" + std::to_string(s % 64) + " ";
        if (!std::getline(in, line) || line.compare(0, name.size(), name) != 0 ||
            !ParseEntry(line.substr(name.size()), st.signals[s]))
            return false;
    }
    unsigned long long size = 0, digest = 0;
    int used = 0;
    if (!std::getline(in, line) ||
        sscanf(line.c_str(), "data %llu %16llx %n", &size, &digest, &used) != 2 || used == 0 ||
        !ParseEntry(line.substr(static_cast<size_t>(used)), st.data))
        return false;
    // One line too many is refused as well, and out is written only after this last check.
    if (std::getline(in, line)) return false;
    st.dataSize = size;
    st.dataDigest = digest;
    out = st;
    return true;
}

Verdict TakeRemote(Register& reg, const Stamp& s, HybridClock& clock) {
    // Messages of one topic reach a subscriber in the broker's order, so the last one delivered is
    // what the broker retains.
    reg.broker = s;
    reg.brokerHas = true;
    // Only the return of our latest publish ends the wait; other messages may still arrive ahead
    // of it.
    if (reg.inflight && s == reg.published) reg.inflight = false;
    // Seen even when the message loses, so that the next change made here is stamped above it.
    clock.See(s.ver);
    if (reg.mine < s) {
        reg.mine = s;
        return Verdict::Newer;
    }
    return s == reg.mine ? Verdict::Same : Verdict::Older;
}

bool NeedsPublish(const Register& reg, bool synced) {
    // The comparison is strict: a value whose stamp the broker already holds is not sent back.
    // Before the resync ends brokerHas proves nothing, as the retained message may still be on its
    // way.
    return synced && !reg.inflight && (!reg.brokerHas || reg.broker < reg.mine);
}

void MarkPublished(Register& reg) {
    reg.inflight = true;
    reg.published = reg.mine;
}

SignalSync::SignalSync(uint64_t origin, const uint64_t words[5]) : m_clock(origin) {
    for (int j = 0; j < 5; ++j) m_known[j] = words[j];
    // Version 0 loses to every stamp from HybridClock::Next, which starts at 1.
    for (Register& reg : m_regs) reg.mine = Stamp{0, origin};
}

void SignalSync::Start(const SavedState* base, uint64_t nowUs) {
    if (!base) return;  // the lowest stamps: what the broker retains wins
    // All saved stamps are seen before the first Next below, so a change found at signal 0 is also
    // stamped above the one saved for signal 319.
    for (const BaseEntry& e : base->signals)
        if (e.known) m_clock.See(e.stamp.ver);
    for (int s = 0; s < 320; ++s) {
        const BaseEntry& e = base->signals[s];
        m_base[s] = e;
        if (!e.known) continue;
        // Say the base has the signal on at stamp 100. Still on, it keeps 100 and a broker's 200
        // wins. Now off and started at 500, it gets 500: it beats a retained 200 but loses to 700.
        if (Value(s / 64, s % 64) == e.on) {
            m_regs[s].mine = e.stamp;
        } else {
            m_regs[s].mine = m_clock.Next(nowUs);
            m_changedDown[s] = true;
        }
    }
}

void SignalSync::Base(SavedState& st) const {
    for (int s = 0; s < 320; ++s) st.signals[s] = m_base[s];
}

void SignalSync::SawBroker(int s, bool bOn, const Stamp& st) {
    BaseEntry& e = m_base[s];
    // An unchanged entry leaves the dirty flag alone, so echoes and repeated messages do not call
    // for another save.
    if (e.known && e.on == bOn && e.stamp == st) return;
    e = BaseEntry{true, bOn, st};
    m_baseDirty = true;
}

void SignalSync::Set(int s, bool bOn) {
    const uint64_t mask = uint64_t{1} << (s % 64);
    if (bOn)
        m_known[s / 64] |= mask;
    else
        m_known[s / 64] &= ~mask;
}

void SignalSync::Publish(int s, std::vector<Outgoing>& out) {
    // Reads value and stamp from the object, so callers must have updated both. Marking it as in
    // flight keeps NeedsPublish from asking again before it comes back.
    out.push_back(Outgoing{s / 64, s % 64, Value(s / 64, s % 64), m_regs[s].mine});
    MarkPublished(m_regs[s]);
}

void SignalSync::Local(const uint64_t words[5], uint64_t nowUs, std::vector<Outgoing>& out) {
    for (int j = 0; j < 5; ++j) {
        uint64_t diff = words[j] ^ m_known[j];
        while (diff) {
            const int k = __builtin_ctzll(diff);
            // Clears the lowest set bit: a diff of binary 1010 gives k = 1, then 3, then ends. The
            // count of trailing zeros is undefined for 0, which the loop condition rules out.
            diff &= diff - 1;
            const int s = j * 64 + k;
            Set(s, (words[j] >> k) & 1u);
            m_regs[s].mine = m_clock.Next(nowUs);
            // While disconnected the stamp alone is kept: the resync publishes it.
            if (m_connected) Publish(s, out);
        }
    }
}

bool SignalSync::Remote(int nIndex, int nBit, bool bOn, const Stamp* stamp, uint64_t nowUs,
                        std::vector<Outgoing>& out) {
    // Indexes arrays of 320, so nIndex must be 0 to 4 and nBit 0 to 63.
    const int s = nIndex * 64 + nBit;
    Register& reg = m_regs[s];
    const bool had = Value(nIndex, nBit);
    if (!stamp) {
        // A plain client set it: the latest value at the broker, but without a stamp that other
        // bridges could compare. It is taken as a change made here now and published stamped.
        reg.broker = Stamp{0, 0};
        reg.brokerHas = true;
        if (bOn == had) {
            // The value agrees but the broker's copy has no stamp, so ours goes out with one;
            // before the resync is over this is left to SessionSynced.
            if (NeedsPublish(reg, m_synced)) Publish(s, out);
            return false;
        }
        Set(s, bOn);
        reg.mine = m_clock.Next(nowUs);
        if (!m_synced) m_report.taken.push_back(s);
        // Sent even during the resync; being in flight, it is not published a second time by
        // SessionSynced.
        Publish(s, out);
        return true;
    }
    // A signal changed here while the bridge was down meets a broker that changed it too.
    const BaseEntry& base = m_base[s];
    const bool conflict = !m_synced && m_changedDown[s] && bOn != had &&
                          !(base.known && base.on == bOn && base.stamp == *stamp);
    // Must follow the conflict test, which compares the message with the base that this
    // overwrites.
    SawBroker(s, bOn, *stamp);
    if (!m_synced && m_changedDown[s] && bOn == had) {
        // Changed here while down to what the broker holds already: nothing to tell anyone.
        reg.mine = *stamp;
        m_changedDown[s] = false;
    }
    switch (TakeRemote(reg, *stamp, m_clock)) {
        case Verdict::Newer:
            Set(s, bOn);
            if (bOn != had && !m_synced) {
                m_report.taken.push_back(s);
                if (conflict) m_report.conflictsBroker.push_back(s);
                m_changedDown[s] = false;
            }
            // A newer stamp on an equal value is adopted without a write to the region.
            return bOn != had;
        case Verdict::Same: return false;
        case Verdict::Older:
            if (conflict) m_report.conflictsHere.push_back(s);
            if (NeedsPublish(reg, m_synced)) Publish(s, out);
            return false;
    }
    return false;
}

// Values and their own stamps survive a reconnect; only what was known of the broker is dropped. A
// publish lost with the old connection would otherwise stay in flight and hold back later ones.
void SignalSync::SessionStart() {
    for (Register& reg : m_regs) {
        reg.brokerHas = false;
        reg.inflight = false;
    }
    m_connected = true;
    m_synced = false;
    m_report = SyncReport{};
}

void SignalSync::SessionSynced(std::vector<Outgoing>& out) {
    m_synced = true;
    for (int s = 0; s < 320; ++s) {
        if (NeedsPublish(m_regs[s], true)) {
            // A value never stamped fills what the broker lacks with the weakest real stamp: a
            // bridge joining later with its own unstamped values then takes it.
            if (m_regs[s].mine.ver == 0) m_regs[s].mine.ver = 1;
            Publish(s, out);
            m_report.published.push_back(s);
            if (m_changedDown[s]) m_report.changedHere.push_back(s);
        }
        // Cleared for every signal, published or not: later resyncs no longer count it as changed
        // while the bridge was down.
        m_changedDown[s] = false;
    }
}

// Keeps a reference to the clock, which must outlive this object. The size given here stays fixed;
// Remote refuses any other.
DataSync::DataSync(HybridClock& clock, const uint8_t* data, size_t size)
    : m_clock(clock), m_known(data, data + size) {
    m_reg.mine = Stamp{0, clock.Origin()};
}

void DataSync::Start(const SavedState* base, uint64_t nowUs) {
    // A base saved for an area of another size is ignored, and the area keeps its version 0 stamp,
    // so the broker's value wins.
    if (!base || !base->data.known || base->dataSize != m_known.size()) return;
    m_clock.See(base->data.stamp.ver);
    m_base = base->data;
    m_baseDigest = base->dataDigest;
    if (Digest(m_known.data(), m_known.size()) == base->dataDigest) {
        m_reg.mine = base->data.stamp;
    } else {
        m_reg.mine = m_clock.Next(nowUs);
        m_changedDown = true;
    }
}

// data must hold as many bytes as the area. When disconnected the new stamp is still kept, so
// SessionSynced can publish the change later. The register is not marked in flight here; that is
// what MarkPublished is for.
bool DataSync::Local(const uint8_t* data, uint64_t nowUs, Stamp& stamp) {
    if (m_known.empty() || memcmp(data, m_known.data(), m_known.size()) == 0) return false;
    memcpy(m_known.data(), data, m_known.size());
    m_reg.mine = m_clock.Next(nowUs);
    stamp = m_reg.mine;
    return m_connected;
}

DataSync::Result DataSync::Remote(const uint8_t* data, size_t size, const Stamp* stamp,
                                  uint64_t nowUs, bool& publishOurs) {
    publishOurs = false;
    // Leaves before register, clock or base are touched, so a message of the wrong size has no
    // effect on the merge.
    if (size != m_known.size()) return Result::WrongSize;
    const bool same = size == 0 || memcmp(data, m_known.data(), size) == 0;
    if (!stamp) {
        m_reg.broker = Stamp{0, 0};
        m_reg.brokerHas = true;
        if (same) {
            publishOurs = NeedsPublish(m_reg, m_synced);
            return Result::Keep;
        }
        memcpy(m_known.data(), data, size);
        m_reg.mine = m_clock.Next(nowUs);
        // Both at once: the caller writes the bytes into the region and also publishes them, now
        // with a stamp.
        publishOurs = true;
        return Result::Apply;
    }
    const uint64_t digest = Digest(data, size);
    // The base keeps only a digest of the bytes, so the message is compared by stamp and digest.
    const bool atBase = m_base.known && m_base.stamp == *stamp && m_baseDigest == digest;
    // The area changed here while the bridge was down meets a broker that changed it too.
    const bool conflict = !m_synced && m_changedDown && !same && !atBase;
    // Done after the conflict test above, which needs the old base.
    if (!atBase) {
        m_base = BaseEntry{true, false, *stamp};
        m_baseDigest = digest;
        m_baseDirty = true;
    }
    switch (TakeRemote(m_reg, *stamp, m_clock)) {
        case Verdict::Newer:
            // Equal bytes under a newer stamp: TakeRemote has adopted the stamp, and there is
            // nothing to copy.
            if (same) return Result::Keep;
            memcpy(m_known.data(), data, size);
            if (!m_synced) {
                m_outcome = conflict ? "changed on both sides, the broker's later one taken"
                                     : "taken from the broker";
                m_changedDown = false;
            }
            return Result::Apply;
        case Verdict::Same: return Result::Keep;
        case Verdict::Older:
            if (conflict) m_outcome = "changed on both sides, ours was later: published";
            publishOurs = NeedsPublish(m_reg, m_synced);
            return Result::Keep;
    }
    return Result::Keep;
}

bool DataSync::SessionSynced() {
    m_synced = true;
    const bool publish = NeedsPublish(m_reg, true);
    // Lifts a never stamped area from version 0 to 1, as for the signals, so that a bridge joining
    // later with version 0 takes it.
    if (publish && m_reg.mine.ver == 0) m_reg.mine.ver = 1;
    // An outcome already set by Remote during the resync, such as a conflict, is kept.
    if (publish && !*m_outcome)
        m_outcome =
            m_changedDown ? "changed here while the bridge was down: published" : "published";
    if (!*m_outcome) m_outcome = "the same as the broker's";
    m_changedDown = false;
    return publish;
}

}  // namespace moxsig
