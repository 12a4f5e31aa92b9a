// Wake on change against polling: a change's latency from one process's SendSignal to the
// callbacks of 1 to 64 monitoring processes and the CPU each of them spends, a bare cross-process
// futex wake-up as the floor of the wake path, the writers' wake calls in a burst (a helper
// program that reads the library's own counters), and what 1, 10 and 100 objects cost a process.
#include <dirent.h>
#include <libgen.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "bench/bench.h"

namespace bench {
namespace {

// The figures here use a memory type of their own, with room for every monitor's stamps.
constexpr int kWatchType = MOXSM_MEMORY_TYPE_CONTROL;
constexpr int kMaxWatchers = 384;  // up to 128 monitors and two floors of as many processes
constexpr int kMaxSamples = 400;

struct WatchShared {
    std::atomic<int> ready, go, stop, seq;
    std::atomic<uint32_t> futexWord, timedWord, futexWord2, twoHopWord;
    std::atomic<int> twoHopPending;  // set by the writer, taken by the one it woke
    std::atomic<int64_t> cpuUs[kMaxWatchers], wallUs[kMaxWatchers];
    std::atomic<int64_t> stamp[kMaxWatchers][kMaxSamples];
};
constexpr size_t kWatchDataSize = sizeof(WatchShared);

class WatchClient : public CSMemoryInterface, public ISMemoryInterface2Parent {
public:
    WatchClient(DWORD dwPeriod, int id) : CSMemoryInterface(kWatchType, this, dwPeriod), m_id(id) {}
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
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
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

int64_t ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct WatchRun {
    bool ok = false;
    Stats us{0, 0, 0};     // latency over every monitor and change
    Stats last{0, 0, 0};   // latency to the last monitor of each change
    Stats futex{0, 0, 0};  // the floor: n processes woken by one bare futex wake, one hop
    Stats futexLast{0, 0, 0};
    Stats futex2{0, 0, 0};  // a second futex floor like the first, in a slot of its own (A/A)
    // The last of n woken in two hops: one by the writer, the rest by it.
    Stats twoHopLast{0, 0, 0};
    Stats eventfd{0, 0, 0};  // an eventfd ping to each of n processes
    Stats timed{0, 0, 0};    // the futex floor with a 10 ms time-out on each sleep, as the pool's
    Stats writeNs{0, 0, 0};  // the writer's CPU in its SendSignal call, wake-up included
    // The ratios of each third of the changes, to say how often a goal held within the run.
    std::vector<double> medianRatio, p99Ratio, eventfdRatio, lastRatio, aaRatio;
    bool pinned = false;    // the writer on one CPU, every sleeper on another
    double cpuPct = 0;      // CPU per monitoring process, % of a core
    double cpuPctPoll = 0;  // mixed: the same for the polling half
    size_t seen = 0, sent = 0;
};

enum Floor {
    kNoFloor = 0,
    kFutexFloor = 1,
    kEventfdFloor = 2,
    kTimedFloor = 4,
    kSecondFutexFloor = 8,
    kTwoHopFloor = 16
};

long FutexWait(std::atomic<int>* w, int v, int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return syscall(SYS_futex, reinterpret_cast<int*>(w), FUTEX_WAIT, v, &ts, nullptr, 0);
}

// Sets a flag that a child sleeps on (see SleepUntilSet) and wakes it.
void SetAndWake(std::atomic<int>& flag) {
    flag.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<int*>(&flag), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps until the flag is set, without waking meanwhile (a polling loop would share the CPU of
// a pinned sleeper whose latency is measured).
bool SleepUntilSet(std::atomic<int>& flag, int64_t timeoutNs) {
    int64_t end = NowNs() + timeoutNs;
    while (flag.load(std::memory_order_acquire) == 0) {
        int64_t left = end - NowNs();
        if (left <= 0) return false;
        FutexWait(&flag, 0, std::min<int64_t>(left, 1000000000));
    }
    return true;
}

// Waits for the stamps of change i from the rows [first, first + n) and adds their latencies;
// the latest of them goes to *last.
void Collect(WatchShared* s, int first, int n, int i, int64_t sent, std::vector<double>* lat,
             std::vector<double>* last = nullptr) {
    int64_t deadline = sent + 1000000000LL;
    double latest = -1;
    for (int k = first; k < first + n; ++k) {
        while (s->stamp[k][i].load(std::memory_order_acquire) == 0 && NowNs() < deadline)
            usleep(50);
        if (int64_t got = s->stamp[k][i].load()) {
            double us = static_cast<double>(got - sent) / 1e3;
            lat->push_back(us);
            latest = std::max(latest, us);
        }
    }
    if (last && latest >= 0) last->push_back(latest);
}

// n monitoring processes (period 10 ms, wake on change or not) and this process writing one
// signal `samples` times, then `quietMs` without changes. With `pin`, this thread runs on the
// first CPU of the mask and every sleeper (the monitors and the floors) on the second, so that
// each wake-up crosses the same pair of CPUs and wakes the same idle one: where the scheduler
// puts a woken process otherwise differs between processes and runs by more than the goals. The floors run between the changes,
// under the same load, in processes of their own: n processes each with one thread asleep on a
// futex in the shared area, all woken by one call (one hop, as a writer's wake-up of a monitor
// at best), and n more each asleep in read() on an eventfd that this process writes.
WatchRun Watch(WatchClient& w, int n, bool wake, int samples, int floors, int quietMs = 0,
               bool pin = false, bool mixed = false) {
    WatchRun run;
    WatchShared* s = w.shared();
    memset(static_cast<void*>(s), 0, sizeof *s);
    s->seq.store(-1);
    std::vector<int> cpus = AffinityList();
    PinnedThread writer(pin && cpus.size() >= 2 ? cpus[0] : -1);
    run.pinned = writer.ok();
    int at = run.pinned ? cpus[1] : -1;  // the sleepers' CPU
    std::vector<FILE*> kids;
    for (int i = 0; i < n; ++i)
        kids.push_back(
            StartChild(Fmt("watch %d 10 %d %d", i, (mixed ? i % 2 == 0 : wake) ? 1 : 0, at)));
    // The floors' stamp rows, n for each floor taken, after the monitors'.
    int nextIds = n;
    auto rows = [&](int floor) {
        if (!(floors & floor)) return 0;
        nextIds += n;
        return nextIds - n;
    };
    const int futexIds = rows(kFutexFloor), eventfdIds = rows(kEventfdFloor),
              timedIds = rows(kTimedFloor), futex2Ids = rows(kSecondFutexFloor),
              twoHopIds = rows(kTwoHopFloor);
    if (nextIds > kMaxWatchers) return run;
    if (floors & kFutexFloor)
        for (int i = 0; i < n; ++i)
            kids.push_back(StartChild(Fmt("futex-pong %d -1 %d", futexIds + i, at)));
    if (floors & kSecondFutexFloor)
        for (int i = 0; i < n; ++i)
            kids.push_back(StartChild(Fmt("futex-pong %d -3 %d", futex2Ids + i, at)));
    if (floors & kTimedFloor)
        for (int i = 0; i < n; ++i)
            kids.push_back(StartChild(Fmt("futex-pong %d -2 %d", timedIds + i, at)));
    if (floors & kTwoHopFloor)
        for (int i = 0; i < n; ++i)
            kids.push_back(StartChild(Fmt("futex-pong %d -4 %d", twoHopIds + i, at)));
    std::vector<int> efds;
    if (floors & kEventfdFloor)
        for (int i = 0; i < n; ++i) {
            int efd = eventfd(0, 0);  // inherited by the child, which reads it
            efds.push_back(efd);
            kids.push_back(StartChild(Fmt("futex-pong %d %d %d", eventfdIds + i, efd, at)));
        }
    bool ready = WaitAtLeast(s->ready, static_cast<int>(kids.size()), 120LL * 1000000000);
    s->go.store(1, std::memory_order_release);
    Gaps gaps;
    std::vector<double> lat, last, futexLat, futexLast, efdLat, timedLat, writeNs, futex2Lat;
    std::vector<double> twoHopLat, twoHopLast;
    std::vector<size_t> cut;  // where each third of the samples ends, in each vector
    std::vector<size_t> cutFutex, cutEfd, cutLast, cutFutexLast, cutFutex2;
    int on = 1;
    for (int i = 0; ready && i < samples; ++i) {
        s->seq.store(i, std::memory_order_release);
        SleepUntilNs(NowNs() + gaps.Next());
        int64_t cpu0 = ThreadCpuNs();
        int64_t sent = NowNs();
        w.SendSignal(0, 0, on);
        writeNs.push_back(static_cast<double>(ThreadCpuNs() - cpu0));
        on ^= 1;
        Collect(s, 0, n, i, sent, &lat, &last);
        // A futex floor's turn: every floor thread asleep again by then, all woken by one call.
        // The two-hop floor's call wakes one, as a writer wakes monitors; that one wakes the rest.
        auto futexFloor = [&](std::atomic<uint32_t>* word, int ids, std::vector<double>* to,
                              std::vector<double>* toLast, bool twoHops = false) {
            SleepUntilNs(NowNs() + gaps.Next());
            int64_t at = NowNs();
            if (twoHops) s->twoHopPending.store(1);
            word->fetch_add(1);
            Futex(word, FUTEX_WAKE, twoHops ? 1 : INT_MAX);
            Collect(s, ids, n, i, at, to, toLast);
        };
        if (floors & kFutexFloor) futexFloor(&s->futexWord, futexIds, &futexLat, &futexLast);
        if (floors & kSecondFutexFloor) futexFloor(&s->futexWord2, futex2Ids, &futex2Lat, nullptr);
        if (floors & kTimedFloor) futexFloor(&s->timedWord, timedIds, &timedLat, nullptr);
        if (floors & kTwoHopFloor)
            futexFloor(&s->twoHopWord, twoHopIds, &twoHopLat, &twoHopLast, true);
        if (floors & kEventfdFloor) {
            SleepUntilNs(NowNs() + gaps.Next());
            sent = NowNs();
            uint64_t one = 1;
            for (int efd : efds)
                if (write(efd, &one, sizeof one) != sizeof one) ready = false;
            Collect(s, eventfdIds, n, i, sent, &efdLat);
        }
        if ((i + 1) % ((samples + 2) / 3) == 0 || i + 1 == samples) {
            cut.push_back(lat.size());
            cutLast.push_back(last.size());
            cutFutex.push_back(futexLat.size());
            cutFutexLast.push_back(futexLast.size());
            cutEfd.push_back(efdLat.size());
            cutFutex2.push_back(futex2Lat.size());
        }
    }
    if (quietMs > 0) usleep(static_cast<useconds_t>(quietMs) * 1000);
    SetAndWake(s->stop);
    for (std::atomic<uint32_t>* word :
         {&s->futexWord, &s->timedWord, &s->futexWord2, &s->twoHopWord}) {
        word->fetch_add(1);
        Futex(word, FUTEX_WAKE, INT_MAX);
    }
    uint64_t one = 1;
    for (int efd : efds) (void)!write(efd, &one, sizeof one);
    run.ok = ready;
    for (FILE* f : kids)
        if (!FinishChild(f, nullptr)) run.ok = false;
    for (int efd : efds) close(efd);
    // Mixed: the even monitors' share in cpuPct, the odd (polling) ones' in cpuPctPoll.
    double pct[2] = {0, 0};
    for (int k = 0; k < n; ++k)
        if (s->wallUs[k] > 0)
            pct[mixed ? k % 2 : 0] +=
                100.0 * static_cast<double>(s->cpuUs[k]) / static_cast<double>(s->wallUs[k]);
    run.cpuPct = mixed ? pct[0] / ((n + 1) / 2) : pct[0] / n;
    run.cpuPctPoll = mixed && n > 1 ? pct[1] / (n / 2) : 0;
    run.seen = lat.size();
    run.sent = static_cast<size_t>(n) * samples;
    run.us = Summarise(lat);
    run.last = Summarise(last);
    run.futex = Summarise(futexLat);
    run.futexLast = Summarise(futexLast);
    run.futex2 = Summarise(futex2Lat);
    run.twoHopLast = Summarise(twoHopLast);
    run.eventfd = Summarise(efdLat);
    run.timed = Summarise(timedLat);
    run.writeNs = Summarise(writeNs);
    auto part = [](const std::vector<double>& v, const std::vector<size_t>& cuts, size_t k) {
        size_t from = k == 0 ? 0 : cuts[k - 1];
        return Summarise(std::vector<double>(v.begin() + from, v.begin() + cuts[k]));
    };
    for (size_t k = 0; k < cut.size(); ++k) {
        Stats a = part(lat, cut, k), l = part(last, cutLast, k);
        Stats f = part(futexLat, cutFutex, k), fl = part(futexLast, cutFutexLast, k);
        Stats e = part(efdLat, cutEfd, k);
        if (floors & kSecondFutexFloor) {
            Stats f2 = part(futex2Lat, cutFutex2, k);
            run.aaRatio.push_back(f.median > 0 ? f2.median / f.median : 0);
        }
        run.medianRatio.push_back(f.median > 0 ? a.median / f.median : 0);
        run.p99Ratio.push_back(f.p99 > 0 ? a.p99 / f.p99 : 0);
        run.eventfdRatio.push_back(e.median > 0 ? a.median / e.median : 0);
        run.lastRatio.push_back(fl.median > 0 ? l.median / fl.median : 0);
    }
    return run;
}

// "held in k of 3 thirds" for a goal of ratio <= bound.
std::string Held(const std::vector<double>& ratios, double bound) {
    int held = 0;
    std::string all;
    for (double r : ratios) {
        if (r > 0 && r <= bound) ++held;
        all += Fmt("%s%.2f", all.empty() ? "" : ", ", r);
    }
    return Fmt("held in %d of %zu thirds of the run (%s)", held, ratios.size(), all.c_str());
}

std::string LatencyText(const WatchRun& r) {
    return Fmt("median %.0f us, p99 %.0f us, CPU %.3f %%/process (%zu/%zu seen)", r.us.median,
               r.us.p99, r.cpuPct, r.seen, r.sent);
}

}  // namespace

int ChildWatch(int argc, char** argv) {
    if (argc < 3) return 2;
    int id = atoi(argv[0]);
    DWORD period = static_cast<DWORD>(atoi(argv[1]));
    bool wake = atoi(argv[2]) != 0;
    if (argc > 3 && atoi(argv[3]) >= 0 && !PinThread(atoi(argv[3]))) return 4;
    WatchClient c(period, id);
    if (!c.Create() || !c.SetWakeOnChange(wake) || !c.StartThread()) return 3;
    WatchShared* s = c.shared();
    usleep(1200 * 1000);  // past the first tick, which comes 1 s after the start
    s->ready.fetch_add(1);
    WaitAtLeast(s->go, 1, 120LL * 1000000000);
    int64_t cpu0 = CpuUs(), t0 = NowNs();
    SleepUntilSet(s->stop, 600LL * 1000000000);
    s->cpuUs[id].store(CpuUs() - cpu0);
    s->wallUs[id].store((NowNs() - t0) / 1000);
    c.StopThread();
    printf("ok\n");
    return 0;
}

// A floor process: one thread that stamps as soon as it wakes, asleep on a shared futex word
// (efd -1 the first, -3 the second, -2 the first with a time-out on each sleep) or in read() on
// the eventfd it inherited; pinned to a CPU when given one.
int ChildFutexPong(int argc, char** argv) {
    int id = argc > 0 ? atoi(argv[0]) : 0;
    int efd = argc > 1 ? atoi(argv[1]) : -1;
    if (argc > 2 && atoi(argv[2]) >= 0 && !PinThread(atoi(argv[2]))) return 4;
    WatchClient c(100, id);
    if (!c.Create()) return 3;
    WatchShared* s = c.shared();
    auto stamp = [&] {
        int64_t t = NowNs();
        int i = s->seq.load(std::memory_order_acquire);
        if (i >= 0 && i < kMaxSamples && s->stamp[id][i].load() == 0) s->stamp[id][i].store(t);
    };
    std::atomic<uint32_t>* word = efd == -2   ? &s->timedWord
                                  : efd == -3 ? &s->futexWord2
                                  : efd == -4 ? &s->twoHopWord
                                              : &s->futexWord;
    uint32_t seen = word->load();
    s->ready.fetch_add(1);
    while (!s->stop.load()) {
        if (efd == -2) {
            timespec ts{0, 10 * 1000 * 1000};
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &ts, nullptr,
                    0);
            uint32_t now = word->load();
            if (now == seen) continue;
            seen = now;
            if (!s->stop.load()) stamp();
            continue;
        }
        if (efd >= 0) {
            uint64_t v;
            if (read(efd, &v, sizeof v) != sizeof v) return 5;
            if (!s->stop.load()) stamp();
            continue;
        }
        Futex(word, FUTEX_WAIT, seen);
        uint32_t now = word->load();
        if (now == seen) continue;
        seen = now;
        // The one the writer woke passes the wake-up on first, as a monitor does.
        if (efd == -4 && s->twoHopPending.exchange(0) != 0) Futex(word, FUTEX_WAKE, INT_MAX);
        if (!s->stop.load()) stamp();
    }
    printf("ok\n");
    return 0;
}

namespace {

// The writer's CPU per write over bursts of 10,000 changes, the median of `bursts`, with the
// monitors (if any) asleep again between the bursts.
double BurstCpuNs(WatchClient& w, int bursts, std::vector<double>* each = nullptr) {
    std::vector<double> per;
    for (int b = 0; b < bursts; ++b) {
        usleep(30 * 1000);
        int64_t c0 = ThreadCpuNs();
        for (int i = 0; i < 10000; ++i) w.SendSignal(3, i % 64, (i / 64) & 1);
        per.push_back(static_cast<double>(ThreadCpuNs() - c0) / 10000);
    }
    if (each) *each = per;
    return Summarise(per).median;
}

// n monitoring processes that only wait, for a burst figure.
std::vector<FILE*> StartWatchers(WatchClient& w, int n, bool wake) {
    WatchShared* s = w.shared();
    memset(static_cast<void*>(s), 0, sizeof *s);
    s->seq.store(-1);
    std::vector<FILE*> kids;
    for (int i = 0; i < n; ++i) kids.push_back(StartChild(Fmt("watch %d 10 %d", i, wake ? 1 : 0)));
    WaitAtLeast(s->ready, n, 120LL * 1000000000);
    s->go.store(1, std::memory_order_release);
    return kids;
}

bool StopWatchers(WatchClient& w, std::vector<FILE*>& kids) {
    SetAndWake(w.shared()->stop);
    bool ok = true;
    for (FILE* f : kids)
        if (!FinishChild(f, nullptr)) ok = false;
    return ok;
}
}  // namespace

void RunWakeLatency() {
    WatchClient w(100, 0);
    if (!w.Create()) return;
    const int counts[] = {1, 8, 32, 64};
    int order = 200;
    double writeNs1 = 0;
    for (int n : counts) {
        int samples = n <= 8 ? 300 : 100;
        // One monitor is measured pinned, against floors pinned alike; more would share a CPU.
        WatchRun wake = Watch(w, n, true, samples,
                              n == 1 ? kFutexFloor | kEventfdFloor | kTimedFloor | kSecondFutexFloor
                              : n <= 8 ? kFutexFloor | kEventfdFloor
                                       : 0,
                              0, n == 1);
        WatchRun poll = Watch(w, n, false, n <= 8 ? 150 : 100, kNoFloor);
        double cpuRatio = poll.cpuPct > 0 ? wake.cpuPct / poll.cpuPct : 0;
        AddRow(order++, Fmt("monitors at scale, %d process%s at 10 ms", n, n == 1 ? "" : "es"),
               "wake: " + LatencyText(wake), "polling: " + LatencyText(poll),
               Fmt("CPU %.2fx", cpuRatio), "report", -1,
               Fmt("changes every 2-6 ms; CPU of each process over the run"));
        if (n == 1) writeNs1 = wake.writeNs.median;
        if (n == 32) {
            double r = writeNs1 > 0 ? wake.writeNs.median / writeNs1 : 0;
            AddRow(order++, "one write with 32 monitors asleep: the writer's SendSignal",
                   Fmt("%.0f ns (median of %d)", wake.writeNs.median, samples),
                   Fmt("1 monitor asleep: %.0f ns", writeNs1), Fmt("%.2fx", r),
                   "<= 1.2x (waking one)", wake.ok && r > 0 && r <= 1.2,
                   "the calling thread's CPU time, its one futex wake included; the woken monitor "
                   "wakes the rest");
        }
        if (n > 8) continue;
        bool all = wake.ok && wake.seen == wake.sent;
        std::string floorText =
            Fmt("one-hop futex floor: median %.0f us, p99 %.0f us; eventfd ping: median "
                "%.0f us, p99 %.0f us",
                wake.futex.median, wake.futex.p99, wake.eventfd.median, wake.eventfd.p99);
        if (n == 1)
            floorText +=
                Fmt("; the futex floor with a 10 ms time-out on each sleep (as the pool's "
                    "thread sleeps, timed to its next tick): median %.0f us, p99 %.0f us",
                    wake.timed.median, wake.timed.p99);
        const char* procs = n == 1 ? "1 monitoring process" : "8 monitoring processes";
        if (n == 1) {
            double aa = wake.futex.median > 0 ? wake.futex2.median / wake.futex.median : 0;
            floorText += wake.pinned
                             ? "; this thread on one CPU, the monitor and every floor on another"
                             : "; not pinned (fewer than 2 CPUs, or the call failed)";
            AddRow(order++, "A/A: a second one-hop futex floor against the first: median",
                   Fmt("%.0f us (p99 %.0f us)", wake.futex2.median, wake.futex2.p99),
                   Fmt("futex floor %.0f us", wake.futex.median), Fmt("%.2fx", aa),
                   "noise floor, no goal", -1,
                   Held(wake.aaRatio, 1.15) +
                       "; two identical floor processes, each in a slot of its own: what two "
                       "one-hop wake-ups differ by in this run");
        }
        double rm = wake.futex.median > 0 ? wake.us.median / wake.futex.median : 0;
        double rp = wake.futex.p99 > 0 ? wake.us.p99 / wake.futex.p99 : 0;
        double re = wake.eventfd.median > 0 ? wake.us.median / wake.eventfd.median : 0;
        AddRow(order++, Fmt("change latency, wake on change, %s: median", procs),
               Fmt("%.0f us", wake.us.median), Fmt("futex floor %.0f us", wake.futex.median),
               Fmt("%.2fx", rm), n == 1 ? "<= 1.15x" : "report", n == 1 ? (all && rm <= 1.15) : -1,
               Held(wake.medianRatio, 1.15) + "; " + floorText +
                   Fmt("; polling %.0f us", poll.us.median));
        AddRow(order++, Fmt("change latency, wake on change, %s: p99", procs),
               Fmt("%.0f us (max %.0f)", wake.us.p99, wake.us.max),
               Fmt("futex floor %.0f us", wake.futex.p99), Fmt("%.2fx", rp),
               n == 1 ? "<= 1.3x" : "report", n == 1 ? (all && rp <= 1.3) : -1,
               Held(wake.p99Ratio, 1.3) + Fmt("; polling p99 %.0f us", poll.us.p99));
        AddRow(order++,
               Fmt("change latency, wake on change, %s: median against an eventfd ping", procs),
               Fmt("%.0f us", wake.us.median), Fmt("eventfd %.0f us", wake.eventfd.median),
               Fmt("%.2fx", re), n == 1 ? "<= 1.1x" : "report", n == 1 ? (all && re <= 1.1) : -1,
               Held(wake.eventfdRatio, 1.1));
    }

    // The last of 128 waking monitors against 128 processes woken by one bare futex wake.
    {
        const int n = 128;
        WatchRun wake = Watch(w, n, true, 180, kFutexFloor);
        WatchRun spread = Watch(w, n, true, 180, kFutexFloor | kTwoHopFloor);
        double r = wake.futexLast.median > 0 ? wake.last.median / wake.futexLast.median : 0;
        AddRow(
            order++, "change latency to the last of 128 waking monitors: median",
            Fmt("%.0f us (p99 %.0f, %zu/%zu seen)", wake.last.median, wake.last.p99, wake.seen,
                wake.sent),
            Fmt("last of 128 woken by one futex wake %.0f us", wake.futexLast.median),
            Fmt("%.2fx", r), "<= 1.5x", wake.ok && wake.seen == wake.sent && r <= 1.5,
            Held(wake.lastRatio, 1.5) + Fmt("; median over every monitor %.0f us (floor %.0f us)",
                                            wake.us.median, wake.futex.median));
        // How much of that the spread costs by itself: the same floor processes, but woken the
        // way a writer wakes monitors (one, which wakes the rest).
        double r2 =
            spread.twoHopLast.median > 0 ? spread.last.median / spread.twoHopLast.median : 0;
        AddRow(order++, "  same, against 128 woken in two hops (one by the writer, the rest by it)",
               Fmt("%.0f us", spread.last.median),
               Fmt("last of 128 woken in two hops %.0f us", spread.twoHopLast.median),
               Fmt("%.2fx", r2), "report", -1,
               Fmt("a run of its own, with both floors: the two-hop floor is %.2fx the one-hop "
                   "floor (%.0f us)",
                   spread.futexLast.median > 0 ? spread.twoHopLast.median / spread.futexLast.median
                                               : 0,
                   spread.futexLast.median));
        // Idle: no change for 3 s, 128 of each kind side by side over the same seconds, so that
        // what else the machine does meanwhile weighs on both alike.
        WatchRun idle = Watch(w, 2 * n, true, 0, kNoFloor, 3000, false, true);
        double c = idle.cpuPctPoll > 0 ? idle.cpuPct / idle.cpuPctPoll : 0;
        AddRow(order++, "idle CPU of 128 waking monitors (no change for 3 s)",
               Fmt("%.3f %%/process", idle.cpuPct),
               Fmt("128 polling %.3f %%/process", idle.cpuPctPoll), Fmt("%.2fx", c), "<= 1.1x",
               idle.ok && c <= 1.1,
               "getrusage of each process over the quiet seconds, averaged; period 10 ms; both "
               "kinds in one run");
    }

    // The writer's CPU per write in a burst: 32 waking monitors against none (and 32 polling).
    {
        double none = BurstCpuNs(w, 7);
        std::vector<FILE*> kids = StartWatchers(w, 32, true);
        std::vector<double> eachWaking;
        double waking = BurstCpuNs(w, 7, &eachWaking);
        bool ok = StopWatchers(w, kids);
        kids = StartWatchers(w, 32, false);
        double polling = BurstCpuNs(w, 7);
        ok = StopWatchers(w, kids) && ok;
        double none2 = BurstCpuNs(w, 7);  // A/A: the same figure again after both
        double base = std::min(none, none2);
        double r = base > 0 ? waking / base : 0;
        int held = 0;
        for (double v : eachWaking)
            if (base > 0 && v / base <= 2.0) ++held;
        AddRow(order++,
               "burst of 10,000 changes, 32 processes monitoring with wake on change: writer's CPU",
               Fmt("%.1f ns/write", waking), Fmt("no monitor %.1f ns/write", base), Fmt("%.2fx", r),
               "<= 2x", ok && r <= 2.0,
               Fmt("median of 7 bursts (thread CPU time), %d of 7 within 2x; no monitor before "
                   "%.1f and "
                   "after %.1f ns/write (A/A %.2fx); 32 polling monitors %.1f ns/write",
                   held, none, none2, none > 0 ? none2 / none : 0, polling));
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
        AddRow(230 + monitors,
               Fmt("burst of 10,000 changes, %d monitor%s asleep: writers' wake calls", monitors,
                   monitors == 1 ? "" : "s"),
               ok ? Fmt("%lld calls", calls) : std::string("failed"),
               Fmt("%lld monitor wake-ups", wakeUps),
               Fmt("%.2f calls/wake-up", wakeUps > 0 ? double(calls) / double(wakeUps) : 0.0),
               "<= 1 call per wake-up", ok && calls <= wakeUps,
               Fmt("%lld changes reported; %.0f ns per write in the burst", changes,
                   double(ns) / 10000));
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
            value += Fmt("%s%d: %d threads, %d fds, %.0f KiB", value.empty() ? "" : "; ", n, tasks,
                         fds, static_cast<double>(rss) / 1024);
        }
        const char* what = strcmp(mode, "stopped") == 0 ? "holding a region, monitor stopped"
                           : strcmp(mode, "poll") == 0  ? "monitor started, polling"
                                                        : "monitor started, wake on change";
        AddRow(order++, Fmt("per-object cost, %s (1, 10, 100 objects)", what), value, "-", "-",
               "report", -1,
               "added to one process; resident memory includes the touched region pages");
    }
}

}  // namespace bench
