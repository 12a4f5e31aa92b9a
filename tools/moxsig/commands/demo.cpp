// moxsig demo: the road of a signal across two real processes. This process creates the control
// region, starts a second moxsig as its peer (which monitors the region), then sets a signal,
// fires a pulse and writes the data area, while both print what they do and see. The demo uses
// names of its own on Linux, so a live system's regions are never touched, and it leaves nothing
// behind. On Windows, where names cannot be made private, it refuses to run beside a live
// system's control region.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/inspect.h"
#include "tools/moxsig/commands/commands.h"
#include "tools/moxsig/common/client.h"
#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/common/os.h"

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
    printf("%s [%s %d] %s\n", Timestamp().c_str(), role, os::ProcessId(), text);
}

// Sleeps; false when a stop was requested. Ctrl-C reaches both sides, and each then winds down
// and releases the region, so that it leaves nothing behind either.
bool SleepMs(unsigned ms) { return !os::WaitForStop(ms); }

// Polls one signal until it reads on; false after timeoutMs, on a stop request or when the peer
// has ended.
bool WaitForSignal(const SigClient& client, int nIndex, int nBit, int timeoutMs, long long peer) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int bOn = 0;
        if (client.GetSignalData(nIndex, nBit, bOn) && bOn) return true;
        if (!os::PeerRunning(peer) || !SleepMs(10)) return false;
    }
    return false;
}

int RunPeer() {
    const char* role = "peer";
    os::StarterAlive();  // notes the starter now, while it surely runs
    os::CatchStops();
    auto opened = OpenClient(kType, kPeerPeriod, OpenRequest{});
    if (!opened) return kExitFailure;
    SigClient& client = *opened;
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
        while (!quit && Clock::now() < deadline && os::StarterAlive()) {
            quitAsked.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            const bool stop = os::WaitForStop(0);
            lock.lock();
            if (stop) break;
        }
    }
    const bool interrupted = os::WaitForStop(0);
    client.StopThread();
    client.Close();
    Say(role, quit          ? "stopped the monitor, released the region; bye"
              : interrupted ? "interrupted; released the region"
                            : "gave up waiting; released the region");
    return quit ? kExitOk : kExitFailure;
}

// The demo's steps with its peer running; false when one failed or a stop came.
bool PlayWithPeer(SigClient& client, long long peer) {
    const char* role = "demo";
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
        snprintf(data, kDataSize, "hello from %d", os::ProcessId());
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
    if (!ok) Say(role, os::WaitForStop(0) ? "interrupted" : "the peer did not answer in time");
    return ok;
}

// Creates the control region, starts the peer, plays the steps and reaps the peer; -1 when it
// could not start.
int PlayDemo(const std::string& self) {
    const char* role = "demo";
    SigClient client(kType, 100);
    if (!client.Open(kDataSize)) {
        fprintf(stderr, "moxsig: demo: cannot create %s\n", RegionName(kType));
        return -1;
    }
    Say(role, "created %s with a data area of %zu bytes", RegionName(kType), kDataSize);
    client.SetWriteHandler([&](int nIndex, int nBit, bool bOn, BOOL bOk) {
        Say(role, "writes %d:%d %s%s", nIndex, nBit, bOn ? "on" : "off", bOk ? "" : " (failed)");
    });
    const long long peer = os::StartPeer(self);
    if (peer < 0) {
        fprintf(stderr, "moxsig: demo: cannot start the peer\n");
        return -1;
    }
    Say(role, "started its peer; waiting for its monitor");
    const bool ok = PlayWithPeer(client, peer);
    // Also after a failure: a peer that still runs ends at once.
    client.SendSignal(kQuitIndex, kQuitBit, 1);
    Say(role, "asked the peer to finish");
    const int status = os::ReapPeer(peer, 5000);
    Say(role, "peer exited with status %d", status);
    client.Close();
    return ok && status == 0 ? kExitOk : kExitFailure;
}

// Names of our own, inherited by the peer, so that a live system's control region stays
// untouched; where names cannot be private, refuses to run beside a live control region.
bool ChooseNames(const std::string& self, std::string& prefix, bool& privateNames) {
    const char* role = "demo";
    const char* outer = getenv("MOXSM_NAME_PREFIX");
    prefix = std::string(outer ? outer : "") + "moxsigdemo" + std::to_string(os::ProcessId()) + "_";
    privateNames = os::UsePrivateNames(prefix);
    if (privateNames) {
        Say(role, "names prefixed with %s; watch along with: MOXSM_NAME_PREFIX=%s %s watch control",
            prefix.c_str(), prefix.c_str(), self.c_str());
        return true;
    }
    if (ProbeRegion(kType).exists) {
        fprintf(stderr,
                "moxsig: demo: %s is held by a running system; the demo would write into it "
                "(names cannot be made private here), so it does not run\n",
                RegionName(kType));
        return false;
    }
    Say(role, "uses %s, which no other process holds; watch along with: \"%s\" watch control",
        RegionName(kType), self.c_str());
    return true;
}

int RunDemo() {
    const char* role = "demo";
    const auto start = Clock::now();
    const std::string self = os::SelfPath();
    if (self.empty()) {
        fprintf(stderr, "moxsig: demo: cannot find its own program\n");
        return kExitFailure;
    }
    os::CatchStops();
    std::string prefix;
    bool privateNames = false;
    if (!ChooseNames(self, prefix, privateNames)) return kExitFailure;
    int result = PlayDemo(self);
    if (result < 0) return kExitFailure;

    // Everything of the demo is released by now: whatever is left under its names was left
    // behind, by a peer that had to be killed, and goes.
    int left = 0;
    if (privateNames) {
        left = static_cast<int>(moxsm::inspect::Names(prefix).size());
        moxsm::inspect::RemoveLeftovers(prefix);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (left) {
        Say(role, "removed %d leftover object(s)", left);
        result = kExitFailure;
    }
    Say(role, "%s in %.1f s; nothing of the demo is left behind",
        result == kExitOk    ? "done"
        : os::WaitForStop(0) ? "interrupted"
                             : "failed",
        seconds);
    return result;
}

}  // namespace

int CmdDemo(int argc, char** argv) {
    Args args = Parse("demo", argc, argv, Syntax{{}, {}, {"--peer"}});
    return args.Has("--peer") ? RunPeer() : RunDemo();
}

}  // namespace moxsig
