// Shared declarations of moxsig, the command-line inspector of the signal memory: argument
// parsing, the client class that opens a region, the commands, and the few things that differ
// between Linux and Windows (platform_posix.cpp, platform_win.cpp).
#ifndef MOXSIG_MOXSIG_H
#define MOXSIG_MOXSIG_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MoxSharedMemory.h"

namespace moxsig {

// Exit statuses: 0 done, 1 the region or the system refused, 2 bad input; wait also has 3 for
// its time-out, and a wait that Ctrl-C ends exits with 130.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitInterrupted = 130;

constexpr uint64_t kHeaderSize = 80;           // the signal block at the head of every region
constexpr uint64_t kMaxDataSize = 4294967214u;  // the largest data size the library accepts

// Bad input: main prints "moxsig: <command>: <message>" on one line and exits with 2.
struct UsageError {
    std::string message;
};

// One command's arguments after parsing: positionals in order, options by name ("--period").
struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    bool Has(const std::string& name) const { return flags.count(name) || values.count(name); }
};

// What a command accepts; Parse throws UsageError for anything else.
struct Syntax {
    std::vector<std::string> positionalNames;  // required, in order ("TYPE", "INDEX:BIT")
    std::vector<std::string> valueOptions;     // "--period"
    std::vector<std::string> flagOptions;      // "--json"
};

Args Parse(const std::string& command, int argc, char** argv, const Syntax& syntax);
int ParseType(const std::string& text);
void ParseSignal(const std::string& text, int& nIndex, int& nBit);
int ParseOnOff(const std::string& text);
uint64_t ParseNumber(const std::string& what, const std::string& text, uint64_t min,
                     uint64_t max);

// Names of the memory types.
const char* RegionName(int nMemoryType);  // "MemoryType_Control"
const char* TypeName(int nMemoryType);    // "control"

// The current local time as ISO-8601 with milliseconds and offset, 2026-12-22T15:04:05.123+00:00.
std::string Timestamp();

// What the platform layer says about a memory type's region, without creating or joining it.
struct RegionInfo {
    bool exists = false;    // there is an object of that name
    bool held = false;      // and some live process holds it with a full signal block
    uint64_t size = 0;      // its size in bytes: signal block plus data area
    uint64_t instance = 0;  // tells a region apart from a later one of the same name (0: unknown)
};
RegionInfo ProbeRegion(int nMemoryType);

// What differs between the platforms, and nothing else.
namespace os {
// From this call on, Ctrl-C (and SIGTERM, SIGHUP; on Windows Ctrl-Break and closing the console)
// only records a stop request, which WaitForStop reports. Called before any thread starts.
void CatchStops();
// True when a stop was requested (now or earlier); otherwise waits up to ms for one.
bool WaitForStop(unsigned ms);
// A write to a reader that went away fails instead of ending the process (Linux's SIGPIPE).
void SurviveLostReader();
// True when stdout's reader has gone away (a closed pipe, a hung-up terminal).
bool OutputGone();
// One line at a time on stdout, also into a pipe.
void LineBufferedOutput();
// The local time of t and its offset from UTC in minutes.
void LocalTime(time_t t, struct tm* local, int* offsetMinutes);
int ProcessId();
// The path of this program; empty when the system will not say.
std::string SelfPath();
// Gives this process, and the processes it starts, names of their own; false on Windows,
// where named objects cannot be prefixed.
bool UsePrivateNames(const std::string& prefix);
// Starts `self demo --peer`; a handle, or -1.
long long StartPeer(const std::string& self);
bool PeerRunning(long long peer);
// Waits up to ms for the peer to end, kills it after that; its exit status, or -1.
int ReapPeer(long long peer, unsigned ms);
// In the peer: whether the process that started it still runs.
bool StarterAlive();
}  // namespace os

// moxsig's own client of the library: a CSMemoryInterface that reports changes to a callback,
// records the writes it makes and can wait for its pulses to end.
class SigClient : public ISMemoryInterface2Parent, public CSMemoryInterface {
public:
    using ChangeHandler = std::function<void(int nIndex, int nBit, bool bOn)>;
    using WriteHandler = std::function<void(int nIndex, int nBit, bool bOn, BOOL bOk)>;

    SigClient(int nMemoryType, DWORD dwPeriod);
    ~SigClient() override;

    BOOL Open(size_t nDataSize) { return CreateMemory(nDataSize); }
    void Close() { DeleteMemory(); }
    uint64_t RegionSize() const { return m_pView ? m_dwMemorySize : 0; }
    uint64_t DataSize() const { return m_pView ? m_dwMemorySize - m_dwHeaderSize : 0; }
    int MemoryType() const { return m_nMemoryType; }

    // Set before StartThread; called on the monitor thread, one change at a time.
    void SetChangeHandler(ChangeHandler handler) { m_onChange = std::move(handler); }
    // Set before any write; called on the writing thread after each signal write.
    void SetWriteHandler(WriteHandler handler) { m_onWrite = std::move(handler); }
    // Called once after each tick of the monitor, on the monitor thread.
    void SetTickHandler(std::function<void()> handler) { m_onTick = std::move(handler); }
    // Set before any pulse; called on the pulse's pool thread once it has made its last write.
    void SetPulseEndHandler(std::function<void()> handler) { m_onPulseEnd = std::move(handler); }

    using CSMemoryInterface::SendSignal;
    BOOL SendSignal(int nIndex, int nBit, int bOn) override;
    // Queues a pulse that WaitPulses then waits for.
    BOOL QueuePulse(int nIndex, int nBit, int bOn, DWORD dwDelay, DWORD dwHoldTime);
    // Returns once every queued pulse has made its last write (or failed its first).
    void WaitPulses();
    // Reads the five signal words, each as one whole 64-bit value; false without a region.
    bool ReadWords(unsigned long long* words) const;

protected:
    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override;
    void ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                      DWORD dwHoldTime) override;
    void TimerThreadProcess(void* pContext) override;

private:
    ChangeHandler m_onChange;
    WriteHandler m_onWrite;
    std::function<void()> m_onTick;
    std::function<void()> m_onPulseEnd;
    std::mutex m_mutex;  // guards m_nPulses
    std::condition_variable m_pulseDone;
    int m_nPulses = 0;  // queued and not yet finished
};

// How a command opens its region: only one that is held, unless --create asks otherwise.
struct OpenRequest {
    bool create = false;         // --create: create the region when no process holds it
    bool haveDataSize = false;   // --data-size given
    uint64_t dataSize = 0;
};
// --create and --data-size from a command's arguments; dataSizeAlone when --data-size also
// means something without --create (dump: how many data bytes to show).
OpenRequest OpenOptions(const Args& args, bool dataSizeAlone);
// Opens the region of the client's memory type; on failure prints one line and returns 1.
int OpenRegion(SigClient& client, const OpenRequest& request);

int CmdList(int argc, char** argv);
int CmdDump(int argc, char** argv);
int CmdGet(int argc, char** argv);
int CmdSet(int argc, char** argv);
int CmdPulse(int argc, char** argv);
int CmdClear(int argc, char** argv);
int CmdWatch(int argc, char** argv);
int CmdWait(int argc, char** argv);
int CmdDemo(int argc, char** argv);

// Prints a command's help on stdout; false for an unknown command.
bool PrintHelp(const std::string& command);
// True when the arguments ask for the command's help.
bool WantsHelp(int argc, char** argv);

}  // namespace moxsig

#endif
