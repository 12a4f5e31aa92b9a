// Wake on change on Windows: the event count lives in a small named mapping next to the region
// ("<region>_Wake"), and sleepers wait on a named semaphore ("<region>_WakeSignal") that a writer
// releases once for each announcement it takes.
#include <new>
#include <string>

#include "platform/common/wake_event.h"
#include "platform/win/owners.h"

namespace moxsm {
namespace wake {

struct Object {
    win::ScopedObject mapping;
    win::ScopedView view;  // unmapped before the mapping closes
    win::ScopedObject semaphore;
    uint64_t* word;  // the first 8 bytes of the view
};

namespace {
constexpr DWORD kObjectSize = 64;
constexpr DWORD kLateWakeMs = 1000;  // a writer between taking and releasing is never longer
}  // namespace

Object* OpenObject(const char* pstrRegionName) {
    if (!pstrRegionName) return nullptr;
    std::string mappingName = std::string(pstrRegionName) + "_Wake";
    std::string semaphoreName = std::string(pstrRegionName) + "_WakeSignal";
    // On failure the owners close what was opened, and keep the failing call's error.
    win::ScopedObject mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                 kObjectSize, mappingName.c_str()));
    if (!mapping) return nullptr;
    win::ScopedView view(
        MapViewOfFile(mapping.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kObjectSize));
    if (!view) return nullptr;
    win::ScopedObject semaphore(CreateSemaphoreA(nullptr, 0, 0x7fffffff, semaphoreName.c_str()));
    if (!semaphore) return nullptr;
    Object* pObject = new (std::nothrow) Object;
    if (!pObject) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pObject->word = static_cast<uint64_t*>(view.Get());
    pObject->mapping = std::move(mapping);
    pObject->view = std::move(view);
    pObject->semaphore = std::move(semaphore);
    return pObject;
}

void CloseObject(Object* pObject) {
    delete pObject;  // the semaphore, the view, then the mapping
}

uint64_t* Word(Object* pObject) { return pObject->word; }

WaitResult WaitFor(Object* pObject, uint32_t seq, DWORD ms) {
    (void)seq;  // the semaphore holds the writer's wake-up even when it came before the wait
    return WaitForSingleObject(pObject->semaphore.Get(), ms) == WAIT_OBJECT_0
               ? WaitResult::Woken
               : WaitResult::TimedOut;
}

void WakeSleepers(Object* pObject, uint32_t n, uint32_t) {
    if (n > 0)
        ReleaseSemaphore(pObject->semaphore.Get(), static_cast<LONG>(n & 0x7fffffff), nullptr);
}

// The semaphore holds one wake-up for each sleeper: nothing to pass on.
void PassWake(Object*, uint32_t, bool) {}

void TakeLateWake(Object* pObject) { WaitForSingleObject(pObject->semaphore.Get(), kLateWakeMs); }

void ReturnWake(Object* pObject) { ReleaseSemaphore(pObject->semaphore.Get(), 1, nullptr); }
// A writer's release of the lock is a system call, a full barrier already.
void AfterAnnounce(CMoxNamedSemaphore*) {}

void CallInForkChild(void (*)()) {}  // Windows processes are never forked

}  // namespace wake
}  // namespace moxsm
