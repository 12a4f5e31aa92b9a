// The schedule of a test seam: for each of N operations, make the N-th call from now fail once,
// or every call until Reset, with a chosen error, and count the calls made while anything is
// scheduled. Both seams keep one: the API-level one (fault.h) and the Linux layer's system calls
// (posix/sys.h). Internal to the library.
#ifndef MOXSM_COMMON_FAULT_SCHEDULE_H
#define MOXSM_COMMON_FAULT_SCHEDULE_H

#include <atomic>
#include <mutex>

namespace moxsm {

template <int N>
class FaultSchedule {
public:
    // Constant-initialised, so that a seam works in the constructors of other static objects.
    constexpr FaultSchedule() = default;
    FaultSchedule(const FaultSchedule&) = delete;
    FaultSchedule& operator=(const FaultSchedule&) = delete;

    // The hot-path check: a single relaxed load while nothing is scheduled or held.
    bool Armed() const { return m_armed.load(std::memory_order_relaxed); }

    // One call of operation op: counted; true, with its error in *err, when it is to fail.
    bool Fails(int op, int* err) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry& e = m_entries[op];
        ++e.calls;
        if (e.always) {
            *err = e.err;
            return true;
        }
        if (e.nth > 0 && --e.nth == 0) {
            *err = e.err;
            Rearm();
            return true;
        }
        return false;
    }

    void FailNth(int op, int nth, int err) {  // the nth call from now (1 = the next) fails, once
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries[op].nth = nth;
        m_entries[op].err = err;
        Rearm();
    }
    void FailAlways(int op, int err) {  // every call fails until Reset
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries[op].always = true;
        m_entries[op].err = err;
        Rearm();
    }
    // Nothing scheduled, counts back to 0, no hold.
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry& e : m_entries) e = Entry();
        m_held = false;
        Rearm();
    }
    int Calls(int op) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries[op].calls;
    }
    // Keeps Armed() true while on, for a seam that records more than failures.
    void Hold(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = on;
        Rearm();
    }

private:
    struct Entry {
        int nth = 0;          // >0: count down to the failing call
        bool always = false;  // every call fails
        int err = 0;
        int calls = 0;
    };

    void Rearm() {  // caller holds m_mutex
        bool any = m_held;
        for (const Entry& e : m_entries) any = any || e.always || e.nth > 0;
        m_armed.store(any, std::memory_order_relaxed);
    }

    std::atomic<bool> m_armed{false};
    std::mutex m_mutex;  // guards m_entries and m_held
    Entry m_entries[N] = {};
    bool m_held = false;
};

}  // namespace moxsm

#endif
