// Wake on change on Windows: the event count lives in a small named mapping next to the region
// ("<region>_Wake"), and sleepers wait on a named semaphore ("<region>_WakeSignal") that a writer
// releases once for each announcement it takes.
#include <new>
#include <string>

#include "platform/common/wake_event.h"

namespace moxsm {
namespace wake {

struct Object {
    HANDLE hMapping;
    HANDLE hSemaphore;
    uint64_t* word;  // the first 8 bytes of the mapping's view
};

namespace {
constexpr DWORD kObjectSize = 64;
constexpr DWORD kLateWakeMs = 1000;  // a writer between taking and releasing is never longer
}  // namespace

Object* OpenObject(const char* pstrRegionName) {
    if (!pstrRegionName) return nullptr;
    std::string mapping = std::string(pstrRegionName) + "_Wake";
    std::string semaphore = std::string(pstrRegionName) + "_WakeSignal";
    Object* pObject = new (std::nothrow) Object{nullptr, nullptr, nullptr};
    if (!pObject) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pObject->hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           kObjectSize, mapping.c_str());
    if (pObject->hMapping)
        pObject->word = static_cast<uint64_t*>(
            MapViewOfFile(pObject->hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kObjectSize));
    if (pObject->word)
        pObject->hSemaphore = CreateSemaphoreA(nullptr, 0, 0x7fffffff, semaphore.c_str());
    if (!pObject->hSemaphore) {
        DWORD dwError = GetLastError();
        CloseObject(pObject);
        SetLastError(dwError);  // the reason, not the clean-up's
        return nullptr;
    }
    return pObject;
}

void CloseObject(Object* pObject) {
    if (!pObject) return;
    if (pObject->word) UnmapViewOfFile(pObject->word);
    if (pObject->hMapping) CloseHandle(pObject->hMapping);
    if (pObject->hSemaphore) CloseHandle(pObject->hSemaphore);
    delete pObject;
}

uint64_t* Word(Object* pObject) { return pObject->word; }

WaitResult WaitFor(Object* pObject, uint32_t seq, DWORD ms) {
    (void)seq;  // the semaphore holds the writer's wake-up even when it came before the wait
    return WaitForSingleObject(pObject->hSemaphore, ms) == WAIT_OBJECT_0 ? WaitResult::Woken
                                                                         : WaitResult::TimedOut;
}

void WakeSleepers(Object* pObject, uint32_t n, uint32_t) {
    if (n > 0) ReleaseSemaphore(pObject->hSemaphore, static_cast<LONG>(n & 0x7fffffff), nullptr);
}

// The semaphore holds one wake-up for each sleeper: nothing to pass on.
void PassWake(Object*, uint32_t, bool) {}

void TakeLateWake(Object* pObject) { WaitForSingleObject(pObject->hSemaphore, kLateWakeMs); }

void ReturnWake(Object* pObject) { ReleaseSemaphore(pObject->hSemaphore, 1, nullptr); }
// A writer's release of the lock is a system call, a full barrier already.
void AfterAnnounce(CMoxNamedSemaphore*) {}

void CallInForkChild(void (*)()) {}  // Windows processes are never forked

}  // namespace wake
}  // namespace moxsm
