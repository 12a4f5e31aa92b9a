// What moxsig does differently on Windows: stop requests come from the console (Ctrl-C,
// Ctrl-Break, closing the window) through a control handler that only sets an event; the demo's
// peer is started with CreateProcess; a reader that went away shows as a failed write to the pipe.
// The services' loops poll sockets only (WSAPoll), so their wake-ups are loopback socket pairs.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <bcrypt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/inspect.h"
#include "tools/moxsig/common/net.h"
#include "tools/moxsig/common/os.h"

namespace moxsig {
namespace os {
namespace {

HANDLE g_stopEvent = nullptr;                // set by the console's control handler, never reset
moxsig::os::Wakeup* g_stopWakeup = nullptr;  // StopDescriptor's, notified with the event
bool g_stopped = false;

BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(g_stopEvent);
    if (g_stopWakeup) g_stopWakeup->Notify();
    return TRUE;  // handled: the main thread winds down and releases the region
}

// Winsock for the calls here; libmosquitto and cpp-httplib start it for themselves as well.
bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET AsSocket(int socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }

const char kStarterVariable[] = "MOXSIG_DEMO_STARTER";  // the demo's process id, for its peer

}  // namespace

void CatchStops() {
    if (g_stopEvent) return;
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_stopEvent) SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool WaitForStop(unsigned ms) {
    if (!g_stopEvent) {
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(g_stopEvent, ms) == WAIT_OBJECT_0;
}

int StopDescriptor() {
    static moxsig::os::Wakeup wakeup;
    static const int fd = [] {
        if (!g_stopEvent || !wakeup.Open()) return -1;
        g_stopWakeup = &wakeup;
        // A stop requested before the wake-up existed is not lost.
        if (WaitForSingleObject(g_stopEvent, 0) == WAIT_OBJECT_0) wakeup.Notify();
        return wakeup.Fd();
    }();
    return fd;
}

bool TakeStop(int) {
    if (g_stopWakeup) g_stopWakeup->Drain();
    return g_stopped =
               g_stopped || (g_stopEvent && WaitForSingleObject(g_stopEvent, 0) == WAIT_OBJECT_0);
}

// Windows' timers are as fine as its tick; the monitor's own timer asks for more where it can.
void FineTimers() {}

bool RandomBytes(void* data, size_t size) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(data), static_cast<ULONG>(size),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::string HostName() {
    char host[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof host;
    if (!GetComputerNameA(host, &size) || size == 0) return "host";
    return std::string(host, size);
}

void Wipe(void* data, size_t size) { SecureZeroMemory(data, size); }

// Windows' handles are not inherited unless asked for: the plain mode is enough.
FILE* OpenForReading(const std::string& path) { return fopen(path.c_str(), "rb"); }

int Poll(PollItem* items, size_t count, int timeoutMs) {
    StartSockets();
    std::vector<WSAPOLLFD> fds(count);
    for (size_t i = 0; i < count; ++i) {
        // A negative one is left out, as poll(2) does, with nothing to report.
        fds[i].fd = items[i].fd < 0 ? INVALID_SOCKET : AsSocket(items[i].fd);
        fds[i].events = items[i].fd < 0 ? 0 : items[i].events;
        fds[i].revents = 0;
    }
    // WSAPoll refuses a set with no socket at all: that is only a wait.
    size_t live = 0;
    for (size_t i = 0; i < count; ++i) live += items[i].fd >= 0;
    int n = 0;
    if (live == 0) {
        Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    } else {
        n = WSAPoll(fds.data(), static_cast<ULONG>(count), timeoutMs);
    }
    for (size_t i = 0; i < count; ++i)
        items[i].revents = n > 0 && items[i].fd >= 0 ? fds[i].revents : 0;
    return n < 0 ? -1 : n;
}

long ReceiveNow(int socket, void* data, size_t size) {
    // Sockets that httplib accepts are blocking; the front and its streams wait in Poll, and
    // only then read or write, so non-blocking is what they need.
    u_long on = 1;
    ioctlsocket(AsSocket(socket), FIONBIO, &on);
    const int n = recv(AsSocket(socket), static_cast<char*>(data),
                       static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long SendNow(int socket, const void* data, size_t size) {
    u_long on = 1;
    ioctlsocket(AsSocket(socket), FIONBIO, &on);
    const int n = send(AsSocket(socket), static_cast<const char*>(data),
                       static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Windows has no count of a socket's unsent bytes for a program to read.
long UnsentBytes(int) { return 0; }

bool WouldBlock() {
    const int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS;
}

void CloseSocket(int socket) { closesocket(AsSocket(socket)); }

void ShutdownSending(int socket) { shutdown(AsSocket(socket), SD_SEND); }

void SocketAddress(int socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    int len = sizeof a;
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    ip.clear();
    sockaddr* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? getpeername(AsSocket(socket), sa, &len)
              : getsockname(AsSocket(socket), sa, &len)) != 0)
        return;
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

void SetListenOptions(int socket, int sendBuffer) {
    // SO_REUSEADDR here would let another program bind the same port and take connections.
    int yes = 1;
    setsockopt(AsSocket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
    setsockopt(AsSocket(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
               sizeof sendBuffer);
}

Wakeup::~Wakeup() {
    if (m_read >= 0) closesocket(AsSocket(m_read));
    if (m_write >= 0) closesocket(AsSocket(m_write));
}

bool Wakeup::Open() {
    // A connection to ourselves on 127.0.0.1: Windows has no socketpair.
    if (!StartSockets()) return false;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        listen(listener, 1) == 0) {
        writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (writer != INVALID_SOCKET &&
            connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            reader = accept(listener, nullptr, nullptr);
    }
    closesocket(listener);
    if (reader == INVALID_SOCKET) {
        if (writer != INVALID_SOCKET) closesocket(writer);
        return false;
    }
    u_long on = 1;
    ioctlsocket(reader, FIONBIO, &on);
    ioctlsocket(writer, FIONBIO, &on);
    int yes = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    m_read = static_cast<int>(reader);
    m_write = static_cast<int>(writer);
    return true;
}

void Wakeup::Notify() const {
    send(AsSocket(m_write), "x", 1, 0);  // a full buffer already wakes the loop
}

bool Wakeup::Drain() const {
    char drain[64];
    bool any = false;
    while (recv(AsSocket(m_read), drain, sizeof drain, 0) > 0) any = true;
    return any;
}

void SurviveLostReader() {}  // a write to a closed pipe fails here; it never ends the process

// A closed standard handle here is never taken over by another object: nothing to do.
void OpenStandardDescriptors() {}

bool WriteStdout(const char* data, size_t size) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
        if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

bool OutputGone() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_PIPE)
        return false;
    // A write of no bytes reaches the pipe without putting anything in it, and fails once its
    // reader has closed its end.
    DWORD written = 0;
    if (WriteFile(out, "", 0, &written, nullptr)) return false;
    const DWORD err = GetLastError();
    return err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

// The C runtime of Windows has no line buffering (_IOLBF buffers fully), so every write goes
// out at once: the lines reach a pipe as they are printed.
void LineBufferedOutput() { setvbuf(stdout, nullptr, _IONBF, 0); }

// Those threads end within milliseconds of the close; Wine's timer thread, which ends only seconds
// after the last timer, is not waited for.
void BeforeExit() { moxsm::inspect::SettlePoolThreadsUnderWine(200, 2000); }

void LocalTime(time_t t, struct tm* local, int* offsetMinutes) {
    localtime_s(local, &t);
    struct tm copy = *local;
    // The local fields read as if they were UTC, less the real instant: the offset from UTC.
    *offsetMinutes = static_cast<int>((_mkgmtime(&copy) - t) / 60);
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::string SelfPath() {
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return std::string();
    return std::string(path, n);
}

// The library reads the prefix at each open, and the peer inherits this environment.
bool UsePrivateNames(const std::string& prefix) {
    return SetEnvironmentVariableA("MOXSM_NAME_PREFIX", prefix.c_str()) != 0;
}

long long StartPeer(const std::string& self) {
    fflush(stdout);
    SetEnvironmentVariableA(kStarterVariable, std::to_string(GetCurrentProcessId()).c_str());
    std::string commandLine = "\"" + self + "\" demo --peer";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(self.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    return reinterpret_cast<long long>(pi.hProcess);
}

bool PeerRunning(long long peer) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(peer), 0) == WAIT_TIMEOUT;
}

int ReapPeer(long long peer, unsigned ms) {
    HANDLE process = reinterpret_cast<HANDLE>(peer);
    int status = -1;
    if (WaitForSingleObject(process, ms) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code)) status = static_cast<int>(code);
    } else {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
    }
    CloseHandle(process);
    return status;
}

bool StarterAlive() {
    static HANDLE starter = [] {
        const char* id = getenv(kStarterVariable);
        if (!id) return static_cast<HANDLE>(nullptr);
        return OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(strtoul(id, nullptr, 10)));
    }();
    if (!starter) return true;  // cannot tell: the peer's own time limit still ends it
    return WaitForSingleObject(starter, 0) == WAIT_TIMEOUT;
}

std::string DefaultStateDir() {
    const char* local = getenv("LOCALAPPDATA");
    return local && *local ? std::string(local) + "\\moxsig" : std::string();
}

bool MakeFolder(const std::string& path, std::string& why) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '\\' && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (part.size() == 2 && part[1] == ':') continue;  // a drive
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            why = "cannot create " + part + " (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
    }
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        why = path + " is not a folder";
        return false;
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& why) {
    const std::string tmp = path + ".tmp" + std::to_string(GetCurrentProcessId());
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot write " + tmp + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DWORD written = 0;
    const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size() && FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok || !MoveFileExA(tmp.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = "cannot write " + path + " (error " + std::to_string(GetLastError()) + ")";
        DeleteFileA(tmp.c_str());
        return false;
    }
    return true;
}

void NotifyServiceManager(const char*) {}  // the Windows service manager is not told this way

}  // namespace os
}  // namespace moxsig
