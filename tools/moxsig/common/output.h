// Lines for stdout, written by a thread of their own: a reader that stops reading then blocks
// only that thread, never the one that makes the lines (watch's monitor), and a stop ends in
// bounded time whatever the reader does. A line that finds the queue full, fails to be written
// or is still queued at the end is counted as lost.
#ifndef MOXSIG_COMMON_OUTPUT_H
#define MOXSIG_COMMON_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace moxsig {

class OutputQueue {
public:
    explicit OutputQueue(size_t maxLines = 4096);
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Never blocks.
    void Push(std::string line);
    // A write failed: the reader has gone away, or the output cannot take more.
    bool Failed() const;
    // Waits up to ms for the queue to drain, then lets the writer go (a writer stuck in a write
    // is left to the end of the process); the number of lines lost in all. Once only.
    uint64_t Close(unsigned ms);

private:
    struct State;
    static void WriteLines(const std::shared_ptr<State>& s);
    std::shared_ptr<State> m_state;
    bool m_closed = false;
};

}  // namespace moxsig

#endif
