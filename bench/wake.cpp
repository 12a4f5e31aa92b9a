// Wake on change against polling: a change's latency from one process's SendSignal to the
// callbacks of 1 to 64 monitoring processes and the CPU each of them spends, a bare cross-process
// futex wake-up as the floor of the wake path, the writers' wake calls in a burst (a helper
// program that reads the library's own counters), and what 1, 10 and 100 objects cost a process.
#include <linux/futex.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <dirent.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <thread>

#include "bench/bench.h"

namespace bench {
namespace {

// The figures here use a memory type of their own, with room for every monitor's stamps.
constexpr int kWatchType = MOXSM_MEMORY_TYPE_CONTROL;
constexpr int kMaxWatchers = 64;
constexpr int kMaxSamples = 400;

struct WatchShared {
    std::atomic<int> ready, go, stop, seq;
    std::atomic<uint32_t> futexWord;
    std::atomic<int64_t> cpuUs[kMaxWatchers], wallUs[kMaxWatchers];
    std::atomic<int64_t> stamp[kMaxWatchers][kMaxSamples];
};
constexpr size_t kWatchDataSize = sizeof(WatchShared);

class WatchClient : public CSMemoryInterface, public ISMemoryInterface2Parent {
public:
    WatchClient(DWORD dwPeriod, int id)
        : CSMemoryInterface(kWatchType, this, dwPeriod), m_id(id) {}
    ~WatchClient() override { StopThread(); }
    BOOL Create() { return CreateMemory(kWatchDataSize); }
    WatchShared* shared() { return static_cast<WatchShared*>(GetMemoryData(0)); }
    void ISMI2P_ProcessSignalChange(int, int nIndex, int nBit, int) override {
        if (nIndex != 0 || nBit != 0) return;
        WatchShared* s = shared();
        int i = s->seq.load(std::memory_order_acquire);
        if (i >= 0 && i < kMaxSamples) s->stamp[m_id][i].store(NowNs(), std::memory_order_release);
    }

private:
    int m_id;
};

bool WaitAtLeast(const std::atomic<int>& v, int want, int64_t timeoutNs) {
    int64_t end = NowNs() + timeoutNs;
    while (v.load(std::memory_order_acquire) < want) {
        if (NowNs() > end) return false;
        usleep(200);
    }
    return true;
}

int64_t CpuUs() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

long Futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

int DescriptorCount() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// A deterministic spread of the gaps between changes, 2 to 6 ms, so that polling monitors see
// them at every phase of their period.
struct Gaps {
    uint32_t x = 12345;
    int64_t Next() {
        x = x * 1103515245u + 12345u;
        return 2000000 + static_cast<int64_t>((x >> 8) % 4000000);
    }
};

struct WatchRun {
    bool ok = false;
    Stats us{0, 0, 0};     // latency over every monitor and change
    Stats floor{0, 0, 0};  // the same for the bare wake-ups, when measured alongside
    double cpuPct = 0;     // CPU per monitoring process, % of a core
    size_t seen = 0, sent = 0;
};

constexpr int kFloorIds = 32;  // stamp rows of the floor's processes: 32, 33, ...

// Waits for the stamps of change i from the rows [first, first + n) and adds their latencies.
void Collect(WatchShared* s, int first, int n, int i, int64_t sent, std::vector<double>* lat) {
    int64_t deadline = sent + 1000000000LL;
    for (int k = first; k < first + n; ++k) {
        while (s->stamp[k][i].load(std::memory_order_acquire) == 0 && NowNs() < deadline) usleep(50);
        if (int64_t got = s->stamp[k][i].load()) lat->push_back(static_cast<double>(got - sent) / 1e3);
    }
}

// n monitoring processes (period 10 ms, wake on change or not) and this process writing one
// signal `samples` times. With `floor`, n more processes measure the floor of the wake path
// between the changes, under the same load: each has one thread asleep on a futex in the shared
// area and a second asleep on an eventfd; this process wakes every first thread with one call,
// each first thread wakes its second, which stamps the time it runs. The library adds its own
// work to exactly these two wake-ups.
WatchRun Watch(WatchClient& w, int n, bool wake, int samples, bool floor) {
    WatchRun run;
    WatchShared* s = w.shared();
    memset(static_cast<void*>(s), 0, sizeof *s);
    s->seq.store(-1);
    std::vector<FILE*> kids;
    for (int i = 0; i < n; ++i) kids.push_back(StartChild(Fmt("watch %d 10 %d", i, wake ? 1 : 0)));
    if (floor)
        for (int i = 0; i < n; ++i) kids.push_back(StartChild(Fmt("futex-pong %d", kFloorIds + i)));
    bool ready = WaitAtLeast(s->ready, floor ? 2 * n : n, 60LL * 1000000000);
    s->go.store(1, std::memory_order_release);
    Gaps gaps;
    std::vector<double> lat, floorLat;
    int on = 1;
    for (int i = 0; ready && i < samples; ++i) {
        s->seq.store(i, std::memory_order_release);
        SleepUntilNs(NowNs() + gaps.Next());
        int64_t sent = NowNs();
        w.SendSignal(0, 0, on);
        on ^= 1;
        Collect(s, 0, n, i, sent, &lat);
        if (!floor) continue;
        SleepUntilNs(NowNs() + gaps.Next());  // every first thread asleep again by then
        sent = NowNs();
        s->futexWord.fetch_add(1);
        Futex(&s->futexWord, FUTEX_WAKE, INT_MAX);
        Collect(s, kFloorIds, n, i, sent, &floorLat);
    }
    s->stop.store(1, std::memory_order_release);
    s->futexWord.fetch_add(1);
    Futex(&s->futexWord, FUTEX_WAKE, INT_MAX);
    run.ok = ready;
    for (FILE* f : kids)
        if (!FinishChild(f, nullptr)) run.ok = false;
    double pct = 0;
    for (int k = 0; k < n; ++k)
        if (s->wallUs[k] > 0) pct += 100.0 * static_cast<double>(s->cpuUs[k]) / static_cast<double>(s->wallUs[k]);
    run.cpuPct = pct / n;
    run.seen = lat.size();
    run.sent = static_cast<size_t>(n) * samples;
    run.us = Summarise(lat);
    run.floor = Summarise(floorLat);
    return run;
}

std::string LatencyText(const WatchRun& r) {
    return Fmt("median %.0f us, p99 %.0f us, CPU %.3f %%/process (%zu/%zu seen)", r.us.median, r.us.p99,
               r.cpuPct, r.seen, r.sent);
}

}  // namespace

int ChildWatch(int argc, char** argv) {
    if (argc < 3) return 2;
    int id = atoi(argv[0]);
    DWORD period = static_cast<DWORD>(atoi(argv[1]));
    bool wake = atoi(argv[2]) != 0;
    WatchClient c(period, id);
    if (!c.Create() || !c.SetWakeOnChange(wake) || !c.StartThread()) return 3;
    WatchShared* s = c.shared();
    usleep(1200 * 1000);  // past the first tick, which comes 1 s after the start
    s->ready.fetch_add(1);
    WaitAtLeast(s->go, 1, 120LL * 1000000000);
    int64_t cpu0 = CpuUs(), t0 = NowNs();
    WaitAtLeast(s->stop, 1, 600LL * 1000000000);
    s->cpuUs[id].store(CpuUs() - cpu0);
    s->wallUs[id].store((NowNs() - t0) / 1000);
    c.StopThread();
    printf("ok\n");
    return 0;
}

int ChildFutexPong(int argc, char** argv) {
    int id = argc > 0 ? atoi(argv[0]) : 0;
    WatchClient c(100, id);
    if (!c.Create()) return 3;
    WatchShared* s = c.shared();
    int efd = eventfd(0, EFD_CLOEXEC);
    if (efd < 0) return 4;
    std::thread second([&] {
        uint64_t v;
        while (read(efd, &v, sizeof v) == sizeof v && !s->stop.load()) {
            int i = s->seq.load(std::memory_order_acquire);
            if (i >= 0 && i < kMaxSamples && s->stamp[id][i].load() == 0) s->stamp[id][i].store(NowNs());
        }
    });
    uint32_t seen = s->futexWord.load();
    s->ready.fetch_add(1);
    while (!s->stop.load()) {
        Futex(&s->futexWord, FUTEX_WAIT, seen);
        uint32_t now = s->futexWord.load();
        if (now == seen) continue;
        seen = now;
        uint64_t one = 1;
        if (write(efd, &one, sizeof one) != sizeof one) break;
    }
    uint64_t one = 1;
    if (write(efd, &one, sizeof one) != sizeof one) return 5;
    second.join();
    close(efd);
    printf("ok\n");
    return 0;
}

void RunWakeLatency() {
    WatchClient w(100, 0);
    if (!w.Create()) return;
    const int counts[] = {1, 8, 32, 64};
    int order = 200;
    for (int n : counts) {
        int samples = n <= 8 ? 300 : 100;
        WatchRun wake = Watch(w, n, true, samples, n <= 8);
        WatchRun poll = Watch(w, n, false, n <= 8 ? 150 : 100, false);
        double cpuRatio = poll.cpuPct > 0 ? wake.cpuPct / poll.cpuPct : 0;
        AddRow(order++, Fmt("monitors at scale, %d process%s at 10 ms", n, n == 1 ? "" : "es"),
               "wake: " + LatencyText(wake), "polling: " + LatencyText(poll),
               Fmt("CPU %.2fx", cpuRatio), "report", -1,
               Fmt("changes every 2-6 ms; CPU of each process over the run"));
        if (n > 8) continue;
        bool all = wake.ok && wake.seen == wake.sent;
        const Stats& floor = wake.floor;
        std::string cause = Fmt("floor, the same two wake-ups bare (futex, then eventfd), measured "
                                "between the changes: median %.0f us, p99 %.0f us", floor.median,
                                floor.p99);
        AddRow(order++, Fmt("change latency, wake on change, %d monitoring process%s: median", n,
                            n == 1 ? "" : "es"),
               Fmt("%.0f us", wake.us.median), Fmt("polling %.0f us", poll.us.median),
               Fmt("%.3fx", poll.us.median > 0 ? wake.us.median / poll.us.median : 0), "<= 100 us",
               all && wake.us.median <= 100, cause);
        AddRow(order++, Fmt("change latency, wake on change, %d monitoring process%s: p99", n,
                            n == 1 ? "" : "es"),
               Fmt("%.0f us (max %.0f)", wake.us.p99, wake.us.max), Fmt("polling %.0f us", poll.us.p99),
               Fmt("%.3fx", poll.us.p99 > 0 ? wake.us.p99 / poll.us.p99 : 0), "<= 1 ms",
               all && wake.us.p99 <= 1000, cause);
    }
}

void RunWakeBurst() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = 0;
    std::string helper = std::string(dirname(exe)) + "/moxsm_bench_burst";
    for (int monitors : {1, 8}) {
        std::string line;
        FILE* f = popen(Fmt("'%s' %d", helper.c_str(), monitors).c_str(), "r");
        long long calls = -1, wakeUps = -1, changes = 0, ns = 0;
        bool ok = FinishChild(f, &line) &&
                  sscanf(line.c_str(), "%lld %lld %lld %lld", &calls, &wakeUps, &changes, &ns) == 4;
        AddRow(230 + monitors, Fmt("burst of 10,000 changes, %d monitor%s asleep: writers' wake calls",
                                  monitors, monitors == 1 ? "" : "s"),
               ok ? Fmt("%lld calls", calls) : std::string("failed"),
               Fmt("%lld monitor wake-ups", wakeUps),
               Fmt("%.2f calls/wake-up", wakeUps > 0 ? double(calls) / double(wakeUps) : 0.0),
               "<= 1 call per wake-up", ok && calls <= wakeUps,
               Fmt("%lld changes reported; %.0f ns per write in the burst", changes, double(ns) / 10000));
    }
}

int ChildObjects(int argc, char** argv) {
    if (argc < 2) return 2;
    int n = atoi(argv[0]);
    const char* mode = argv[1];
    bool start = strcmp(mode, "stopped") != 0;
    bool wake = strcmp(mode, "wake") == 0;
    int tasks0 = TaskCount(), fds0 = DescriptorCount();
    long rss0 = ResidentBytes();
    std::vector<PlainClient*> objects;
    for (int i = 0; i < n; ++i) {
        PlainClient* c = new PlainClient();
        if (!c->Create() || !c->SetWakeOnChange(wake) || (start && !c->StartThread())) return 3;
        objects.push_back(c);
    }
    usleep(1500 * 1000);  // past the first ticks
    int tasks = TaskCount() - tasks0, fds = DescriptorCount() - fds0;
    long rss = ResidentBytes() - rss0;
    for (PlainClient* c : objects) {
        c->StopThread();
        delete c;
    }
    printf("%d %d %ld\n", tasks, fds, rss);
    return 0;
}

void RunObjectCost() {
    int order = 240;
    for (const char* mode : {"stopped", "poll", "wake"}) {
        std::string value;
        for (int n : {1, 10, 100}) {
            std::string line;
            int tasks = 0, fds = 0;
            long rss = 0;
            if (!FinishChild(StartChild(Fmt("objects %d %s", n, mode)), &line) ||
                sscanf(line.c_str(), "%d %d %ld", &tasks, &fds, &rss) != 3) {
                value += Fmt("%s%d: failed", value.empty() ? "" : "; ", n);
                continue;
            }
            value += Fmt("%s%d: %d threads, %d fds, %.0f KiB", value.empty() ? "" : "; ", n, tasks, fds,
                         static_cast<double>(rss) / 1024);
        }
        const char* what = strcmp(mode, "stopped") == 0 ? "holding a region, monitor stopped"
                           : strcmp(mode, "poll") == 0  ? "monitor started, polling"
                                                        : "monitor started, wake on change";
        AddRow(order++, Fmt("per-object cost, %s (1, 10, 100 objects)", what), value, "-", "-",
               "report", -1, "added to one process; resident memory includes the touched region pages");
    }
}

}  // namespace bench
