/* A client of the C interface built for the MSVC ABI (clang --target=x86_64-pc-windows-msvc,
 * lld-link) against MoxSharedMemory.lib and kernel32 only: no C runtime, its own entry point.
 * Run without arguments it is the leader: it opens memory type 2, watches it, starts a second
 * copy of itself (the peer) and turns (0, 3) on; the peer's watch sees that, the peer writes
 * "msvc" into the data area and turns (0, 4) on, and the leader's watch sees that. Exit code 0
 * when everything was seen within the time-outs. */
#include "MoxSharedMemoryC.h"

/* The kernel32 declarations it needs, written for this program. */
typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;
typedef struct {
    DWORD cb;
    char* lpReserved;
    char* lpDesktop;
    char* lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    unsigned short wShowWindow, cbReserved2;
    unsigned char* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
} StartupInfo;
typedef struct {
    HANDLE hProcess, hThread;
    DWORD dwProcessId, dwThreadId;
} ProcessInfo;
#define STD_OUTPUT_HANDLE ((DWORD)-11)
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) void __stdcall Sleep(DWORD);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) DWORD __stdcall GetModuleFileNameA(void*, char*, DWORD);
__declspec(dllimport) BOOL __stdcall CreateProcessA(const char*, char*, void*, void*, BOOL, DWORD,
                                                    void*, const char*, StartupInfo*, ProcessInfo*);
__declspec(dllimport) DWORD __stdcall WaitForSingleObject(HANDLE, DWORD);
__declspec(dllimport) BOOL __stdcall GetExitCodeProcess(HANDLE, DWORD*);
__declspec(dllimport) BOOL __stdcall TerminateProcess(HANDLE, unsigned);
__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE);

/* The compiler may call these for struct copies and zeroing; there is no C runtime to have
 * them from. */
void* memset(void* p, int v, size_t n) {
    unsigned char* b = (unsigned char*)p;
    while (n--) *b++ = (unsigned char)v;
    return p;
}
void* memcpy(void* d, const void* s, size_t n) {
    unsigned char* o = (unsigned char*)d;
    const unsigned char* i = (const unsigned char*)s;
    while (n--) *o++ = *i++;
    return d;
}

static size_t Length(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

static void Print(const char* a, const char* b) {
    DWORD written;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    WriteFile(out, a, (DWORD)Length(a), &written, 0);
    if (b) WriteFile(out, b, (DWORD)Length(b), &written, 0);
    WriteFile(out, "\n", 1, &written, 0);
}

static int Check(int rc, const char* what) {
    if (rc != MOXSM_OK) Print(what, moxsm_strerror(rc));
    return rc == MOXSM_OK;
}

static int g_wantedBit;
static int g_seen;

static void OnChange(void* user, int memory_type, int index, int bit, int on) {
    if (user == &g_wantedBit && memory_type == MOXSM_MEMORY_TYPE_CONTROL && index == 0 &&
        bit == g_wantedBit && on == 1)
        __atomic_store_n(&g_seen, 1, __ATOMIC_RELEASE);
}

/* Waits at most 10 s for the watch to report the wanted signal. */
static int WaitSeen(void) {
    for (int waited = 0; waited < 10000; waited += 10) {
        if (__atomic_load_n(&g_seen, __ATOMIC_ACQUIRE)) return 1;
        Sleep(10);
    }
    Print("timed out waiting for the other process's signal", 0);
    return 0;
}

static int Peer(moxsm_region* r) {
    g_wantedBit = 3;
    if (!Check(moxsm_watch(r, 10, OnChange, &g_wantedBit), "peer watch: ") || !WaitSeen()) return 2;
    size_t size = 0;
    char* data = (char*)moxsm_data(r, &size);
    if (!data || size != 16) return 3;
    data[0] = 'm', data[1] = 's', data[2] = 'v', data[3] = 'c';
    if (!Check(moxsm_set(r, 0, 4, 1), "peer set: ")) return 4;
    Print("peer: saw (0, 3), turned (0, 4) on", 0);
    return Check(moxsm_close(r), "peer close: ") ? 0 : 5;
}

static int Leader(moxsm_region* r) {
    /* A few results as another compiler sees them. */
    int on = 7;
    if (moxsm_set(r, 5, 0, 1) != MOXSM_E_INVALID_ARGUMENT ||
        moxsm_get(r, 0, 64, &on) != MOXSM_E_INVALID_ARGUMENT || on != 7 ||
        moxsm_version()[0] == 0) {
        Print("leader: unexpected results for bad arguments", 0);
        return 10;
    }
    g_wantedBit = 4;
    if (!Check(moxsm_watch(r, 10, OnChange, &g_wantedBit), "leader watch: ")) return 11;

    char command[600];
    DWORD n = GetModuleFileNameA(0, command + 1, 500);
    if (n == 0 || n >= 500) return 12;
    command[0] = '"';
    memcpy(command + 1 + n, "\" peer", 7);
    StartupInfo si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    ProcessInfo pi;
    if (!CreateProcessA(0, command, 0, 0, 0, 0, 0, 0, &si, &pi)) {
        Print("leader: cannot start the peer", 0);
        return 13;
    }
    int result = 0;
    if (!Check(moxsm_set(r, 0, 3, 1), "leader set: ") || !WaitSeen()) result = 14;
    DWORD code = 99;
    if (WaitForSingleObject(pi.hProcess, 20000) != 0) {
        TerminateProcess(pi.hProcess, 98);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0) {
        Print("leader: the peer failed", 0);
        if (!result) result = 15;
    }
    const char* data = (const char*)moxsm_data(r, 0);
    if (!result && !(data[0] == 'm' && data[1] == 's' && data[2] == 'v' && data[3] == 'c'))
        result = 16;
    if (!Check(moxsm_close(r), "leader close: ") && !result) result = 17;
    if (!result) Print("leader: saw (0, 4) and the peer's data; version ", moxsm_version());
    return result;
}

void start(void) {
    const char* line = GetCommandLineA();
    size_t len = Length(line);
    int peer = len >= 4 && line[len - 4] == 'p' && line[len - 3] == 'e' && line[len - 2] == 'e' &&
               line[len - 1] == 'r';
    moxsm_region* r = 0;
    if (!Check(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 16, &r), "open: ")) ExitProcess(1);
    ExitProcess((unsigned)(peer ? Peer(r) : Leader(r)));
}
