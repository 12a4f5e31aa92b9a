// Delayed pulses: the caller never waits, the two writes and their timing, pulses that cannot
// write, refused durations, the worker's five threads, and a monitor watching a pulse
// (destruction during a pulse's hold: pulse_destruction_test.cpp).
#include <algorithm>
#include <memory>

#include "tests/signalmemory/memory_test_support.h"

using namespace memtest;

namespace {

const DWORD kInfinite = 0xFFFFFFFFu;  // the platform's INFINITE

struct Write {
    int index, bit, on;
    BOOL result;
    Clock::time_point at;
};

// Sees every write of its pulses (they go through the virtual three-argument SendSignal) and
// every pulse the worker hands back. Tests wait until its pulses are over before destroying it.
class PulseClient : public Client {
public:
    explicit PulseClient(ISMemoryInterface2Parent* pParent = nullptr)
        : Client(MOXSM_MEMORY_TYPE_CONTROL, pParent) {}
    using Client::SendSignal;

    std::atomic<bool> refuse{false};  // when set, writes are refused without writing

    BOOL SendSignal(int nIndex, int nBit, int bOn) override {
        BOOL r = refuse ? FALSE : CSMemoryInterface::SendSignal(nIndex, nBit, bOn);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writes.push_back({nIndex, nBit, bOn, r, Clock::now()});
        return r;
    }
    std::vector<Write> Writes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }
    bool WaitWrites(size_t n, milliseconds timeout = milliseconds(10000)) {
        return WaitUntil([&] { return Writes().size() >= n; }, timeout);
    }

    // Pulses as the worker hands them over: 'S' at the start, 'E' at the end of each.
    std::string Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    int MaxRunning() const { return m_maxRunning.load(); }

protected:
    void ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                      DWORD dwHoldTime) override {
        int running = ++m_running;
        int seen = m_maxRunning.load();
        while (running > seen && !m_maxRunning.compare_exchange_weak(seen, running)) {
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events += 'S';
        }
        CSMemoryInterface::ISWT2P_ProcessSendSignalData(nIndex, nBit, bOn, dwDelay, dwHoldTime);
        --m_running;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events += 'E';
    }

private:
    std::mutex m_mutex;
    std::vector<Write> m_writes;
    std::string m_events;
    std::atomic<int> m_running{0}, m_maxRunning{0};
};

int Bit(const CSMemoryInterface& c, int index, int bit) {
    int on = -1;
    return c.GetSignalData(index, bit, on) ? on : -1;
}

TEST(Pulse, ReturnsAtOnceThenTurnsOnAndOffAHoldLater) {
    Client c;
    ASSERT_TRUE(c.CreateMemory(8));
    auto start = Clock::now();
    ASSERT_TRUE(c.SendSignal(0, 3, 1, 0, 1000));
    EXPECT_LT(Clock::now() - start, milliseconds(500)) << "the caller waited for the pulse";
    ASSERT_TRUE(WaitUntil([&] { return Bit(c, 0, 3) == 1; }, milliseconds(3000)));
    auto on = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Bit(c, 0, 3) == 0; }, milliseconds(6000)));
    EXPECT_GE(Clock::now() - on, milliseconds(900));
    EXPECT_EQ(Word(c.GetSignalData(), 0), 0u);
}

struct Shape {
    int before, on;
    DWORD delay, hold;
};
void PrintTo(const Shape& s, std::ostream* os) {
    *os << "before" << s.before << "_on" << s.on << "_" << s.delay << "_" << s.hold;
}

class PulseShape : public ::testing::TestWithParam<Shape> {};

// The first write sets the pulse's own value after the delay, the second the opposite after
// the hold, whatever the signal was before.
TEST_P(PulseShape, WritesItsValueThenTheOpposite) {
    const Shape s = GetParam();
    PulseClient c;
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.SendSignal(2, 17, s.before));
    auto queued = Clock::now();
    ASSERT_TRUE(c.SendSignal(2, 17, s.on, s.delay, s.hold));
    ASSERT_TRUE(c.WaitWrites(3));
    std::vector<Write> w = c.Writes();
    ASSERT_EQ(w.size(), 3u);
    const int first = s.on ? 1 : 0;
    EXPECT_EQ(w[1].on, s.on);
    EXPECT_EQ(w[2].on, 1 - first);
    EXPECT_TRUE(w[1].result);
    EXPECT_GE(w[1].at - queued, milliseconds(s.delay));
    EXPECT_GE(w[2].at - w[1].at, milliseconds(s.hold));
    EXPECT_EQ(Bit(c, 2, 17), 1 - first);
    EXPECT_EQ(Word(c.GetSignalData(), 2), first ? 0u : 1ull << 17);
}

INSTANTIATE_TEST_SUITE_P(Values, PulseShape,
                         ::testing::Values(Shape{0, 1, 0, 300}, Shape{1, 0, 500, 200},
                                           Shape{0, 0, 0, 200}, Shape{1, 1, 100, 100},
                                           Shape{0, 2, 0, 200}, Shape{0, -1, 50, 50}));

// Pulses that cannot write are still accepted; their first write fails, and there is no hold
// and no second write.
TEST(Pulse, PulsesThatCannotWriteAreAcceptedAndWriteNothing) {
    PulseClient c;
    ASSERT_TRUE(c.CreateMemory(8));
    const std::pair<int, int> bad[] = {{5, 0}, {0, 64}, {-1, 0}, {0, -1}};
    for (auto [i, b] : bad) EXPECT_TRUE(c.SendSignal(i, b, 1, 0, 0));
    ASSERT_TRUE(c.WaitWrites(4));
    std::this_thread::sleep_for(milliseconds(300));
    std::vector<Write> w = c.Writes();
    ASSERT_EQ(w.size(), 4u);
    for (const Write& x : w) EXPECT_FALSE(x.result);
    for (unsigned char v : Bytes(c.GetSignalData(), 80)) EXPECT_EQ(v, 0);

    PulseClient none;  // no region
    EXPECT_TRUE(none.SendSignal(0, 3, 1, 0, 0));
    ASSERT_TRUE(none.WaitWrites(1));
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(none.Writes().size(), 1u);
    EXPECT_FALSE(none.Writes()[0].result);
    EXPECT_EQ(none.Events(), "SE");
}

// The override's result decides: a first write that it refuses ends the pulse.
TEST(Pulse, AnOverrideThatRefusesTheFirstWriteEndsThePulse) {
    PulseClient c;
    ASSERT_TRUE(c.CreateMemory(8));
    c.refuse = true;
    EXPECT_TRUE(c.SendSignal(0, 3, 1, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return c.Events() == "SE"; }));
    ASSERT_EQ(c.Writes().size(), 1u);
    EXPECT_FALSE(c.Writes()[0].result);
    EXPECT_EQ(Word(c.GetSignalData(), 0), 0u);
}

// A delay of INFINITE would never write: refused. A hold of INFINITE is a first write that is
// never reverted: accepted, written after the delay, and it keeps no pool thread, so more such
// pulses than the worker has threads all write, an ordinary pulse still runs, and destruction
// does not wait for them.
TEST(Pulse, InfiniteDelayIsRefusedAndInfiniteHoldNeverReverts) {
    auto start = Clock::now();
    {
        PulseClient c;
        ASSERT_TRUE(c.CreateMemory(8));
        EXPECT_FALSE(c.SendSignal(0, 3, 1, kInfinite, 0));
        EXPECT_FALSE(c.SendSignal(0, 3, 0, kInfinite, kInfinite));
        for (int b = 0; b < 6; ++b) EXPECT_TRUE(c.SendSignal(2, b, 1, 0, kInfinite));
        EXPECT_TRUE(c.SendSignal(0, 4, 1, 50, 0));  // an ordinary pulse still runs
        ASSERT_TRUE(c.WaitWrites(8));
        ASSERT_TRUE(WaitUntil([&] { return c.Events().size() == 14; }));
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(c.Writes().size(), 8u) << "a hold of INFINITE reverted its write";
        for (int b = 0; b < 6; ++b) EXPECT_EQ(Bit(c, 2, b), 1);
        EXPECT_EQ(Bit(c, 0, 3), 0);
        EXPECT_EQ(Bit(c, 0, 4), 0);
    }
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

TEST(Pulse, AtMostFivePulsesRunAtOnce) {
    PulseClient c;
    ASSERT_TRUE(c.CreateMemory(8));
    for (int b = 0; b < 6; ++b) ASSERT_TRUE(c.SendSignal(1, b, 1, 0, 1000));
    ASSERT_TRUE(WaitUntil([&] { return c.Events().size() == 12; }, milliseconds(15000)));
    EXPECT_EQ(c.MaxRunning(), 5);
    std::string ev = c.Events();
    // The sixth start comes only after one of the first five has ended.
    size_t sixth = std::string::npos;
    for (size_t i = 0, starts = 0; i < ev.size(); ++i)
        if (ev[i] == 'S' && ++starts == 6) sixth = i;
    ASSERT_NE(sixth, std::string::npos);
    EXPECT_NE(ev.substr(0, sixth).find('E'), std::string::npos) << ev;
    EXPECT_EQ(Word(c.GetSignalData(), 1), 0u);
}

TEST(Pulse, AMonitorSeesThePulseOnAndOff) {
    Recorder rec;
    Client c(MOXSM_MEMORY_TYPE_CONTROL, &rec, 100);
    ASSERT_TRUE(c.CreateMemory(8));
    ASSERT_TRUE(c.StartThread());
    ASSERT_TRUE(c.WaitTicks(1));
    ASSERT_TRUE(c.SendSignal(2, 9, 1, 0, 1000));
    ASSERT_TRUE(rec.WaitCount(1));
    auto on = Clock::now();
    ASSERT_TRUE(rec.WaitCount(2));
    EXPECT_GE(Clock::now() - on, milliseconds(700));
    c.StopThread();
    EXPECT_EQ(rec.Changes(), (std::vector<Change>{{2, 2, 9, 512, 0}, {2, 2, 9, 0, 0}}));
}

}  // namespace
