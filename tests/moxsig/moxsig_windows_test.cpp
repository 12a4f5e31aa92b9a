// moxsig.exe on the real Win32 calls: each command against a region that moxsig_holder.exe
// holds, wait's exit statuses, --version, a watch whose reader goes away while nothing changes,
// and the demo with its peer started by CreateProcess.
#include "gtest/gtest.h"
#include "tests/support/child_process.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A file next to this test program.
std::string Beside(const char* file) {
    char self[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dir(self, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + file;
}

// moxsig.exe with its stdout and stderr on one pipe; killed at destruction if it still runs.
class Moxsig {
public:
    explicit Moxsig(const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&m_read, &write, &sa, 0)) return;
        SetHandleInformation(m_read, HANDLE_FLAG_INHERIT, 0);
        std::string line = "\"" + Beside("moxsig.exe") + "\"";
        for (const std::string& a : args) line += " " + a;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = write;
        si.hStdError = write;
        PROCESS_INFORMATION pi{};
        if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi)) {
            CloseHandle(pi.hThread);
            m_process = pi.hProcess;
        }
        CloseHandle(write);
    }
    ~Moxsig() {
        if (m_process) {
            if (WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) TerminateProcess(m_process, 99);
            WaitForSingleObject(m_process, INFINITE);
            CloseHandle(m_process);
        }
        CloseOutput();
    }
    bool Started() const { return m_process != nullptr; }

    // One line without its line end, or nothing after timeoutMs or at the end of the output.
    bool Line(std::string& line, int timeoutMs = 10000) {
        const auto start = Clock::now();
        for (;;) {
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                line = m_buf.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                m_buf.erase(0, nl + 1);
                return true;
            }
            if (!m_read || MsSince(start) > timeoutMs) return false;
            DWORD avail = 0;
            if (!PeekNamedPipe(m_read, nullptr, 0, nullptr, &avail, nullptr)) return false;
            if (avail == 0) {
                Sleep(5);
                continue;
            }
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(m_read, chunk, avail < sizeof chunk ? avail : sizeof chunk, &got,
                          nullptr))
                return false;
            m_buf.append(chunk, got);
        }
    }
    // Everything it prints until it ends.
    std::string Rest(int timeoutMs = 20000) {
        std::string all, line;
        while (Line(line, timeoutMs)) all += line + "\n";
        return all + m_buf;
    }
    // Our end of its output goes away, as when a reader such as head exits.
    void CloseOutput() {
        if (m_read) CloseHandle(m_read);
        m_read = nullptr;
    }
    // The exit status, or -1 when it had not ended within timeoutMs (then it is killed).
    int Wait(int timeoutMs = 20000) {
        if (!m_process) return -1;
        if (WaitForSingleObject(m_process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
            TerminateProcess(m_process, 99);
            WaitForSingleObject(m_process, INFINITE);
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        return static_cast<int>(code);
    }

private:
    HANDLE m_process = nullptr;
    HANDLE m_read = nullptr;
    std::string m_buf;
};

struct Result {
    int status;
    std::string out;  // stdout and stderr, line ends as "\n"
};

Result RunMoxsig(const std::vector<std::string>& args) {
    Moxsig m(args);
    Result r;
    r.out = m.Rest();
    r.status = m.Wait();
    return r;
}

bool Contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The helper application that holds a region, driven line by line.
class Holder {
public:
    Holder(int type, int dataSize)
        : m_child({std::to_string(type), std::to_string(dataSize)}, MOXSIG_HOLDER_PATH) {
        m_ready = m_child.ReadLine() == "ready";
    }
    bool Ready() const { return m_ready; }
    std::string Ask(const std::string& cmd) { return m_child.Ask(cmd); }
    int Quit() {
        m_child.Kill();
        return m_child.Wait();
    }

private:
    moxsm_test::ChildProcess m_child;
    bool m_ready = false;
};

TEST(MoxsigWindows, VersionAndBadInput) {
    for (const char* option : {"--version", "-V"}) {
        Result r = RunMoxsig({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("moxsig ") + MOXSIG_EXPECTED_VERSION + "\n");
    }
    Result bad = RunMoxsig({"wait", "2", "1:5"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(Contains(bad.out, "wait: missing on|off")) << bad.out;
}

TEST(MoxsigWindows, UnheldRegionIsRefused) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", "2", "1:5"},
          std::vector<std::string>{"wait", "2", "1:5", "off", "--timeout", "0"}}) {
        Result r = RunMoxsig(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_TRUE(Contains(r.out, "MemoryType_Control is not held by any process")) << r.out;
    }
    Result list = RunMoxsig({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(Contains(list.out, "MemoryType_Control             -            -  not held"))
        << list.out;
}

TEST(MoxsigWindows, CommandsReachTheHolder) {
    Holder holder(2, 100);
    ASSERT_TRUE(holder.Ready());
    Result list = RunMoxsig({"list"});
    EXPECT_EQ(list.status, 0);
    // The size is the section's; Wine reports it rounded up to whole pages.
    EXPECT_TRUE(Contains(list.out, "MemoryType_Control")) << list.out;
    EXPECT_TRUE(Contains(list.out, "  held\n")) << list.out;

    Result set = RunMoxsig({"set", "2", "1:5", "on"});
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_TRUE(Contains(set.out, " control 1:5 on\n")) << set.out;
    EXPECT_EQ(holder.Ask("get 1 5"), "1");
    EXPECT_EQ(RunMoxsig({"get", "control", "1:5"}).out, "on\n");
    EXPECT_EQ(RunMoxsig({"get", "control", "1:6"}).out, "off\n");

    Result dump = RunMoxsig({"dump", "2"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_TRUE(Contains(dump.out, "word 1  0x0000000000000020\n")) << dump.out;

    Result pulse = RunMoxsig({"pulse", "2", "0:9", "on", "--delay", "50", "--hold", "100"});
    EXPECT_EQ(pulse.status, 0) << pulse.out;
    const size_t on = pulse.out.find(" control 0:9 on\n");
    const size_t off = pulse.out.find(" control 0:9 off\n");
    EXPECT_TRUE(on != std::string::npos && off != std::string::npos && on < off) << pulse.out;
    EXPECT_EQ(holder.Ask("get 0 9"), "0");

    Result clear = RunMoxsig({"clear", "2"});
    EXPECT_EQ(clear.status, 0);
    EXPECT_EQ(holder.Ask("get 1 5"), "0");
    holder.Quit();
}

TEST(MoxsigWindows, WaitStatuses) {
    Holder holder(1, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 2 2 1"), "ok");
    EXPECT_EQ(RunMoxsig({"wait", "1", "2:2", "on", "--timeout", "0"}).status, 0);
    const auto start = Clock::now();
    Result timeout = RunMoxsig({"wait", "1", "2:3", "on", "--timeout", "200"});
    EXPECT_EQ(timeout.status, 3);
    EXPECT_GE(MsSince(start), 190);
    EXPECT_TRUE(Contains(timeout.out, "review 2:3 is still off after 200 ms")) << timeout.out;

    Moxsig wait({"wait", "1", "2:3", "on", "--timeout", "20000"});
    ASSERT_TRUE(wait.Started());
    std::string line;
    EXPECT_FALSE(wait.Line(line, 300));  // still waiting
    ASSERT_EQ(holder.Ask("set 2 3 1"), "ok");
    ASSERT_TRUE(wait.Line(line));
    EXPECT_TRUE(Contains(line, " review 2:3 on")) << line;
    EXPECT_EQ(wait.Wait(), 0);
    holder.Quit();
}

TEST(MoxsigWindows, WatchEndsSoonAfterItsReaderGoesAway) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 3 1 1"), "ok");
    Moxsig watch({"watch", "2", "--json", "--period", "20"});
    ASSERT_TRUE(watch.Started());
    std::string line;
    bool sawChange = false;
    while (!sawChange && watch.Line(line)) sawChange = Contains(line, "\"index\":3,\"bit\":1");
    ASSERT_TRUE(sawChange);
    // Nothing changes from here on: the watch must notice the lost reader by itself.
    watch.CloseOutput();
    EXPECT_EQ(watch.Wait(5000), 1);
    holder.Quit();
}

TEST(MoxsigWindows, DemoRunsWithItsPeer) {
    Result r = RunMoxsig({"demo"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "] sees 1:5 on")) << r.out;
    EXPECT_TRUE(Contains(r.out, "reads \"hello from ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "peer exited with status 0")) << r.out;

    // Beside a held control region it runs under names of its own and never writes into it.
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    Result beside = RunMoxsig({"demo"});
    EXPECT_EQ(beside.status, 0) << beside.out;
    EXPECT_TRUE(Contains(beside.out, "names prefixed with ")) << beside.out;
    EXPECT_EQ(holder.Ask("get 1 5"), "0");
    holder.Quit();
}

}  // namespace
