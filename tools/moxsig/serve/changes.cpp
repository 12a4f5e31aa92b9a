// The board's ring of changes; see changes.h.
#include "tools/moxsig/serve/changes.h"

#include <algorithm>
#include <chrono>

#include "tools/moxsig/common/clock.h"

namespace moxsig {

// Keeps the latest changes in a bounded ring and hands them to readers by sequence number. Push
// numbers a change and wakes the waiters; a reader passes Next the last number it has seen and
// gets what follows, or learns that it has fallen behind. One mutex guards the ring, the counter
// and the stop flag.
Json ToJson(const Change& c) {
    return Json{{"seq", c.seq}, {"time", c.time}, {"index", c.index},
                {"bit", c.bit}, {"on", c.on},     {"t", c.t}};
}

void ChangeLog::Push(int index, int bit, bool on) {
    std::string time = Timestamp();
    const uint64_t t = WallUs() / 1000;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Numbering and appending under one lock keeps the ring's numbers consecutive, which the index
    // arithmetic in Next relies on.
    m_ring.push_back(Change{++m_seq, std::move(time), index, bit, on, t});
    if (m_ring.size() > kRingSize) m_ring.pop_front();
    m_cv.notify_all();
}

uint64_t ChangeLog::Seq() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seq;
}

std::vector<Change> ChangeLog::Recent(size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    n = std::min(n, m_ring.size());
    return std::vector<Change>(m_ring.end() - static_cast<long>(n), m_ring.end());
}

ChangeLog::Got ChangeLog::Next(uint64_t after, unsigned waitMs, std::vector<Change>& out) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(waitMs),
                  [&] { return m_stopped || m_seq > after; });
    // Stop wins over changes still unread.
    if (m_stopped) return Got::Stopped;
    if (m_seq <= after) return Got::Nothing;
    // With after 5 and a front of 7, change 6 has already been dropped; a front of 6 still
    // continues without a gap.
    if (m_ring.empty() || m_ring.front().seq > after + 1) return Got::Behind;
    out.clear();
    // With after 12 and a front of 10 the copy starts at index 3, change 13. What exceeds
    // kMaxBatch is left for the next call, which then returns without waiting.
    for (size_t i = static_cast<size_t>(after + 1 - m_ring.front().seq);
         i < m_ring.size() && out.size() < kMaxBatch; ++i)
        out.push_back(m_ring[i]);
    return Got::Changes;
}

void ChangeLog::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_cv.notify_all();
}

}  // namespace moxsig
