// The real DllMain on Windows: a program that loads and unloads the DLL is run under this test as
// its debugger, which receives every OutputDebugStringA of it. The module writes its attach line
// at the load and its detach line at the unload, once each, in code page 949.
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

const char kAttachText[] =
    "MoxSharedMemory.DLL\xC0\xBB \xC3\xCA\xB1\xE2\xC8\xAD\xC7\xCF\xB0\xED "
    "\xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9.\n";
const char kDetachText[] =
    "MoxSharedMemory.DLL\xC0\xBB \xC1\xBE\xB7\xE1\xC7\xCF\xB0\xED "
    "\xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9.\n";

// Keeps the test executable's path up to and including its last separator and appends the name, so
// the result doesn't depend on the current directory. With no separator, npos + 1 wraps to 0 and
// the bare name is returned.
std::string NextToMe(const char* file) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + file;
}

// The defaults stand for a run that never got that far: exitCode stays 99 until the exit event
// supplies the real one, so check started and ended before trusting it.
struct DebugRun {
    bool started = false;
    bool ended = false;
    DWORD exitCode = 99;
    std::vector<std::string> strings;  // narrow debug strings, in order
};

// Handles one debug event at a time until the program exits or no event comes, collecting its
// narrow debug strings on the way. WaitForDebugEvent has to run on the thread that created the
// process, so the start and the loop belong together.
DebugRun RunUnderDebugger(const std::string& program) {
    DebugRun run;
    std::string command = "\"" + program + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE,
                        DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &si, &pi))
        return run;
    run.started = true;
    for (;;) {
        DEBUG_EVENT ev = {};
        if (!WaitForDebugEvent(&ev, 30000)) break;  // a hang fails the test instead of stalling
        DWORD status = DBG_CONTINUE;
        switch (ev.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                // The debugger owns the file handle that comes with this event and with each DLL
                // load, and has to close it.
                if (ev.u.CreateProcessInfo.hFile) CloseHandle(ev.u.CreateProcessInfo.hFile);
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (ev.u.LoadDll.hFile) CloseHandle(ev.u.LoadDll.hFile);
                break;
            case OUTPUT_DEBUG_STRING_EVENT:
                if (!ev.u.DebugString.fUnicode && ev.u.DebugString.nDebugStringLength > 0) {
                    std::string text(ev.u.DebugString.nDebugStringLength, '\0');
                    SIZE_T got = 0;
                    // The event carries only an address in the other process, so the text is
                    // copied out while that process is still stopped, before ContinueDebugEvent.
                    if (ReadProcessMemory(pi.hProcess, ev.u.DebugString.lpDebugStringData, &text[0],
                                          text.size(), &got)) {
                        text.resize(got);
                        while (!text.empty() && text.back() == '\0') text.pop_back();
                        run.strings.push_back(text);
                    }
                }
                break;
            case EXCEPTION_DEBUG_EVENT:
                // The system raises a breakpoint when a debugged process starts, and that one must
                // be swallowed. Other exceptions go back to the program's own handlers.
                if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                    status = DBG_EXCEPTION_NOT_HANDLED;
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                run.ended = true;
                run.exitCode = ev.u.ExitProcess.dwExitCode;
                break;
            default: break;
        }
        // The program stays stopped until this call. It is made for the exit event too, before
        // leaving the loop, so that the process can finish ending.
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
        if (run.ended) break;
    }
    if (!run.ended) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return run;
}

int CountOf(const std::vector<std::string>& all, const std::string& text) {
    int n = 0;
    for (const std::string& s : all) n += s == text;
    return n;
}

}  // namespace

TEST(WindowsModuleEntry, WritesTheAttachLineAtLoadAndTheDetachLineAtUnload) {
    DebugRun run = RunUnderDebugger(NextToMe("windows_loader.exe"));
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended) << "the loader did not end";
    EXPECT_EQ(run.exitCode, 0u) << "1: the load failed, 2: the unload failed";
    EXPECT_EQ(CountOf(run.strings, kAttachText), 1);
    EXPECT_EQ(CountOf(run.strings, kDetachText), 1);
    // Both start one past the last index. A missing attach line therefore fails the comparison
    // below, while a missing detach line is caught by its count above.
    size_t attachAt = run.strings.size(), detachAt = run.strings.size();
    for (size_t i = 0; i < run.strings.size(); ++i) {
        if (run.strings[i] == kAttachText) attachAt = i;
        if (run.strings[i] == kDetachText) detachAt = i;
    }
    EXPECT_LT(attachAt, detachAt);
}
