// A complete client of MoxSharedMemory: a class derived from CSMemoryInterface with its data-area
// layout, a parent that is told of signal changes, signals turned on and off, a pulse, and the
// data area written and read.
//
// Run it alone:            client_example
// or two copies at once:   client_example 1 & client_example 2
// Each copy is a station: it turns its own ready signal on, pulses its own start signal, and
// with a station number given it waits (at most 15 s) until it has seen the other station's
// ready signal and the other station has seen its own, so that the two overlap however they
// are started. It turns its signals off before it leaves, so none stays on after both end.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "MoxSharedMemory.h"

// The layout of the data area, agreed on by every process of the memory type. It follows the
// 80-byte signal block; the library never looks inside it.
struct SCellData {
    unsigned int nPartCount;
    float fSpindleTemperature;
    char szRecipe[32];
};

// Signal addresses (word index, bit number), also agreed on by every process. Each station has
// its own bit in each word: bit 3 + station.
enum { kWordReady = 0, kWordStartCycle = 1, kWordSeen = 2 };
int StationBit(int nStation) { return 3 + nStation; }

// The client class: CreateMemory, DeleteMemory and GetMemoryAddress are protected, so a client
// derives and offers what its users need.
class CCellLink : public CSMemoryInterface {
public:
    explicit CCellLink(ISMemoryInterface2Parent* pParent)
        : CSMemoryInterface(MOXSM_MEMORY_TYPE_CONTROL, pParent, 100 /* ms between ticks */) {}
    BOOL Open() { return CreateMemory(sizeof(SCellData)); }
    void Close() { DeleteMemory(); }  // waits for a pulse between its two writes
    SCellData* Data() { return static_cast<SCellData*>(GetMemoryData(0)); }
};

// Told of every signal that changed between two ticks, on the link's monitor thread.
class CCellWatcher : public ISMemoryInterface2Parent {
public:
    CCellWatcher(int nStation, int nPeer) : m_nStation(nStation), m_nPeer(nPeer) {}
    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override {
        printf("change: type %d signal (%d,%d) %s\n", nMemoryType, nIndex, nBit,
               bOn ? "on" : "off");
        fflush(stdout);
        if (nIndex == kWordReady && nBit == StationBit(m_nStation) && bOn) m_bReadySeen = true;
        if (nIndex == kWordStartCycle && nBit == StationBit(m_nStation)) {
            if (bOn)
                m_bPulseOnSeen = true;
            else if (m_bPulseOnSeen)
                m_bPulseOffSeen = true;
        }
        if (m_nPeer && nIndex == kWordReady && nBit == StationBit(m_nPeer) && bOn)
            m_bPeerReadySeen = true;
    }
    const int m_nStation, m_nPeer;
    std::atomic<bool> m_bReadySeen{false}, m_bPulseOnSeen{false}, m_bPulseOffSeen{false};
    std::atomic<bool> m_bPeerReadySeen{false};
};

int main(int argc, char** argv) {
    // Station 1 or 2 runs with the other as its peer; without an argument, station 1 alone.
    int nStation = argc > 1 ? atoi(argv[1]) : 1;
    if (nStation != 1 && nStation != 2) {
        fprintf(stderr, "usage: client_example [1|2]\n");
        return 2;
    }
    const int nPeer = argc > 1 ? 3 - nStation : 0;
    const int nBit = StationBit(nStation);

    CCellWatcher watcher(nStation, nPeer);  // must outlive the link's monitor
    CCellLink link(&watcher);
    if (!link.Open()) {
        fprintf(stderr, "cannot open the region\n");
        return 1;
    }
    if (!link.StartThread()) {  // first tick 1 second from now, then every 100 ms
        fprintf(stderr, "cannot start the monitor\n");
        return 1;
    }

    // The data area: its synchronisation between processes is the client's own business.
    SCellData* data = link.Data();
    data->nPartCount = 42;
    data->fSpindleTemperature = 36.5f;
    strncpy(data->szRecipe, "bracket-7", sizeof data->szRecipe - 1);

    link.SendSignal(kWordReady, nBit, 1);  // on at once
    // A pulse: on in 1500 ms (after the monitor's first tick), off 500 ms later. The call
    // returns at once; a pool thread of the link makes both writes.
    link.SendSignal(kWordStartCycle, nBit, 1, 1500, 500);

    int bOn = 0;
    link.GetSignalData(kWordReady, nBit, bOn);
    printf("ready signal reads %d\n", bOn);

    // Wait (at most 15 s) until the monitor has reported our ready signal and the whole pulse,
    // and with a peer, until each has seen the other: we tell the peer through our "seen"
    // signal, and the peer has seen us when its "seen" signal is on, or when it has left (its
    // ready signal off again), which it does only after it has seen ours.
    auto Read = [&](int nIndex) {
        int v = 0;
        link.GetSignalData(nIndex, StationBit(nPeer), v);
        return v != 0;
    };
    auto done = [&] {
        if (!(watcher.m_bReadySeen && watcher.m_bPulseOffSeen)) return false;
        if (!nPeer) return true;
        return watcher.m_bPeerReadySeen && (Read(kWordSeen) || !Read(kWordReady));
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool bToldPeer = false;
    for (;;) {
        if (watcher.m_bPeerReadySeen && !bToldPeer) {
            link.SendSignal(kWordSeen, nBit, 1);
            bToldPeer = true;
        }
        if (done() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (nPeer)
        printf("peer station %d %s\n", nPeer, watcher.m_bPeerReadySeen ? "seen" : "not seen");

    link.StopThread();  // no call to the watcher after this returns
    printf("parts %u, spindle %.1f, recipe %s\n", link.Data()->nPartCount,
           link.Data()->fSpindleTemperature, link.Data()->szRecipe);
    link.SendSignal(kWordReady, nBit, 0);
    link.SendSignal(kWordSeen, nBit, 0);
    bool ok = watcher.m_bReadySeen && watcher.m_bPulseOnSeen && watcher.m_bPulseOffSeen &&
              (!nPeer || watcher.m_bPeerReadySeen);
    link.Close();  // the last holder's release removes the region
    printf("%s\n", ok ? "done" : "missed a change");
    return ok ? 0 : 1;
}
