// What the board's tests share: an application that holds the control region, children started
// with their output in files, and a wait with a time-out. With the Windows build at hand
// (tests/support/windows_station.h) the station is a Windows one: moxsig.exe serve and
// windows_station.exe under Wine.
#ifndef MOXSM_TESTS_BOARD_FIXTURE_H
#define MOXSM_TESTS_BOARD_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MoxSharedMemory.h"
#include "testbed/wait_for.h"
#include "tests/support/windows_station.h"

extern char** environ;

namespace board_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using moxsm_test::ReadFile;
using moxsm_test::WaitFor;

inline long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// The command line of moxsig: the Windows one, with its paths on Wine's Z: drive, when the
// station is a Windows one.
inline std::vector<std::string> Moxsig(const std::vector<std::string>& args) {
    std::vector<std::string> command{MOXSIG_PATH};
    const bool windows = moxsm_test::WindowsStationWanted();
    if (windows) command = moxsm_test::WindowsMoxsig();
    for (const std::string& a : args) command.push_back(windows ? moxsm_test::WindowsPath(a) : a);
    return command;
}

// Starts args[0] with no input, output to nowhere and stderr into the file err; dups are
// (from, to) descriptor pairs for the child. -1 when it cannot be started.
inline pid_t Spawn(std::vector<std::string> args, const std::string& err,
                   const std::vector<std::pair<int, int>>& dups = {}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const auto& d : dups) posix_spawn_file_actions_adddup2(&fa, d.first, d.second);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Ends a child: signal sig first (none for 0), SIGKILL after 10 s. Its exit status, -1 when it
// had to be killed or did not exit by itself.
inline int Reap(pid_t pid, int sig) {
    if (pid <= 0) return -1;
    int status = 0;
    if (sig) kill(pid, sig);
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // So that a failure of this kind says what ended the child.
    if (WIFSIGNALED(status))
        fprintf(stderr, "child %d ended by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The application side: holds the control region and writes signals and data, in this process
// or, when the station is a Windows one, in windows_station.exe; once its monitor is started
// (wake on change, this process's stations only), it counts the changes of each signal,
// whoever made them.
class Station : public ISMemoryInterface2Parent, public CSMemoryInterface {
public:
    Station() : CSMemoryInterface(2, this, 100) {}
    ~Station() override { StopThread(); }
    BOOL Open(size_t n) {
        if (!moxsm_test::WindowsStationWanted()) return CreateMemory(n);
        const char* prefix = getenv("MOXSM_NAME_PREFIX");
        m_windows = std::make_unique<moxsm_test::WindowsStation>(prefix ? prefix : "", n);
        return m_windows->Ok();
    }
    BOOL Watch() { return !m_windows && SetWakeOnChange(TRUE) && StartThread(); }
    using CSMemoryInterface::SendSignal;
    BOOL SendSignal(int i, int b, int on) {
        if (!m_windows) return CSMemoryInterface::SendSignal(i, b, on);
        return m_windows->Ask("set " + std::to_string(i * 64 + b) + (on ? " 1" : " 0")) == "ok";
    }
    int Get(int i, int b) {
        if (m_windows) return m_windows->Get(i * 64 + b) ? 1 : 0;
        int v = -1;
        GetSignalData(i, b, v);
        return v;
    }
    int Changes(int i, int b) const { return m_changes[i * 64 + b]; }
    void WriteData(const void* data, size_t size) {
        if (m_windows)
            m_windows->Write(static_cast<const uint8_t*>(data), size);
        else
            memcpy(GetMemoryData(0), data, size);
    }

protected:
    void ISMI2P_ProcessSignalChange(int, int i, int b, int) override { ++m_changes[i * 64 + b]; }

private:
    std::atomic<int> m_changes[320] = {};
    std::unique_ptr<moxsm_test::WindowsStation> m_windows;
};

}  // namespace board_test

#endif
