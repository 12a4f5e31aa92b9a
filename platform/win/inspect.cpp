// The inspection of named objects on Windows: a mapping of a name exists exactly while some
// process holds a handle of it, so "held" means that OpenFileMappingA finds it, and nothing is
// ever left behind. Names get this process's $MOXSM_NAME_PREFIX, as the library's own do (the
// gateway's OpenFileMappingA). The size is the section's own, asked of the system; when the
// system will not say, the size of a view of it (rounded up to whole pages) stands in.
#include "platform/inspect.h"

#include "win/windows_gateway.h"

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
    if (void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
        MEMORY_BASIC_INFORMATION mbi{};
        if (VirtualQuery(view, &mbi, sizeof mbi) == sizeof mbi) size = mbi.RegionSize;
        UnmapViewOfFile(view);
    }
    return size;
}

}  // namespace

Object Probe(const char* name) {
    Object obj;
    if (!name || !*name) return obj;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | SECTION_QUERY, FALSE, name);
    if (!mapping) return obj;
    obj.state = State::Held;
    obj.size = SectionSize(mapping);
    CloseHandle(mapping);
    return obj;
}

bool RemoveLeftBehind(const char*) { return false; }

std::vector<std::string> Names(const std::string&) { return {}; }

int RemoveLeftovers(const std::string&) { return 0; }

std::string NamePrefixProblem() { return win::NamePrefixProblem(); }

}  // namespace inspect
}  // namespace moxsm
