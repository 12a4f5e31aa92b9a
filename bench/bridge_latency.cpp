// Change latency of moxsig bridge from one computer to another through a broker, beside the
// broker's own publish-to-subscriber latency measured in the same run on the same broker.
// Starts a mosquitto of its own on 127.0.0.1 and two bridges whose regions have different name
// prefixes, holds both regions itself, turns a signal over in A and times until B shows it.
// bench/bridge_latency.sh builds and runs it.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testbed/mqtt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the microseconds since t as a double. Clock is steady, so setting the system's time during
// the run cannot distort a sample.
double UsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

using namespace moxsm_test;
using Station = moxsm_test::PrefixedStation;

// Every figure is in microseconds, the unit UsSince returns.
struct Stats {
    double median, p99, max;
};
// Sorts its own copy and picks by index: with 1000 samples the median is v[500], p99 is v[990] and
// max is v[999]. v must not be empty, since v.back() and v[0] would not exist; main tests the
// baseline for that and requires at least 10 samples.
Stats Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Stats{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// Publisher and subscriber clients on the broker, QoS 1 and retained as the bridge publishes:
// the time from the publish call to the subscriber's callback.
std::vector<double> BrokerLatency(int port, int samples, int periodMs, std::mt19937& rng) {
    // Raised on the subscriber's network thread and read on this one, hence atomic. The client
    // holds a pointer to it, so that thread must have ended before the function returns.
    std::atomic<int> received{0};
    // A null id asks the library for a generated one, which it allows only together with a clean
    // session (true).
    mosquitto* sub = mosquitto_new(nullptr, true, &received);
    mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
    mosquitto_message_callback_set(sub, [](mosquitto*, void* obj, const mosquitto_message*) {
        static_cast<std::atomic<int>*>(obj)->fetch_add(1);
    });
    std::vector<double> us;
    // An empty result is the sign of failure: if both halves return nothing, main prints no table
    // and exits with 1.
    if (mosquitto_connect(sub, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(pub, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS)
        return us;
    // Each client needs its network thread running: the subscription, the acknowledgements of QoS
    // 1 and the message callback are handled there.
    mosquitto_loop_start(sub);
    mosquitto_loop_start(pub);
    mosquitto_subscribe(sub, nullptr, "baseline/rt", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The topic is retained, so in the second half the last message of the first arrives right
    // after subscribing. The pause lets it in, and counting from here keeps it from passing for
    // the first sample.
    const int first = received.load();
    for (int i = 0; i < samples; ++i) {
        const int want = first + i + 1;
        const char* payload = i % 2 ? "1" : "0";
        auto t0 = Clock::now();
        mosquitto_publish(pub, nullptr, "baseline/rt", 1, payload, 1, true);
        // Polls every 20 us or a little more, which bounds the resolution of a sample. After 2 s
        // it gives up, and the elapsed 2 s go in as the sample.
        while (received.load() < want && UsSince(t0) < 2e6)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        us.push_back(UsSince(t0));
        // Pauses for 0 to periodMs milliseconds, for example 0 to 10000 us at a period of 10, so
        // the publishes keep no fixed rhythm.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (periodMs * 1000 + 1)));
    }
    // The order matters: loop_stop without force joins the network thread, which ends only once
    // the client has been disconnected, and destroy must not run while that thread still uses the
    // client.
    mosquitto_disconnect(sub);
    mosquitto_disconnect(pub);
    mosquitto_loop_stop(sub, false);
    mosquitto_loop_stop(pub, false);
    mosquitto_destroy(sub);
    mosquitto_destroy(pub);
    return us;
}

}  // namespace

// Returns 2 for bad arguments and 1 when the setup, the bridges or the baseline fail. A MISS in
// the table still returns 0.
int main(int argc, char** argv) {
    std::string moxsig;
    int samples = 1000, periodMs = 10;
    // Takes options in pairs of name and value. A pair with an unknown name is skipped, and a last
    // name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--moxsig"))
            moxsig = argv[i + 1];
        else if (!strcmp(argv[i], "--samples"))
            samples = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--period"))
            periodMs = atoi(argv[i + 1]);
    }
    // atoi gives 0 for text that is no number, so these lower bounds refuse that too. At least 10
    // samples means at least 5 in each half.
    if (moxsig.empty() || samples < 10 || periodMs < 1) {
        fprintf(stderr, "usage: bridge_latency --moxsig PATH [--samples N] [--period MS]\n");
        return 2;
    }
    // A write to a connection the other end has closed then returns an error instead of ending the
    // program.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/moxsig-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string d = dir;
    // The process id keeps the named objects of two simultaneous runs apart.
    const std::string base = "moxsmbench" + std::to_string(getpid()) + "_";
    setenv("MOXSM_NAME_PREFIX", base.c_str(), 1);
    mosquitto_lib_init();
    const std::string program = FindProgram("mosquitto");
    MqttBroker broker(program, d, FreePort());
    const int port = broker.port();
    if (program.empty() || !broker.Start()) {
        fprintf(stderr, "mosquitto did not start (log in %s)\n", dir);
        return 1;
    }
    // These prefixes must equal the ones given to the bridges below in MOXSM_NAME_PREFIX, such as
    // "moxsmbench123_A_": that is how a station and its bridge meet on one region while A and B
    // share nothing but the broker.
    Station a(base + "A_", 0), b(base + "B_", 0);
    if (!a.Ok() || !b.Ok()) return 1;
    // Both bridges use the same topic, which links them, but need different client ids: a broker
    // drops the older connection when a second one arrives with the same id. The last argument is
    // the log that synced searches.
    std::vector<std::unique_ptr<Process>> bridges;
    for (const char* side : {"A", "B"})
        bridges.push_back(std::make_unique<Process>(
            std::vector<std::string>{
                moxsig, "bridge", "control", "--broker", broker.Url(), "--topic", "bench",
                "--client-id", std::string("bench-") + side, "--period", std::to_string(periodMs)},
            std::vector<std::string>{"MOXSM_NAME_PREFIX=" + base + side + "_"}, "/dev/null",
            d + "/" + side + ".log"));
    int rc = 0;
    auto synced = [&](const char* side) {
        return WaitFor(
            [&] {
                return ReadFile(d + "/" + side + ".log").find("resynchronised") !=
                       std::string::npos;
            },
            10000);
    };
    if (!synced("A") || !synced("B")) {
        fprintf(stderr, "the bridges did not connect (logs in %s)\n", dir);
        rc = 1;
    } else {
        // The fixed seed repeats the same sequence of pauses in each run.
        std::mt19937 rng(1);
        // Warm-up, then the two measurements interleaved in halves so that a change of the
        // machine's load falls on both.
        std::vector<double> bridge, baseline;
        int lost = 0;
        // A subscriber beside B on A's topics: where the time goes, up to the broker or after.
        struct Arrivals {
            // The callback stores lastNs before it raises count, so whoever sees the new count
            // also finds the time belonging to it.
            std::atomic<int> count{0};
            std::atomic<int64_t> lastNs{0};
        } arrivals;
        mosquitto* watch = mosquitto_new(nullptr, true, &arrivals);
        mosquitto_message_callback_set(watch, [](mosquitto*, void* obj, const mosquitto_message*) {
            Arrivals* arr = static_cast<Arrivals*>(obj);
            arr->lastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              Clock::now().time_since_epoch())
                              .count();
            arr->count.fetch_add(1);
        });
        mosquitto_connect(watch, "127.0.0.1", port, 10);
        mosquitto_loop_start(watch);
        mosquitto_subscribe(watch, nullptr, "bench/control/1/+", 1);
        // Retained messages of earlier changes arrive on subscribing; the pause lets them be
        // counted before the first change is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> toBroker;
        auto bridgeRun = [&](int n) {
            for (int i = 0; i < n; ++i) {
                // Walks through signals 64 to 127 and starts again: i = 63 gives 127 and i = 64
                // gives 64.
                const int s = 64 + (i % 64);
                const bool on = !a.Get(s);
                // Read before the signal is set, as an arrival between Set and a later read would
                // go unnoticed.
                const int seen = arrivals.count.load();
                auto t0 = Clock::now();
                a.Set(s, on);
                while (b.Get(s) != on && UsSince(t0) < 2e6)
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                // A change B has not shown after 2 s counts as lost, and its elapsed time still
                // enters the samples, so it raises max as well.
                if (b.Get(s) != on) ++lost;
                bridge.push_back(UsSince(t0));
                while (arrivals.count.load() == seen && UsSince(t0) < 1e6)
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                if (arrivals.count.load() != seen) {
                    // Puts t0 on the same scale as lastNs, nanoseconds since the steady clock's
                    // epoch, so that the two can be subtracted.
                    const int64_t t0Ns =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch())
                            .count();
                    toBroker.push_back((arrivals.lastNs.load() - t0Ns) / 1000.0);
                }
                // A random pause, so that changes fall at every phase of the monitor's period.
                std::this_thread::sleep_for(
                    std::chrono::microseconds(rng() % (periodMs * 1000 + 1)) +
                    std::chrono::milliseconds(2));
            }
        };
        bridgeRun(20);
        bridge.clear();
        // With 1000 samples the sequence is 500 bridge, 500 broker, 500 bridge, 500 broker.
        for (int half = 0; half < 2; ++half) {
            bridgeRun(samples / 2);
            std::vector<double> more = BrokerLatency(port, samples / 2, periodMs, rng);
            baseline.insert(baseline.end(), more.begin(), more.end());
        }
        // The client points at arrivals, so its thread is joined before that object goes out of
        // scope.
        mosquitto_disconnect(watch);
        mosquitto_loop_stop(watch, false);
        mosquitto_destroy(watch);
        if (baseline.empty()) {
            fprintf(stderr, "the baseline clients could not connect\n");
            rc = 1;
        } else {
            const Stats br = Summarise(bridge), bl = Summarise(baseline);
            // A change waits half a period on average for the next tick. With a baseline median of
            // 200 us and a period of 10 ms the goal is 300 + 5000 = 5300 us.
            const double goal = 1.5 * bl.median + periodMs * 1000.0 / 2;
            printf("| figure | value | baseline | goal | result |\n|---|---|---|---|---|\n");
            printf(
                "| bridge change latency A to B, period %d ms: median | %.0f us (%zu samples, %d "
                "lost) | "
                "broker pub to sub %.0f us | <= 1.5x baseline + period/2 = %.0f us | %s |\n",
                periodMs, br.median, bridge.size(), lost, bl.median, goal,
                br.median <= goal && lost == 0 ? "PASS" : "MISS");
            if (!toBroker.empty()) {
                const Stats tb = Summarise(toBroker);
                printf(
                    "| of which A's region to a subscriber beside B: median | %.0f us | "
                    "period/2 + broker pub to sub = %.0f us | report | report |\n",
                    tb.median, periodMs * 1000.0 / 2 + bl.median);
            }
            printf(
                "| bridge change latency A to B, period %d ms: p99 | %.0f us (max %.0f) | "
                "broker pub to sub p99 %.0f us | report | report |\n",
                periodMs, br.p99, br.max, bl.p99);
        }
    }
    // Both bridges are signalled before either is waited for, so they shut down side by side, and
    // the broker is still there while they do.
    for (auto& p : bridges) p->Signal(SIGTERM);
    for (auto& p : bridges) p->Wait(10000);
    broker.Kill();
    mosquitto_lib_cleanup();
    std::string cleanup = "rm -rf '" + d + "'";
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir);
    return rc;
}
