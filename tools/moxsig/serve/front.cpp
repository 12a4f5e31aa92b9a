// The board's front door; see front.h.
#include "tools/moxsig/serve/front.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <stdexcept>

#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/common/json.h"
#include "tools/moxsig/common/net.h"

namespace moxsig {
namespace {

constexpr int64_t kYoungMs = 1000;  // a connection this young is not closed for a newer one
constexpr size_t kStretch = 4;      // ... unless the waiting ones reach this many times the cap
constexpr int kDrainMs = 10;        // how often a request held back for its client's reading looks

// Runs httplib's per-connection task at once, on its accept thread: the task only queues the
// connection for the front.
class AtOnce : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// A connection as httplib reads and writes it: first the bytes the front has read already,
// then the socket, each read and write bounded by the time-out.
class Connection : public httplib::Stream {
public:
    Connection(int fd, std::string bytes, int timeoutMs)
        : m_fd(fd), m_bytes(std::move(bytes)), m_timeoutMs(timeoutMs) {}

    bool is_readable() const override { return m_pos < m_bytes.size() || Ready(POLLIN); }
    bool is_writable() const override { return Ready(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (m_pos < m_bytes.size()) {
            const size_t n = std::min(size, m_bytes.size() - m_pos);
            memcpy(ptr, m_bytes.data() + m_pos, n);
            m_pos += n;
            return static_cast<ssize_t>(n);
        }
        return Io(POLLIN, [&] { return os::ReceiveNow(m_fd, ptr, size); });
    }
    ssize_t write(const char* ptr, size_t size) override {
        return Io(POLLOUT, [&] { return os::SendNow(m_fd, ptr, size); });
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        os::SocketAddress(m_fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        os::SocketAddress(m_fd, false, ip, port);
    }
    socket_t socket() const override { return static_cast<socket_t>(m_fd); }
    // What the front read beyond this request (a pipelined next one).
    std::string Unread() const { return m_bytes.substr(m_pos); }

private:
    bool Ready(short events) const {
        os::PollItem p{m_fd, events, 0};
        const int r = os::Poll(&p, 1, m_timeoutMs);
        return r == 1 && !(p.revents & (POLLERR | POLLNVAL)) &&
               (events == POLLIN || !(p.revents & POLLHUP));
    }
    template <typename Call>
    ssize_t Io(short events, Call call) {
        for (;;) {
            if (!Ready(events)) return -1;
            const long n = call();
            if (n >= 0) return static_cast<ssize_t>(n);
            if (!os::WouldBlock()) return -1;
        }
    }

    int m_fd;
    std::string m_bytes;
    size_t m_pos = 0;
    int m_timeoutMs;
};

// Answers from the front itself and closes, best effort: the client may be gone.
void Refuse(int fd, int status, const char* reason, const std::string& message) {
    const std::string body = JsonText(Json{{"error", message}});
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store"
        "\r\n\r\n" +
        body;
    os::SendNow(fd, text.data(), text.size());
    os::ShutdownSending(fd);
    os::CloseSocket(fd);
}

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

struct FrontServer::Waiting {
    int fd;
    std::string bytes;
    int64_t since, deadline;
    size_t need = 0;        // the whole request's size, once its head is read
    bool draining = false;  // complete, held back until the client has read the earlier answers
};

FrontServer::FrontServer(const FrontLimits& limits)
    : m_limits(limits), m_threads(new httplib::ThreadPool(limits.serverThreads)) {
    new_task_queue = [] { return new AtOnce; };
    if (!m_wake.Open()) throw std::runtime_error("no wake-up for the front's thread");
    m_front = std::thread([this] { Run(); });
}

FrontServer::~FrontServer() { Shutdown(); }

void FrontServer::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
    }
    m_wake.Notify();
    m_front.join();
    m_threads->shutdown();
}

bool FrontServer::process_and_close_socket(socket_t sock) {
    Admit(static_cast<int>(sock), std::string());
    return true;
}

void FrontServer::Admit(int fd, std::string bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_incoming.emplace_back(fd, std::move(bytes));
            fd = -1;
        }
    }
    if (fd >= 0) os::CloseSocket(fd);
    m_wake.Notify();
}

bool FrontServer::CheckHead(Waiting& w) {
    const size_t end = w.bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (w.bytes.size() <= m_limits.maxHead) return false;
        Refuse(w.fd, 431, "Request Header Fields Too Large", "request head too large");
        return true;
    }
    int hosts = 0, lengths = 0;
    unsigned long long length = 0;
    bool badLength = false, chunked = false;
    size_t at = w.bytes.find("\r\n") + 2;
    while (at < end + 2) {
        const size_t eol = w.bytes.find("\r\n", at);
        const std::string line = w.bytes.substr(at, eol - at);
        at = eol + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;  // httplib refuses it itself
        const std::string name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "Host") == 0) ++hosts;
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) chunked = true;
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            ++lengths;
            badLength |= value.empty() || value.size() > 18 ||
                         value.find_first_not_of("0123456789") != std::string::npos;
            if (!badLength) length = std::stoull(value);
        }
    }
    if (hosts > 1)
        Refuse(w.fd, 400, "Bad Request", "repeated Host header");
    else if (badLength || lengths > 1)
        Refuse(w.fd, 400, "Bad Request", "bad Content-Length");
    else if (chunked)
        Refuse(w.fd, 411, "Length Required", "a body needs a Content-Length");
    else if (length > m_limits.maxBody)
        Refuse(w.fd, 413, "Payload Too Large", "request body too large");
    else {
        w.need = end + 4 + static_cast<size_t>(length);
        return false;
    }
    return true;
}

bool FrontServer::Progress(Waiting& w) {
    char chunk[4096];
    const size_t most = m_limits.maxHead + m_limits.maxBody + 4;  // never needs more
    bool ended = false;  // the client sent all it will, or its connection failed
    while (w.bytes.size() < most) {
        const long n = os::ReceiveNow(w.fd, chunk, std::min(sizeof chunk, most - w.bytes.size()));
        if (n > 0) {
            w.bytes.append(chunk, static_cast<size_t>(n));
            continue;
        }
        ended = n == 0 || !os::WouldBlock();
        break;
    }
    if (w.need == 0 && CheckHead(w)) return true;
    if (w.need == 0 || w.bytes.size() < w.need) {
        if (ended) os::CloseSocket(w.fd);
        return ended;
    }
    // A client that sends requests and reads none of the answers would hold a server thread on
    // each write until its time-out, and a few such clients all of them: the request waits here,
    // within its deadline, until the earlier answers are taken.
    w.draining = os::UnsentBytes(w.fd) > 0;
    if (w.draining) return false;
    const int fd = w.fd;
    auto bytes = std::make_shared<std::string>(std::move(w.bytes));
    m_threads->enqueue([this, fd, bytes] { Serve(fd, std::move(*bytes)); });
    return true;
}

void FrontServer::Serve(int fd, std::string bytes) {
    Connection connection(fd, std::move(bytes), m_limits.ioTimeoutMs);
    bool closed = false;
    if (process_request(connection, false, closed, nullptr) && !closed)
        Admit(fd, connection.Unread());  // the next request of a kept connection waits here too
    else
        os::CloseSocket(fd);
}

void FrontServer::Run() {
    for (;;) {
        std::vector<std::pair<int, std::string>> incoming;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) break;
            incoming.swap(m_incoming);
        }
        m_wake.Drain();
        for (auto& [fd, bytes] : incoming) {
            const int64_t now = MonoMs();
            auto w = std::make_unique<Waiting>(
                Waiting{fd, std::move(bytes), now, now + m_limits.deadlineMs});
            if (!Progress(*w)) m_waiting.push_back(std::move(w));
        }
        // Over the cap, the oldest goes: a request that is complete waits only for its client to
        // read, so it is a slow one. A burst of young ones stretches the cap for a moment instead.
        while (m_waiting.size() > m_limits.maxWaiting &&
               (MonoMs() - m_waiting.front()->since >= kYoungMs ||
                m_waiting.size() > kStretch * m_limits.maxWaiting)) {
            os::CloseSocket(m_waiting.front()->fd);
            m_waiting.erase(m_waiting.begin());
        }
        std::vector<os::PollItem> fds{{m_wake.Fd(), POLLIN, 0}};
        int64_t next = -1;
        bool draining = false;
        for (const auto& w : m_waiting) {
            // A held-back request is looked at again every kDrainMs; its socket stays readable
            // (pipelined bytes, or the end of what the client sends), which would not wait.
            fds.push_back({w->fd, static_cast<short>(w->draining ? 0 : POLLIN), 0});
            next = next < 0 ? w->deadline : std::min(next, w->deadline);
            draining |= w->draining;
        }
        int timeout = next < 0 ? -1 : static_cast<int>(std::max<int64_t>(next - MonoMs(), 0));
        if (draining) timeout = timeout < 0 ? kDrainMs : std::min(timeout, kDrainMs);
        if (os::Poll(fds.data(), fds.size(), timeout) < 0) break;
        const int64_t now = MonoMs();
        std::vector<std::unique_ptr<Waiting>> still;
        for (size_t i = 0; i < m_waiting.size(); ++i) {
            Waiting& w = *m_waiting[i];
            if ((fds[i + 1].revents || w.draining) && Progress(w)) continue;
            if (now < w.deadline) {
                still.push_back(std::move(m_waiting[i]));
            } else if (w.bytes.empty()) {
                os::CloseSocket(w.fd);  // a kept connection that has nothing more to ask
            } else {
                Refuse(
                    w.fd, 408, "Request Timeout",
                    "the request took longer than " + std::to_string(m_limits.deadlineMs) + " ms");
            }
        }
        m_waiting.swap(still);
    }
    for (const auto& w : m_waiting) os::CloseSocket(w->fd);
    m_waiting.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& in : m_incoming) os::CloseSocket(in.first);
    m_incoming.clear();
}

}  // namespace moxsig
