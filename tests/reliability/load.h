// The multi-process signal load shared by the stress program and the crash test: forked holder
// processes whose threads each own a set of signals spread over all five words, toggle them
// through SendSignal, check that none of their own writes was lost, and finally set a known
// pattern; every holder's monitor reports into a table that is compared with the final block.
// On Windows the holders are this program started again (CreateProcess), sharing the control
// block through a named mapping.
#ifndef MOXSM_RELIABILITY_LOAD_H
#define MOXSM_RELIABILITY_LOAD_H

#include <sys/types.h>

#include <atomic>
#include <string>

#include "MoxSharedMemory.h"

namespace moxsm_load {

constexpr int kSignals = 320;
constexpr int kMaxProcs = 64;
constexpr int kMemoryType = MOXSM_MEMORY_TYPE_CONTROL;
constexpr size_t kDataSize = 64;

// Lives in anonymous shared memory created before the fork (on Windows, a named mapping), so the
// parent and every holder see it. Only lock-free atomics.
struct Control {
    std::atomic<int> ready;     // holders whose region is open and monitor started
    std::atomic<int> go;        // parent: start writing
    std::atomic<int> stop;      // parent: stop toggling, write the final pattern
    std::atomic<int> done;      // holders whose final pattern is written and checked
    std::atomic<int> settled;   // parent: every writer is done, compare the monitors now
    std::atomic<int> lockHeld;  // the lock helper holds the memory type's lock
    std::atomic<long long> writes[kMaxProcs];  // per holder, published every few writes
    std::atomic<long long> lost[kMaxProcs];    // own writes found undone
    std::atomic<int> monitorBad[kMaxProcs];    // signals whose last report differs from the block
    std::atomic<long long> ticks[kMaxProcs];   // monitor ticks seen
};

#if defined(_WIN32)
// Creates (create) or opens the named mapping of a Control, zeroed when created; null on
// failure. The mapping stays for the life of the process.
Control* MapControl(const char* name, bool create);
#else
// Maps a zeroed Control shared with future children; null on failure.
Control* MapControl();
#endif

// A zeroed Control for holder processes started after it; *name is the mapping's name that a
// Windows holder opens (empty on Linux). Null on failure.
Control* NewControl(std::string* name);

// The bit every signal holds at the end.
inline int Pattern(int s) {
    return static_cast<int>(((static_cast<unsigned>(s) * 2654435761u) >> 13) & 1u);
}

// Writer w of nWriters owns every signal s with s % nWriters == w.
inline bool Owns(int s, int w, int nWriters) { return s % nWriters == w; }

// The body of holder process p (of nProcs, each with nThreads writers): opens the region, starts
// its monitor, waits for go, toggles until stop, writes the pattern, then after settled compares
// its monitor's last reports with the block. Returns the process's exit code (0: all well).
int RunHolder(Control* c, int p, int nProcs, int nThreads, DWORD dwPeriod);

// The body of the lock helper: takes the memory type's named lock, reports it, and sleeps until
// it is killed. Returns only on failure.
int RunLockHolder(Control* c);

// A holder process of the load: on Linux a forked child that runs RunHolder (or RunLockHolder);
// on Windows `program` (reliability_stress, see HolderMain) started with CreateProcess on the
// named mapping `control` of c. Killed at destruction if it still runs.
class HolderProcess {
public:
    HolderProcess() = default;
    ~HolderProcess();
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    bool Start(const char* program, Control* c, const std::string& control, int p, int nProcs,
               int nThreads, DWORD period);
    bool StartLockHolder(const char* program, Control* c, const std::string& control);
    // True with its exit code (on Linux minus the signal number when killed) once it has ended.
    bool Wait(int timeoutMs, int* code);
    void Kill();  // and waits for it to end

private:
#if defined(_WIN32)
    bool Run(const char* program, const std::string& args);
    HANDLE m_process = nullptr;
#else
    pid_t m_pid = -1;
#endif
    bool m_ended = false;
};

// Named objects of the memory type left: on Windows its mapping and its mutex (0 to 2), on Linux
// the /dev/shm entries of this process's MOXSM_NAME_PREFIX.
int Leftovers();

#if defined(_WIN32)
// The holder modes of a Windows program's command line, `--holder <control> <p> <procs>
// <threads> <period>` and `--lock-holder <control>`: the holder's exit code; -1 for any other
// command line.
int HolderMain(int argc, char** argv);
#endif

#if !defined(_WIN32)
// Forks a child that runs fn and _exits with its result; returns the pid (or -1).
template <class Fn>
pid_t Spawn(Fn fn);

// Waits for pid up to timeoutMs; true with *status when it ended, false when it still runs.
bool WaitFor(pid_t pid, int timeoutMs, int* status);

// Names left in /dev/shm that start with this process's MOXSM_NAME_PREFIX.
int ShmLeftovers();
// Removes them (after a failed run).
void RemoveShmLeftovers();
#endif

}  // namespace moxsm_load

#if !defined(_WIN32)
#include <unistd.h>

template <class Fn>
pid_t moxsm_load::Spawn(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}
#endif

#endif
