// A child process for tests, driven line by line through its standard input and output, the same
// on Linux (posix_spawn and pipes) and Windows (CreateProcess and pipes). The child inherits the
// environment, so on Linux it shares the test's name prefix. Killed at destruction if it still
// runs, so that a failed test leaves no process behind.
#ifndef MOXSM_TEST_CHILD_PROCESS_H
#define MOXSM_TEST_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace moxsm_test {

class ChildProcess {
public:
    using milliseconds = std::chrono::milliseconds;

    // Starts program with args. On Windows a program given as a POSIX absolute path (a CMake
    // target file seen through Wine) is looked for by its file name next to this test program.
    ChildProcess(const std::vector<std::string>& args, const char* program);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const;
    int pid() const;  // the process id, -1 when it could not be started

    // One line of the child's output, without its line end; "<timeout>" or "<eof>" otherwise.
    std::string ReadLine(milliseconds timeout = milliseconds(10000));
    // Sends one command and returns the child's answer line.
    std::string Ask(const std::string& cmd, milliseconds timeout = milliseconds(10000));
    void Send(const std::string& cmd);
    void Kill();
    // Waits for the child to end; its exit status, or -1 when killed or after the time-out.
    int Wait(milliseconds timeout = milliseconds(10000));

private:
    // Bytes now available from the child (appended to m_buf); false at end of output. Waits at
    // most waitMs for the first byte.
    bool Fill(long waitMs);

    int m_pid = -1;
    void* m_process = nullptr;  // Windows: the process handle
    long long m_to = -1;        // our end of its standard input (a descriptor or a handle)
    long long m_from = -1;      // our end of its standard output
    bool m_reaped = false;
    bool m_killed = false;
    std::string m_buf;
};

}  // namespace moxsm_test

#endif
