// The bridge's merge rules against a simulated broker: bridges that change signals, lose their
// connection, and a broker that restarts with or without its retained messages, in random orders.
// Whatever the order, every region and the broker must end equal, and a signal that only one
// bridge changes must end at the value that bridge wrote last.
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/moxsig/bridge/sync.h"

namespace {

using moxsig::Outgoing;
using moxsig::SignalSync;
using moxsig::Stamp;

struct Msg {
    int s = 0;
    bool on = false;
    bool stamped = true;
    Stamp stamp;
    bool marker = false;
    int nonce = 0;
};

struct SimBridge {
    SimBridge(uint64_t origin, int64_t skewUs) : sync(origin, zero), skew(skewUs) {}
    static constexpr uint64_t zero[5] = {};
    SignalSync sync;
    int64_t skew;  // this computer's clock, off by this much
    uint64_t region[5] = {};
    bool connected = false;
    std::deque<Msg> up, down;  // to the broker, from the broker
    int nonce = 0;
    int published = 0;
};

class Sim {
public:
    Sim(int nBridges, unsigned seed, bool persistent, int64_t skewDays = 0)
        : m_rng(seed), m_persistent(persistent) {
        for (int i = 0; i < nBridges; ++i)
            m_bridges.emplace_back(0x1000 + static_cast<uint64_t>(i) * 7919,
                                   static_cast<int64_t>(m_rng() % 20000) - 10000 +
                                       (i - 1) * skewDays * 86400 * 1000000);
        for (int i = 0; i < nBridges; ++i) Connect(i);
    }

    uint64_t Now(const SimBridge& b) const { return static_cast<uint64_t>(m_now + b.skew); }

    void Send(SimBridge& b, const std::vector<Outgoing>& out) {
        for (const Outgoing& o : out) {
            Msg m;
            m.s = o.nIndex * 64 + o.nBit;
            m.on = o.bOn;
            m.stamp = o.stamp;
            if (b.connected) b.up.push_back(m);
            ++b.published;
        }
    }
    void Tick(int i) {
        SimBridge& b = m_bridges[i];
        std::vector<Outgoing> out;
        b.sync.Local(b.region, Now(b), out);
        Send(b, out);
    }
    void Write(int i, int s, bool on) {
        uint64_t& w = m_bridges[i].region[s / 64];
        const uint64_t mask = uint64_t{1} << (s % 64);
        w = on ? w | mask : w & ~mask;
    }
    void Connect(int i) {
        SimBridge& b = m_bridges[i];
        if (b.connected || !m_brokerUp) return;
        b.connected = true;
        b.sync.SessionStart();
        // The subscription's retained messages come first, then the marker of this session.
        for (auto& [s, m] : m_retained) b.down.push_back(m);
        Msg marker;
        marker.marker = true;
        marker.nonce = ++b.nonce;
        b.up.push_back(marker);
        Tick(i);
    }
    void Disconnect(int i) {
        SimBridge& b = m_bridges[i];
        if (!b.connected) return;
        b.connected = false;
        // What was on the wire either way is lost.
        b.up.clear();
        b.down.clear();
        b.sync.SessionEnd();
    }
    void RestartBroker() {
        for (size_t i = 0; i < m_bridges.size(); ++i) Disconnect(static_cast<int>(i));
        if (!m_persistent) m_retained.clear();
    }
    bool BrokerStep(int i) {
        SimBridge& b = m_bridges[i];
        if (b.up.empty()) return false;
        Msg m = b.up.front();
        b.up.pop_front();
        if (m.marker) {
            b.down.push_back(m);
            return true;
        }
        m_retained[m.s] = m;
        for (SimBridge& peer : m_bridges)
            if (peer.connected) peer.down.push_back(m);
        return true;
    }
    bool BridgeStep(int i) {
        SimBridge& b = m_bridges[i];
        if (b.down.empty()) return false;
        Msg m = b.down.front();
        b.down.pop_front();
        std::vector<Outgoing> out;
        if (m.marker) {
            if (m.nonce == b.nonce) b.sync.SessionSynced(out);
        } else {
            b.sync.Local(b.region, Now(b), out);
            if (b.sync.Remote(m.s / 64, m.s % 64, m.on, m.stamped ? &m.stamp : nullptr, Now(b),
                              out))
                Write(i, m.s, m.on);
        }
        Send(b, out);
        return true;
    }
    // A plain MQTT client sets a signal: no stamp.
    void PlainPublish(int s, bool on) {
        Msg m;
        m.s = s;
        m.on = on;
        m.stamped = false;
        m_retained[s] = m;
        for (SimBridge& peer : m_bridges)
            if (peer.connected) peer.down.push_back(m);
    }
    void Drain() {
        m_brokerUp = true;
        for (size_t i = 0; i < m_bridges.size(); ++i) Connect(static_cast<int>(i));
        for (int guard = 0; guard < 1000000; ++guard) {
            bool any = false;
            for (size_t i = 0; i < m_bridges.size(); ++i) {
                const int n = static_cast<int>(i);
                Tick(n);
                any |= BrokerStep(n);
                any |= BridgeStep(n);
            }
            m_now += 10;
            if (!any) return;
        }
        FAIL() << "the bridges never went quiet";
    }

    std::mt19937& Rng() { return m_rng; }
    int64_t& Clock() { return m_now; }
    bool& BrokerUp() { return m_brokerUp; }
    std::vector<SimBridge>& Bridges() { return m_bridges; }
    bool Retained(int s, bool& on) const {
        auto it = m_retained.find(s);
        if (it == m_retained.end()) return false;
        on = it->second.on;
        return true;
    }

private:
    std::mt19937 m_rng;
    bool m_persistent;
    bool m_brokerUp = true;
    int64_t m_now = 1700000000000000;
    std::vector<SimBridge> m_bridges;
    std::map<int, Msg> m_retained;
};

struct Schedule {
    const char* name;
    bool persistent;       // the broker keeps its retained messages over a restart
    int restarts;          // broker restarts during the run
    int splits;            // single bridges losing their connection
    int plainWrites;       // sets by a plain MQTT client, on the shared signals
    int64_t skewDays = 0;  // bridge i's clock is off by (i - 1) times this many days
};

void PrintTo(const Schedule& s, std::ostream* os) { *os << s.name; }

class BridgeMerge : public ::testing::TestWithParam<Schedule> {};

TEST_P(BridgeMerge, EveryOrderEndsEqualWithEachWritersLastValue) {
    const Schedule& sch = GetParam();
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const int nBridges = 3;
        Sim sim(nBridges, seed, sch.persistent, sch.skewDays);
        auto& rng = sim.Rng();
        // Bridge i alone writes signals 0..319 with s % 4 == i; s % 4 == 3 are written by all.
        std::map<int, bool> lastWrite;
        const int steps = 3000;
        std::vector<int> restartAt, splitAt;
        for (int r = 0; r < sch.restarts; ++r) restartAt.push_back(static_cast<int>(rng() % steps));
        for (int r = 0; r < sch.splits; ++r) splitAt.push_back(static_cast<int>(rng() % steps));
        int downFor = 0;
        for (int step = 0; step < steps; ++step) {
            sim.Clock() += static_cast<int64_t>(rng() % 200);
            for (int at : restartAt) {
                if (at == step) {
                    sim.RestartBroker();
                    sim.BrokerUp() = false;
                    downFor = 100 + static_cast<int>(rng() % 300);
                }
            }
            for (int at : splitAt) {
                if (at == step) sim.Disconnect(static_cast<int>(rng() % nBridges));
            }
            if (downFor > 0 && --downFor == 0) sim.BrokerUp() = true;
            const int i = static_cast<int>(rng() % nBridges);
            switch (rng() % 8) {
                case 0:
                case 1: {
                    const bool shared = rng() % 4 == 0;
                    const int s = static_cast<int>(rng() % 80) * 4 + (shared ? 3 : i);
                    const bool on = rng() % 2;
                    sim.Write(i, s, on);
                    if (!shared) lastWrite[s] = on;
                    break;
                }
                case 2: sim.Tick(i); break;
                case 3:
                case 4: sim.BrokerStep(i); break;
                case 5:
                case 6: sim.BridgeStep(i); break;
                case 7:
                    if (sch.plainWrites && rng() % 50 == 0 && sim.BrokerUp())
                        sim.PlainPublish(static_cast<int>(rng() % 80) * 4 + 3, rng() % 2);
                    else
                        sim.Connect(i);
                    break;
            }
        }
        sim.Drain();
        const auto& b = sim.Bridges();
        for (int k = 1; k < nBridges; ++k) {
            for (int j = 0; j < 5; ++j) {
                ASSERT_EQ(b[0].region[j], b[k].region[j]) << "bridge " << k << " word " << j;
            }
        }
        for (int s = 0; s < 320; ++s) {
            const bool value = (b[0].region[s / 64] >> (s % 64)) & 1u;
            bool retained = false;
            ASSERT_TRUE(sim.Retained(s, retained)) << "signal " << s << " not at the broker";
            ASSERT_EQ(value, retained) << "signal " << s;
            auto it = lastWrite.find(s);
            if (it != lastWrite.end()) {
                ASSERT_EQ(value, it->second) << "signal " << s;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, BridgeMerge,
                         ::testing::Values(Schedule{"steady", true, 0, 0, 0},
                                           Schedule{"splits", true, 0, 6, 0},
                                           Schedule{"restarts_persistent", true, 3, 2, 0},
                                           Schedule{"restarts_forgetful", false, 3, 2, 0},
                                           Schedule{"plain_clients", false, 2, 2, 1},
                                           Schedule{"clocks_days_apart", false, 2, 4, 1, 3}),
                         [](const ::testing::TestParamInfo<Schedule>& info) {
                             return std::string(info.param.name);
                         });

// One change is one message: the bridge that applies it does not send it back, and the writer's
// own echo changes nothing.
TEST(BridgeMergeEcho, OneChangeIsOneMessage) {
    Sim sim(2, 7, true);
    sim.Drain();
    auto& b = sim.Bridges();
    const int before0 = b[0].published, before1 = b[1].published;
    sim.Write(0, 70, true);
    sim.Drain();
    EXPECT_EQ(b[0].published - before0, 1);
    EXPECT_EQ(b[1].published - before1, 0);
    EXPECT_EQ((b[1].region[1] >> 6) & 1u, 1u);
}

// At its first connect a bridge takes what the broker already retains, and publishes only what
// the broker lacks.
TEST(BridgeMergeJoin, ANewBridgeTakesTheRetainedState) {
    Sim sim(1, 3, true);
    sim.Write(0, 5, true);
    sim.Drain();
    const uint64_t zero[5] = {};
    SignalSync late(0x999, zero);
    late.SessionStart();
    std::vector<Outgoing> out;
    Stamp st = sim.Bridges()[0].sync.Reg(0, 5).mine;
    EXPECT_TRUE(late.Remote(0, 5, true, &st, 1, out));  // written into the region
    EXPECT_TRUE(out.empty());
    late.SessionSynced(out);
    EXPECT_EQ(out.size(), 319u);  // all but the one the broker had
}

TEST(BridgeStamp, FormatAndParse) {
    Stamp s{1798064535778248u, 0x6f5d7b8ecd79f4edu}, back;
    ASSERT_TRUE(moxsig::ParseStamp(moxsig::FormatStamp(s), back));
    EXPECT_TRUE(back == s);
    for (const char* bad :
         {"", " 0000000000000000", "12 abc", "12 6F5D7B8ECD79F4ED",
          "99999999999999999999 0000000000000000", "1-2 0000000000000000", "12 0000000000000000 "})
        EXPECT_FALSE(moxsig::ParseStamp(bad, back)) << "'" << bad << "'";
}

namespace three_way {

using moxsig::BaseEntry;
using moxsig::DataSync;
using moxsig::SavedState;

// One signal at the start of a bridge that saved its state when it last ran: the saved base,
// what the region holds now, and what the broker retains; the value it ends with and which way
// it went.
enum class Broker { None, AtBase, Earlier, Later };  // the broker's stamp against now
enum class Way { Nothing, Taken, Published };
struct StartCase {
    const char* name;
    bool haveBase;
    bool baseOn;
    bool localOn;
    Broker broker;
    bool brokerOn;
    bool endOn;
    Way way;
    const char* report;  // which list of the report names the signal, "" for none
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class BridgeThreeWay : public ::testing::TestWithParam<StartCase> {};

constexpr uint64_t kBaseVer = 1000, kEarlierVer = 3000, kNow = 5000, kLaterVer = 9000;
constexpr uint64_t kPeer = 0x20, kMe = 0x10;
constexpr int kSig = 69;  // 1:5

const std::vector<int>& ReportList(const moxsig::SyncReport& r, const std::string& name) {
    static const std::vector<int> none;
    if (name == "changedHere") return r.changedHere;
    if (name == "conflictsHere") return r.conflictsHere;
    if (name == "conflictsBroker") return r.conflictsBroker;
    if (name == "taken") return r.taken;
    return none;
}

TEST_P(BridgeThreeWay, EachSignalGoesTheWayOfItsLaterChange) {
    const StartCase& c = GetParam();
    uint64_t words[5] = {};
    if (c.localOn) words[1] |= uint64_t{1} << 5;
    SignalSync sync(kMe, words);
    SavedState base;
    if (c.haveBase) base.signals[kSig] = BaseEntry{true, c.baseOn, Stamp{kBaseVer, kPeer}};
    sync.Start(c.haveBase ? &base : nullptr, kNow);
    sync.SessionStart();
    std::vector<Outgoing> out;
    bool written = false;
    if (c.broker != Broker::None) {
        const Stamp st = c.broker == Broker::AtBase    ? Stamp{kBaseVer, kPeer}
                         : c.broker == Broker::Earlier ? Stamp{kEarlierVer, kPeer}
                                                       : Stamp{kLaterVer, kPeer};
        const bool on = c.broker == Broker::AtBase ? c.baseOn : c.brokerOn;
        written = sync.Remote(1, 5, on, &st, kNow, out);
    }
    EXPECT_TRUE(out.empty()) << "nothing goes out before the resync";
    sync.SessionSynced(out);
    bool published = false;
    for (const Outgoing& o : out)
        if (o.nIndex == 1 && o.nBit == 5) {
            published = true;
            EXPECT_EQ(o.bOn, c.endOn);
        }
    EXPECT_EQ(sync.Value(1, 5), c.endOn);
    EXPECT_EQ(written, c.way == Way::Taken && c.endOn != c.localOn);
    EXPECT_EQ(published, c.way == Way::Published);
    if (*c.report) {
        const auto& list = ReportList(sync.Report(), c.report);
        EXPECT_EQ(std::count(list.begin(), list.end(), kSig), 1) << c.report;
    }
    if (c.way == Way::Published && c.haveBase && c.localOn != c.baseOn) {
        EXPECT_EQ(sync.Report().changedHere.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeThreeWay,
    ::testing::Values(
        // name, base?, base, local, broker, broker's value, end, way, report
        StartCase{"UnchangedTakesTheBrokersChange", true, true, true, Broker::Earlier, false, false,
                  Way::Taken, "taken"},
        StartCase{"UnchangedAndCurrent", true, true, true, Broker::AtBase, true, true, Way::Nothing,
                  ""},
        StartCase{"UnchangedRefillsAnEmptyBroker", true, true, true, Broker::None, false, true,
                  Way::Published, ""},
        StartCase{"ChangedHereWhileDownIsPublished", true, true, false, Broker::AtBase, true, false,
                  Way::Published, "changedHere"},
        StartCase{"ChangedOnBothSidesOursLater", true, false, true, Broker::Earlier, false, true,
                  Way::Published, "conflictsHere"},
        StartCase{"ChangedOnBothSidesBrokersLater", true, false, true, Broker::Later, false, false,
                  Way::Taken, "conflictsBroker"},
        StartCase{"BothChangedToOneValue", true, false, true, Broker::Earlier, true, true,
                  Way::Nothing, ""},
        StartCase{"NoSavedStateTheBrokerWins", false, false, true, Broker::Earlier, false, false,
                  Way::Taken, "taken"},
        StartCase{"NoSavedStateFillsWhatTheBrokerLacks", false, false, true, Broker::None, false,
                  true, Way::Published, ""}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The data area follows the same rule as one value.
TEST(BridgeThreeWayData, TheAreaIsOneValue) {
    const std::vector<uint8_t> saved(64, 1), here(64, 2), other(64, 3);
    SavedState base;
    base.data = BaseEntry{true, false, Stamp{kBaseVer, kPeer}};
    base.dataSize = saved.size();
    base.dataDigest = moxsig::Digest(saved.data(), saved.size());
    struct Case {
        const char* name;
        const std::vector<uint8_t>& local;
        const std::vector<uint8_t>& broker;
        uint64_t brokerVer;
        DataSync::Result result;
        bool publish;
    };
    const Case cases[] = {
        {"changed here, broker at base", here, saved, kBaseVer, DataSync::Result::Keep, true},
        {"unchanged, broker changed", saved, other, kEarlierVer, DataSync::Result::Apply, false},
        {"both, ours later", here, other, kEarlierVer, DataSync::Result::Keep, true},
        {"both, the broker's later", here, other, kLaterVer, DataSync::Result::Apply, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        moxsig::HybridClock clock(kMe);
        DataSync sync(clock, c.local.data(), c.local.size());
        sync.Start(&base, kNow);
        sync.SessionStart();
        bool publishOurs = false;
        const Stamp st{c.brokerVer, kPeer};
        EXPECT_EQ(sync.Remote(c.broker.data(), c.broker.size(), &st, kNow, publishOurs), c.result);
        EXPECT_FALSE(publishOurs);
        EXPECT_EQ(sync.SessionSynced(), c.publish);
        EXPECT_NE(std::string(sync.Outcome()), "");
    }
}

// The saved state reads back as written; anything torn or edited is refused, with a reason.
TEST(BridgeState, RoundTripAndDamage) {
    SavedState st;
    st.signals[0] = BaseEntry{true, true, Stamp{1798064535778248u, 0x6f5d7b8ecd79f4edu}};
    st.signals[319] = BaseEntry{true, false, Stamp{7, 1}};
    st.data = BaseEntry{true, false, Stamp{9, 2}};
    st.dataSize = 100000;
    st.dataDigest = 0x0123456789abcdefu;
    const std::string text = moxsig::FormatState(st);
    SavedState back;
    std::string why;
    ASSERT_TRUE(moxsig::ParseState(text, back, why)) << why;
    EXPECT_TRUE(back.signals[0].known && back.signals[0].on);
    EXPECT_TRUE(back.signals[0].stamp == st.signals[0].stamp);
    EXPECT_TRUE(back.signals[319].known && !back.signals[319].on);
    EXPECT_FALSE(back.signals[1].known);
    EXPECT_EQ(back.dataSize, st.dataSize);
    EXPECT_EQ(back.dataDigest, st.dataDigest);
    EXPECT_TRUE(back.data.stamp == st.data.stamp);

    std::string flipped = text;
    flipped[text.find("0:0 1") + 4] = '0';
    const std::pair<const char*, std::string> damaged[] = {
        {"empty", ""},
        {"cut short", text.substr(0, text.size() / 2)},
        {"one value flipped", flipped},
        {"another form", "moxsig-bridge-state 2\n" + text.substr(text.find('\n') + 1)},
        {"a line added", text + "0:1 1 5 0000000000000001\n"},
    };
    for (const auto& [name, bad] : damaged) {
        EXPECT_FALSE(moxsig::ParseState(bad, back, why)) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
}

// Stamps against clocks days apart: a change made after seeing another wins over it, and equal
// clocks are decided by the origin on every bridge.
TEST(BridgeClock, AheadBehindAndTies) {
    const uint64_t day = 86400ull * 1000000;
    moxsig::HybridClock ahead(1), behind(2);
    const uint64_t now = 1798064535778248u;
    const Stamp a = ahead.Next(now + 3 * day);
    behind.See(a.ver);
    const Stamp b = behind.Next(now - 3 * day);
    EXPECT_TRUE(a < b) << "seen, then changed: the later change wins";
    ahead.See(b.ver);
    EXPECT_TRUE(b < ahead.Next(now + 3 * day));
    const Stamp x{5, 1}, y{5, 2};
    EXPECT_TRUE(x < y && !(y < x));
}

}  // namespace three_way

}  // namespace
