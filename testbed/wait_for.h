// Header-only helpers of the tests and benchmarks that run other programs and watch their output
// files: a polling wait with a time-out, so that a hang fails instead of stalling, and a file's
// whole text.
#ifndef MOXSM_TESTBED_WAIT_FOR_H
#define MOXSM_TESTBED_WAIT_FOR_H

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace moxsm_test {

// True as soon as done() is; false when it is still not after timeoutMs.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The file's text; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace moxsm_test

#endif
