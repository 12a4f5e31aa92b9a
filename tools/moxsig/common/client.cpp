// Finding and opening a memory type's region: what the platform layer says about it, moxsig's
// client class, and the open-only rule (a region that moxsig created would vanish when it exits,
// and one of the wrong size would break the applications that open it later).
#include "tools/moxsig/common/client.h"

#include <stdio.h>

#include "platform/inspect.h"

namespace moxsig {

const char* RegionName(int nMemoryType) {
    switch (nMemoryType) {
        case MOXSM_MEMORY_TYPE_INSPECT: return "MemoryType_Inspect";
        case MOXSM_MEMORY_TYPE_REVIEW: return "MemoryType_Review";
        case MOXSM_MEMORY_TYPE_CONTROL: return "MemoryType_Control";
        default: return "";
    }
}

const char* TypeName(int nMemoryType) {
    switch (nMemoryType) {
        case MOXSM_MEMORY_TYPE_INSPECT: return "inspect";
        case MOXSM_MEMORY_TYPE_REVIEW: return "review";
        case MOXSM_MEMORY_TYPE_CONTROL: return "control";
        default: return "";
    }
}

RegionInfo ProbeRegion(int nMemoryType) {
    RegionInfo info;
    const moxsm::inspect::Object obj = moxsm::inspect::Probe(RegionName(nMemoryType));
    info.exists = obj.state != moxsm::inspect::State::Absent;
    info.size = obj.size;
    info.instance = obj.instance;
    // Shorter than a signal block, it is no region of the library's.
    info.held = obj.state == moxsm::inspect::State::Held && info.size >= kHeaderSize;
    return info;
}

SigClient::SigClient(int nMemoryType, DWORD dwPeriod)
    : CSMemoryInterface(nMemoryType, this, dwPeriod) {}

SigClient::~SigClient() {
    // Ticks and pulses call back into this class: both must be over before its members go,
    // which is earlier than the base destructor would see to it. Pulses end by themselves.
    StopThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pulseDone.wait(lock, [this] { return m_nPulses == 0; });
}

BOOL SigClient::SendSignal(int nIndex, int nBit, int bOn) {
    BOOL bOk = CSMemoryInterface::SendSignal(nIndex, nBit, bOn);
    if (m_onWrite) m_onWrite(nIndex, nBit, bOn != 0, bOk);
    return bOk;
}

BOOL SigClient::QueuePulse(int nIndex, int nBit, int bOn, DWORD dwDelay, DWORD dwHoldTime) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nPulses;
    }
    BOOL bOk = CSMemoryInterface::SendSignal(nIndex, nBit, bOn, dwDelay, dwHoldTime);
    if (!bOk) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nPulses;
    }
    return bOk;
}

bool SigClient::ReadWords(unsigned long long* words) const {
    auto* block = static_cast<const volatile unsigned long long*>(GetSignalData());
    if (!block) return false;
    for (int i = 0; i < 5; ++i) words[i] = __atomic_load_n(&block[i], __ATOMIC_ACQUIRE);
    return true;
}

void SigClient::WaitPulses() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pulseDone.wait(lock, [this] { return m_nPulses == 0; });
}

void SigClient::ISWT2P_ProcessSendSignalData(int nIndex, int nBit, int bOn, DWORD dwDelay,
                                             DWORD dwHoldTime) {
    // The base sleeps, writes, sleeps and writes the opposite: when it returns the pulse is over.
    CSMemoryInterface::ISWT2P_ProcessSendSignalData(nIndex, nBit, bOn, dwDelay, dwHoldTime);
    if (m_onPulseEnd) m_onPulseEnd();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_nPulses == 0) m_pulseDone.notify_all();
}

void SigClient::ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) {
    (void)nMemoryType;
    if (m_onChange) m_onChange(nIndex, nBit, bOn != 0);
}

void SigClient::TimerThreadProcess(void* pContext) {
    CSMemoryInterface::TimerThreadProcess(pContext);
    if (m_onTick) m_onTick();
}

OpenRequest OpenOptions(const Args& args, bool dataSizeAlone) {
    OpenRequest request;
    request.create = args.Has("--create");
    request.haveDataSize = args.Has("--data-size");
    request.dataSize = args.Number("--data-size", 0, kMaxDataSize, 0);
    if (request.create && !request.haveDataSize)
        throw UsageError{"--create needs --data-size N (the data area of the region to create)"};
    if (request.haveDataSize && !request.create && !dataSizeAlone)
        throw UsageError{"--data-size goes with --create"};
    return request;
}

std::unique_ptr<SigClient> OpenClient(const Args& args, DWORD dwPeriod, bool dataSizeAlone) {
    const int type = ParseType(args.positional.at(0));
    return OpenClient(type, dwPeriod, OpenOptions(args, dataSizeAlone));
}

namespace {

int OpenRegion(SigClient& client, const OpenRequest& request, const OpenNotes& notes) {
    // Each message goes to the caller's log when it has one, else to stderr as one line.
    auto say = [&notes](bool error, const char* format, auto... args) {
        char text[512];
        snprintf(text, sizeof text, format, args...);
        if (notes)
            notes(error, text);
        else
            fprintf(stderr, error ? "moxsig: %s\n" : "moxsig: note: %s\n", text);
    };
    const int type = client.MemoryType();
    const char* name = RegionName(type);
    RegionInfo before = ProbeRegion(type);
    if (!before.held && !request.create) {
        if (before.exists)
            say(true,
                "%s was left behind by processes that ended; no process holds it "
                "(--create --data-size N creates it on purpose)",
                name);
        else
            say(true,
                "%s is not held by any process; moxsig opens only a region an "
                "application holds (--create --data-size N creates it on purpose)",
                name);
        return kExitFailure;
    }
    // An existing region keeps its size whatever is asked, so ask for exactly that size.
    const uint64_t dataSize = before.held ? before.size - kHeaderSize : request.dataSize;
    if (!client.Open(static_cast<size_t>(dataSize))) {
        say(true, "cannot open %s (%s)", name,
            before.held ? "the library refused it" : "the library could not create it");
        return kExitFailure;
    }
    RegionInfo after = ProbeRegion(type);
    if (before.held && (!after.exists || after.instance != before.instance)) {
        // The holders left between the look and the open: what we hold now is a new, empty
        // region that nobody else sees. Release it rather than report on it.
        client.Close();
        say(true, "%s went away while moxsig opened it; no process holds it", name);
        return kExitFailure;
    }
    if (before.held && request.create && request.haveDataSize && request.dataSize != dataSize)
        say(false,
            "%s is already held with a data area of %llu bytes; that size "
            "is used",
            name, static_cast<unsigned long long>(dataSize));
    if (!before.held)
        say(false,
            "created %s with a data area of %llu bytes; it goes away when "
            "the last process holding it, moxsig included, ends",
            name, static_cast<unsigned long long>(client.DataSize()));
    return kExitOk;
}

}  // namespace

std::unique_ptr<SigClient> OpenClient(int nMemoryType, DWORD dwPeriod, const OpenRequest& request,
                                      const OpenNotes& notes) {
    auto client = std::make_unique<SigClient>(nMemoryType, dwPeriod);
    if (OpenRegion(*client, request, notes) != kExitOk) return nullptr;
    return client;
}

}  // namespace moxsig
