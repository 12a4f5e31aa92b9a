// The benchmark program's entry: gives the run a name prefix of its own, runs every part, prints
// the table and removes the run's named objects. With "--child <role>" it is one of the helper
// processes that the multi-process figures start.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "bench/bench.h"
#include "platform/inspect.h"

namespace bench {

// The deadline is absolute, so a sleep broken by a signal resumes towards the same instant without
// drift. For t = 2500000000 it waits for 2 s and 500000000 ns on the clock NowNs reads; a time
// already past returns at once.
void SleepUntilNs(int64_t t) {
    timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

Client::~Client() {
    // Ticks and pulses call this class's overrides: stop them while its members still exist.
    StopThread();
}

// May run for each changed bit, so both recordings are off by default. Stamping looks at bit 0
// alone and uses the shared seq as the slot number; a seq outside 0 to 1023 records nothing, and a
// second change under the same seq overwrites the first time.
void Client::ISMI2P_ProcessSignalChange(int, int, int nBit, int) {
    if (countChanges) changes.fetch_add(1, std::memory_order_relaxed);
    if (stampChanges && nBit == 0) {
        Shared* s = shared();
        int i = s->seq.load(std::memory_order_acquire);
        if (i >= 0 && i < 1024) s->stamp[i].store(NowNs(), std::memory_order_release);
    }
}

void Client::TimerThreadProcess(void* pContext) {
    // Taken before anything else, so the recording below does not count as lateness.
    int64_t t = NowNs();
    int n = ticks.load(std::memory_order_relaxed);
    // Stops at the capacity, so push_back never reallocates inside a tick. The caller must reserve
    // room first: a vector without capacity records nothing.
    if (tickTimes && static_cast<size_t>(n) < tickTimes->capacity()) tickTimes->push_back(t);
    ticks.store(n + 1, std::memory_order_release);  // ticks never overlap: one writer
    CSMemoryInterface::TimerThreadProcess(pContext);
}

// Hides the base's overloads of the same name, which the using declaration in the class brings
// back. The time is taken before the write itself.
BOOL Client::SendSignal(int nIndex, int nBit, int bOn) {
    if (writeTimes) {
        int n = writes.fetch_add(1, std::memory_order_relaxed);
        // Two slots used in turn: writes 0 and 2 go to the first, 1 and 3 to the second.
        // writeTimes must therefore point at two elements or more, and a pulse's on and off writes
        // stay apart if nothing else writes between them.
        writeTimes[n & 1].store(NowNs(), std::memory_order_release);
    }
    return CSMemoryInterface::SendSignal(nIndex, nBit, bOn);
}

void Client::ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                          DWORD dwHoldTime) {
    CSMemoryInterface::ISWT2P_ProcessSendSignalData(nIndex, nBit, bOn, dwDelay, dwHoldTime);
    // Counted after the base call has returned, so a waiter such as RunMillionPulses sees finished
    // work and not merely started work.
    pulsesDone.fetch_add(1, std::memory_order_release);
}

// Uses the nearest rank: the smallest sample that at least a share q of the samples does not
// exceed. With 100 samples the median is index 49 and p99 is index 98; with 5 the median is index
// 2. No samples give zeros, which a caller cannot tell from measured zeros.
Stats Summarise(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
        if (i > 0) --i;
        return v[std::min(i, v.size() - 1)];
    };
    return {at(0.5), at(0.99), v.back()};
}

// The second field of statm is the resident size in pages, so it is multiplied by the page size:
// 2560 pages of 4096 bytes are 10 MiB. Returns -1 when the file cannot be opened or parsed.
long ResidentBytes() {
    FILE* f = fopen("/proc/self/statm", "re");
    if (!f) return -1;
    long size = 0, resident = 0;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

std::vector<int> AffinityList() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // A pid of 0 means the calling thread, so inside a PinnedThread the list holds that one CPU. A
    // failed call gives an empty list.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Reports 1 when the list could not be read, so the result is never 0.
int AffinityCpus() { return std::max(1, static_cast<int>(AffinityList().size())); }

bool PinThread(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// The old mask must be saved before PinThread replaces it. The chain stops at the first failure,
// so m_ok is true only when there is a saved mask and the thread was really pinned.
PinnedThread::PinnedThread(int cpu) {
    m_ok = cpu >= 0 && sched_getaffinity(0, sizeof m_mask, &m_mask) == 0 && PinThread(cpu);
}

// Restores the mask of the thread that runs the destructor, so the object must end on the thread
// that made it.
PinnedThread::~PinnedThread() {
    if (m_ok) sched_setaffinity(0, sizeof m_mask, &m_mask);
}

int TaskCount() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    // The directory has one entry per thread; the test skips "." and "..".
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The stream must go to FinishChild, which closes it and reaps the child. The command passes
// through a shell: the program's path is quoted, while args are left to be split into words.
FILE* StartChild(const std::string& args) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return nullptr;
    // readlink adds no terminator, which is why one byte of the buffer was held back.
    exe[n] = 0;
    std::string cmd = std::string("'") + exe + "' --child " + args;
    return popen(cmd.c_str(), "r");
}

// Reads before pclose, since closing first would lose the line and could break the child's pipe.
// At most 511 characters are kept, with the newline if it fits, and line is filled even when the
// child then fails.
bool FinishChild(FILE* f, std::string* line) {
    if (!f) return false;
    char buf[512] = {0};
    bool got = fgets(buf, sizeof buf, f) != nullptr;
    int rc = pclose(f);
    if (line) *line = buf;
    return got && rc == 0;
}

// Parts append in the order they run; PrintTable sorts by each row's order field.
static std::vector<Row> g_rows;

void AddRow(int order, const std::string& figure, const std::string& value,
            const std::string& baseline, const std::string& ratio, const std::string& goal,
            int verdict, const std::string& cause) {
    g_rows.push_back({order, figure, value, baseline, ratio, goal, verdict, cause});
    // Progress goes to stderr, which leaves stdout to the table.
    fprintf(stderr, "  %-44s %s | %s | %s\n", figure.c_str(), value.c_str(), baseline.c_str(),
            ratio.c_str());
}

std::string Fmt(const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    // Text longer than 255 characters is cut, not overrun.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

void PrintTable(FILE* out) {
    // Stable, so rows with an equal order keep the sequence in which they were added.
    std::stable_sort(g_rows.begin(), g_rows.end(),
                     [](const Row& a, const Row& b) { return a.order < b.order; });
    std::vector<std::vector<std::string>> cells;
    cells.push_back(
        {"figure", "value", "baseline", "ratio", "goal", "result", "measured cause / note"});
    for (const Row& r : g_rows) {
        std::string cause = r.cause;
        if (r.verdict == 0 && cause.empty()) cause = "cause not measured";
        cells.push_back({r.figure, r.value, r.baseline, r.ratio, r.goal,
                         r.verdict > 0    ? "PASS"
                         : r.verdict == 0 ? "MISS"
                                          : "report",
                         cause});
    }
    // Each column is as wide as its longest cell, and at least 4.
    std::vector<size_t> w(cells[0].size(), 4);
    for (const auto& row : cells)
        for (size_t i = 0; i < row.size(); ++i) w[i] = std::max(w[i], row[i].size());
    for (size_t k = 0; k < cells.size(); ++k) {
        for (size_t i = 0; i < cells[k].size(); ++i)
            fprintf(out, "| %-*s ", int(w[i]), cells[k][i].c_str());
        fprintf(out, "|\n");
        // The rule under the header makes this a Markdown table. Its dashes are two more than the
        // width to cover the spaces around a cell: at width 4, "| abcd " and "|------" both take 7
        // characters.
        if (k == 0) {
            for (size_t i = 0; i < w.size(); ++i)
                fprintf(out, "|%s", std::string(w[i] + 2, '-').c_str());
            fprintf(out, "|\n");
        }
    }
}

// Removes what this run left behind: the library's objects of its prefix that no process holds
// (children that a failed part killed) and the baseline's own semaphore.
static void RemoveLeftovers(const std::string& prefix) {
    moxsm::inspect::RemoveLeftovers(prefix);
    // The result is ignored, because the semaphore need not exist, for example when its part was
    // not chosen.
    sem_unlink(("/" + prefix + "bench_sem").c_str());
}

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // Comes before the prefix is set, so a child keeps the one it inherited and meets its parent
    // in the same objects. A role receives just its own arguments, the first as argv[0]; an
    // unknown role exits with 2, which FinishChild reports as a failure.
    if (argc >= 3 && strcmp(argv[1], "--child") == 0) {
        if (strcmp(argv[2], "contend") == 0) return ChildContend(argc - 3, argv + 3);
        if (strcmp(argv[2], "monitor") == 0) return ChildMonitor(argc - 3, argv + 3);
        if (strcmp(argv[2], "idle") == 0) return ChildIdle(argc - 3, argv + 3);
        if (strcmp(argv[2], "watch") == 0) return ChildWatch(argc - 3, argv + 3);
        if (strcmp(argv[2], "objects") == 0) return ChildObjects(argc - 3, argv + 3);
        if (strcmp(argv[2], "futex-pong") == 0) return ChildFutexPong(argc - 3, argv + 3);
        return 2;
    }
    // Named objects of our own, so that a live system on this machine is never disturbed;
    // the child processes inherit the prefix.
    std::string prefix = Fmt("moxsmbench%d_", static_cast<int>(getpid()));
    setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1);

    // --only=<part,...> runs some parts (micro, contention, pulses, timing, processes, wake, open).
    std::string only;
    // Starts at 1 to keep the program's name. Other arguments are moved down over the removed ones
    // and reach Google Benchmark through RunMicro.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--only=", 7) == 0)
            only = std::string(",") + (argv[i] + 7) + ",";
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    auto want = [&](const char* part) {
        return only.empty() || only.find(std::string(",") + part + ",") != std::string::npos;
    };

    if (want("micro")) {
        fprintf(stderr, "== single-process figures (Google Benchmark)\n");
        RunMicro(argc, argv);
    }
    if (want("contention")) {
        fprintf(stderr, "== processes updating one word\n");
        RunContention();
    }
    if (want("pulses")) {
        fprintf(stderr, "== pulses and work items\n");
        RunPulseCallCost();
        RunMillionItems();
        RunMillionPulses();
    }
    if (want("timing")) {
        fprintf(stderr, "== monitor lateness and pulse timing against a timerfd\n");
        // Must come first, as it keeps the timerfd lateness that RunPulseTiming uses.
        RunMonitorLateness();
        RunPulseTiming();
    }
    if (want("processes")) {
        fprintf(stderr, "== across processes, idle object\n");
        RunCrossProcessLatency();
        RunIdle();
    }
    if (want("wake")) {
        fprintf(stderr, "== wake on change against polling, per-object cost\n");
        RunWakeLatency();
        RunWakeBurst();
        RunObjectCost();
    }
    if (want("open")) {
        fprintf(stderr, "== opening with many handles held\n");
        RunOpenCost();
    }

    // Runs after the last part, when the figures no longer need the named objects.
    RemoveLeftovers(prefix);
    printf("\n");
    PrintTable(stdout);
    // The status is 0 whatever the verdicts, so a script has to read the table to find a MISS.
    return 0;
}
