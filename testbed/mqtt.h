// What the bridge's tests and its benchmark share (header-only, so that bench/bridge_latency.cpp
// builds on its own): a mosquitto of their own on 127.0.0.1, programs started with environment
// variables of their own, and a station whose region has a name prefix of its own, standing for
// another computer. Neither tests nor benchmarks, so that each can include it.
#ifndef MOXSM_TESTBED_MQTT_H
#define MOXSM_TESTBED_MQTT_H

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MoxSharedMemory.h"
#include "testbed/wait_for.h"

extern char** environ;

namespace moxsm_test {

// The program's path in PATH or the sbin folders (where Debian puts mosquitto); "" when none.
inline std::string FindProgram(const std::string& name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/usr/local/sbin:/sbin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string full = dir + "/" + name;
        if (!dir.empty() && access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    close(fd);
    return ntohs(a.sin_port);
}

inline bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A process started with its own environment additions ("NAME=value", each replacing the
// variable it names), stdout and stderr appended to files. Killed at destruction if it runs.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out, const std::string& err, const std::string& in = "/dev/null") {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            for (const std::string& add : env)
                if (strncmp(*e, add.c_str(), add.find('=') + 1) == 0) replaced = true;
            if (!replaced) envs.push_back(*e);
        }
        for (const std::string& add : env) envs.push_back(add);
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process() { Kill(SIGKILL); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Signal(int sig) {
        if (m_pid > 0 && !m_reaped) kill(m_pid, sig);
    }
    // The exit status, or -1 if it did not end in time (then it is killed) or was killed.
    int Wait(int timeoutMs) {
        if (m_pid <= 0) return -1;
        if (!m_reaped) {
            const bool ended =
                WaitFor([this] { return waitpid(m_pid, &m_status, WNOHANG) == m_pid; }, timeoutMs);
            if (!ended) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &m_status, 0);
                m_reaped = true;
                return -1;
            }
            m_reaped = true;
            // So that a failure of this kind says what ended the process.
            if (WIFSIGNALED(m_status))
                fprintf(stderr, "process %d ended by signal %d\n", static_cast<int>(m_pid),
                        WTERMSIG(m_status));
        }
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    void Kill(int sig) {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, sig);
            waitpid(m_pid, &m_status, 0);
            m_reaped = true;
        }
    }
    bool Running() { return m_pid > 0 && !m_reaped && waitpid(m_pid, &m_status, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
};

// A private mosquitto on 127.0.0.1:port, its configuration and its log (broker.log, appended to
// on every start) in dir. Killed at destruction.
class MqttBroker {
public:
    MqttBroker(std::string program, std::string dir, int port)
        : m_program(std::move(program)), m_dir(std::move(dir)), m_port(port) {}

    // Writes the configuration (then `extra`) and starts the broker; true once it listens, at
    // most 5 s later. Also after Kill, on the same port.
    bool Start(const std::string& extra = "allow_anonymous true\n") {
        const std::string conf = m_dir + "/mosquitto.conf";
        const passwd* pw = getpwuid(getuid());
        std::ofstream(conf) << "listener " << m_port
                            << " 127.0.0.1\npersistence false\n"
                            // Started as root, mosquitto would turn into user mosquitto, who
                            // cannot read a private folder; as anyone else it stays who it is
                            // and ignores this.
                            << "user " << (pw ? pw->pw_name : "root") << "\n"
                            << extra;
        m_process = std::make_unique<Process>(std::vector<std::string>{m_program, "-c", conf},
                                              std::vector<std::string>{}, Log(), Log());
        return WaitFor([this] { return Listening(m_port); }, 5000);
    }
    void Kill() {  // as a crash would end it
        if (m_process) m_process->Kill(SIGKILL);
    }
    int port() const { return m_port; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }
    std::string Log() const { return m_dir + "/broker.log"; }

private:
    std::string m_program, m_dir;
    int m_port;
    std::unique_ptr<Process> m_process;
};

// One station's application: holds the control region under the name prefix of its "computer".
class PrefixedStation : public CSMemoryInterface {
public:
    PrefixedStation(const std::string& prefix, size_t dataSize)
        : CSMemoryInterface(2, nullptr, 100) {
        const std::string saved = getenv("MOXSM_NAME_PREFIX") ? getenv("MOXSM_NAME_PREFIX") : "";
        setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1);
        m_ok = CreateMemory(dataSize) != FALSE;
        setenv("MOXSM_NAME_PREFIX", saved.c_str(), 1);
    }
    bool Ok() const { return m_ok; }
    // Signal s of 0..319: word s / 64, bit s % 64.
    bool Get(int s) const {
        int on = 0;
        GetSignalData(s / 64, s % 64, on);
        return on != 0;
    }
    void Set(int s, bool on) { SendSignal(s / 64, s % 64, on ? 1 : 0); }
    uint64_t Word(int j) const {
        return __atomic_load_n(static_cast<const uint64_t*>(GetSignalData()) + j, __ATOMIC_ACQUIRE);
    }
    uint8_t* Data() { return static_cast<uint8_t*>(GetMemoryData(0)); }

private:
    bool m_ok = false;
};

}  // namespace moxsm_test

#endif
