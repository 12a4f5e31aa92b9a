// The header-only C++ layer compiled for the MSVC ABI (clang --target=x86_64-pc-windows-msvc,
// no C++ runtime: no exceptions, no RTTI, its own entry point), linked against
// MoxSharedMemory.lib: a derived CSMemoryInterface turns a signal on, its parent is told with the
// classes' value for it, and the data area and a pulse work. Exit code 0 when all did.
#include "MoxSharedMemoryPortable.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) void __stdcall Sleep(unsigned long);

// What the compiler may call, with no runtime to have them from.
void* memset(void* p, int v, size_t n) {
    unsigned char* b = static_cast<unsigned char*>(p);
    while (n--) *b++ = static_cast<unsigned char>(v);
    return p;
}
int _purecall() {
    ExitProcess(90);
    return 0;
}
}
void operator delete(void*, size_t) noexcept {}
void operator delete(void*) noexcept {}

namespace {

class CLink : public CSMemoryInterface {
public:
    explicit CLink(ISMemoryInterface2Parent* pParent)
        : CSMemoryInterface(MOXSM_MEMORY_TYPE_REVIEW, pParent, 20) {}
    BOOL Open() { return CreateMemory(8); }
};

class CWatcher : public ISMemoryInterface2Parent {
public:
    void ISMI2P_ProcessSignalChange(int nMemoryType, int nIndex, int nBit, int bOn) override {
        if (nMemoryType == MOXSM_MEMORY_TYPE_REVIEW && nIndex == 2 && nBit == 3)
            __atomic_store_n(&m_nLastValue, bOn, __ATOMIC_RELEASE);
    }
    int m_nLastValue = -1;
};

// Waits at most 10 s for the watcher to see the value.
bool WaitFor(CWatcher& watcher, int nValue) {
    for (int waited = 0; waited < 10000; waited += 10) {
        if (__atomic_load_n(&watcher.m_nLastValue, __ATOMIC_ACQUIRE) == nValue) return true;
        Sleep(10);
    }
    return false;
}

unsigned Run() {
    CWatcher watcher;
    CLink link(&watcher);
    if (!link.Open()) return 1;
    if (!link.StartThread() || link.StartThread()) return 2;  // the second start is refused
    if (!link.SendSignal(2, 3, 1) || link.SendSignal(5, 0, 1)) return 3;
    int bOn = 0;
    if (!link.GetSignalData(2, 3, bOn) || bOn != 1) return 4;
    if (!WaitFor(watcher, 8)) return 5;  // the weight of bit 3, as the classes give it
    unsigned char* pData = static_cast<unsigned char*>(link.GetMemoryData(0));
    if (!pData || link.GetMemoryData(8)) return 6;
    pData[7] = 0x5a;
    if (static_cast<unsigned char*>(link.GetSignalData())[80 + 7] != 0x5a) return 7;
    if (!link.SendSignal(2, 3, 0, 0, 200)) return 8;  // off now, on again 200 ms later
    if (!WaitFor(watcher, 0) || !WaitFor(watcher, 8)) return 9;
    link.StopThread();
    return 0;
}

}  // namespace

extern "C" void start() { ExitProcess(Run()); }
