// moxsig's client of the library and the one way every command opens its region: only one that
// some process holds, unless --create asks otherwise.
#ifndef MOXSIG_COMMON_CLIENT_H
#define MOXSIG_COMMON_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MoxSharedMemory.h"
#include "tools/moxsig/common/cli.h"

namespace moxsig {

constexpr uint64_t kHeaderSize = 80;            // the signal block at the head of every region
constexpr uint64_t kMaxDataSize = 4294967214u;  // the largest data size the library accepts

// Names of the memory types.
const char* RegionName(int nMemoryType);  // "MemoryType_Control"
const char* TypeName(int nMemoryType);    // "control"

// What the platform layer says about a memory type's region, without creating or joining it.
struct RegionInfo {
    bool exists = false;    // there is an object of that name
    bool held = false;      // and some live process holds it with a full signal block
    uint64_t size = 0;      // its size in bytes: signal block plus data area
    uint64_t instance = 0;  // tells a region apart from a later one of the same name (0: unknown)
};
RegionInfo ProbeRegion(int nMemoryType);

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
    bool create = false;        // --create: create the region when no process holds it
    bool haveDataSize = false;  // --data-size given
    uint64_t dataSize = 0;
};
// --create and --data-size from a command's arguments; dataSizeAlone when --data-size also
// means something without --create (dump: how many data bytes to show).
OpenRequest OpenOptions(const Args& args, bool dataSizeAlone = false);

// The region of the memory type that the command's first positional names, opened by the rules
// of its --create and --data-size; null after one line on stderr.
std::unique_ptr<SigClient> OpenClient(const Args& args, DWORD dwPeriod = 100,
                                      bool dataSizeAlone = false);
// notes, when given, takes the lines instead of stderr (error: the open failed; else a note).
using OpenNotes = std::function<void(bool error, const std::string& text)>;
std::unique_ptr<SigClient> OpenClient(int nMemoryType, DWORD dwPeriod, const OpenRequest& request,
                                      const OpenNotes& notes = nullptr);

}  // namespace moxsig

#endif
