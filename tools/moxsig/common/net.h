// The sockets of moxsig's two services (the bridge's loop, the board's front), as the same few
// calls on Linux and Windows (net parts of os_posix.cpp, os_win.cpp). A socket is an int on both:
// Windows' SOCKET values are small handles, and libmosquitto hands its socket out as an int too.
// POLLIN, POLLOUT, POLLERR, POLLHUP and POLLNVAL are the system's own.
#ifndef MOXSIG_COMMON_NET_H
#define MOXSIG_COMMON_NET_H

#include <stddef.h>

#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#endif

namespace moxsig {
namespace os {

struct PollItem {
    int fd;  // negative: left out
    short events;
    short revents;
};
// poll(2) over sockets (on Linux over any descriptor); an interrupted wait counts as a time-out.
int Poll(PollItem* items, size_t count, int timeoutMs);

// A receive or send that never waits and never raises SIGPIPE: the bytes moved, 0 when the
// peer closed (a receive), -1 on failure, with WouldBlock() telling "not now" from a failure.
long ReceiveNow(int socket, void* data, size_t size);
long SendNow(int socket, const void* data, size_t size);
bool WouldBlock();
void CloseSocket(int socket);
void ShutdownSending(int socket);
// The numeric address and port of either end of a connected socket ("" and 0 when unknown).
void SocketAddress(int socket, bool peer, std::string& ip, int& port);
// A listening socket's options: the send buffer of each accepted socket, and a port that no
// other program can take over while it is bound (Linux: SO_REUSEADDR, which allows no second
// listener; Windows: SO_EXCLUSIVEADDRUSE).
void SetListenOptions(int socket, int sendBuffer);
// Bytes sent on the socket that the peer has not taken yet (Linux: SIOCOUTQ); 0 where the system
// does not say (Windows).
long UnsentBytes(int socket);

// Something a Poll loop sees readable once Notify was called, until Drain: an eventfd on Linux,
// a loopback socket pair on Windows (whose poll sees sockets only). Notify may be called from
// any thread.
class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup();
    bool Open();
    int Fd() const { return m_read; }
    void Notify() const;
    // True when it had been notified.
    bool Drain() const;

private:
    int m_read = -1;
    int m_write = -1;  // the same descriptor as m_read on Linux
};

}  // namespace os
}  // namespace moxsig

#endif
