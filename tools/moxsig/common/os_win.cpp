// What moxsig does differently on Windows: stop requests come from the console (Ctrl-C,
// Ctrl-Break, closing the window) through a control handler that only sets an event; the demo's
// peer is started with CreateProcess; a reader that went away shows as a failed write to the pipe.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include <string>

#include "tools/moxsig/common/os.h"

namespace moxsig {
namespace os {
namespace {

HANDLE g_stopEvent = nullptr;  // set by the console's control handler, never reset

BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(g_stopEvent);
    return TRUE;  // handled: the main thread winds down and releases the region
}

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

bool UsePrivateNames(const std::string&) { return false; }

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
    if (!CreateProcessA(self.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &si, &pi))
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
