// Helpers of the thread-pool tests, in Windows API terms only: a private pool with a cleanup group
// and the environment that binds them, a gate that callbacks wait at, and bounded waits.
#ifndef MOXSM_TESTS_POOL_TEST_UTIL_H
#define MOXSM_TESTS_POOL_TEST_UTIL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace pool_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bound for anything that must happen "soon" on a loaded machine.
constexpr milliseconds kSoon{10000};

// A FILETIME due time relative to now: a negative count of 100-ns units.
inline FILETIME RelativeDue(long long ms) {
    long long units = -ms * 10000LL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(units));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(units) >> 32);
    return ft;
}

// Polls pred until it holds or the bound passes; true when it held.
template <class Pred>
bool WaitUntil(Pred pred, milliseconds bound = kSoon) {
    Clock::time_point end = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// A gate that callbacks wait at until the test opens it (or a safety bound passes, so that a
// failing test never hangs the pool).
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool Wait(milliseconds bound = kSoon) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, bound, [this] { return m_open; });
    }
    // Opens the gate from another thread after a delay; the caller joins the thread.
    std::thread OpenAfter(milliseconds delay) {
        return std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            Open();
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// A private pool of at most `maximum` threads keeping `minimum`, its cleanup group, and the
// environment bound to both. Closes the group's members, the group and the pool at the end.
class PoolEnv {
public:
    PoolEnv(DWORD maximum, DWORD minimum) {
        InitializeThreadpoolEnvironment(&env);
        pool = CreateThreadpool(nullptr);
        if (!pool) return;
        SetThreadpoolThreadMaximum(pool, maximum);
        minimumSet = SetThreadpoolThreadMinimum(pool, minimum) != FALSE;
        group = CreateThreadpoolCleanupGroup();
        SetThreadpoolCallbackPool(&env, pool);
        if (group) SetThreadpoolCallbackCleanupGroup(&env, group, nullptr);
    }
    ~PoolEnv() { Close(); }
    bool Complete() const { return pool && group && minimumSet; }
    void Close() {
        if (group) {
            CloseThreadpoolCleanupGroupMembers(group, FALSE, nullptr);
            CloseThreadpoolCleanupGroup(group);
            group = nullptr;
        }
        if (pool) {
            CloseThreadpool(pool);
            pool = nullptr;
        }
    }
    PoolEnv(const PoolEnv&) = delete;
    PoolEnv& operator=(const PoolEnv&) = delete;

    TP_CALLBACK_ENVIRON env;
    PTP_POOL pool = nullptr;
    PTP_CLEANUP_GROUP group = nullptr;
    bool minimumSet = false;
};

// Tracks how many callbacks run at once and the most ever seen.
struct Concurrency {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    void Enter() {
        int n = now.fetch_add(1) + 1;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
    }
    void Leave() { now.fetch_sub(1); }
};

}  // namespace pool_test

#endif
