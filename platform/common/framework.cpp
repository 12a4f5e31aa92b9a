// The framework stand-ins shared by Linux and Windows: module registration, library objects, the
// debug allocator and the debug trace. The named semaphore lives with each platform's layer.
#include "platform/common/framework.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/common/fault.h"

namespace {
// Keeps a module's library objects on a singly linked list in its record, and counts live objects
// and debug allocations so that leaks show up. Each constructor links its object into the record,
// and MoxTermExtensionModule later detaches the whole list and deletes it. Trace lines are
// formatted once, then go to the installed sink and to the platform's output.
std::mutex g_libraryMutex;  // guards every record's pLibraries list
std::atomic<int> g_libraryCount{0};
std::atomic<MoxTraceSink> g_traceSink{nullptr};

void WriteTrace(const char* file, int line, const char* text) {
#if defined(_WIN32)
    (void)file;
    (void)line;
    OutputDebugStringA(text);
#else
    const char* on = getenv("MOXSM_TRACE");
    if (on && *on && strcmp(on, "0") != 0) fprintf(stderr, "%s(%d): %s", file, line, text);
#endif
}
}  // namespace

BOOL MoxInitExtensionModule(MOX_EXTENSION_MODULE& state, HINSTANCE hModule) {
    // A refused registration returns before the record is touched, so its fields keep their
    // earlier values.
    if (moxsm::fault::ShouldFail(moxsm::fault::Op::RegisterModule)) return FALSE;
    state.hModule = hModule;
    state.bInitialized = TRUE;
    return TRUE;
}

void MoxTermExtensionModule(MOX_EXTENSION_MODULE& state) {
    CMoxDynLinkLibrary* list;
    {
        std::lock_guard<std::mutex> lock(g_libraryMutex);
        // The list is detached under the lock and deleted after it is released, so no destructor
        // runs with the mutex held.
        list = state.pLibraries;
        state.pLibraries = nullptr;
        state.bInitialized = FALSE;
    }
    while (list) {
        CMoxDynLinkLibrary* next = list->m_pNext;
        delete list;
        list = next;
    }
}

CMoxDynLinkLibrary::CMoxDynLinkLibrary(MOX_EXTENSION_MODULE& state, BOOL bSystem)
    : m_pState(&state), m_bSystem(bSystem), m_pNext(nullptr) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    m_pNext = state.pLibraries;
    state.pLibraries = this;
    g_libraryCount.fetch_add(1);
}

CMoxDynLinkLibrary::~CMoxDynLinkLibrary() { g_libraryCount.fetch_sub(1); }

// Being noexcept, a null return makes the new expression yield null without running the
// constructor, so a failed allocation is neither linked nor counted.
void* CMoxDynLinkLibrary::operator new(size_t size, const char* file, int line) noexcept {
    return MoxDebugAlloc(size, file, line);
}
void CMoxDynLinkLibrary::operator delete(void* p, const char*, int) noexcept { MoxDebugFree(p); }
void CMoxDynLinkLibrary::operator delete(void* p) noexcept { MoxDebugFree(p); }

int MoxLibraryObjectCount() { return g_libraryCount.load(); }

void* MoxDebugAlloc(size_t size, const char* file, int line) noexcept {
    (void)file;  // kept for a debugger's view of the call; the allocation itself is plain
    (void)line;
    if (moxsm::fault::ShouldFail(moxsm::fault::Op::Allocate)) return nullptr;
    // malloc(0) may return null, which callers would take for failure, so a zero size asks for one
    // byte.
    void* p = malloc(size ? size : 1);
    if (p) moxsm::fault::LiveAdd(moxsm::fault::Live::Allocation, 1);
    return p;
}

void MoxDebugFree(void* p) noexcept {
    if (!p) return;
    moxsm::fault::LiveAdd(moxsm::fault::Live::Allocation, -1);
    free(p);
}

void MoxTrace(const char* file, int line, int category, int level, const char* format, ...) {
    (void)category;
    (void)level;
    // "%Ts" names a string of the build's character type, which is narrow here.
    std::string narrow(format);
    // Dropping the T turns "id %Ts" into "id %s"; the arguments are untouched.
    for (size_t at = narrow.find("%Ts"); at != std::string::npos; at = narrow.find("%Ts", at))
        narrow.erase(at + 1, 1);
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters plus the terminator.
    vsnprintf(text, sizeof text, narrow.c_str(), args);
    va_end(args);
    // One load serves both test and call, so a concurrent MoxSetTraceSink(nullptr) cannot cause a
    // null call.
    if (MoxTraceSink sink = g_traceSink.load()) sink(file, line, text);
    WriteTrace(file, line, text);
}

void MoxSetTraceSink(MoxTraceSink sink) { g_traceSink.store(sink); }
