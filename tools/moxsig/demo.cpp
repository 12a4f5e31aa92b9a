// moxsig demo: the road of a signal across two real processes. This process creates the control
// region, starts a second moxsig as its peer (which monitors the region), then sets a signal,
// fires a pulse and writes the data area, while both print what they do and see. The demo uses
// names of its own, so a live system's regions are never touched, and it leaves nothing behind.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "moxsig.h"

namespace moxsig {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kType = MOXSM_MEMORY_TYPE_CONTROL;
constexpr size_t kDataSize = 64;
constexpr DWORD kPeerPeriod = 50;  // ms; shorter than every step of the demo
// The signals the two sides agree on.
constexpr int kReadyIndex = 4, kReadyBit = 0;  // the peer's monitor runs
constexpr int kAckIndex = 4, kAckBit = 1;      // the peer read the data area
constexpr int kDataIndex = 0, kDataBit = 0;    // the data area holds a message
constexpr int kQuitIndex = 0, kQuitBit = 1;    // the peer should finish

void Say(const char* role, const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("%s [%s %d] %s\n", Timestamp().c_str(), role, static_cast<int>(getpid()), text);
}

// Set by SIGINT, SIGTERM or SIGHUP: both sides then wind down and release the region, so that
// Ctrl-C, which reaches both, leaves nothing behind either. The handler only sets the flag.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

void CatchInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Sleeps in small steps; false when interrupted.
bool SleepMs(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!g_interrupted && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !g_interrupted;
}

// Polls one signal until it reads on; false after timeoutMs or when the peer has ended.
bool WaitForSignal(const SigClient& client, int nIndex, int nBit, int timeoutMs, pid_t peer) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!g_interrupted && Clock::now() < deadline) {
        int bOn = 0;
        if (client.GetSignalData(nIndex, nBit, bOn) && bOn) return true;
        if (waitpid(peer, nullptr, WNOHANG) == peer) return false;
        SleepMs(10);
    }
    return false;
}

// Waits for the peer to exit; kills it after timeoutMs. Returns its exit status, or -1.
int ReapPeer(pid_t peer, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(peer, &status, WNOHANG);
        if (r == peer) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (Clock::now() >= deadline) {
            kill(peer, SIGKILL);
            waitpid(peer, &status, 0);
            return -1;
        }
        SleepMs(10);
    }
}

// Removes, and counts, what is left in /dev/shm under the demo's own prefix.
int RemoveLeftovers(const std::string& prefix) {
    int left = 0;
    DIR* dir = opendir("/dev/shm");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        ++left;
        unlink((std::string("/dev/shm/") + e->d_name).c_str());
    }
    closedir(dir);
    return left;
}

int RunPeer() {
    const char* role = "peer";
    const pid_t parent = getppid();
    CatchInterrupts();
    SigClient client(kType, kPeerPeriod);
    if (OpenRegion(client, OpenRequest{}) != kExitOk) return kExitFailure;
    Say(role, "opened %s (data area %llu bytes); monitoring every %u ms", RegionName(kType),
        static_cast<unsigned long long>(client.DataSize()), static_cast<unsigned>(kPeerPeriod));

    std::mutex mutex;
    std::condition_variable quitAsked;
    bool quit = false;
    client.SetChangeHandler([&](int nIndex, int nBit, bool bOn) {
        Say(role, "sees %d:%d %s", nIndex, nBit, bOn ? "on" : "off");
        if (nIndex == kDataIndex && nBit == kDataBit && bOn) {
            const char* data = static_cast<const char*>(client.GetMemoryData(0));
            std::string text(data, strnlen(data, client.DataSize()));
            Say(role, "reads \"%s\" from the data area", text.c_str());
            client.SendSignal(kAckIndex, kAckBit, 1);
            Say(role, "sets %d:%d on: message read", kAckIndex, kAckBit);
        }
        if (nIndex == kQuitIndex && nBit == kQuitBit && bOn) {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            quitAsked.notify_all();
        }
    });
    std::atomic<bool> firstTick{true};
    client.SetTickHandler([&] {
        // The monitor has its baseline now: from here on it sees every change.
        if (!firstTick.exchange(false)) return;
        client.SendSignal(kReadyIndex, kReadyBit, 1);
        Say(role, "first tick done; sets %d:%d on: ready", kReadyIndex, kReadyBit);
    });
    if (!client.StartThread()) {
        Say(role, "cannot start the monitor");
        return kExitFailure;
    }
    {
        // Bounded, and watching for a demo that ended without asking us to finish.
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!quit && !g_interrupted && Clock::now() < deadline && getppid() == parent)
            quitAsked.wait_for(lock, std::chrono::milliseconds(100));
    }
    client.StopThread();
    client.Close();
    Say(role, quit ? "stopped the monitor, released the region; bye"
                   : g_interrupted ? "interrupted; released the region"
                                   : "gave up waiting; released the region");
    return quit ? kExitOk : kExitFailure;
}

int RunDemo() {
    const char* role = "demo";
    const auto start = Clock::now();
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "moxsig: demo: cannot find its own program\n");
        return kExitFailure;
    }
    self[n] = 0;

    CatchInterrupts();
    // Names of our own, inherited by the peer: a live system's control region stays untouched.
    const char* outer = getenv("MOXSM_NAME_PREFIX");
    const std::string prefix =
        std::string(outer ? outer : "") + "moxsigdemo" + std::to_string(getpid()) + "_";
    setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1);
    Say(role, "names prefixed with %s; watch along with: MOXSM_NAME_PREFIX=%s moxsig watch control",
        prefix.c_str(), prefix.c_str());

    int result = kExitFailure;
    {
        SigClient client(kType, 100);
        if (!client.Open(kDataSize)) {
            fprintf(stderr, "moxsig: demo: cannot create %s\n", RegionName(kType));
            return kExitFailure;
        }
        Say(role, "created %s with a data area of %zu bytes", RegionName(kType), kDataSize);
        client.SetWriteHandler([&](int nIndex, int nBit, bool bOn, BOOL bOk) {
            Say(role, "writes %d:%d %s%s", nIndex, nBit, bOn ? "on" : "off",
                bOk ? "" : " (failed)");
        });

        fflush(stdout);
        pid_t peer = fork();
        if (peer == 0) {
            execl(self, "moxsig", "demo", "--peer", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (peer < 0) {
            fprintf(stderr, "moxsig: demo: cannot start the peer\n");
            return kExitFailure;
        }
        Say(role, "started peer %d; waiting for its monitor", static_cast<int>(peer));

        bool ok = WaitForSignal(client, kReadyIndex, kReadyBit, 5000, peer);
        if (ok) {
            Say(role, "sees %d:%d on: the peer is ready", kReadyIndex, kReadyBit);
            client.SendSignal(1, 5, 1);
            ok = SleepMs(300);
        }
        if (ok) {
            Say(role, "queues a pulse of 2:7: on after 200 ms, off 400 ms later");
            client.QueuePulse(2, 7, 1, 200, 400);
            client.WaitPulses();
            ok = SleepMs(200);
        }
        if (ok) {
            char* data = static_cast<char*>(client.GetMemoryData(0));
            snprintf(data, kDataSize, "hello from %d", static_cast<int>(getpid()));
            Say(role, "puts \"%s\" in the data area, then tells the peer", data);
            client.SendSignal(kDataIndex, kDataBit, 1);
            ok = WaitForSignal(client, kAckIndex, kAckBit, 5000, peer);
        }
        if (ok) {
            Say(role, "sees %d:%d on: the peer read the message", kAckIndex, kAckBit);
            client.ClearSignalData();
            Say(role, "clears every signal");
            ok = SleepMs(300);
        }
        if (!ok) Say(role, g_interrupted ? "interrupted" : "the peer did not answer in time");
        // Also after a failure: a peer that still runs ends at once.
        client.SendSignal(kQuitIndex, kQuitBit, 1);
        Say(role, "asked the peer to finish");
        const int status = ReapPeer(peer, 5000);
        Say(role, "peer exited with status %d", status);
        client.Close();
        if (ok && status == 0) result = kExitOk;
    }

    const int left = RemoveLeftovers(prefix);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (left) {
        Say(role, "removed %d leftover object(s) from /dev/shm", left);
        result = kExitFailure;
    }
    Say(role, "%s in %.1f s; nothing of the demo is left in /dev/shm",
        result == kExitOk ? "done" : g_interrupted ? "interrupted" : "failed", seconds);
    return result;
}

}  // namespace

int CmdDemo(int argc, char** argv) {
    Args args = Parse("demo", argc, argv, Syntax{{}, {}, {"--peer"}});
    return args.Has("--peer") ? RunPeer() : RunDemo();
}

}  // namespace moxsig
