// Shared helpers of the test suite.
#ifndef MOXSM_TEST_SUPPORT_H
#define MOXSM_TEST_SUPPORT_H

#include <string>

namespace moxsm_test {
// This test process's prefix of named objects ("moxsmtest<pid>_"), also seen by its children.
// Empty on Windows, where named objects keep their real names (tests run one at a time there).
const std::string& NamePrefix();

// True in the Windows build (the real Win32 API, under Wine in CI).
#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Whether fault::LiveCount sees the platform's objects (pools, groups, timers, works, pool
// threads, mappings, views, named objects): only our Linux layer counts them. Allocations of the
// framework stand-ins are counted on both platforms.
constexpr bool kPlatformLiveCounts = !kWindows;

// The process's threads and open descriptors as Linux's /proc lists them, for leak checks; 0 on
// Windows (under Wine, /proc would show Wine's own descriptors, which it caches).
int ProcessThreadCount();
int ProcessDescriptorCount();
// A sanitizer may start a helper thread of its own with the process's first thread; start and
// end one before taking a baseline of the thread count.
void SettleRuntime();
}  // namespace moxsm_test

// Skips the current case on Windows: for cases that need the Linux layer's test seam, /dev/shm,
// or fork(). A whole executable of such cases is marked LINUX_ONLY in CMake instead.
#define MOXSM_LINUX_ONLY_CASE()                                                     \
    do {                                                                            \
        if (moxsm_test::kWindows) GTEST_SKIP() << "needs the Linux platform layer"; \
    } while (0)

#endif
