// The Windows layer's kinds of owned resource, for moxsm::ScopedHandle: a kernel object's HANDLE
// (null when absent, as CreateFileMappingA, CreateMutexA and CreateSemaphoreA give it) and a
// mapped view. Closing keeps the thread's last error, so that clean-up never hides the reason of a
// failure.
#ifndef MOXSM_WIN_OWNERS_H
#define MOXSM_WIN_OWNERS_H

#include "platform/common/scoped_handle.h"
#include "platform/win/windows_gateway.h"

namespace moxsm {
namespace win {

struct HandleTraits {
    using Handle = HANDLE;
    static HANDLE Invalid() { return nullptr; }
    static bool IsValid(HANDLE h) { return h != nullptr; }
    static void Close(HANDLE h) {
        DWORD saved = GetLastError();
        CloseHandle(h);
        SetLastError(saved);
    }
};
using ScopedObject = ScopedHandle<HandleTraits>;

struct ViewTraits {
    using Handle = void*;
    static void* Invalid() { return nullptr; }
    static bool IsValid(void* p) { return p != nullptr; }
    static void Close(void* p) {
        DWORD saved = GetLastError();
        UnmapViewOfFile(p);
        SetLastError(saved);
    }
};
using ScopedView = ScopedHandle<ViewTraits>;

}  // namespace win
}  // namespace moxsm

#endif
