// The timing figures: how late the monitor's ticks come against a timerfd armed to the same
// schedule in the same run (and one timerfd against another, the noise floor), what a
// delayed-pulse SendSignal costs its caller against one eventfd wake-up of a sleeping poller,
// and how far a pulse's two writes stray from their delay and hold time.
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "bench/bench.h"

namespace bench {

Stats g_timerfdLateness{0, 0, 0};

namespace {

// The nearest expiry of "first, then every period" to t, and how late t is against it.
double LatenessUs(int64_t t, int64_t first, int64_t period) {
    double k = std::round(static_cast<double>(t - first) / static_cast<double>(period));
    return static_cast<double>(t - first - static_cast<int64_t>(k) * period) / 1000.0;
}

// A timerfd armed to "first tick one second after the start, then every period", read by a
// thread of its own; the same timer slack as the library's pool threads.
void TimerfdLateness(int64_t start, int64_t period, int ticks, std::vector<double>* out) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) return;
    int64_t first = start + 1000000000LL;
    itimerspec spec{};
    spec.it_value = {static_cast<time_t>(first / 1000000000),
                     static_cast<long>(first % 1000000000)};
    spec.it_interval = {static_cast<time_t>(period / 1000000000),
                        static_cast<long>(period % 1000000000)};
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    for (int i = 0; i < ticks; ++i) {
        uint64_t expiries;
        if (read(fd, &expiries, sizeof expiries) != sizeof expiries) break;
        out->push_back(LatenessUs(NowNs(), first, period));
    }
    close(fd);
}

}  // namespace

void RunMonitorLateness() {
    const int64_t period = 100 * 1000000LL;
    const int ticks = 201;  // the first tick and 200 after it
    // The monitor's threads and both timerfd threads on the one processor this thread runs on
    // (they inherit the mask; no two of them wake at the same instant): which processor wakes a
    // thread, and how deeply it slept, otherwise made two identical timerfds differ by up to
    // 0.6x in one run, which hid the monitor's own lateness. Restored when the figure is taken.
    PinnedThread pin(sched_getcpu());
    bool pinned = pin.ok();
    Client c(100, true);
    if (!c.Create()) return;
    std::vector<int64_t> tickTimes;
    tickTimes.reserve(ticks);
    c.tickTimes = &tickTimes;

    // The timerfds run on the same schedule shifted by a third and two thirds of a period, so
    // that no two of the three wake at the same instant. The second one measures the first:
    // their ratio is what two identical timers differ by in this run (A/A).
    // One start and stop first: the measured start's code then runs from memory, not from the
    // first page faults of the start path, which would count as lateness of every tick.
    if (!c.StartThread()) return;
    c.StopThread();
    std::vector<double> fdLate, fdLate2;
    std::thread fdThread(TimerfdLateness, NowNs() + period / 3, period, ticks, &fdLate);
    std::thread fdThread2(TimerfdLateness, NowNs() + 2 * period / 3, period, ticks, &fdLate2);
    int64_t start = NowNs();
    if (!c.StartThread()) {
        fdThread.join();
        fdThread2.join();
        return;
    }
    // One sleep past the last expected tick: a waiter that woke every few ms would wake with the
    // ticks and compete with them for a CPU.
    int64_t end = start + 1000000000LL + (ticks - 1) * period + period / 4;
    SleepUntilNs(end);
    while (c.ticks.load(std::memory_order_acquire) < ticks && NowNs() < end + 5000000000LL)
        usleep(period / 1000 / 3);
    c.StopThread();
    fdThread.join();
    fdThread2.join();

    std::vector<double> late;
    for (int64_t t : tickTimes) late.push_back(LatenessUs(t, start + 1000000000LL, period));
    Stats lib = Summarise(late), fd = Summarise(fdLate), fd2 = Summarise(fdLate2);
    g_timerfdLateness = fd;
    bool enough = late.size() >= 100 && fdLate.size() >= 100 && fdLate2.size() >= 100;
    double rm = fd.median > 0 ? lib.median / fd.median : 0;
    double rp = fd.p99 > 0 ? lib.p99 / fd.p99 : 0;
    double aa = fd.median > 0 ? fd2.median / fd.median : 0;
    AddRow(59, "A/A: a second timerfd against the first, period 100 ms: median",
           Fmt("%.0f us (p99 %.0f us)", fd2.median, fd2.p99), Fmt("timerfd %.0f us", fd.median),
           Fmt("%.2fx", aa), "noise floor, no goal", enough ? -1 : 0);
    AddRow(
        60, Fmt("monitor lateness, period 100 ms, %zu ticks: median", late.size()),
        Fmt("%.0f us", lib.median), Fmt("timerfd %.0f us", fd.median), Fmt("%.2fx", rm), "<= 1.15x",
        enough && rm <= 1.15,
        Fmt("the two timerfds of this run differ by %.2fx (A/A); against the second one the "
            "monitor's median is %.2fx%s",
            aa, fd2.median > 0 ? lib.median / fd2.median : 0,
            pinned ? "; all three on one processor" : "; not pinned (the affinity call failed)"));
    AddRow(61, Fmt("monitor lateness, period 100 ms, %zu ticks: p99", late.size()),
           Fmt("%.0f us (first tick %.0f us)", lib.p99, late.empty() ? 0.0 : late[0]),
           Fmt("timerfd %.0f us", fd.p99), Fmt("%.2fx", rp), "<= 1.2x", enough && rp <= 1.2,
           Fmt("the two timerfds' p99 differ by %.2fx (A/A); against the second one the "
               "monitor's p99 is %.2fx",
               fd.p99 > 0 ? fd2.p99 / fd.p99 : 0, fd2.p99 > 0 ? lib.p99 / fd2.p99 : 0));
}

namespace {

// What one eventfd write costs its caller while another thread sleeps in poll() on it: the
// floor of any hand-off that must wake a sleeping thread (on a virtual machine, mostly the
// hypervisor's wake-up IPI). Sampled like the pulse call below: one call after each 2 ms pause.
Stats EventfdWakeCost(int samples) {
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) return Stats{0, 0, 0};
    std::atomic<int> woke{0};
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        pollfd p{efd, POLLIN, 0};
        while (!stop.load()) {
            poll(&p, 1, -1);
            uint64_t v;
            if (read(efd, &v, sizeof v) == sizeof v) woke.fetch_add(1);
        }
    });
    std::vector<double> cost;
    for (int i = 0; i < samples; ++i) {
        usleep(2000);
        uint64_t one = 1;
        int64_t t0 = NowNs();
        ssize_t n = write(efd, &one, sizeof one);
        int64_t t1 = NowNs();
        if (n == sizeof one) cost.push_back(static_cast<double>(t1 - t0));
        int64_t end = NowNs() + 1000000000LL;
        while (woke.load() < i + 1 && NowNs() < end) sched_yield();
    }
    stop.store(true);
    uint64_t one = 1;
    (void)!write(efd, &one, sizeof one);
    poller.join();
    close(efd);
    return Summarise(cost);
}

// What it costs to hand one cache line from one thread to another on this machine in this run:
// half the round trip of a word that two threads pass back and forth (the median of 5 trials,
// each bounded in time in case a thread is descheduled). While pool threads run items, a
// client's call is mostly such hand-overs of the lines that both sides write.
double LineHandoverNs() {
    std::vector<double> trials;
    for (int trial = 0; trial < 5; ++trial) {
        struct alignas(64) Ball {
            std::atomic<int> v{0};
        } ball;
        std::atomic<bool> stop{false};
        const int rounds = 20000;
        std::thread other([&] {
            for (int i = 0; i < rounds && !stop.load(std::memory_order_relaxed); ++i) {
                while (ball.v.load(std::memory_order_acquire) != 1)
                    if (stop.load(std::memory_order_relaxed)) return;
                ball.v.store(0, std::memory_order_release);
            }
        });
        int done = 0;
        int64_t t0 = NowNs(), bound = t0 + 500000000LL;
        for (; done < rounds; ++done) {
            ball.v.store(1, std::memory_order_release);
            while (ball.v.load(std::memory_order_acquire) != 0 && NowNs() < bound) {
            }
            if (ball.v.load(std::memory_order_acquire) != 0) break;
        }
        int64_t t1 = NowNs();
        stop.store(true);
        other.join();
        if (done > 0) trials.push_back(static_cast<double>(t1 - t0) / (2.0 * done));
    }
    return Summarise(trials).median;
}

int64_t ThreadKernelNs(long* preempted) {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    *preempted = ru.ru_nivcsw;
    return static_cast<int64_t>(ru.ru_stime.tv_sec) * 1000000000LL + ru.ru_stime.tv_usec * 1000LL;
}

// The same for a futex: what waking an idle pool thread costs its waker (the pool's idle threads
// sleep on a futex word), for the cause of a miss of the call below.
Stats FutexWakeCost(int samples) {
    std::atomic<uint32_t> word{0};
    std::atomic<int> woke{0};
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
        uint32_t seen = 0;
        while (!stop.load()) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
                    nullptr, nullptr, 0);
            uint32_t now = word.load();
            if (now != seen) {
                seen = now;
                woke.fetch_add(1);
            }
        }
    });
    std::vector<double> cost;
    for (int i = 0; i < samples; ++i) {
        usleep(2000);
        int64_t t0 = NowNs();
        word.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
        int64_t t1 = NowNs();
        cost.push_back(static_cast<double>(t1 - t0));
        int64_t end = NowNs() + 1000000000LL;
        while (woke.load() < i + 1 && NowNs() < end) sched_yield();
    }
    stop.store(true);
    word.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
    sleeper.join();
    return Summarise(cost);
}

}  // namespace

void RunPulseCallCost() {
    Client c(100, false);
    if (!c.Create()) return;
    const int batches = 100, batch = 1000;
    std::vector<double> cost;
    cost.reserve(batches * batch);
    long sent = 0;
    // The caller's time in the kernel and its preemptions during the calls only (not the waits).
    int64_t kernelNs = 0;
    long preempted = 0;
    for (int b = 0; b < batches; ++b) {
        long pre0, pre1;
        int64_t k0 = ThreadKernelNs(&pre0);
        for (int i = 0; i < batch; ++i) {
            int64_t t0 = NowNs();
            BOOL ok = c.SendSignal(1, 3, 1, 0, 0);
            int64_t t1 = NowNs();
            if (ok) {
                cost.push_back(static_cast<double>(t1 - t0));
                ++sent;
            }
        }
        kernelNs += ThreadKernelNs(&pre1) - k0;
        preempted += pre1 - pre0;
        while (c.pulsesDone.load(std::memory_order_acquire) < sent) sched_yield();
    }
    // One call at a time, with the pool's threads idle: the call then also wakes one of them.
    std::vector<double> single;
    for (int i = 0; i < 200; ++i) {
        usleep(2000);
        int64_t t0 = NowNs();
        BOOL ok = c.SendSignal(1, 3, 1, 0, 0);
        int64_t t1 = NowNs();
        if (ok) {
            single.push_back(static_cast<double>(t1 - t0));
            ++sent;
        }
    }
    while (c.pulsesDone.load(std::memory_order_acquire) < sent) usleep(1000);
    // The caller never waits for the pulse: a call with a long delay returns as fast.
    double longest = 0;
    for (int i = 0; i < 5; ++i) {
        int64_t t0 = NowNs();
        if (c.SendSignal(1, 4, 1, 200, 200)) ++sent;
        longest = std::max(longest, static_cast<double>(NowNs() - t0));
    }
    while (c.pulsesDone.load(std::memory_order_acquire) < sent) usleep(10000);
    Stats st = Summarise(cost), one = Summarise(single), wake = EventfdWakeCost(200),
          futexWake = FutexWakeCost(200);
    bool all = cost.size() == static_cast<size_t>(batches * batch) && single.size() == 200;
    double ratio = wake.median > 0 ? one.median / wake.median : 0;
    bool burstMet = all && st.median <= 1000;
    std::string burstCause;
    if (!burstMet) {
        double handover = LineHandoverNs();
        double calls = cost.empty() ? 1.0 : static_cast<double>(cost.size());
        burstCause =
            Fmt("median = %.1f cache-line hand-overs between threads (%.0f ns each in this "
                "run); caller in the kernel %.0f ns/call, preempted %ld times in %.0f calls",
                handover > 0 ? st.median / handover : 0.0, handover,
                static_cast<double>(kernelNs) / calls, preempted, calls);
    }
    AddRow(80, "SendSignal with delay and hold (5 args): the call, in bursts (a pool thread awake)",
           Fmt("median %.0f ns, p99 %.0f ns", st.median, st.p99), "-", "-", "<= 1 us median",
           burstMet, burstCause);
    AddRow(
        81, "SendSignal (5 args): one call at a time, pool idle",
        Fmt("median %.0f ns, p99 %.0f ns; a 200/200 ms pulse's call %.0f ns", one.median, one.p99,
            longest),
        Fmt("eventfd wake-up of a sleeping poller %.0f ns", wake.median), Fmt("%.2fx", ratio),
        "<= 1.3x median, never waits", all && wake.median > 0 && ratio <= 1.3 && longest < 1e6,
        Fmt("the call wakes an idle pool thread, which sleeps on a futex: one futex wake-up of a "
            "sleeping thread costs %.0f ns bare in this run (%.2fx the eventfd's); the rest of "
            "the call, %.0f ns, is its own work around that wake-up (the item, its work "
            "object, the queue, the release of the one before), not broken down further",
            futexWake.median, wake.median > 0 ? futexWake.median / wake.median : 0,
            one.median - futexWake.median));
}

void RunPulseTiming() {
    Client c(100, false);
    if (!c.Create()) return;
    std::atomic<int64_t> writeTimes[2];
    c.writeTimes = writeTimes;
    const DWORD delay = 10, hold = 10;
    const int samples = 100;
    std::vector<double> first, second;
    long done = c.pulsesDone.load();
    for (int i = 0; i < samples; ++i) {
        c.writes.store(0);
        int64_t t0 = NowNs();
        if (!c.SendSignal(1, 5, 1, delay, hold)) continue;
        ++done;
        int64_t deadline = t0 + 2000000000LL;
        while (c.pulsesDone.load(std::memory_order_acquire) < done && NowNs() < deadline)
            usleep(500);
        if (c.writes.load() != 2) continue;
        int64_t w0 = writeTimes[0].load(), w1 = writeTimes[1].load();
        first.push_back(static_cast<double>(w0 - t0 - delay * 1000000LL) / 1000.0);
        second.push_back(static_cast<double>(w1 - w0 - hold * 1000000LL) / 1000.0);
        usleep(1000 + (i % 7) * 300);
    }
    c.writeTimes = nullptr;
    Stats a = Summarise(first), b = Summarise(second), fd = g_timerfdLateness;
    bool enough = first.size() == static_cast<size_t>(samples) && fd.median > 0;
    double ra = enough ? a.median / fd.median : 0, rb = enough ? b.median / fd.median : 0;
    AddRow(90, "pulse 10/10 ms: error of the first write (after delay)",
           Fmt("median %.0f us, p99 %.0f us", a.median, a.p99),
           Fmt("timerfd median %.0f us, p99 %.0f us", fd.median, fd.p99), Fmt("%.2fx", ra),
           "<= 1.5x (median)", enough && ra <= 1.5);
    AddRow(91, "pulse 10/10 ms: error of the second write (after hold)",
           Fmt("median %.0f us, p99 %.0f us", b.median, b.p99),
           Fmt("timerfd median %.0f us, p99 %.0f us", fd.median, fd.p99), Fmt("%.2fx", rb),
           "<= 1.5x (median)", enough && rb <= 1.5);
}

}  // namespace bench
