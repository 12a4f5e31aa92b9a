// The figures that need several processes: SendSignal from 2 to 16 processes (and as many as
// the affinity mask allows CPUs, and twice that) against a process-shared robust pthread mutex and a named POSIX
// semaphore around the same update, a change's latency from one process's SendSignal to
// another's callback, and the threads and CPU of an idle started object. Each helper process is
// this program again, started with "--child <role>"; they meet in the region's data area.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <new>

#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "bench/bench.h"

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

std::string MutexName() {
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    return std::string("/") + (prefix ? prefix : "") + "bench_mutex";
}

// The mutex baselines, in one named object of their own: a process-shared robust pthread mutex,
// and Boost.Interprocess's interprocess_mutex (a process-shared pthread mutex in the region),
// which is what a user would most likely pick.
struct Mutexes {
    pthread_mutex_t robust;
    boost::interprocess::interprocess_mutex boost;
};

Mutexes* MapMutex(bool create) {
    int fd = shm_open(MutexName().c_str(), O_RDWR | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, sizeof(Mutexes)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(Mutexes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto* m = static_cast<Mutexes*>(p);
    if (create) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&m->robust, &a);
        pthread_mutexattr_destroy(&a);
        new (&m->boost) boost::interprocess::interprocess_mutex;
    }
    return m;
}

void LockRobust(pthread_mutex_t* m) {
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

struct ContendResult {
    double nsPerWrite = 0, fairness = 0;
    // What the scheduler gave the writers, fewest over most: their CPU time, and their writes per
    // CPU second. With more writers than CPUs the first bounds the fairness any lock can reach
    // without leaving CPUs idle; the second is the lock's own share.
    double cpuFairness = 0, perCpuFairness = 0;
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
    for (int i = 0; i < n; ++i)
        kids.push_back(StartChild(Fmt("contend %s %d %s", method, i, SemName().c_str())));
    bool ready = WaitFor(s->ready, n, 20LL * 1000000000);
    int64_t t0 = NowNs();
    s->go.store(1, std::memory_order_release);
    usleep(durationMs * 1000);
    s->stop.store(1, std::memory_order_release);
    int64_t t1 = NowNs();
    long most = 0, fewest = -1;
    double cpuMost = 0, cpuFewest = -1, rateMost = 0, rateFewest = -1;
    res.ok = ready;
    std::vector<std::string> lines(n);
    for (int i = 0; i < n; ++i)
        if (!FinishChild(kids[i], &lines[i])) res.ok = false;
    // Read once every process has finished its last write.
    unsigned long long word = __atomic_load_n(c.word(0), __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; ++i) {
        long count = 0, lost = 0, cpuUs = 0;
        int last = 0;
        if (sscanf(lines[i].c_str(), "%ld %ld %d %ld", &count, &lost, &last, &cpuUs) != 4) {
            res.ok = false;
            continue;
        }
        // The final word must hold every process's last write.
        if (((word >> i) & 1) != static_cast<unsigned long long>(last)) ++lost;
        res.writes += count;
        res.lost += lost;
        most = std::max(most, count);
        fewest = fewest < 0 ? count : std::min(fewest, count);
        double cpu = static_cast<double>(std::max(cpuUs, 1L));
        double rate = static_cast<double>(count) / cpu;
        cpuMost = std::max(cpuMost, cpu);
        cpuFewest = cpuFewest < 0 ? cpu : std::min(cpuFewest, cpu);
        rateMost = std::max(rateMost, rate);
        rateFewest = rateFewest < 0 ? rate : std::min(rateFewest, rate);
    }
    res.cpuFairness = cpuMost > 0 ? cpuFewest / cpuMost : 0;
    res.perCpuFairness = rateMost > 0 ? rateFewest / rateMost : 0;
    if (res.writes > 0)
        res.nsPerWrite = static_cast<double>(t1 - t0) / static_cast<double>(res.writes);
    res.fairness = most > 0 ? static_cast<double>(fewest) / static_cast<double>(most) : 0;
    return res;
}

// The median round by time per write, with the median fairness of the rounds; every round's lost
// updates and failures count.
ContendResult Median(std::vector<ContendResult> v) {
    ContendResult res;
    std::vector<double> fair, cpuFair, perCpuFair;
    for (const ContendResult& r : v) {
        res.lost += r.lost;
        fair.push_back(r.fairness);
        cpuFair.push_back(r.cpuFairness);
        perCpuFair.push_back(r.perCpuFairness);
    }
    bool ok = true;
    for (const ContendResult& r : v) ok = ok && r.ok;
    std::sort(v.begin(), v.end(), [](const ContendResult& a, const ContendResult& b) {
        return a.nsPerWrite < b.nsPerWrite;
    });
    std::sort(fair.begin(), fair.end());
    std::sort(cpuFair.begin(), cpuFair.end());
    std::sort(perCpuFair.begin(), perCpuFair.end());
    res.cpuFairness = cpuFair[cpuFair.size() / 2];
    res.perCpuFairness = perCpuFair[perCpuFair.size() / 2];
    res.nsPerWrite = v[v.size() / 2].nsPerWrite;
    res.writes = v[v.size() / 2].writes;
    res.fairness = fair[fair.size() / 2];
    res.ok = ok;
    return res;
}

}  // namespace

int ChildContend(int argc, char** argv) {
    if (argc < 3) return 2;
    bool lib = strcmp(argv[0], "lib") == 0;
    bool robust = strcmp(argv[0], "mutex") == 0;
    bool boostMutex = strcmp(argv[0], "boost") == 0;
    int bit = atoi(argv[1]);
    Client c(100, false);
    if (!c.Create()) return 3;
    sem_t* sem = nullptr;
    Mutexes* mutex = nullptr;
    if (robust || boostMutex) {
        mutex = MapMutex(false);
        if (!mutex) return 4;
    } else if (!lib) {
        sem = sem_open(argv[2], 0);
        if (sem == SEM_FAILED) return 4;
    }
    Shared* s = c.shared();
    unsigned long long* w = c.word(0);
    const unsigned long long mask = 1ull << bit;
    s->ready.fetch_add(1);
    while (!s->go.load(std::memory_order_acquire)) CpuRelax();
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    long count = 0, lost = 0;
    int on = 1;
    while (!s->stop.load(std::memory_order_relaxed)) {
        if (lib) {
            c.SendSignal(0, bit, on);
        } else if (robust) {
            LockRobust(&mutex->robust);
            unsigned long long v = __atomic_load_n(w, __ATOMIC_RELAXED);
            __atomic_store_n(w, on ? (v | mask) : (v & ~mask), __ATOMIC_RELAXED);
            pthread_mutex_unlock(&mutex->robust);
        } else if (boostMutex) {
            mutex->boost.lock();
            unsigned long long v = __atomic_load_n(w, __ATOMIC_RELAXED);
            __atomic_store_n(w, on ? (v | mask) : (v & ~mask), __ATOMIC_RELAXED);
            mutex->boost.unlock();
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
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    long cpuUs = (cpu1.tv_sec - cpu0.tv_sec) * 1000000L + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000;
    printf("%ld %ld %d %ld\n", count, lost, on ^ 1, cpuUs);
    if (sem) sem_close(sem);
    return 0;
}

void RunContention() {
    Client c(100, false);
    if (!c.Create()) return;
    sem_t* sem = sem_open(SemName().c_str(), O_CREAT, 0600, 1);
    Mutexes* mutex = MapMutex(true);
    if (sem == SEM_FAILED || !mutex) {
        fprintf(stderr, "sem_open or the robust mutex failed\n");
        return;
    }
    // One bit per process in word 0, so at most 64; every count in one run, each method with
    // the same processes and duration.
    int cpus = AffinityCpus();
    struct Count {
        int n;
        const char* what;
    };
    std::vector<Count> counts = {{2, ""},
                                 {4, ""},
                                 {8, ""},
                                 {12, ""},
                                 {16, ""},
                                 {std::min(cpus, 64), " (= CPUs)"},
                                 {std::min(2 * cpus, 64), " (2x CPUs)"}};
    const int order = 20;  // one place in the table, in this order
    for (const Count& k : counts) {
        int n = k.n;
        // The methods take turns, three rounds each, and each keeps its median round: a load
        // that other work puts on the machine then falls on all of them alike.
        constexpr int kMethods = 4, kRounds = 3;
        std::vector<ContendResult> rounds[kMethods];
        const char* methods[kMethods] = {"lib", "mutex", "boost", "sem"};
        for (int round = 0; round < kRounds; ++round)
            for (int m = 0; m < kMethods; ++m) rounds[m].push_back(Contend(c, methods[m], n, 300));
        ContendResult med[kMethods];
        for (int m = 0; m < kMethods; ++m) med[m] = Median(rounds[m]);
        const ContendResult& lib = med[0];
        const ContendResult& rob = med[1];
        const ContendResult& bst = med[2];
        const ContendResult& sm = med[3];
        // Rounds in which the lock beat both mutexes of the same round: how often the verdict holds.
        int held = 0;
        for (int round = 0; round < kRounds; ++round) {
            double ours = rounds[0][round].nsPerWrite;
            if (ours > 0 && rounds[1][round].nsPerWrite >= ours &&
                rounds[2][round].nsPerWrite >= ours)
                ++held;
        }
        // Throughput against a mutex's: its time per write over ours.
        auto ratio = [&](const ContendResult& other) {
            return lib.nsPerWrite > 0 ? other.nsPerWrite / lib.nsPerWrite : 0;
        };
        double r = ratio(rob), rb = ratio(bst);
        bool fairGoal = true;
        bool sound =
            lib.ok && rob.ok && bst.ok && lib.lost == 0 && (!fairGoal || lib.fairness >= 0.5);
        AddRow(
            order, Fmt("SendSignal from %d processes%s, one word", n, k.what),
            Fmt("%.1f ns/write, fair %.2f, lost %ld", lib.nsPerWrite, lib.fairness, lib.lost),
            Fmt("robust mutex %.1f ns/write, fair %.2f, lost %ld", rob.nsPerWrite, rob.fairness,
                rob.lost),
            Fmt("%.2fx throughput", r), ">= 1.0x, lost 0, fair >= 0.5", sound && r >= 1.0,
            Fmt("beat both mutexes in %d of %d rounds; fewest over most, by the writers' CPU time "
                "%.2f (robust mutex %.2f), by writes per CPU second %.2f (robust mutex %.2f)%s",
                held, kRounds, lib.cpuFairness, rob.cpuFairness, lib.perCpuFairness,
                rob.perCpuFairness, n > cpus ? "; more writers than CPUs" : ""));
        AddRow(order, "  same, against Boost's interprocess_mutex",
               Fmt("%.1f ns/write, fair %.2f", lib.nsPerWrite, lib.fairness),
               Fmt("interprocess_mutex %.1f ns/write, fair %.2f, lost %ld", bst.nsPerWrite,
                   bst.fairness, bst.lost),
               Fmt("%.2fx throughput", rb), ">= 1.0x, lost 0, fair >= 0.5", sound && rb >= 1.0,
               Fmt("fewest over most by CPU time %.2f (interprocess_mutex %.2f)", lib.cpuFairness,
                   bst.cpuFairness));
        AddRow(order, Fmt("  same, against a named semaphore"),
               Fmt("%.1f ns/write", lib.nsPerWrite),
               Fmt("semaphore %.1f ns/write, fair %.2f, lost %ld", sm.nsPerWrite, sm.fairness,
                   sm.lost),
               Fmt("%.2fx throughput", lib.nsPerWrite > 0 ? sm.nsPerWrite / lib.nsPerWrite : 0),
               "-", -1);
    }
    sem_close(sem);
    sem_unlink(SemName().c_str());
    mutex->boost.~interprocess_mutex();
    munmap(mutex, sizeof(Mutexes));
    shm_unlink(MutexName().c_str());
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
           Fmt("period/2 = %.2f ms", half), Fmt("%+.2f ms", st.median - half),
           "<= period/2 + 0.3 ms", all && st.median <= half + 0.3);
    AddRow(71, Fmt("change latency across processes, period %d ms: p99", period),
           Fmt("%.2f ms (max %.2f)", st.p99, st.max), Fmt("period = %d ms", period),
           Fmt("%+.2f ms", st.p99 - period), "<= period + 0.5 ms", all && st.p99 <= period + 0.5);
}

namespace {
// Each thread's time on a processor so far, in ns, by thread id (/proc/self/task/*/schedstat).
std::map<int, long long> ThreadCpuNs() {
    std::map<int, long long> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = fopen(Fmt("/proc/self/task/%s/schedstat", e->d_name).c_str(), "r");
        long long ns = 0;
        if (f && fscanf(f, "%lld", &ns) == 1) out[atoi(e->d_name)] = ns;
        if (f) fclose(f);
    }
    closedir(d);
    return out;
}
}  // namespace

int ChildIdle(int argc, char** argv) {
    bool wake = argc > 0 && strcmp(argv[0], "wake") == 0;
    int before = TaskCount();
    Client c(100, true);
    if (!c.Create() || !c.SetWakeOnChange(wake) || !c.StartThread()) return 3;
    usleep(1500 * 1000);  // past the first tick
    int started = TaskCount();
    rusage r0, r1;
    std::map<int, long long> cpu0 = ThreadCpuNs();
    getrusage(RUSAGE_SELF, &r0);
    int64_t t0 = NowNs();
    usleep(4000 * 1000);
    getrusage(RUSAGE_SELF, &r1);
    int64_t t1 = NowNs();
    std::map<int, long long> cpu1 = ThreadCpuNs();
    // Each thread's share over the 4 s, most first, in us: which thread a difference comes from.
    std::vector<long long> perThread;
    for (const auto& kv : cpu1)
        perThread.push_back((kv.second - (cpu0.count(kv.first) ? cpu0[kv.first] : 0)) / 1000);
    std::sort(perThread.rbegin(), perThread.rend());
    std::string threads;
    for (long long us : perThread) threads += (threads.empty() ? "" : ",") + std::to_string(us);
    int after = TaskCount();
    auto us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    printf("%d %lld %lld %d %s\n", std::max(started, after) - before,
           static_cast<long long>(us(r1) - us(r0)), static_cast<long long>((t1 - t0) / 1000),
           c.ticks.load(), threads.empty() ? "-" : threads.c_str());
    return 0;
}

namespace {
struct IdleResult {
    bool ok = false;
    int threads = -1, ticks = 0;
    long long cpuUs = 0, wallUs = 1;
    std::string perThreadUs;  // each thread's CPU over the run, most first
    double pct() const { return 100.0 * static_cast<double>(cpuUs) / static_cast<double>(wallUs); }
};
IdleResult Idle(FILE* child) {
    IdleResult r;
    std::string line;
    char threads[512] = "-";
    r.ok = FinishChild(child, &line) && sscanf(line.c_str(), "%d %lld %lld %d %511s", &r.threads,
                                               &r.cpuUs, &r.wallUs, &r.ticks, threads) == 5;
    r.perThreadUs = threads;
    return r;
}
}  // namespace

void RunIdle() {
    // Eight of each kind side by side, over the same seconds, so that the machine's load weighs on
    // both alike. Started in the order p w w p, p w w p, ...: a process started later in a group
    // was measured to cost more (as much as 1.5x between two polling ones), so neither kind may
    // be the later one more often. Each kind's figure is the median of its eight.
    constexpr int kEach = 8;
    const char* kOrder[] = {"poll", "wake", "wake", "poll"};
    FILE* children[2 * kEach];
    for (int i = 0; i < 2 * kEach; ++i)
        children[i] = StartChild(std::string("idle ") + kOrder[i % 4]);
    std::vector<IdleResult> polls, wakes;
    bool ok = true;
    for (int i = 0; i < 2 * kEach; ++i) {
        IdleResult r = Idle(children[i]);
        ok = ok && r.ok;
        (strcmp(kOrder[i % 4], "poll") == 0 ? polls : wakes).push_back(r);
    }
    if (!ok) {
        AddRow(110, "idle started object (period 100 ms)", "failed", "-", "-", "<= 2 threads", 0);
        return;
    }
    auto byCpu = [](std::vector<IdleResult>& v) {
        std::sort(v.begin(), v.end(),
                  [](const IdleResult& a, const IdleResult& b) { return a.cpuUs < b.cpuUs; });
        std::string all;
        for (const IdleResult& r : v) all += (all.empty() ? "" : ", ") + std::to_string(r.cpuUs);
        return all;
    };
    std::string pollAll = byCpu(polls), wakeAll = byCpu(wakes);
    // The median of an even number: the mean of the middle two.
    auto median = [](const std::vector<IdleResult>& v) {
        const IdleResult& a = v[v.size() / 2 - 1];
        const IdleResult& b = v[v.size() / 2];
        IdleResult m = a;
        m.cpuUs = (a.cpuUs + b.cpuUs) / 2;
        m.wallUs = (a.wallUs + b.wallUs) / 2;
        return m;
    };
    IdleResult poll = median(polls), wake = median(wakes);
    int pollThreads = 0, wakeThreads = 0;
    for (const IdleResult& r : polls) pollThreads = std::max(pollThreads, r.threads);
    for (const IdleResult& r : wakes) wakeThreads = std::max(wakeThreads, r.threads);
    AddRow(110, "idle started object (period 100 ms): threads", Fmt("%d threads", pollThreads), "-",
           "-", "<= 2", pollThreads <= 2);
    AddRow(111, "idle started object (period 100 ms): CPU",
           Fmt("%.3f %% of a core (%lld us in %.1f s, median of %d processes)", poll.pct(),
               poll.cpuUs, static_cast<double>(poll.wallUs) / 1e6, kEach),
           "-", "-", "<= 0.1 %", poll.pct() <= 0.1);
    AddRow(112, "idle started object with wake on change: threads", Fmt("%d threads", wakeThreads),
           Fmt("polling %d", pollThreads), "-", "report", -1,
           "a waiter thread where the pool cannot sleep on the count (no futex_waitv)");
    // The processes of one kind differ by tens of per cent with the machine's noise alone, so the
    // goal allows the polling figure plus 10 %; the cause column shows every process's figure.
    double r =
        poll.cpuUs > 0 ? static_cast<double>(wake.cpuUs) / static_cast<double>(poll.cpuUs) : 0;
    AddRow(113, "idle started object with wake on change: CPU",
           Fmt("%.3f %% of a core (%lld us, median of %d)", wake.pct(), wake.cpuUs, kEach),
           Fmt("polling %.3f %% (%lld us)", poll.pct(), poll.cpuUs), Fmt("%.2fx", r),
           "<= polling + 10 %", r <= 1.1,
           Fmt("ticks in 5.5 s: polling %d, wake %d; the waiter sleeps up to 10 s; each process's "
               "CPU over the 4 s (us): polling %s; wake %s; CPU by thread in the median-near wake "
               "process, most first (us): %s",
               poll.ticks, wake.ticks, pollAll.c_str(), wakeAll.c_str(),
               wakes[kEach / 2].perThreadUs.c_str()));
}

}  // namespace bench
