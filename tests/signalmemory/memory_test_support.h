// Helpers of the signal memory tests: a client class that opens the protected operations, a
// parent that records the monitor's calls, whole-word reads of a region, and a child process
// (memory_child) driven line by line through pipes, on Linux and on Windows.
#ifndef MOXSM_TEST_MEMORY_SUPPORT_H
#define MOXSM_TEST_MEMORY_SUPPORT_H

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "platform/inspect.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace memtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client as the library expects one: derived, so that it reaches CreateMemory and friends.
// It counts the monitor's ticks, so that tests can wait for a tick instead of guessing.
class Client : public CSMemoryInterface {
public:
    explicit Client(int nType = MOXSM_MEMORY_TYPE_CONTROL,
                    ISMemoryInterface2Parent* pParent = nullptr, DWORD dwPeriod = 100)
        : CSMemoryInterface(nType, pParent, dwPeriod) {}
    // Stops the monitor while this class's tick override still exists: the base's destructor
    // stops it only after this part of the object is gone.
    ~Client() override { StopThread(); }
    using CSMemoryInterface::CreateMemory;
    using CSMemoryInterface::DeleteMemory;
    using CSMemoryInterface::GetMemoryAddress;

    int Ticks() const { return m_ticks.load(); }
    // Waits until at least n ticks have run; false after the time-out.
    bool WaitTicks(int n, milliseconds timeout = milliseconds(10000)) const {
        auto end = Clock::now() + timeout;
        while (m_ticks.load() < n) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

protected:
    void TimerThreadProcess(void* pContext) override {
        CSMemoryInterface::TimerThreadProcess(pContext);
        m_ticks.fetch_add(1);
    }

private:
    std::atomic<int> m_ticks{0};
};

struct Change {
    int type, index, bit, on;
    int tick;  // the recording parent's count of ticks seen so far (set by Client users)
    bool operator==(const Change& o) const {
        return type == o.type && index == o.index && bit == o.bit && on == o.on;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << "(" << c.type << "," << c.index << "," << c.bit << "," << c.on << ")";
}

// Records every notification; an optional hook runs inside the call, on the monitor thread.
class Recorder : public ISMemoryInterface2Parent {
public:
    std::function<void(const Change&)> hook;
    const Client* client = nullptr;  // when set, each change notes the client's tick count

    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override {
        Change c{nMemoryType, nIndex, nBit, bOn, client ? client->Ticks() : 0};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.push_back(c);
        }
        m_cv.notify_all();
        if (hook) hook(c);
    }
    std::vector<Change> Changes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes.size();
    }
    bool WaitCount(size_t n, milliseconds timeout = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_changes.size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Change> m_changes;
};

// Whole-word reads and writes of a region, as other processes may write it at the same time.
inline unsigned long long Word(const void* pBlock, int i) {
    return __atomic_load_n(static_cast<const unsigned long long*>(pBlock) + i, __ATOMIC_RELAXED);
}
inline unsigned char Byte(const void* p, size_t offset) {
    return __atomic_load_n(static_cast<const unsigned char*>(p) + offset, __ATOMIC_RELAXED);
}
inline void PutByte(void* p, size_t offset, unsigned char v) {
    __atomic_store_n(static_cast<unsigned char*>(p) + offset, v, __ATOMIC_RELAXED);
}
inline std::vector<unsigned char> Bytes(const void* p, size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = Byte(p, i);
    return v;
}

#if !defined(_WIN32)
// The /dev/shm entry of a named object of this test process.
inline std::string ShmFile(const std::string& name) {
    return "/dev/shm/" + moxsm_test::NamePrefix() + name;
}
#endif

// Whether a named object of this test process exists, held or left behind, as the layer's
// inspection sees it; on Windows a "..._Lock" name is the named mutex, opened and closed again.
inline bool NamedObjectExists(const std::string& name) {
#if defined(_WIN32)
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_Lock") == 0) {
        HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        if (!h) return false;
        CloseHandle(h);
        return true;
    }
#endif
    return moxsm::inspect::Probe(name.c_str()).state != moxsm::inspect::State::Absent;
}

// Polls until pred() holds; false after the time-out.
inline bool WaitUntil(const std::function<bool()>& pred,
                      milliseconds timeout = milliseconds(10000)) {
    auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// A memory_child process (see memory_child.cpp for its commands), or another program, driven
// through its standard input and output. Killed at destruction if it still runs, so that a
// failed test leaves no process behind.
class Child : public moxsm_test::ChildProcess {
public:
    explicit Child(const std::vector<std::string>& args, const char* program = MOXSM_MEMORY_CHILD)
        : ChildProcess(args, program) {}
};

}  // namespace memtest

#endif
