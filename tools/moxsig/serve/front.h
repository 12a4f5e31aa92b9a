// The board's front door. cpp-httplib reads a request on the server thread it gives the
// connection, with a time-out per read only: a client that sends a byte every few seconds holds
// that thread for ever, and enough of them hold them all. Here httplib's accept loop hands each
// connection to one thread that reads the requests of all waiting connections at once, with a
// deadline for the whole request (head and body) and a cap on how many may wait (the oldest
// goes when a new one comes). It answers what it can tell from the head (413 from
// Content-Length, 400 for a repeated Host) and gives a server thread only to a complete request,
// which httplib then routes and answers as usual.
#ifndef MOXSIG_SERVE_FRONT_H
#define MOXSIG_SERVE_FRONT_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tools/moxsig/common/net.h"

namespace moxsig {

struct FrontLimits {
    size_t maxWaiting = 32;    // connections whose request is not complete yet
    int deadlineMs = 5000;     // for a whole request, from the connection (or its last answer)
    size_t maxHead = 8192;     // bytes of the request line and headers
    size_t maxBody = 1024;     // bytes of a body
    size_t serverThreads = 8;  // for complete requests, streams included
    int ioTimeoutMs = 5000;    // for each read and write while a request is answered
};

class FrontServer : public httplib::Server {
public:
    explicit FrontServer(const FrontLimits& limits);
    ~FrontServer() override;
    // After stop() and the end of listen_after_bind(): closes the waiting connections and
    // waits for the server threads.
    void Shutdown();

private:
    struct Waiting;
    // Called by httplib's accept loop (through a task queue that runs it at once): queues the
    // connection for the front's thread, never blocks.
    bool process_and_close_socket(socket_t sock) override;
    void Admit(int fd, std::string bytes);
    void Run();
    // Reads what the connection has; true when it is done with (handed on, answered, closed).
    bool Progress(Waiting& w);
    // true once the head is complete and nothing in it is refused; need is then its whole size.
    bool CheckHead(Waiting& w);
    void Serve(int fd, std::string bytes);

    const FrontLimits m_limits;
    std::unique_ptr<httplib::TaskQueue> m_threads;
    os::Wakeup m_wake;   // tells the front's thread of new connections
    std::mutex m_mutex;  // guards m_incoming and m_stopping
    std::vector<std::pair<int, std::string>> m_incoming;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Waiting>> m_waiting;  // the front thread's only
    std::thread m_front;
};

}  // namespace moxsig

#endif
