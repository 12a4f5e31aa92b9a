// Wake on change on Linux: the event count lives in a named object of our own next to the region
// ("<region>_Wake"), and sleepers wait on its sequence half with a shared futex, so that writers
// of any process reach them.
#include <linux/futex.h>
#include <pthread.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "platform/common/wake_event.h"
#include "platform/posix/named_object.h"
#include "platform/posix/owners.h"
#include "platform/posix/remote_barrier.h"
#include "platform/posix/sys.h"

namespace moxsm {
namespace wake {

struct Object {
    std::unique_ptr<posix::NamedObject> named;
    posix::ScopedView view;  // unmapped before the named object goes
    uint64_t* word;          // the first 8 bytes of the view
};

namespace {
constexpr size_t kObjectSize = 64;  // one cache line: the count shares it with nothing
constexpr char kSuffix[] = "_Wake";

// The sequence number is the low half of the little-endian count.
uint32_t* SequenceOf(uint64_t* pWord) { return reinterpret_cast<uint32_t*>(pWord); }
}  // namespace

Object* OpenObject(const char* pstrRegionName) {
    if (!pstrRegionName) return nullptr;
    std::string name = std::string(pstrRegionName) + kSuffix;
    std::unique_ptr<posix::NamedObject> named =
        posix::NamedObject::OpenFixed(name.c_str(), kObjectSize);
    if (!named) return nullptr;
    posix::ScopedView view(posix::View{
        posix::sys::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, named->fd(), 0),
        kObjectSize});
    if (!view.Valid()) return nullptr;  // the owners' clean-up keeps errno
    Object* pObject = new (std::nothrow) Object;
    if (!pObject) {
        errno = ENOMEM;
        return nullptr;
    }
    pObject->word = static_cast<uint64_t*>(view.Get().address);
    pObject->named = std::move(named);
    pObject->view = std::move(view);
    return pObject;
}

void CloseObject(Object* pObject) {
    delete pObject;  // unmaps, then releases the named object
}

uint64_t* Word(Object* pObject) { return pObject->word; }

WaitResult WaitFor(Object* pObject, uint32_t seq, DWORD ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Not the private form: the word is shared with other processes.
    long r = posix::sys::futex(SequenceOf(pObject->word), FUTEX_WAIT, seq, &ts, nullptr, 0);
    if (r == 0) return WaitResult::Woken;
    if (errno == EAGAIN) return WaitResult::Woken;  // the sequence moved before we slept
    return WaitResult::TimedOut;                    // timed out, interrupted or refused
}

void WakeSleepers(Object* pObject, uint32_t n) {
    if (n == 0) return;
    // Everyone waiting on the word, not n of them: one who announced at the new sequence number
    // may wait there too, and must not take the wake-up of one who waits at the old one. Those
    // woken for nothing find their announcement standing and sleep again.
    posix::sys::futex(SequenceOf(pObject->word), FUTEX_WAKE, 0x7fffffff, nullptr, nullptr, 0);
}

// A futex keeps no wake-ups for later.
void TakeLateWake(Object*) {}
void ReturnWake(Object*) {}
// Writers release the lock with a plain store and then read the count without a fence
// (named_lock.cpp). Taking and releasing the lock orders the sleeper after every writer that
// released it before, and every writer that takes it after, after the announcement. When it is
// taken just now, the remote barrier does the same at a higher price: it interrupts every
// processor that runs one of our processes.
void AfterAnnounce(CMoxNamedSemaphore* pLock) {
    if (pLock && pLock->Lock(0)) {
        pLock->Unlock();
        return;
    }
    posix::RemoteBarrier();
}

void CallInForkChild(void (*pfnRenew)()) {
    // The platform's own renewal is registered by its first GetCurrentProcessId: made first, it
    // runs first in the child, and pfnRenew reads the child's id.
    GetCurrentProcessId();
    pthread_atfork(nullptr, nullptr, pfnRenew);
}

}  // namespace wake
}  // namespace moxsm
