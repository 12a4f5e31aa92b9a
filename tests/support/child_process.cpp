// The two implementations of moxsm_test::ChildProcess: posix_spawn with pipes and poll on Linux,
// CreateProcess with anonymous pipes and PeekNamedPipe on Windows.
#include "tests/support/child_process.h"

#include <stdio.h>

#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one child and exchanges text lines with it. The constructor makes two pipes, starts the
// program with the far ends as its standard input and output, and keeps the near ends in m_to and
// m_from. Send writes to the child; ReadLine takes lines out of m_buf and calls Fill for more
// bytes while no full line is there. Ask, ReadLine, Started and pid are shared, and the rest is
// written once per platform. Wait sets m_reaped when it has seen the child end, after which Kill,
// Wait and the destructor no longer touch the process.
extern char** environ;
#endif

namespace moxsm_test {

using Clock = std::chrono::steady_clock;

// The answer is simply the next unread line, so after a plain Send its answer must be read before
// the next Ask.
std::string ChildProcess::Ask(const std::string& cmd, milliseconds timeout) {
    Send(cmd);
    return ReadLine(timeout);
}

std::string ChildProcess::ReadLine(milliseconds timeout) {
    // One deadline covers all the Fill calls, so a child that trickles bytes without a newline
    // cannot stretch the wait.
    auto end = Clock::now() + timeout;
    for (;;) {
        auto nl = m_buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buf.substr(0, nl);
            // What follows the newline stays for the next call: "a\r\nb" returns "a" and leaves
            // "b".
            m_buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0) return "<timeout>";
        // An unfinished last line is not returned at end of output; it stays in m_buf.
        if (!Fill(static_cast<long>(left))) return "<eof>";
    }
}

bool ChildProcess::Started() const { return m_pid > 0; }
int ChildProcess::pid() const { return m_pid; }

#if defined(_WIN32)

namespace {
// Inheritable pipe ends exist only between their creation and CreateProcess: one start at a time,
// so that no child inherits another's pipe and keeps it open.
std::mutex g_startMutex;

std::string ProgramPath(const char* program) {
    std::string path(program);
    if (path.empty() || path[0] != '/') return path;
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self);
    // "/build/bin/echo.exe" becomes this executable's directory plus "echo.exe". Without a
    // separator, npos + 1 wraps to 0 and the bare file name remains.
    return dir.substr(0, dir.find_last_of("\\/") + 1) + path.substr(path.find_last_of('/') + 1);
}

std::string Quoted(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

HANDLE H(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
long long L(HANDLE h) { return static_cast<long long>(reinterpret_cast<intptr_t>(h)); }
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const char* program) {
    std::string path = ProgramPath(program);
    std::string command = Quoted(path);
    for (const std::string& a : args) command += " " + Quoted(a);

    std::lock_guard<std::mutex> lock(g_startMutex);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    // Leaving early keeps m_to and m_from at -1, so Fill reports end of output and Send does
    // nothing.
    if (!CreatePipe(&inRead, &inWrite, &sa, 0)) return;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0)) {
        CloseHandle(inRead);
        CloseHandle(inWrite);
        return;
    }
    // Our ends must not be inherited: a child holding its own copy of inWrite would never see the
    // end of its input.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    // Under Wine on a loaded machine a start can fail now and then (seen once in a full run);
    // the tests are not about that, so a few more tries, and the reason when all fail.
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        if (attempt > 0) Sleep(200);
        ok = CreateProcessA(path.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &si, &pi);
    }
    // The error is read before the CloseHandle calls below, which could overwrite it.
    if (!ok) fprintf(stderr, "could not start %s: error %lu\n", path.c_str(), GetLastError());
    // Our copies of the child's ends go in either case. With outWrite still open here, the child's
    // end would show as "<timeout>" instead of "<eof>".
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!ok) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        return;
    }
    CloseHandle(pi.hThread);
    m_process = pi.hProcess;
    m_pid = static_cast<int>(pi.dwProcessId);
    m_to = L(inWrite);
    m_from = L(outRead);
}

ChildProcess::~ChildProcess() {
    if (m_process) {
        if (!m_reaped) {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, 10000);
        }
        CloseHandle(m_process);
    }
    if (m_to != -1) CloseHandle(H(m_to));
    if (m_from != -1) CloseHandle(H(m_from));
}

bool ChildProcess::Fill(long waitMs) {
    if (m_from == -1) return false;
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        DWORD avail = 0;
        // ReadFile would block on an empty pipe, so the pipe is peeked every 2 ms and read only
        // when bytes wait. The peek fails once the pipe is drained and its writer gone.
        if (!PeekNamedPipe(H(m_from), nullptr, 0, nullptr, &avail, nullptr)) return false;
        if (avail > 0) {
            char tmp[256];
            DWORD n = 0;
            if (!ReadFile(H(m_from), tmp, avail < sizeof tmp ? avail : sizeof tmp, &n, nullptr) ||
                n == 0)
                return false;
            m_buf.append(tmp, n);
            return true;
        }
        if (Clock::now() >= end) return true;  // nothing yet: the caller sees its time-out
        Sleep(2);
    }
}

void ChildProcess::Send(const std::string& cmd) {
    if (m_to == -1) return;
    std::string line = cmd + "\n";
    DWORD n = 0;
    WriteFile(H(m_to), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

void ChildProcess::Kill() {
    if (m_process && !m_reaped) {
        // TerminateProcess makes the exit code 1, which a child can also return by itself; the
        // flag lets Wait tell them apart.
        m_killed = true;
        TerminateProcess(m_process, 1);
    }
}

int ChildProcess::Wait(milliseconds timeout) {
    if (!m_process || m_reaped) return -1;
    if (WaitForSingleObject(m_process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return -1;
    m_reaped = true;
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    return m_killed ? -1 : static_cast<int>(code);
}

#else  // POSIX

ChildProcess::ChildProcess(const std::vector<std::string>& args, const char* program) {
    int in[2], out[2];
    // O_CLOEXEC keeps these four descriptors out of any started program; the copies that dup2 puts
    // on 0 and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, which must stay unchanged until the spawn returns.
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    m_pid = pid;
    m_to = in[1];
    m_from = out[0];
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        // Without this wait the killed child would remain as a zombie.
        waitpid(m_pid, nullptr, 0);
    }
    if (m_to >= 0) close(static_cast<int>(m_to));
    if (m_from >= 0) close(static_cast<int>(m_from));
}

bool ChildProcess::Fill(long waitMs) {
    if (m_from < 0) return false;
    pollfd p{static_cast<int>(m_from), POLLIN, 0};
    // poll also reports a hang-up, so a closed pipe gets to read, which returns 0.
    if (poll(&p, 1, static_cast<int>(waitMs)) <= 0) return true;  // nothing yet
    char tmp[256];
    ssize_t n = read(static_cast<int>(m_from), tmp, sizeof tmp);
    if (n <= 0) return false;
    m_buf.append(tmp, static_cast<size_t>(n));
    return true;
}

void ChildProcess::Send(const std::string& cmd) {
    std::string line = cmd + "\n";
    ssize_t n = write(static_cast<int>(m_to), line.data(), line.size());
    (void)n;
}

void ChildProcess::Kill() {
    if (m_pid > 0 && !m_reaped) {
        m_killed = true;
        kill(m_pid, SIGKILL);
    }
}

int ChildProcess::Wait(milliseconds timeout) {
    if (m_pid <= 0 || m_reaped) return -1;
    auto end = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        // The child is checked before the clock, so even a zero time-out gets one look.
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (Clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The system may now reuse the process id, so nothing may signal it again.
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace moxsm_test
