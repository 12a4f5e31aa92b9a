// Shared pieces of the benchmark program: the client classes a user would write, clocks,
// statistics, resident memory, child processes and the result table.
#ifndef MOXSM_BENCH_H
#define MOXSM_BENCH_H

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "MoxSharedMemory.h"

namespace bench {

// Every figure uses this memory type's region; CreateMemory+DeleteMemory uses another one, so
// that it really creates and removes a region each time.
constexpr int kType = MOXSM_MEMORY_TYPE_INSPECT;
constexpr int kSpareType = MOXSM_MEMORY_TYPE_REVIEW;
constexpr size_t kDataSize = 64 * 1024;

inline int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
void SleepUntilNs(int64_t t);

// The data area's first bytes coordinate the processes of one figure.
struct Shared {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> stop;
    std::atomic<int> seq;
    std::atomic<int64_t> t0;  // the monitor process's StartThread time
    std::atomic<int64_t> stamp[1024];
};

// A client of the library, as a user would derive it: it exposes the region calls and lets the
// benchmark drive a tick directly. Optional hooks record the tick and the pulse writes.
class Client : public CSMemoryInterface, public ISMemoryInterface2Parent {
public:
    explicit Client(DWORD dwPeriod = 100, bool withParent = true, int type = kType)
        : CSMemoryInterface(type, withParent ? this : nullptr, dwPeriod) {}
    ~Client() override;

    BOOL Create(size_t n = kDataSize) { return CreateMemory(n); }
    void Delete() { DeleteMemory(); }
    void Tick() { CSMemoryInterface::TimerThreadProcess(this); }
    Shared* shared() { return static_cast<Shared*>(GetMemoryData(0)); }
    unsigned long long* word(int i) {
        return static_cast<unsigned long long*>(GetSignalData()) + i;
    }

    void ISMI2P_ProcessSignalChange(int, int, int, int) override;

    // Records each tick's start time (monitor lateness), up to the vector's capacity.
    std::vector<int64_t>* tickTimes = nullptr;
    std::atomic<int> ticks{0};
    // Stamps the receive time of a change into the shared area (cross-process latency).
    bool stampChanges = false;
    // Counts finished pulses and records the time of each SendSignal write.
    std::atomic<long> pulsesDone{0};
    std::atomic<int64_t>* writeTimes = nullptr;
    std::atomic<int> writes{0};
    bool countChanges = false;  // off: the callback does nothing
    std::atomic<long> changes{0};

    using CSMemoryInterface::SendSignal;
    BOOL SendSignal(int nIndex, int nBit, int bOn) override;

protected:
    void TimerThreadProcess(void* pContext) override;
    void ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                      DWORD dwHoldTime) override;
};

// A client with no overrides of the signal calls, as most users write it: the single-process
// figures call the library directly through it.
class PlainClient : public CSMemoryInterface, public ISMemoryInterface2Parent {
public:
    explicit PlainClient(int type = kType) : CSMemoryInterface(type, this, 100) {}
    BOOL Create(size_t n = kDataSize) { return CreateMemory(n); }
    void Delete() { DeleteMemory(); }
    void Tick() { TimerThreadProcess(this); }
    unsigned long long* word(int i) {
        return static_cast<unsigned long long*>(GetSignalData()) + i;
    }
    void ISMI2P_ProcessSignalChange(int, int, int, int) override {}
};

struct Stats {
    double median, p99, max;
};
Stats Summarise(std::vector<double> v);

long ResidentBytes();
// The CPUs this process may run on (its affinity mask, which taskset sets), not the machine's.
int AffinityCpus();
// The numbers of those CPUs, lowest first.
std::vector<int> AffinityList();
// Pins the calling thread (and the threads it starts later) to one CPU; false when refused.
bool PinThread(int cpu);
// The same for the life of the object, which then gives the thread its mask back; a cpu below 0
// leaves the thread as it is.
class PinnedThread {
public:
    explicit PinnedThread(int cpu);
    ~PinnedThread();
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;
    bool ok() const { return m_ok; }

private:
    cpu_set_t m_mask;
    bool m_ok = false;
};
int TaskCount();

// Starts this program again as a child with the given role; its stdout is returned to read.
FILE* StartChild(const std::string& args);
// Reads the child's one result line and waits for it; false when it failed.
bool FinishChild(FILE* f, std::string* line);

// One row of the table: value and baseline as printed, ratio (or < 0 for none), the goal, the
// verdict (1 PASS, 0 MISS, -1 reported only) and what was measured of its cause: a MISS row
// shows it, so that a miss never stands without the figure that explains it.
struct Row {
    int order;  // the row's place in the table
    std::string figure, value, baseline, ratio, goal;
    int verdict;
    std::string cause;
};
void AddRow(int order, const std::string& figure, const std::string& value,
            const std::string& baseline, const std::string& ratio, const std::string& goal,
            int verdict, const std::string& cause = std::string());
void PrintTable(FILE* out);
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The parts of the run, each adding its rows.
void RunMicro(int argc, char** argv);  // Google Benchmark figures
void RunContention();
void RunCrossProcessLatency();
void RunIdle();
void RunMonitorLateness();  // also keeps the timerfd lateness for RunPulseTiming
void RunPulseCallCost();
void RunPulseTiming();
void RunMillionItems();
void RunMillionPulses();
void RunWakeLatency();  // wake on change against polling, 1 to 64 monitoring processes
void RunWakeBurst();    // writers' wake calls per monitor wake-up (a helper program)
void RunObjectCost();   // threads, descriptors and memory of 1, 10 and 100 objects
void RunOpenCost();     // an open with 10, 1,000 and 3,000 handles held

extern Stats g_timerfdLateness;

// Child roles.
int ChildContend(int argc, char** argv);
int ChildMonitor(int argc, char** argv);
int ChildIdle(int argc, char** argv);
int ChildWatch(int argc, char** argv);
int ChildObjects(int argc, char** argv);
int ChildFutexPong(int argc, char** argv);

}  // namespace bench

#endif
