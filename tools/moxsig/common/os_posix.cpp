// What moxsig does differently on Linux: stop requests are signals, blocked and taken with
// sigtimedwait (nothing runs in a signal handler); the demo's peer is a child started with
// posix_spawn; the services' loops poll sockets, a signalfd and eventfds.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tools/moxsig/common/net.h"
#include "tools/moxsig/common/os.h"

// Gives moxsig its stop requests, poll loops, files and child process through Linux system calls.
// CatchStops comes first: it blocks the stop signals and fills the set that WaitForStop and
// StopDescriptor read. Both draw on the same pending signals, so one that TakeStop reads is gone
// for sigtimedwait, and g_stopped carries the news across. For the demo, StartPeer hands out a pid
// that PeerRunning looks at and ReapPeer uses up, while the peer asks StarterAlive.
extern char** environ;

namespace moxsig {
namespace os {
namespace {

sigset_t g_stopSignals;
bool g_catching = false;
bool g_stopped = false;  // a stop request was taken
pid_t g_starter = 0;     // the demo's peer: the process that started it

}  // namespace

void CatchStops() {
    sigemptyset(&g_stopSignals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&g_stopSignals, sig);
    // Blocked in this thread, and so in every thread started after it: the signals wait for
    // WaitForStop instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
    g_catching = true;
}

bool WaitForStop(unsigned ms) {
    if (g_stopped) return true;
    // Without CatchStops the set was never filled and the signals keep their usual effect, so this
    // is a plain sleep.
    if (!g_catching) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        struct timespec ts {};
        // With no time left ts stays zero and sigtimedwait only looks, so WaitForStop(0) still
        // finds a pending signal. A remainder of 1500 ms becomes 1 s and 500000000 ns.
        if (left > 0) {
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
        }
        if (sigtimedwait(&g_stopSignals, nullptr, &ts) > 0) return g_stopped = true;
        // EAGAIN means the time is up. After EINTR the loop measures again from the fixed
        // deadline, so interruptions do not lengthen the wait.
        if (errno != EINTR || left <= 0) return false;
    }
}

int StopDescriptor() {
    // One descriptor for the process, made at the first call after CatchStops; a call before that
    // returns -1, and a later one tries again.
    static int fd = -1;
    // The stop signals are blocked (CatchStops), so they wait in the signalfd.
    if (fd < 0 && g_catching) fd = signalfd(-1, &g_stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    return fd;
}

bool TakeStop(int fd) {
    signalfd_siginfo si;
    if (read(fd, &si, sizeof si) <= 0) return false;
    return g_stopped = true;
}

// One nanosecond, because 0 would bring back the default slack instead of removing it.
void FineTimers() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

bool RandomBytes(void* data, size_t size) {
    unsigned char* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        // getrandom may give fewer bytes than asked when a signal interrupts a long request, so
        // the loop carries on behind what it has. On false the buffer may be partly filled.
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string HostName() {
    char host[256] = "host";
    gethostname(host, sizeof host - 1);
    host[sizeof host - 1] = 0;
    return host;
}

void Wipe(void* data, size_t size) { explicit_bzero(data, size); }

FILE* OpenForReading(const std::string& path) { return fopen(path.c_str(), "re"); }

int Poll(PollItem* items, size_t count, int timeoutMs) {
    static_assert(sizeof(PollItem) == sizeof(pollfd), "PollItem is laid out as pollfd");
    const int n = poll(reinterpret_cast<pollfd*>(items), static_cast<nfds_t>(count), timeoutMs);
    return n < 0 && errno == EINTR ? 0 : n;
}

long ReceiveNow(int socket, void* data, size_t size) {
    ssize_t n;
    while ((n = recv(socket, data, size, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(n);
}

long SendNow(int socket, const void* data, size_t size) {
    ssize_t n;
    while ((n = send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(n);
}

// Reads errno, so it is asked right after the failed call, before anything else can change it.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

long UnsentBytes(int socket) {
    int n = 0;
    return ioctl(socket, SIOCOUTQ, &n) == 0 ? n : 0;
}

void CloseSocket(int socket) { close(socket); }

void ShutdownSending(int socket) { shutdown(socket, SHUT_WR); }

void SocketAddress(int socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    ip.clear();
    sockaddr* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? getpeername(socket, sa, &len) : getsockname(socket, sa, &len)) != 0) return;
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

void SetListenOptions(int socket, int sendBuffer) {
    int yes = 1;
    // SO_REUSEADDR counts at bind, so this runs before it; accepted sockets inherit the size of
    // the send buffer.
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

Wakeup::~Wakeup() {
    // m_write is the same descriptor, and closing it again could hit one that another thread has
    // just opened.
    if (m_read >= 0) close(m_read);
}

bool Wakeup::Open() {
    m_read = m_write = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_read >= 0;
}

void Wakeup::Notify() const {
    const uint64_t one = 1;
    ssize_t w = write(m_write, &one, sizeof one);
    (void)w;  // a full counter already wakes the loop
}

bool Wakeup::Drain() const {
    // One read takes the whole counter and sets it to zero: after three Notify calls one Drain
    // returns true, and the next finds nothing and returns false.
    uint64_t count = 0;
    return read(m_read, &count, sizeof count) > 0;
}

void SurviveLostReader() { signal(SIGPIPE, SIG_IGN); }

void OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor, which is fd itself: those below it are open by now.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool WriteStdout(const char* data, size_t size) {
    while (size > 0) {
        // A pipe may take only part: of 100000 bytes perhaps 65536, and the next round writes the
        // other 34464. Text still in stdio's buffer must be flushed beforehand to keep its place.
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool OutputGone() {
    // A pipe whose reader closed reports POLLERR; a hung-up terminal or socket POLLHUP.
    struct pollfd p {
        STDOUT_FILENO, 0, 0
    };
    // No events are asked for, since poll reports these three regardless; the time-out of 0 makes
    // it a look, not a wait.
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void LineBufferedOutput() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void BeforeExit() {}

void LocalTime(time_t t, struct tm* local, int* offsetMinutes) {
    // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes, -12600 gives -210.
    localtime_r(&t, local);
    *offsetMinutes = static_cast<int>(local->tm_gmtoff / 60);
}

int ProcessId() { return static_cast<int>(getpid()); }

std::string SelfPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    return std::string(self, static_cast<size_t>(n));
}

bool UsePrivateNames(const std::string& prefix) {
    // Changes the environment that StartPeer hands to the peer, so it has to run before StartPeer.
    return setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1) == 0;
}

long long StartPeer(const std::string& self) {
    // Sends what is buffered first, so that it comes out ahead of anything the peer prints.
    fflush(stdout);
    char arg0[] = "moxsig", arg1[] = "demo", arg2[] = "--peer";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    // The peer inherits the blocked stop signals, so a Ctrl-C, which reaches both processes,
    // cannot end it before it has released the region.
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

bool PeerRunning(long long peer) {
    // WNOWAIT: only looks, so that ReapPeer still gets the exit status.
    siginfo_t info{};
    // The pid stays 0 while the peer has not ended; a failed call, as after ReapPeer, counts as
    // not running.
    if (waitid(P_PID, static_cast<id_t>(peer), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

int ReapPeer(long long peer, unsigned ms) {
    const pid_t pid = static_cast<pid_t>(peer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    for (;;) {
        // waitpid has no time limit, hence a look every 10 ms. An exit with 3 returns 3, an end by
        // a signal -1. With ms at 0 the peer gets one look before it is killed.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            // SIGKILL, because the peer inherits the blocked stop signals and a SIGTERM could stay
            // pending. The blocking waitpid then collects it, so no zombie is left.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool StarterAlive() {
    // The first call records the parent, so the peer has to make it while the starter still runs.
    // When the starter ends, the peer gets another parent and getppid changes.
    if (g_starter == 0) g_starter = getppid();
    return getppid() == g_starter;
}

std::string DefaultStateDir() {
    if (const char* d = getenv("STATE_DIRECTORY"); d && *d) {
        // systemd lists one folder per StateDirectory= entry, separated by colons.
        const char* colon = strchr(d, ':');
        return colon ? std::string(d, colon) : std::string(d);
    }
    if (const char* x = getenv("XDG_STATE_HOME"); x && *x == '/') return std::string(x) + "/moxsig";
    if (const char* h = getenv("HOME"); h && *h == '/')
        return std::string(h) + "/.local/state/moxsig";
    return "";
}

bool MakeFolder(const std::string& path, std::string& why) {
    // For /a/b this creates /a when at is 2 and /a/b when it is 4; starting at 1 skips the root.
    // Folders that exist are kept as they are.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    // EEXIST also comes back when a plain file has the name, so the end of the path is checked. An
    // empty path skips the loop and fails here.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = path + " is not a folder";
        return false;
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& why) {
    // Beside the target, because rename replaces in one step only within one file system. The
    // process id keeps two processes apart, not two threads writing the same path.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot write " + tmp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The content is flushed before the rename; otherwise a power cut could leave the new name
    // with incomplete content.
    const bool ok = done == data.size() && fsync(fd) == 0;
    // Keeps the error of write or fsync, since close may change errno. If rename is what failed,
    // the message takes errno from it instead.
    const int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + strerror(ok ? errno : err);
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself is on the disk once the folder is.
    const size_t slash = path.rfind('/');
    // A bare name gives the current folder, /x gives / and /a/x gives /a.
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

void NotifyServiceManager(const char* state) {
    const char* socketPath = getenv("NOTIFY_SOCKET");
    if (!socketPath || (*socketPath != '/' && *socketPath != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = strlen(socketPath);
    if (len >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, socketPath, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;  // an abstract socket
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The length covers only the name's own bytes: in an abstract name every byte counts, so
    // trailing zeros would name a different socket. A failed send goes unreported.
    sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
}

}  // namespace os
}  // namespace moxsig
