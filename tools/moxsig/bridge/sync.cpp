// The last-writer-wins registers of moxsig bridge; see bridge_sync.h for the rules.
#include "tools/moxsig/bridge/sync.h"

#include <stdio.h>
#include <string.h>

namespace moxsig {

std::string FormatStamp(const Stamp& s) {
    char text[48];
    snprintf(text, sizeof text, "%llu %016llx", static_cast<unsigned long long>(s.ver),
             static_cast<unsigned long long>(s.org));
    return text;
}

bool ParseStamp(const std::string& text, Stamp& out) {
    size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || space > 20 || text.size() != space + 17)
        return false;
    uint64_t ver = 0;
    for (size_t i = 0; i < space; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (ver > (UINT64_MAX - digit) / 10) return false;
        ver = ver * 10 + digit;
    }
    uint64_t org = 0;
    for (size_t i = space + 1; i < text.size(); ++i) {
        char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        org = org << 4 | static_cast<uint64_t>(v);
    }
    out.ver = ver;
    out.org = org;
    return true;
}

Stamp HybridClock::Next(uint64_t nowUs) {
    uint64_t ver = m_last == UINT64_MAX ? UINT64_MAX : m_last + 1;
    if (nowUs > ver) ver = nowUs;
    m_last = ver;
    return Stamp{ver, m_origin};
}

Verdict TakeRemote(Register& reg, const Stamp& s, HybridClock& clock) {
    // Messages of one topic reach a subscriber in the broker's order, so the last one delivered
    // is what the broker retains.
    reg.broker = s;
    reg.brokerHas = true;
    if (reg.inflight && s == reg.published) reg.inflight = false;
    clock.See(s.ver);
    if (reg.mine < s) {
        reg.mine = s;
        return Verdict::Newer;
    }
    return s == reg.mine ? Verdict::Same : Verdict::Older;
}

bool NeedsPublish(const Register& reg, bool synced) {
    return synced && !reg.inflight && (!reg.brokerHas || reg.broker < reg.mine);
}

void MarkPublished(Register& reg) {
    reg.inflight = true;
    reg.published = reg.mine;
}

SignalSync::SignalSync(uint64_t origin, const uint64_t words[5]) : m_clock(origin) {
    for (int j = 0; j < 5; ++j)
        m_known[j] = words[j];
    for (Register& reg : m_regs)
        reg.mine = Stamp{0, origin};
}

void SignalSync::Set(int s, bool bOn) {
    const uint64_t mask = uint64_t{1} << (s % 64);
    if (bOn)
        m_known[s / 64] |= mask;
    else
        m_known[s / 64] &= ~mask;
}

void SignalSync::Publish(int s, std::vector<Outgoing>& out) {
    out.push_back(Outgoing{s / 64, s % 64, Value(s / 64, s % 64), m_regs[s].mine});
    MarkPublished(m_regs[s]);
}

void SignalSync::Local(const uint64_t words[5], uint64_t nowUs, std::vector<Outgoing>& out) {
    for (int j = 0; j < 5; ++j) {
        uint64_t diff = words[j] ^ m_known[j];
        while (diff) {
            const int k = __builtin_ctzll(diff);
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
    const int s = nIndex * 64 + nBit;
    Register& reg = m_regs[s];
    const bool had = Value(nIndex, nBit);
    if (!stamp) {
        // A plain client set it: the latest value at the broker, but without a stamp that other
        // bridges could compare. It is taken as a change made here now and published stamped.
        reg.broker = Stamp{0, 0};
        reg.brokerHas = true;
        if (bOn == had) {
            if (NeedsPublish(reg, m_synced)) Publish(s, out);
            return false;
        }
        Set(s, bOn);
        reg.mine = m_clock.Next(nowUs);
        if (!m_synced) ++m_takenInSync;
        Publish(s, out);
        return true;
    }
    switch (TakeRemote(reg, *stamp, m_clock)) {
        case Verdict::Newer:
            Set(s, bOn);
            if (bOn != had && !m_synced) ++m_takenInSync;
            return bOn != had;
        case Verdict::Same:
            return false;
        case Verdict::Older:
            if (NeedsPublish(reg, m_synced)) Publish(s, out);
            return false;
    }
    return false;
}

void SignalSync::SessionStart() {
    for (Register& reg : m_regs) {
        reg.brokerHas = false;
        reg.inflight = false;
    }
    m_connected = true;
    m_synced = false;
    m_takenInSync = 0;
}

void SignalSync::SessionSynced(std::vector<Outgoing>& out) {
    m_synced = true;
    for (int s = 0; s < 320; ++s)
        if (NeedsPublish(m_regs[s], true)) Publish(s, out);
}

DataSync::DataSync(HybridClock& clock, const uint8_t* data, size_t size)
    : m_clock(clock), m_known(data, data + size) {
    m_reg.mine = Stamp{0, clock.Origin()};
}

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
        publishOurs = true;
        return Result::Apply;
    }
    switch (TakeRemote(m_reg, *stamp, m_clock)) {
        case Verdict::Newer:
            if (same) return Result::Keep;
            memcpy(m_known.data(), data, size);
            return Result::Apply;
        case Verdict::Same:
            return Result::Keep;
        case Verdict::Older:
            publishOurs = NeedsPublish(m_reg, m_synced);
            return Result::Keep;
    }
    return Result::Keep;
}

bool DataSync::SessionSynced() {
    m_synced = true;
    return NeedsPublish(m_reg, true);
}

}  // namespace moxsig
