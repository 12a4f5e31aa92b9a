// The figures that need several processes: SendSignal from 2, 4 and 8 processes against a named
// POSIX semaphore around the same update, a change's latency from one process's SendSignal to
// another's callback, and the threads and CPU of an idle started object. Each helper process is
// this program again, started with "--child <role>"; they meet in the region's data area.
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "bench.h"

namespace bench {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool WaitFor(const std::atomic<int>& v, int want, int64_t timeoutNs) {
    int64_t end = NowNs() + timeoutNs;
    while (v.load(std::memory_order_acquire) < want) {
        if (NowNs() > end) return false;
        usleep(200);
    }
    return true;
}

std::string SemName() {
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    return std::string("/") + (prefix ? prefix : "") + "bench_sem";
}

struct ContendResult {
    double nsPerWrite = 0, fairness = 0;
    long lost = 0, writes = 0;
    bool ok = false;
};

// n processes, each flipping its own bit of word 0 for a fixed time, with the library's lock or
// with the semaphore. After each write the process checks that its bit holds what it wrote: only
// it writes that bit, so any other value means someone's update overwrote it.
ContendResult Contend(Client& c, const char* method, int n, int durationMs) {
    ContendResult res;
    Shared* s = c.shared();
    s->ready.store(0);
    s->go.store(0);
    s->stop.store(0);
    c.ClearSignalData();
    std::vector<FILE*> kids;
    for (int i = 0; i < n; ++i) kids.push_back(StartChild(Fmt("contend %s %d %s", method, i, SemName().c_str())));
    bool ready = WaitFor(s->ready, n, 20LL * 1000000000);
    int64_t t0 = NowNs();
    s->go.store(1, std::memory_order_release);
    usleep(durationMs * 1000);
    s->stop.store(1, std::memory_order_release);
    int64_t t1 = NowNs();
    long most = 0, fewest = -1;
    res.ok = ready;
    std::vector<std::string> lines(n);
    for (int i = 0; i < n; ++i)
        if (!FinishChild(kids[i], &lines[i])) res.ok = false;
    // Read once every process has finished its last write.
    unsigned long long word = __atomic_load_n(c.word(0), __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; ++i) {
        long count = 0, lost = 0;
        int last = 0;
        if (sscanf(lines[i].c_str(), "%ld %ld %d", &count, &lost, &last) != 3) {
            res.ok = false;
            continue;
        }
        // The final word must hold every process's last write.
        if (((word >> i) & 1) != static_cast<unsigned long long>(last)) ++lost;
        res.writes += count;
        res.lost += lost;
        most = std::max(most, count);
        fewest = fewest < 0 ? count : std::min(fewest, count);
    }
    if (res.writes > 0) res.nsPerWrite = static_cast<double>(t1 - t0) / static_cast<double>(res.writes);
    res.fairness = most > 0 ? static_cast<double>(fewest) / static_cast<double>(most) : 0;
    return res;
}

}  // namespace

int ChildContend(int argc, char** argv) {
    if (argc < 3) return 2;
    bool lib = strcmp(argv[0], "lib") == 0;
    int bit = atoi(argv[1]);
    Client c(100, false);
    if (!c.Create()) return 3;
    sem_t* sem = nullptr;
    if (!lib) {
        sem = sem_open(argv[2], 0);
        if (sem == SEM_FAILED) return 4;
    }
    Shared* s = c.shared();
    unsigned long long* w = c.word(0);
    const unsigned long long mask = 1ull << bit;
    s->ready.fetch_add(1);
    while (!s->go.load(std::memory_order_acquire)) CpuRelax();
    long count = 0, lost = 0;
    int on = 1;
    while (!s->stop.load(std::memory_order_relaxed)) {
        if (lib) {
            c.SendSignal(0, bit, on);
        } else {
            while (sem_wait(sem) != 0) {
            }
            unsigned long long v = __atomic_load_n(w, __ATOMIC_RELAXED);
            __atomic_store_n(w, on ? (v | mask) : (v & ~mask), __ATOMIC_RELAXED);
            sem_post(sem);
        }
        if (((__atomic_load_n(w, __ATOMIC_RELAXED) & mask) != 0) != (on != 0)) ++lost;
        on ^= 1;
        ++count;
    }
    printf("%ld %ld %d\n", count, lost, on ^ 1);
    if (sem) sem_close(sem);
    return 0;
}

void RunContention() {
    Client c(100, false);
    if (!c.Create()) return;
    sem_t* sem = sem_open(SemName().c_str(), O_CREAT, 0600, 1);
    if (sem == SEM_FAILED) {
        fprintf(stderr, "sem_open failed\n");
        return;
    }
    const int counts[] = {2, 4, 8};
    for (int k = 0; k < 3; ++k) {
        int n = counts[k];
        ContendResult lib = Contend(c, "lib", n, 600);
        ContendResult sem = Contend(c, "sem", n, 600);
        double r = sem.nsPerWrite > 0 ? lib.nsPerWrite / sem.nsPerWrite : 0;
        bool sound = lib.ok && sem.ok && lib.lost == 0 && lib.fairness >= 0.5;
        int verdict = n == 2 ? sound : (sound && r <= 0.5);
        AddRow(20 + k, Fmt("SendSignal from %d processes, one word", n),
               Fmt("%.1f ns/write, fair %.2f, lost %ld", lib.nsPerWrite, lib.fairness, lib.lost),
               Fmt("semaphore %.1f ns/write, fair %.2f, lost %ld", sem.nsPerWrite, sem.fairness, sem.lost),
               Fmt("%.2fx", r), n == 2 ? "lost 0, fair >= 0.5" : "<= 0.5x, lost 0, fair >= 0.5",
               verdict);
    }
    sem_close(sem);
    sem_unlink(SemName().c_str());
}

int ChildMonitor(int argc, char** argv) {
    DWORD period = argc > 0 ? static_cast<DWORD>(atoi(argv[0])) : 10;
    Client c(period, true);
    c.stampChanges = true;
    if (!c.Create()) return 3;
    Shared* s = c.shared();
    s->t0.store(NowNs(), std::memory_order_release);
    if (!c.StartThread()) return 4;
    s->ready.store(1, std::memory_order_release);
    WaitFor(s->stop, 1, 120LL * 1000000000);
    c.StopThread();
    printf("ok\n");
    return 0;
}

void RunCrossProcessLatency() {
    const int period = 10;
    const int64_t P = period * 1000000LL;
    const int samples = 200;
    Client c(100, false);
    if (!c.Create()) return;
    c.ClearSignalData();
    Shared* s = c.shared();
    s->ready.store(0);
    s->stop.store(0);
    s->seq.store(-1);
    FILE* kid = StartChild(Fmt("monitor %d", period));
    if (!WaitFor(s->ready, 1, 20LL * 1000000000)) {
        FinishChild(kid, nullptr);
        return;
    }
    const int64_t firstTick = s->t0.load() + 1000000000LL;
    std::vector<double> lat;
    int on = 1;
    for (int i = 0; i < samples; ++i) {
        // Send times spread evenly over the period (in a scrambled order), so that the median
        // is period/2 plus what the monitor adds, without sampling noise.
        double phase = ((i * 73) % samples + 0.5) / samples;
        int64_t now = NowNs();
        int64_t k = now < firstTick ? 0 : (now - firstTick) / P + 1;
        int64_t t = firstTick + (k - 1) * P + static_cast<int64_t>(phase * static_cast<double>(P));
        while (t < now + 200000) t += P;
        s->stamp[i].store(0);
        s->seq.store(i, std::memory_order_release);
        SleepUntilNs(t);
        int64_t sent = NowNs();
        c.SendSignal(0, 0, on);
        on ^= 1;
        int64_t deadline = sent + 1000000000LL;
        while (s->stamp[i].load(std::memory_order_acquire) == 0 && NowNs() < deadline) usleep(100);
        int64_t got = s->stamp[i].load();
        if (got) lat.push_back(static_cast<double>(got - sent) / 1e6);
    }
    s->stop.store(1, std::memory_order_release);
    FinishChild(kid, nullptr);
    Stats st = Summarise(lat);
    double half = period / 2.0;
    bool all = static_cast<int>(lat.size()) == samples;
    AddRow(70, Fmt("change latency across processes, period %d ms: median", period),
           Fmt("%.2f ms (%zu/%d seen)", st.median, lat.size(), samples),
           Fmt("period/2 = %.2f ms", half), Fmt("%+.2f ms", st.median - half), "<= period/2 + 0.3 ms",
           all && st.median <= half + 0.3);
    AddRow(71, Fmt("change latency across processes, period %d ms: p99", period),
           Fmt("%.2f ms (max %.2f)", st.p99, st.max), Fmt("period = %d ms", period),
           Fmt("%+.2f ms", st.p99 - period), "<= period + 0.5 ms", all && st.p99 <= period + 0.5);
}

int ChildIdle(int argc, char** argv) {
    bool wake = argc > 0 && strcmp(argv[0], "wake") == 0;
    int before = TaskCount();
    Client c(100, true);
    if (!c.Create() || !c.SetWakeOnChange(wake) || !c.StartThread()) return 3;
    usleep(1500 * 1000);  // past the first tick
    int started = TaskCount();
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    int64_t t0 = NowNs();
    usleep(4000 * 1000);
    getrusage(RUSAGE_SELF, &r1);
    int64_t t1 = NowNs();
    int after = TaskCount();
    auto us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    printf("%d %lld %lld %d\n", std::max(started, after) - before,
           static_cast<long long>(us(r1) - us(r0)), static_cast<long long>((t1 - t0) / 1000),
           c.ticks.load());
    return 0;
}

namespace {
struct IdleResult {
    bool ok = false;
    int threads = -1, ticks = 0;
    long long cpuUs = 0, wallUs = 1;
    double pct() const { return 100.0 * static_cast<double>(cpuUs) / static_cast<double>(wallUs); }
};
IdleResult Idle(FILE* child) {
    IdleResult r;
    std::string line;
    r.ok = FinishChild(child, &line) &&
           sscanf(line.c_str(), "%d %lld %lld %d", &r.threads, &r.cpuUs, &r.wallUs, &r.ticks) == 4;
    return r;
}
}  // namespace

void RunIdle() {
    // Side by side, over the same seconds, so that the machine's load weighs on both alike.
    FILE* pollChild = StartChild("idle poll");
    FILE* wakeChild = StartChild("idle wake");
    IdleResult poll = Idle(pollChild);
    IdleResult wake = Idle(wakeChild);
    if (!poll.ok || !wake.ok) {
        AddRow(110, "idle started object (period 100 ms)", "failed", "-", "-", "<= 2 threads", 0);
        return;
    }
    AddRow(110, "idle started object (period 100 ms): threads", Fmt("%d threads", poll.threads), "-",
           "-", "<= 2", poll.threads <= 2);
    AddRow(111, "idle started object (period 100 ms): CPU",
           Fmt("%.3f %% of a core (%lld us in %.1f s)", poll.pct(), poll.cpuUs,
               static_cast<double>(poll.wallUs) / 1e6),
           "-", "-", "<= 0.1 %", poll.pct() <= 0.1);
    AddRow(112, "idle started object with wake on change: threads", Fmt("%d threads", wake.threads),
           Fmt("polling %d", poll.threads), "-", "report", -1, "the waiter thread is the one more");
    // Both measured over the same 4 s; the two processes' figures differ by some per cent with
    // the machine's noise alone, so the goal allows the polling figure plus 10 %.
    double r = poll.cpuUs > 0 ? static_cast<double>(wake.cpuUs) / static_cast<double>(poll.cpuUs) : 0;
    AddRow(113, "idle started object with wake on change: CPU",
           Fmt("%.3f %% of a core (%lld us)", wake.pct(), wake.cpuUs),
           Fmt("polling %.3f %% (%lld us)", poll.pct(), poll.cpuUs), Fmt("%.2fx", r),
           "<= polling + 10 %", r <= 1.1,
           Fmt("ticks in 5.5 s: polling %d, wake %d; the waiter sleeps up to 10 s", poll.ticks,
               wake.ticks));
}

}  // namespace bench
