// Wake on change on Linux: the event count lives in a named object of our own next to the region
// ("<region>_Wake"), and sleepers wait on its sequence half with a shared futex, so that writers
// of any process reach them.
#include <linux/futex.h>
#include <pthread.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "platform/common/atomics.h"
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
    // The next 8: a wake-up still to spread, (sleepers taken << 32) | the sequence number the
    // taking left, or 0. On the count's line, which the writer has just written anyway.
    uint64_t* spread;
};

namespace {
constexpr size_t kObjectSize = 64;  // one cache line: the count shares it with nothing
constexpr char kSuffix[] = "_Wake";
// Tries at the memory type's lock after an announcement, pauses doubling from 1 (about 8 us in
// all), before the remote barrier.
constexpr int kAnnounceTries = 9;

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
    pObject->spread = pObject->word + 1;
    pObject->view = std::move(view);
    return pObject;
}

void CloseObject(Object* pObject) {
    delete pObject;  // unmaps, then releases the named object
}

uint64_t* Word(Object* pObject) { return pObject->word; }
uint32_t* SequenceWord(Object* pObject) { return SequenceOf(pObject->word); }

WaitResult WaitFor(Object* pObject, uint32_t seq, DWORD ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Not the private form: the word is shared with other processes.
    long r = posix::sys::futex(SequenceOf(pObject->word), FUTEX_WAIT, seq, &ts, nullptr, 0);
    if (r == 0) return WaitResult::Woken;
    if (errno == EAGAIN) return WaitResult::Woken;  // the sequence moved before we slept
    return WaitResult::TimedOut;                    // timed out, interrupted or refused
}

// The writer wakes one sleeper and leaves the rest to it (PassWake): a write then costs the writer
// one wake-up however many monitors sleep, and the others' wake-ups are made by a monitor,
// whose time is less dear than a writer's. The futex wakes its sleepers first come, first
// woken, so the one woken is one of those the writer took (they went to sleep before the taking,
// later sleepers after it). Should a later sleeper be woken instead (a real-time one goes
// first), it finds the spread meant for its own sequence number and passes it on itself.
void WakeSleepers(Object* pObject, uint32_t n, uint32_t next) {
    if (n == 0) return;
    __atomic_store_n(pObject->spread, (static_cast<uint64_t>(n) << 32) | next, __ATOMIC_SEQ_CST);
    posix::sys::futex(SequenceOf(pObject->word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void PassWake(Object* pObject, uint32_t seq, bool bTaken) {
    // A taken sleeper's sequence number moved on to seq + 1; a standing one woke at its own.
    uint32_t next = bTaken ? seq + 1 : seq;
    uint64_t s = __atomic_load_n(pObject->spread, __ATOMIC_SEQ_CST);
    if (s < (1ull << 32) || static_cast<uint32_t>(s) != next) return;
    // One sleeper passes it on: whoever clears it.
    if (!__atomic_compare_exchange_n(pObject->spread, &s, 0, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return;
    if (bTaken && (s >> 32) <= 1) return;  // the writer took us alone
    // Everyone waiting on the word: those of later sequence numbers find their announcement
    // standing and sleep again.
    posix::sys::futex(SequenceOf(pObject->word), FUTEX_WAKE, 0x7fffffff, nullptr, nullptr, 0);
}

// A futex keeps no wake-ups for later.
void TakeLateWake(Object*) {}
void ReturnWake(Object*) {}
// Writers release the lock with a plain store and then read the count without a fence
// (named_lock.cpp). Taking and releasing the lock orders the sleeper after every writer that
// released it before, and every writer that takes it after, after the announcement. A writer
// holds it for a few nanoseconds at a time, so a sleeper that finds it taken tries again a few
// times, backing off, before it falls back on the remote barrier, which does the same at a much
// higher price: it interrupts every processor that runs one of our processes, the writers' in
// the middle of a burst among them.
void AfterAnnounce(CMoxNamedSemaphore* pLock) {
    if (pLock) {
        for (int i = 0, pause = 1; i < kAnnounceTries; ++i, pause *= 2) {
            if (pLock->Lock(0)) {
                pLock->Unlock();
                return;
            }
            for (int j = 0; j < pause; ++j) moxsm::CpuRelax();
        }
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
