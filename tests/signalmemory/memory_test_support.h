// Helpers of the signal memory tests: a client class that opens the protected operations, a
// parent that records the monitor's calls, whole-word reads of a region, and a child process
// (memory_child) driven line by line through pipes.
#ifndef MOXSM_TEST_MEMORY_SUPPORT_H
#define MOXSM_TEST_MEMORY_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

extern char** environ;

namespace memtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client as the library expects one: derived, so that it reaches CreateMemory and friends.
// It counts the monitor's ticks, so that tests can wait for a tick instead of guessing.
class Client : public CSMemoryInterface {
public:
    explicit Client(int nType = MOXSM_MEMORY_TYPE_CONTROL, ISMemoryInterface2Parent* pParent = nullptr,
                    DWORD dwPeriod = 100)
        : CSMemoryInterface(nType, pParent, dwPeriod) {}
    // Stops the monitor while this class's tick override still exists: the base's destructor
    // stops it only after this part of the object is gone.
    ~Client() override { StopThread(); }
    using CSMemoryInterface::CreateMemory;
    using CSMemoryInterface::DeleteMemory;
    using CSMemoryInterface::GetMemoryAddress;

    int Ticks() const { return m_ticks.load(); }
    // Waits until at least n ticks have run; false after the time-out.
    bool WaitTicks(int n, milliseconds timeout = milliseconds(10000)) const {
        auto end = Clock::now() + timeout;
        while (m_ticks.load() < n) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

protected:
    void TimerThreadProcess(void* pContext) override {
        CSMemoryInterface::TimerThreadProcess(pContext);
        m_ticks.fetch_add(1);
    }

private:
    std::atomic<int> m_ticks{0};
};

struct Change {
    int type, index, bit, on;
    int tick;  // the recording parent's count of ticks seen so far (set by Client users)
    bool operator==(const Change& o) const {
        return type == o.type && index == o.index && bit == o.bit && on == o.on;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << "(" << c.type << "," << c.index << "," << c.bit << "," << c.on << ")";
}

// Records every notification; an optional hook runs inside the call, on the monitor thread.
class Recorder : public ISMemoryInterface2Parent {
public:
    std::function<void(const Change&)> hook;
    const Client* client = nullptr;  // when set, each change notes the client's tick count

    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override {
        Change c{nMemoryType, nIndex, nBit, bOn, client ? client->Ticks() : 0};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.push_back(c);
        }
        m_cv.notify_all();
        if (hook) hook(c);
    }
    std::vector<Change> Changes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes.size();
    }
    bool WaitCount(size_t n, milliseconds timeout = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_changes.size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Change> m_changes;
};

// Whole-word reads and writes of a region, as other processes may write it at the same time.
inline unsigned long long Word(const void* pBlock, int i) {
    return __atomic_load_n(static_cast<const unsigned long long*>(pBlock) + i, __ATOMIC_RELAXED);
}
inline unsigned char Byte(const void* p, size_t offset) {
    return __atomic_load_n(static_cast<const unsigned char*>(p) + offset, __ATOMIC_RELAXED);
}
inline void PutByte(void* p, size_t offset, unsigned char v) {
    __atomic_store_n(static_cast<unsigned char*>(p) + offset, v, __ATOMIC_RELAXED);
}
inline std::vector<unsigned char> Bytes(const void* p, size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = Byte(p, i);
    return v;
}

// The /dev/shm entry of a named object of this test process.
inline std::string ShmFile(const std::string& name) {
    return "/dev/shm/" + moxsm_test::NamePrefix() + name;
}
inline bool ShmExists(const std::string& name) {
    struct stat st;
    return stat(ShmFile(name).c_str(), &st) == 0;
}

// Polls until pred() holds; false after the time-out.
inline bool WaitUntil(const std::function<bool()>& pred, milliseconds timeout = milliseconds(10000)) {
    auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// A memory_child process (see memory_child.cpp for its commands), or another program. Killed at destruction if it
// still runs, so that a failed test leaves no process behind.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const char* program = MOXSM_MEMORY_CHILD) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
    }
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_to >= 0) close(m_to);
        if (m_from >= 0) close(m_from);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }

    // One line of the child's output, without its newline; "<timeout>" or "<eof>" otherwise.
    std::string ReadLine(milliseconds timeout = milliseconds(10000)) {
        auto end = Clock::now() + timeout;
        for (;;) {
            auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            if (left <= 0) return "<timeout>";
            pollfd p{m_from, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char tmp[256];
            ssize_t n = read(m_from, tmp, sizeof tmp);
            if (n <= 0) return "<eof>";
            m_buf.append(tmp, static_cast<size_t>(n));
        }
    }
    // Sends one command and returns the child's answer line.
    std::string Ask(const std::string& cmd, milliseconds timeout = milliseconds(10000)) {
        Send(cmd);
        return ReadLine(timeout);
    }
    void Send(const std::string& cmd) {
        std::string line = cmd + "\n";
        ssize_t n = write(m_to, line.data(), line.size());
        (void)n;
    }
    void Kill() {
        if (m_pid > 0 && !m_reaped) kill(m_pid, SIGKILL);
    }
    // Waits for the child to end; its exit status, or -1 on a signal or time-out.
    int Wait(milliseconds timeout = milliseconds(10000)) {
        if (m_pid <= 0 || m_reaped) return -1;
        auto end = Clock::now() + timeout;
        int status = 0;
        for (;;) {
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) break;
            if (Clock::now() > end) return -1;
            std::this_thread::sleep_for(milliseconds(5));
        }
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    bool m_reaped = false;
    std::string m_buf;
};

}  // namespace memtest

#endif
