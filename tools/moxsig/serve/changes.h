// The board's record of changes: the monitor thread only appends to a bounded ring and never
// touches a socket; every stream reads the ring on its own server thread at its own pace.
#ifndef MOXSIG_SERVE_CHANGES_H
#define MOXSIG_SERVE_CHANGES_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tools/moxsig/common/json.h"

namespace moxsig {

struct Change {
    uint64_t seq;
    std::string time;
    int index, bit;
    bool on;
    uint64_t t;  // ms since the epoch, the same moment as time: the page draws its timeline from it
};
Json ToJson(const Change& c);

// The changes the monitor reported, numbered from 1, the last kRingSize of them. Guarded by
// m_mutex, which is held only to copy entries in or out.
class ChangeLog {
public:
    static constexpr size_t kRingSize = 1024;  // changes kept for streams that lag a little
    static constexpr size_t kMaxBatch = 256;   // changes handed to one stream at a time

    void Push(int index, int bit, bool on);
    uint64_t Seq();
    // The last n changes, oldest first.
    std::vector<Change> Recent(size_t n);
    enum class Got { Changes, Behind, Nothing, Stopped };
    // Waits up to waitMs for changes after `after` and copies at most kMaxBatch of them; Behind
    // when some after `after` have already left the ring.
    Got Next(uint64_t after, unsigned waitMs, std::vector<Change>& out);
    void Stop();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Change> m_ring;
    uint64_t m_seq = 0;
    bool m_stopped = false;
};

}  // namespace moxsig

#endif
