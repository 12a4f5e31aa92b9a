// A complete client of MoxSharedMemory: a class derived from CSMemoryInterface with its data-area
// layout, a parent that is told of signal changes, signals turned on and off, a pulse, and the
// data area written and read. Run two of them at once and each sees the other's signals.
#include <stdio.h>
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

// Signal addresses (word index, bit number), also agreed on by every process.
enum { kWordStatus = 0, kBitReady = 3 };
enum { kWordCommand = 1, kBitStartCycle = 0 };

// The client class: CreateMemory, DeleteMemory and GetMemoryAddress are protected, so a client
// derives and offers what its users need.
class CCellLink : public CSMemoryInterface {
public:
    explicit CCellLink(ISMemoryInterface2Parent* pParent)
        : CSMemoryInterface(MOXSM_MEMORY_TYPE_CONTROL, pParent, 100 /* ms between ticks */) {}
    BOOL Open() { return CreateMemory(sizeof(SCellData)); }
    void Close() { DeleteMemory(); }
    SCellData* Data() { return static_cast<SCellData*>(GetMemoryData(0)); }
};

// Told of every signal that changed between two ticks, on the link's monitor thread.
class CCellWatcher : public ISMemoryInterface2Parent {
public:
    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override {
        printf("change: type %d signal (%d,%d) %s\n", nMemoryType, nIndex, nBit, bOn ? "on" : "off");
        fflush(stdout);
        if (nIndex == kWordStatus && nBit == kBitReady && bOn) m_bReadySeen = true;
        if (nIndex == kWordCommand && nBit == kBitStartCycle) {
            if (bOn) m_bPulseOnSeen = true;
            else if (m_bPulseOnSeen) m_bPulseOffSeen = true;
        }
    }
    std::atomic<bool> m_bReadySeen{false}, m_bPulseOnSeen{false}, m_bPulseOffSeen{false};
};

int main() {
    CCellWatcher watcher;  // must outlive the link's monitor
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

    link.SendSignal(kWordStatus, kBitReady, 1);  // on at once
    // A pulse: on in 1500 ms (after the monitor's first tick), off 500 ms later. The call
    // returns at once; a pool thread of the link makes both writes.
    link.SendSignal(kWordCommand, kBitStartCycle, 1, 1500, 500);

    int bOn = 0;
    link.GetSignalData(kWordStatus, kBitReady, bOn);
    printf("ready signal reads %d\n", bOn);

    // Wait (at most 10 s) until the monitor has reported the ready signal and the whole pulse.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(watcher.m_bReadySeen && watcher.m_bPulseOffSeen) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    link.StopThread();  // no call to the watcher after this returns
    printf("parts %u, spindle %.1f, recipe %s\n", link.Data()->nPartCount,
           link.Data()->fSpindleTemperature, link.Data()->szRecipe);
    link.SendSignal(kWordStatus, kBitReady, 0);
    link.Close();  // the last holder's release removes the region
    bool ok = watcher.m_bReadySeen && watcher.m_bPulseOnSeen && watcher.m_bPulseOffSeen;
    printf("%s\n", ok ? "done" : "missed a change");
    return ok ? 0 : 1;
}
