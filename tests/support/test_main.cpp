// The main of every test executable. On Linux each test process gives the library's named objects
// a prefix of its own, so that tests running in parallel (or beside a live system) never share a
// region or a lock, and at exit removes whatever of that prefix a failed test left behind. On
// Windows names are not prefixed: the tests run one at a time there (a CTest resource lock), and
// the system frees a named object with its last handle, so nothing is left behind.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "support/test_support.h"

#include "platform/inspect.h"

#if !defined(_WIN32)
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
void GivePrefix() {}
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

void SettleRuntime() { std::thread([] {}).join(); }
}  // namespace moxsm_test

int main(int argc, char** argv) {
    GivePrefix();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
