// The output queue; see output.h.
#include "tools/moxsig/common/output.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/moxsig/common/os.h"

namespace moxsig {

// Shared with the writer thread, which may outlive the queue when a write never returns.
struct OutputQueue::State {
    std::mutex mutex;  // guards everything below
    // work wakes the writer when a line arrives or the queue closes; idle wakes Close after the
    // writer has dealt with a line.
    std::condition_variable work, idle;
    std::deque<std::string> lines;
    size_t maxLines = 0;
    bool closing = false;
    bool writing = false;  // the writer holds a line outside the queue
    bool failed = false;
    uint64_t lost = 0;
    std::thread writer;
};

void OutputQueue::WriteLines(const std::shared_ptr<State>& s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        // Closing ends the wait even with lines queued, and the writer returns only once none are
        // left, so it still works through them first.
        s->work.wait(lock, [&] { return s->closing || !s->lines.empty(); });
        if (s->lines.empty()) return;
        std::string line = std::move(s->lines.front());
        s->lines.pop_front();
        s->writing = true;
        // After one failed write, later lines are taken and counted as lost without being written,
        // so the queue still drains.
        const bool skip = s->failed;
        // The write happens outside the lock; a blocked stdout would otherwise hold up Push and
        // Close as well.
        lock.unlock();
        const bool ok = !skip && os::WriteStdout(line.data(), line.size());
        lock.lock();
        s->writing = false;
        if (!ok) {
            s->failed = true;
            ++s->lost;
        }
        s->idle.notify_all();
    }
}

OutputQueue::OutputQueue(size_t maxLines) : m_state(std::make_shared<State>()) {
    m_state->maxLines = maxLines;
    // The thread keeps its own reference to the state and none to the queue object, which may be
    // destroyed before a detached writer ends.
    std::shared_ptr<State> state = m_state;
    m_state->writer = std::thread([state] { WriteLines(state); });
}

OutputQueue::~OutputQueue() {
    if (!m_closed) Close(0);
}

void OutputQueue::Push(std::string line) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // A line in the writer's hand is not in the queue: with maxLines 2, three lines can be
    // outstanding.
    if (m_state->lines.size() >= m_state->maxLines || m_state->closing) {
        ++m_state->lost;
        return;
    }
    m_state->lines.push_back(std::move(line));
    m_state->work.notify_one();
}

bool OutputQueue::Failed() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->failed;
}

uint64_t OutputQueue::Close(unsigned ms) {
    m_closed = true;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->closing = true;
    m_state->work.notify_one();
    // An empty queue is not enough, because the writer takes a line out before writing it.
    const bool drained = m_state->idle.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return m_state->lines.empty() && !m_state->writing;
    });
    if (!drained) {
        m_state->lost += m_state->lines.size() + (m_state->writing ? 1 : 0);
        m_state->lines.clear();
        m_state->failed = true;  // the line in hand, should its write return, counts as lost
    }
    const uint64_t lost = m_state->lost;
    // A detached writer may be the last owner of the state. A thread object still joinable in
    // there would end the process when destroyed.
    std::thread writer = std::move(m_state->writer);
    lock.unlock();
    if (drained)
        writer.join();
    else
        writer.detach();
    return lost;
}

}  // namespace moxsig
