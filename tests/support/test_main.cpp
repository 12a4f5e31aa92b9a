// The main of every test executable. On Linux each test process gives the library's named objects
// a prefix of its own, so that tests running in parallel (or beside a live system) never share a
// region or a lock, and at exit removes whatever of that prefix a failed test left behind. On
// Windows likewise, without the clean-up: the system frees a named object with its last handle,
// so nothing is left behind. Under Wine each test program lets its thread pools' threads end
// before it does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

#include "platform/inspect.h"

#if defined(_WIN32)
#include "platform/platform.h"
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

// A test program ends a moment after its last test closed its pools: under Wine it first lets
// their threads end (see SettlePoolThreadsUnderWine). Quiet for longer than the 5 s after which
// Wine's timer thread ends once the last timer is gone, so that this thread ends first too; a
// pool kept for the process's life (the C interface's closer) keeps its thread and costs that
// quiet time.
void WaitForPoolThreadsUnderWine() { moxsm::inspect::SettlePoolThreadsUnderWine(6000, 20000); }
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
