// The inspection of named objects on Windows: a mapping of a name exists exactly while some
// process holds a handle of it, so "held" means that OpenFileMappingA finds it, and nothing is
// ever left behind. Names get this process's $MOXSM_NAME_PREFIX, as the library's own do (the
// gateway's OpenFileMappingA). The size is the section's own, asked of the system; when the
// system will not say, the size of a view of it (rounded up to whole pages) stands in.
#include "platform/inspect.h"

#include "platform/win/owners.h"
#include "platform/win/windows_gateway.h"

#include <tlhelp32.h>

namespace moxsm {
namespace inspect {
namespace {

// The section query of ntdll: looked up at run time, so that nothing more is linked for it.
struct SectionBasicInformation {
    PVOID base;
    ULONG attributes;
    LARGE_INTEGER size;
};
using QuerySectionFn = LONG(WINAPI*)(HANDLE, int, PVOID, SIZE_T, SIZE_T*);
constexpr int kSectionBasicInformation = 0;

uint64_t SectionSize(HANDLE mapping) {
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
        auto query = reinterpret_cast<QuerySectionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySection")));
        SectionBasicInformation info{};
        if (query && query(mapping, kSectionBasicInformation, &info, sizeof info, nullptr) >= 0)
            return static_cast<uint64_t>(info.size.QuadPart);
    }
    uint64_t size = 0;
    win::ScopedView view(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    MEMORY_BASIC_INFORMATION mbi{};
    if (view && VirtualQuery(view.Get(), &mbi, sizeof mbi) == sizeof mbi) size = mbi.RegionSize;
    return size;
}

// Wine exports wine_get_version from its ntdll; Windows does not.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The threads of this process that ntdll itself started: those of the thread pools (workers and
// their timer thread), not the program's own.
int PoolThreadsOfProcess() {
    using QueryThreadFn = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, ULONG*);
    constexpr int kThreadStartAddress = 9;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll ? reinterpret_cast<QueryThreadFn>(reinterpret_cast<void*>(
                             GetProcAddress(ntdll, "NtQueryInformationThread")))
                       : nullptr;
    if (!query) return 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        entry.dwSize = sizeof entry;
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;  // gone meanwhile
        void* start = nullptr;
        HMODULE module = nullptr;
        if (query(thread, kThreadStartAddress, &start, sizeof start, nullptr) == 0 && start &&
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(start), &module) &&
            module == ntdll)
            ++n;
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return n;
}

}  // namespace

Object Probe(const char* name) {
    Object obj;
    if (!name || !*name) return obj;
    win::ScopedObject mapping(OpenFileMappingA(FILE_MAP_READ | SECTION_QUERY, FALSE, name));
    if (!mapping) return obj;
    obj.state = State::Held;
    obj.size = SectionSize(mapping.Get());
    return obj;
}

bool RemoveLeftBehind(const char*) { return false; }

std::vector<std::string> Names(const std::string&) { return {}; }

int RemoveLeftovers(const std::string&) { return 0; }

std::string NamePrefixProblem() { return win::NamePrefixProblem(); }

void SettlePoolThreadsUnderWine(int quietMs, int maxMs) {
    if (!UnderWine()) return;
    const ULONGLONG start = GetTickCount64();
    ULONGLONG since = start;
    int seen = PoolThreadsOfProcess();
    // A pool kept for the process's life keeps its threads: a count that stays put is settled.
    while (seen > 0 && GetTickCount64() - since < static_cast<ULONGLONG>(quietMs) &&
           GetTickCount64() - start < static_cast<ULONGLONG>(maxMs)) {
        Sleep(10);
        int now = PoolThreadsOfProcess();
        if (now != seen) {
            seen = now;
            since = GetTickCount64();
        }
    }
}

}  // namespace inspect
}  // namespace moxsm
