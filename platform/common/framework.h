// Our stand-in for the pieces of the application framework that the library uses: the
// extension-module record with its registration and termination, the library object created
// over it, the debug allocator, the debug trace, and the named semaphore object that serves as a
// memory type's lock. The same interface on Linux and Windows.
#ifndef MOXSM_FRAMEWORK_H
#define MOXSM_FRAMEWORK_H

#include <stddef.h>

#include <new>
#include <utility>

#include "MoxSharedMemoryTypes.h"

#if defined(_WIN32)
#include "platform/win/windows_gateway.h"
#else
#include "platform/posix/win32_api.h"
#endif

struct CMoxDynLinkLibrary;

// The extension-module record: zero-filled static storage in the module; only the framework
// reads or writes its fields.
struct MOX_EXTENSION_MODULE {
    BOOL bInitialized;
    HINSTANCE hModule;
    CMoxDynLinkLibrary* pLibraries;  // library objects created over this record
};

// Registers the module; FALSE when the framework refuses.
BOOL MoxInitExtensionModule(MOX_EXTENSION_MODULE& state, HINSTANCE hModule);
// Unregisters this module only and frees the library objects created over its record.
void MoxTermExtensionModule(MOX_EXTENSION_MODULE& state);

// The library object of an extension module; the framework owns and frees it.
struct CMoxDynLinkLibrary {
    CMoxDynLinkLibrary(MOX_EXTENSION_MODULE& state, BOOL bSystem = FALSE);
    ~CMoxDynLinkLibrary();
    static void* operator new(size_t size, const char* file, int line) noexcept;
    static void operator delete(void* p, const char* file, int line) noexcept;
    static void operator delete(void* p) noexcept;

    MOX_EXTENSION_MODULE* m_pState;
    BOOL m_bSystem;
    CMoxDynLinkLibrary* m_pNext;
};
int MoxLibraryObjectCount();  // live library objects, for tests

// The debug allocator: records the source file and line of each allocation; null on failure.
void* MoxDebugAlloc(size_t size, const char* file, int line) noexcept;
void MoxDebugFree(void* p) noexcept;

// Constructs a T in memory from the debug allocator; null when the memory is not available.
template <class T, class... Args>
T* MoxNew(const char* file, int line, Args&&... args) {
    void* p = MoxDebugAlloc(sizeof(T), file, line);
    return p ? new (p) T(std::forward<Args>(args)...) : nullptr;
}
template <class T>
void MoxDelete(T* p) {
    if (!p) return;
    p->~T();
    MoxDebugFree(p);
}

// The debug trace: general category, level 0. The format understands "%Ts" as a narrow string.
// Written to standard error on Linux when MOXSM_TRACE is set to a non-empty value other than
// "0", and through OutputDebugStringA on Windows.
#define MOX_TRACE_CATEGORY_GENERAL 0
void MoxTrace(const char* file, int line, int category, int level, const char* format, ...);
// Tests receive every trace line here, whether or not the trace is written anywhere.
typedef void (*MoxTraceSink)(const char* file, int line, const char* text);
void MoxSetTraceSink(MoxTraceSink sink);

// The named semaphore object, created with an initial and a maximum count of 1 (a binary lock),
// or opened when it exists. Its named object has the lifetime of a named mapping: it exists while
// some process holds it. A holder that dies while it holds the lock does not keep it taken.
class CMoxNamedSemaphore {
public:
    CMoxNamedSemaphore(LONG lInitialCount, LONG lMaxCount, const char* pstrName,
                       LPSECURITY_ATTRIBUTES lpsaAttributes);
    ~CMoxNamedSemaphore();
    BOOL IsValid() const;        // FALSE when it could be neither created nor opened
    BOOL Lock(DWORD dwTimeout);  // TRUE once taken (also after recovering a dead holder's)
    BOOL Unlock();               // releases one count; FALSE when not taken

    // The uncontended take and release for the hottest caller, small enough to go inline into
    // it without a stack frame of its own (every store before the take's locked instruction
    // delays it). TryLockFast takes the lock when that needs no waiting and no turn (on Linux,
    // while the turn this object last took with Lock lasts) and says TRUE; else it does nothing:
    // take the lock with Lock. UnlockFast releases a lock that the calling thread
    // took in this process (so never one that a forked child inherited) and returns kUnlocked,
    // or kUnlockedWake (released: call WakeAfterUnlock), or kNotUnlocked (nothing done: release
    // it with Unlock). Where the platform has no such forms they always refuse.
    enum { kUnlocked = 0, kUnlockedWake = 1, kNotUnlocked = 2 };
    BOOL TryLockFast();
    int UnlockFast();
    void WakeAfterUnlock();

    CMoxNamedSemaphore(const CMoxNamedSemaphore&) = delete;
    CMoxNamedSemaphore& operator=(const CMoxNamedSemaphore&) = delete;

    void* m_hObject;  // the platform's object
};

#endif
