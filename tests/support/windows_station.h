// A Windows station driven from a Linux test: the programs of the Windows build run under Wine,
// on this computer, as the second station of the bridge's and the board's suites. Set by the
// Windows part of the test command (tests/windows/CMakeLists.txt):
//   MOXSIG_WINDOWS_EXE      the Windows build's moxsig.exe
//   MOXSIG_WINDOWS_STATION  its windows_station.exe (tests/windows/station.cpp), the application
//   MOXSM_WINE              Wine's loader; WINEPREFIX and WINEDEBUG are inherited
// Without them the suites run both stations on Linux.
#ifndef MOXSM_TESTS_SUPPORT_WINDOWS_STATION_H
#define MOXSM_TESTS_SUPPORT_WINDOWS_STATION_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace moxsm_test {

inline std::string WindowsVariable(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}
// True when the suite's second station is to be a Windows one.
inline bool WindowsStationWanted() {
    return !WindowsVariable("MOXSIG_WINDOWS_EXE").empty() &&
           !WindowsVariable("MOXSIG_WINDOWS_STATION").empty() &&
           !WindowsVariable("MOXSM_WINE").empty();
}
// The command line that starts the Windows moxsig.
inline std::vector<std::string> WindowsMoxsig() {
    return {WindowsVariable("MOXSM_WINE"), WindowsVariable("MOXSIG_WINDOWS_EXE")};
}
// A path of this computer as a Windows program names it: Wine's Z: drive is the root.
inline std::string WindowsPath(const std::string& path) {
    return path.empty() || path[0] != '/' ? path : "Z:" + path;
}

// windows_station.exe under Wine, holding the control region under a name prefix, and asked
// one line at a time through its stdin and stdout.
class WindowsStation {
public:
    WindowsStation(const std::string& prefix, size_t dataSize) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{WindowsVariable("MOXSM_WINE"),
                                      WindowsVariable("MOXSIG_WINDOWS_STATION"),
                                      std::to_string(dataSize)};
        std::vector<std::string> env{"MOXSM_NAME_PREFIX=" + prefix};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).compare(0, 18, "MOXSM_NAME_PREFIX=") != 0) env.push_back(*e);
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
        // Wine's first program of a prefix can take a while to start.
        m_ok = m_pid > 0 && Line(60000) == "ready";
    }
    ~WindowsStation() {
        if (m_to >= 0) close(m_to);  // the station ends at the end of its input
        if (m_from >= 0) close(m_from);
        if (m_pid <= 0) return;
        int status = 0;
        for (int i = 0; i < 1000 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    WindowsStation(const WindowsStation&) = delete;
    WindowsStation& operator=(const WindowsStation&) = delete;

    bool Ok() const { return m_ok; }
    // One command and its answer ("" when the station does not answer within 30 s).
    std::string Ask(const std::string& command) {
        const std::string line = command + "\n";
        if (!m_ok || write(m_to, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        return Line(30000);
    }
    bool Get(int s) { return (Word(s / 64) >> (s % 64)) & 1u; }
    void Set(int s, bool on) { Ask("set " + std::to_string(s) + (on ? " 1" : " 0")); }
    uint64_t Word(int j) {
        const std::string words = Ask("words");
        return words.size() >= 84 ? strtoull(words.substr(17 * j, 16).c_str(), nullptr, 16) : 0;
    }
    void Write(const uint8_t* data, size_t size) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (size_t i = 0; i < size; ++i) {
            hex += kHex[data[i] >> 4];
            hex += kHex[data[i] & 15];
        }
        Ask("write " + hex);
    }
    std::vector<uint8_t> Read(size_t size) {
        const std::string hex = Ask("read " + std::to_string(size));
        std::vector<uint8_t> out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        return out;
    }

private:
    // The next line of its output, without the CR LF of a Windows program.
    std::string Line(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = m_buf.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buf.substr(0, end);
                m_buf.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return "";
            pollfd p{m_from, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(m_from, chunk, sizeof chunk);
            if (n <= 0) return "";
            m_buf.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    bool m_ok = false;
    std::string m_buf;
};

}  // namespace moxsm_test

#endif
