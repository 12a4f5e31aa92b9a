// The main of every test executable. On Linux each test process gives the library's named objects
// a prefix of its own, so that tests running in parallel (or beside a live system) never share a
// region or a lock, and at exit removes whatever of that prefix a failed test left behind. On
// Windows likewise, without the clean-up: the system frees a named object with its last handle,
// so nothing is left behind. Under Wine each test program waits at its end for its thread pools'
// threads to be gone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

#include "platform/inspect.h"

#if defined(_WIN32)
#include "platform/platform.h"

#include <tlhelp32.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {
std::string g_prefix;

#if !defined(_WIN32)
void RemoveLeftovers() { moxsm::inspect::RemoveLeftovers(g_prefix); }

void GivePrefix() {
    if (!getenv("MOXSM_NAME_PREFIX")) {
        g_prefix = "moxsmtest" + std::to_string(getpid()) + "_";
        setenv("MOXSM_NAME_PREFIX", g_prefix.c_str(), 1);
        atexit(RemoveLeftovers);
    } else {
        g_prefix = getenv("MOXSM_NAME_PREFIX");
    }
}
#else
// Set where the system keeps it, which the library reads and the programs a test starts inherit,
// and in the C runtime's copy, which getenv reads.
void GivePrefix() {
    const char* given = getenv("MOXSM_NAME_PREFIX");
    if (given) {
        g_prefix = given;
        return;
    }
    g_prefix = "moxsmtest" + std::to_string(GetCurrentProcessId()) + "_";
    SetEnvironmentVariableA("MOXSM_NAME_PREFIX", g_prefix.c_str());
    _putenv_s("MOXSM_NAME_PREFIX", g_prefix.c_str());
}

// Wine exports wine_get_version from its ntdll; Windows does not.
bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The threads of this process that ntdll itself started: those of the thread pools (workers and
// their timer thread), not the program's own nor the test framework's.
int PoolThreadsOfProcess() {
    using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    constexpr int kStartAddress = 9;  // ThreadQuerySetWin32StartAddress
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll ? reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
                             GetProcAddress(ntdll, "NtQueryInformationThread")))
                       : nullptr;
    if (!query) return 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        entry.dwSize = sizeof entry;
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;  // gone meanwhile
        void* start = nullptr;
        HMODULE module = nullptr;
        if (query(thread, kStartAddress, &start, sizeof start, nullptr) == 0 && start &&
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(start), &module) &&
            module == ntdll)
            ++n;
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return n;
}

// Under Wine, a process that ends while one of its threads is still ending can die of a
// segmentation fault in Wine's own code: the end of the process interrupts that thread after
// Wine has already released the thread's own state, and Wine's handler of the interruption
// faults. A closed pool's workers end a moment after the close, the pools' timer thread some
// seconds after the last timer, and most tests close pools in their last lines: so, under Wine,
// a test program waits until those threads are gone (20 s at most) before it ends. Windows ends
// such a process cleanly: no wait there.
void WaitForPoolThreadsUnderWine() {
    if (!RunningUnderWine()) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PoolThreadsOfProcess() > 0 && std::chrono::steady_clock::now() < end) Sleep(50);
}
#endif
}  // namespace

namespace moxsm_test {
const std::string& NamePrefix() { return g_prefix; }

#if defined(_WIN32)
int ProcessThreadCount() { return 0; }
int ProcessDescriptorCount() { return 0; }
#else
namespace {
int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
}  // namespace
int ProcessThreadCount() { return CountEntries("/proc/self/task"); }
int ProcessDescriptorCount() { return CountEntries("/proc/self/fd") - 1; }  // less opendir's own
#endif

void SettleRuntime() {
    std::thread([] {}).join();
}
}  // namespace moxsm_test

int main(int argc, char** argv) {
    GivePrefix();
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
#if defined(_WIN32)
    WaitForPoolThreadsUnderWine();
#endif
    return result;
}
