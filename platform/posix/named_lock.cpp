// The named semaphore object on Linux: a binary lock in a small named shared-memory object, so
// that it has the same lifetime rules as the regions. The lock word holds 0 when free, else the
// holder's slot number; a flag beside it says that a waiter may sleep.
//
// Holders are known by slots that the kernel vouches for, not by process ids: every object that
// opens the lock takes an exclusive open-file-description lock on a byte of its own past the
// shared struct (its slot), held for as long as the object is open. The kernel drops that lock
// when the last descriptor of the description goes, that is when the holder's process ends,
// however it ends. So a waiter whose sleep times out probes the holder's slot byte: if it can lock
// it, nobody holds the slot, the holder is gone, and the waiter takes the lock over. Neither a
// main thread that ended while others run, nor a reused process id, nor holders in different pid
// namespaces sharing /dev/shm can mislead this. A holder that is stopped (SIGSTOP, a debugger)
// still holds its slot, and so keeps the lock, as a Windows mutex would. An object that takes a
// free slot whose last owner died holding the lock releases that lock first, so that a reused
// slot never looks like a live holder. The word a dead holder was updating is still whole, since
// signal words are written by single aligned stores.
//
// The release is a plain store of 0 followed by a plain read of a flag beside the word that says
// a waiter may sleep, so that an uncontended take and release cost one locked instruction. A
// waiter sets the flag and then issues the remote barrier (remote_barrier.h) before each sleep:
// after that, either the holder's store of 0 is visible to the waiter's futex wait, which then
// does not sleep, or the holder's read comes after the barrier and sees the flag. A release that
// finds the flag clears it and wakes one sleeper; a sleeper that then takes the lock sets it
// again, since others may still sleep, so that its own release wakes the next. A flag that a
// dead waiter left costs one needless wake call, no more. Where some process of the type cannot
// issue the barrier, the lock object says so and every release is an exchange.
//
// The lock's mapping is not inherited by a forked child, and the child closes its copy of the
// descriptor as it starts (see named_object.h): a child can keep none of its parent's slots
// alive, and its inherited lock objects refuse every operation.
//
// Contended writers take the word in turn: each draws a ticket and waits until the turn counter
// reaches it before it competes for the word, so a process that has just released the lock
// cannot take it back ahead of those already waiting. A turn lasts for a run of takes: its owner
// alone may take the word again without a new turn, and the next in line does not snatch the
// word between two of those takes. Only the next in line spins; the others sleep until their
// turn is next, so that with more writers than processors the writers that run are the ones the
// lock waits for, and the writes follow the turns rather than whatever CPU time the scheduler
// hands each process. The tickets only order the waiters; the word alone keeps them apart, so a
// turn whose owner died or stalls is skipped after a wait and costs the others no more than that.
//
// Any process of the user can write into the object. What no live holder could have made is
// repaired by the waiter that meets it: turn counters far apart, a word that names no slot. A
// word that names a live slot is not: the lock cannot tell it from a holder that is stopped
// while it holds it, and taking it from a holder that does hold it would let that holder's
// release (a plain store) free whoever took it over. docs/lock.md has the whole list.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "platform/common/atomics.h"
#include "platform/common/fault.h"
#include "platform/common/framework.h"
#include "platform/posix/named_lock.h"
#include "platform/posix/named_object.h"
#include "platform/posix/owners.h"
#include "platform/posix/remote_barrier.h"
#include "platform/posix/sys.h"

namespace {

namespace sys = moxsm::posix::sys;

constexpr int kSpins = 200;
constexpr int kMaxPause = 16;  // pauses between two looks at the word, at most
constexpr int kTurnWatch = 8;  // ...times this while the ticket counter stays as it was
// How long a waiter sleeps before it checks whether the holder is gone.
constexpr long kLivenessCheckNs = 20 * 1000 * 1000;

// How long a waiter waits for a turn that does not move before it skips it, in spins (about
// 50 us). Longer for an owner that was just woken for it (a wake-up takes tens of microseconds),
// and far longer for one that has come for the word and waits while the holder keeps it.
constexpr int kTurnWaitSpins = 2000;
constexpr int kWokenTurnWaitSpins = 8000;
constexpr int kPresentTurnWaitSpins = 400000;
// How many turns ahead of its own a waiter spins. Further back it sleeps until the turn comes
// near: with more writers than processors, a spinner would keep the processor that the writer
// whose turn it is waits for, and a waiter that yields instead is charged a whole time slice by
// the scheduler at each yield. One: the holder, the owner of the next turn and one spinner then
// leave a processor of four free for the writer being woken.
constexpr uint32_t kNearTurns = 1;
// Sleepers wait on the turn counter with the bit of their ticket (tickets 32 apart share one);
// whoever moves the turn wakes the bit of the ticket that has just come near.
constexpr uint32_t kTurnBits = 32;
// The longest such sleep: it bounds what a wake-up that never comes costs (a turn moved by a
// process of an older version of this library, or one that jumped over several tickets). A
// sleeper that wakes to an unmoved turn spins from then on, so that a turn whose owner died
// is skipped by whoever is left.
constexpr long kTurnSleepNs = 1000 * 1000;
// Fewer turns than this in one such sleep, and the sleeper stops waiting for its own (see
// LockSlow); low enough that the benchmark on a quiet machine, up to four writers per processor,
// keeps its turns.
constexpr uint32_t kCrawlingTurns = 16;
// How many such sleeps in a row a sleeper waits for a present owner (see LockSlow).
constexpr int kPatientNaps = 10;
// A ticket further than this ahead of the turn was not drawn by a waiter that still waits: no use
// has this many writers of one memory type waiting at once. So such a distance is a turn counter
// that another process damaged, and a stalled turn jumps to the waiter's own ticket instead of
// being passed over one at a time (which, 2^31 turns behind, would never end).
constexpr uint32_t kMaxQueue = 256;
// How long a waiter waits on one live holder before it says so on stderr.
constexpr int64_t kLongHoldNs = 10LL * 1000 * 1000 * 1000;
// How many times in a row the owner of a turn takes the word without a new one: enough that a
// turn outlasts the wake-up of the sleeper it lets come near, few enough that a waiter's wait
// stays short (at about 25 ns a take, 100 us).
constexpr int kMaxStreak = 4096;

// Slot bytes lie past the struct and past the named object's own lock bytes (0 and 1); locks
// may lie past the end of a file.
constexpr off_t kSlotBase = 4096;
constexpr uint32_t kMaxSlots = 1u << 16;  // a power of two: the search wraps with a mask

// The word has a cache line of its own, so that waiters watching the turn counter do not slow
// the holder down.
struct SharedLock {
    std::atomic<uint32_t> word;     // 0, or the holder's slot + 1
    std::atomic<uint32_t> waiting;  // 1 once a waiter may sleep on the word
    // Set for good once a process that cannot issue the remote barrier opened the lock: every
    // release is then an exchange, a full barrier.
    std::atomic<uint32_t> exchangeRelease;
    std::atomic<uint32_t> slotHint;  // where the next opener starts looking for a free slot
    // The slot + 1 of the last object that took the word with a turn: the one object that may
    // take it again without one. On the word's line, which its takes hold anyway.
    std::atomic<uint32_t> turnOwner;
    char pad[44];
    std::atomic<uint32_t> next;          // the next ticket to draw
    std::atomic<uint32_t> serving;       // the ticket whose turn it is
    std::atomic<uint32_t> turnSleepers;  // waiters asleep until their turn comes near
    // Hints for how long to wait before a stalled turn is skipped: the ticket last woken for its
    // turn, and the ticket + 1 of the owner that has come for the word. Any value is harmless.
    std::atomic<uint32_t> wokenFor;
    std::atomic<uint32_t> present;
    char pad2[44];
};
static_assert(sizeof(SharedLock) == 128, "two cache lines");

struct PosixLock {
    std::unique_ptr<moxsm::posix::NamedObject> object;
    moxsm::posix::ScopedView view;  // the mapping of `shared`; goes before the object
    SharedLock* shared;
    uint32_t self;        // this object's slot + 1: the value its takes write into the word
    uint32_t generation;  // the fork generation it was opened in
    bool plainRelease;    // this process is registered for the remote barrier
    // This object's takes without a turn since its last turn; written only by the holder.
    std::atomic<int> streak{0};
    std::atomic<bool> toldLongHold{false};  // the long-hold notice was given
};

// A repair of a lock object that another process damaged, said once: by whoever made it.
void ReportRepair(const PosixLock* lock, const char* what) {
    fprintf(stderr, "MoxSharedMemory: the lock object %s was damaged (%s); repaired\n",
            lock->object->path().c_str(), what);
}

// Locks (F_WRLCK) or unlocks (F_UNLCK) a slot byte without waiting.
bool SlotLock(int fd, uint32_t slot, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kSlotBase + static_cast<off_t>(slot);
    fl.l_len = 1;
    for (;;) {
        if (sys::fcntl_lock(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool Taken(int err) { return err == EAGAIN || err == EACCES; }

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, long ns) {
    timespec ts{ns / 1000000000, ns % 1000000000};
    sys::futex(reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

__attribute__((noinline)) void FutexWake(std::atomic<uint32_t>* word, int count) {
    sys::futex(reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, static_cast<uint32_t>(count), nullptr,
               nullptr, 0);
}

// The word names a holder that is gone: frees it and wakes every waiter to compete again. The
// exchange is a full barrier before the read of the waiters.
void FreeAbandoned(SharedLock* s, uint32_t v) {
    if (s->word.compare_exchange_strong(v, 0, std::memory_order_seq_cst) &&
        s->waiting.exchange(0, std::memory_order_seq_cst) != 0)
        FutexWake(&s->word, INT_MAX);
}

// Takes a free slot; on success the slot is ours until the descriptor closes. First the slot that
// the word names, when its owner died holding the lock (the lock is then freed, so that a reused
// slot never looks like a live holder); else the search starts where the last opener found one,
// so that an open costs a few probes however many slots are held. The hint is only a hint: any
// value (a stale one, another process's garbage) leads to a free slot all the same.
bool TakeSlot(int fd, SharedLock* s, uint32_t* self) {
    uint32_t v = s->word.load(std::memory_order_acquire);
    if (v != 0 && v <= kMaxSlots && SlotLock(fd, v - 1, F_WRLCK)) {
        FreeAbandoned(s, v);
        *self = v;
        return true;
    }
    const uint32_t start = s->slotHint.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kMaxSlots; ++i) {
        uint32_t slot = (start + i) & (kMaxSlots - 1);
        if (SlotLock(fd, slot, F_WRLCK)) {
            // Its previous owner is gone; if it died holding the lock, the word still names it.
            v = s->word.load(std::memory_order_acquire);
            if (v == slot + 1) FreeAbandoned(s, v);
            s->slotHint.store(slot + 1, std::memory_order_relaxed);
            *self = slot + 1;
            return true;
        }
        if (!Taken(errno)) return false;
    }
    errno = EUSERS;
    return false;
}

// After a sleep that timed out on the word `v`: takes the lock over if its holder's slot has no
// owner. The probe lock on the slot stays ours until the exchange is done, so that no new owner
// of the slot can take the lock in between and be robbed.
bool TryTakeOver(PosixLock* lock, uint32_t v) {
    uint32_t holder = v;
    if (holder == lock->self) return false;  // one of our own threads: alive by definition
    if (holder == 0 || holder > kMaxSlots) {
        // Not a slot at all: nobody can hold it, so another process wrote it.
        bool taken =
            lock->shared->word.compare_exchange_strong(v, lock->self, std::memory_order_acquire);
        if (taken) ReportRepair(lock, "a lock word that names no holder");
        return taken;
    }
    int fd = lock->object->fd();
    if (!SlotLock(fd, holder - 1, F_WRLCK)) return false;  // the holder still lives
    bool taken =
        lock->shared->word.compare_exchange_strong(v, lock->self, std::memory_order_acquire);
    SlotLock(fd, holder - 1, F_UNLCK);
    return taken;
}

// A live holder has kept the word for a long time. Nothing may be taken from it: it may be stopped
// (a debugger, SIGSTOP) while it holds the lock, and a word that another process wrote naming a
// live holder looks the same; taking it from a holder that does hold it would let that holder's
// release, a plain store, free whoever took it. So the waiter only says so, once per object.
void NoteLongHold(PosixLock* lock, uint32_t v) {
    if (lock->toldLongHold.exchange(true, std::memory_order_relaxed)) return;
    fprintf(
        stderr,
        "MoxSharedMemory: the lock object %s has been held by one live holder (slot %u%s) for over "
        "%d s: a holder that is stopped, or a lock word written by another process; its writers "
        "wait until it is released or its holder closes it\n",
        lock->object->path().c_str(), v - 1, v == lock->self ? ", this object's own" : "",
        static_cast<int>(kLongHoldNs / 1000000000));
}

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the word: spin, then sleep on it and, after each sleep that times out, check whether the
// holder is gone.
BOOL LockWord(PosixLock* lock, DWORD timeout, int64_t start) {
    if (timeout != INFINITE && start == 0) start = MonotonicNs();
    const uint32_t self = lock->self;
    std::atomic<uint32_t>& w = lock->shared->word;
    std::atomic<uint32_t>& next = lock->shared->next;
    // Backing off between looks leaves the word's cache line to the holder, which then
    // releases it sooner. Meanwhile the waiter watches the ticket counter, on the turns' line,
    // which a holder's takes leave alone: a holder whose turn ends draws a ticket there just
    // after its release, and the waiter goes for the word at once. A word found free between two
    // takes of the holder's turn is left to it: the waiter takes it at the first look, after the
    // counter moved, or when it was free at the look before too (the holder has stopped).
    uint32_t drawn = next.load(std::memory_order_relaxed);
    bool moved = true, wasFree = false;
    for (int i = 0, pause = 1; i < kSpins; ++i) {
        uint32_t expected = 0;
        bool free = w.load(std::memory_order_relaxed) == 0;
        if (free && (moved || wasFree) &&
            w.compare_exchange_weak(expected, self, std::memory_order_acquire))
            return TRUE;
        wasFree = free;
        moved = false;
        for (int j = 0; j < pause * kTurnWatch; ++j) {
            moxsm::CpuRelax();
            if (next.load(std::memory_order_relaxed) != drawn) {
                moved = true;
                break;
            }
        }
        drawn = next.load(std::memory_order_relaxed);
        if (pause < kMaxPause) pause *= 2;
    }
    std::atomic<uint32_t>& waiting = lock->shared->waiting;
    bool slept = false;
    uint32_t last = 0;  // the word of the previous check, and since when it has been held
    int64_t heldSince = 0;
    for (;;) {
        uint32_t v = w.load(std::memory_order_relaxed);
        if (v == 0) {
            if (w.compare_exchange_weak(v, self, std::memory_order_acquire)) {
                // Others may still sleep: our release wakes the next.
                if (slept) waiting.store(1, std::memory_order_relaxed);
                return TRUE;
            }
            continue;
        }
        long waitNs = kLivenessCheckNs;
        if (timeout != INFINITE) {
            long left =
                static_cast<long>(timeout) * 1000000L - static_cast<long>(MonotonicNs() - start);
            if (left <= 0) return FALSE;  // the flag stays: the next release clears it
            if (left < waitNs) waitNs = left;
        }
        // Before each sleep: make every holder's release either visible to the futex wait or
        // bound to see the flag (see the top of the file).
        waiting.exchange(1, std::memory_order_seq_cst);
        moxsm::posix::RemoteBarrier();
        FutexWait(&w, v, waitNs);
        slept = true;
        if (w.load(std::memory_order_relaxed) == v && TryTakeOver(lock, v)) {
            waiting.store(1, std::memory_order_relaxed);
            return TRUE;
        }
        if (v != last) {
            last = v;
            heldSince = MonotonicNs();
        } else if (MonotonicNs() - heldSince >= kLongHoldNs) {
            NoteLongHold(lock, v);
        }
    }
}

uint32_t TurnBit(uint32_t ticket) { return 1u << (ticket % kTurnBits); }

// Moves the turn from `from` to `to`, and wakes the sleeper whose ticket that brings near (every
// sleeper after a jump). Only when some waiter sleeps does it cost a system call.
bool MoveTurn(SharedLock* s, uint32_t from, uint32_t to) {
    if (!s->serving.compare_exchange_strong(from, to, std::memory_order_seq_cst)) return false;
    // Ordered after the move: a sleeper counted later finds the turn moved when it goes to sleep.
    if (s->turnSleepers.load(std::memory_order_seq_cst) != 0 &&
        sys::futex(&s->serving, FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr,
                   to == from + 1 ? TurnBit(to + kNearTurns) : FUTEX_BITSET_MATCH_ANY) > 0 &&
        to == from + 1)
        s->wokenFor.store(to + kNearTurns, std::memory_order_relaxed);
    return true;
}

// Sleeps while the turn stays at `seen`, until the turn comes near `ticket` or `ns` pass. True
// when it woke before the time.
bool SleepForTurn(SharedLock* s, uint32_t seen, uint32_t ticket, long ns) {
    int64_t until = MonotonicNs() + ns;
    timespec ts{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
    s->turnSleepers.fetch_add(1, std::memory_order_seq_cst);
    long r = sys::futex(&s->serving, FUTEX_WAIT_BITSET, seen, &ts, nullptr, TurnBit(ticket));
    bool early = r == 0 || errno == EAGAIN || errno == EINTR;  // else timed out, or refused
    // Never below zero: the count may have been reset meanwhile (see LockSlow).
    uint32_t n = s->turnSleepers.load(std::memory_order_relaxed);
    while (n != 0 && !s->turnSleepers.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return early;
}

// Whether the owner of the turn `turn` has come for the word and waits while it is held: then
// its turn is no dead one to skip (for a while).
bool OwnerWaitsForHeldWord(SharedLock* s, uint32_t turn) {
    return s->present.load(std::memory_order_relaxed) == turn + 1 &&
           s->word.load(std::memory_order_relaxed) != 0;
}

// Kept out of line, so that the uncontended Lock stays a few instructions without a frame.
__attribute__((noinline)) BOOL LockSlow(PosixLock* lock, DWORD timeout) {
    SharedLock* s = lock->shared;
    int64_t start = timeout == INFINITE ? 0 : MonotonicNs();
    uint32_t ticket = s->next.fetch_add(1, std::memory_order_relaxed);
    uint32_t seen = s->serving.load(std::memory_order_acquire);
    // The turn never passes the next ticket to draw (read after it). Past it, the counters were
    // written by another process: the turn restarts at ours.
    if (static_cast<int32_t>(seen - s->next.load(std::memory_order_acquire)) > 0 &&
        MoveTurn(s, seen, ticket)) {
        ReportRepair(lock, "a turn ahead of every ticket");
        seen = ticket;
    }
    int still = 0;        // spins since the turn last moved
    bool nap = true;      // false once a sleep ended with the turn where it was
    int patientNaps = 0;  // such sleeps in a row, each waiting for an owner that is there
    for (unsigned spins = 1; static_cast<int32_t>(seen - ticket) < 0; ++spins) {
        if (nap && ticket - seen > kNearTurns) {
            long ns = kTurnSleepNs;
            if (timeout != INFINITE) {
                int64_t left = static_cast<int64_t>(timeout) * 1000000 - (MonotonicNs() - start);
                if (left <= 0) return FALSE;  // our turn stays drawn; those behind pass over it
                if (left < ns) ns = static_cast<long>(left);
            }
            bool early = SleepForTurn(s, seen, ticket, ns);
            uint32_t now = s->serving.load(std::memory_order_acquire);
            // A whole sleep with the turn moving but crawling: its owners wait for a processor
            // that other work holds. Then the turns cost more than they order, and this waiter
            // goes for the word without its turn, as one passed over does (those behind pass
            // over its ticket in turn).
            if (!early && now != seen && now - seen < kCrawlingTurns && ns == kTurnSleepNs) break;
            // An owner that is there, waiting while the word is held, is no dead turn to skip;
            // but only for so long, since it may have died there while a dead holder keeps the
            // word, and then only a waiter that spins comes to skip it and free the word.
            if (now != seen || early) {
                patientNaps = 0;
            } else if (!OwnerWaitsForHeldWord(s, seen) || ++patientNaps > kPatientNaps) {
                nap = false;
            }
            seen = now;
            still = 0;
            continue;
        }
        moxsm::CpuRelax();
        if (timeout != INFINITE && (spins & 63) == 0 &&
            MonotonicNs() - start >= static_cast<int64_t>(timeout) * 1000000) {
            // Our turn stays drawn; those behind pass over it.
            return FALSE;
        }
        uint32_t now = s->serving.load(std::memory_order_acquire);
        if (now != seen) {
            seen = now;
            still = 0;
            nap = true;
            continue;
        }
        int patience = kTurnWaitSpins;
        if (OwnerWaitsForHeldWord(s, seen))
            patience = kPresentTurnWaitSpins;  // it waits for the holder's turn to end
        else if (s->wokenFor.load(std::memory_order_relaxed) == seen)
            patience = kWokenTurnWaitSpins;  // on its way
        if (++still > patience) {
            // The turn's owner died, gave up or is not running: pass over it.
            if (ticket - seen <= kMaxQueue) {
                MoveTurn(s, seen, seen + 1);
            } else if (s->next.load(std::memory_order_acquire) - ticket <= kMaxQueue) {
                // So far behind a ticket just drawn that no waiters can hold the turns between:
                // the turn was damaged. It goes to ours.
                if (MoveTurn(s, seen, ticket)) ReportRepair(lock, "a turn far behind the tickets");
            } else {
                break;  // ours was drawn before the tickets were moved: it has no turn to wait for
            }
            seen = s->serving.load(std::memory_order_acquire);
            still = 0;
        }
    }
    // Those behind may now tell an owner that waits for the word from a dead one.
    if (seen == ticket) s->present.store(ticket + 1, std::memory_order_relaxed);
    if (!LockWord(lock, timeout, start)) {
        MoveTurn(s, ticket, ticket + 1);
        return FALSE;
    }
    lock->streak.store(0, std::memory_order_relaxed);
    s->turnOwner.store(lock->self, std::memory_order_relaxed);
    // Nobody behind us: nobody sleeps for a turn, whatever the count says. A waiter killed in
    // its sleep leaves the count raised, which would cost every later move a wake call.
    if (s->next.load(std::memory_order_relaxed) == ticket + 1 &&
        s->turnSleepers.load(std::memory_order_relaxed) != 0)
        s->turnSleepers.store(0, std::memory_order_relaxed);
    // Ours now: the next in line may start for the word while we hold it. A turn we were
    // passed over in is not ours to advance.
    MoveTurn(s, ticket, ticket + 1);
    return TRUE;
}

// Whether the object may be used: not one that a forked child inherited.
inline bool Usable(const PosixLock* lock) {
    return lock &&
           lock->generation == moxsm::posix::g_forkGeneration.load(std::memory_order_relaxed);
}

PosixLock* OpenLock(const char* pstrName) {
    auto object = moxsm::posix::NamedObject::OpenFixed(pstrName, sizeof(SharedLock));
    if (!object) return nullptr;
    moxsm::posix::ScopedView view(moxsm::posix::View{
        sys::mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, object->fd(), 0),
        sizeof(SharedLock)});
    if (!view.Valid()) return nullptr;
    auto* shared = static_cast<SharedLock*>(view.Get().address);
    uint32_t self = 0;
    bool plainRelease = moxsm::posix::RemoteBarrierRegistered();
    if (!plainRelease) shared->exchangeRelease.store(1, std::memory_order_seq_cst);
    // A forked child gets no copy of the mapping, so none of its parent's lock words.
    if (sys::madvise(shared, sizeof(SharedLock), MADV_DONTFORK) != 0 ||
        !TakeSlot(object->fd(), shared, &self))
        return nullptr;
    auto* lock =
        new (std::nothrow) PosixLock{std::move(object),
                                     std::move(view),
                                     shared,
                                     self,
                                     moxsm::posix::g_forkGeneration.load(std::memory_order_relaxed),
                                     plainRelease};
    if (!lock) errno = ENOMEM;
    return lock;
}

}  // namespace

CMoxNamedSemaphore::CMoxNamedSemaphore(LONG lInitialCount, LONG lMaxCount, const char* pstrName,
                                       LPSECURITY_ATTRIBUTES lpsaAttributes)
    : m_hObject(nullptr) {
    (void)lpsaAttributes;  // owner-only, always
    // Only the binary form is offered: a count of 1 at most, free at creation.
    if (lMaxCount != 1 || lInitialCount != 1) {
        errno = EINVAL;
        return;
    }
    if (moxsm::fault::ShouldFail(moxsm::fault::Op::CreateNamedLock)) return;
    m_hObject = OpenLock(pstrName);
}

CMoxNamedSemaphore::~CMoxNamedSemaphore() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return;
    moxsm::posix::KeepErrno keep;
    // An inherited lock's mapping stayed with the parent: nothing of ours is at its address.
    if (!Usable(lock)) lock->view.Release();
    delete lock;  // unmaps, then releases the named object, and with its descriptor the slot
}

BOOL CMoxNamedSemaphore::IsValid() const { return m_hObject != nullptr; }

// Everything but the uncontended take: kept out of line so that Lock stays small enough to be
// inlined into its callers.
static __attribute__((noinline)) BOOL LockContended(PosixLock* lock, DWORD dwTimeout) {
    if (!Usable(lock)) {
        errno = ECHILD;
        return FALSE;
    }
    SharedLock* s = lock->shared;
    int streak = lock->streak.load(std::memory_order_relaxed);
    uint32_t expected = 0;
    // A try-lock never waits for a turn.
    if (dwTimeout == 0) {
        if (!s->word.compare_exchange_strong(expected, lock->self, std::memory_order_acquire))
            return FALSE;
        lock->streak.store(streak + 1, std::memory_order_relaxed);
        return TRUE;
    }
    return LockSlow(lock, dwTimeout);
}

BOOL CMoxNamedSemaphore::TryLockFast() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return FALSE;
    // Straight to the word while this object's turn lasts: it took the word last with a turn,
    // and not too many times since, so that a process that keeps writing cannot keep those
    // already waiting for their turn out. With nobody waiting the next turn comes at once. An
    // inherited object goes the slow way, which refuses it.
    int streak = lock->streak.load(std::memory_order_relaxed);
    uint32_t expected = 0;
    if (streak < kMaxStreak && Usable(lock) &&
        lock->shared->turnOwner.load(std::memory_order_relaxed) == lock->self &&
        lock->shared->word.compare_exchange_strong(expected, lock->self,
                                                   std::memory_order_acquire)) {
        lock->streak.store(streak + 1, std::memory_order_relaxed);
        return TRUE;
    }
    return FALSE;
}

BOOL CMoxNamedSemaphore::Lock(DWORD dwTimeout) {
    if (TryLockFast()) return TRUE;
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return FALSE;
    return LockContended(lock, dwTimeout);
}

// The exchange form, and every refusal: kept out of line, so that the plain release inlines.
static __attribute__((noinline)) BOOL UnlockExchange(PosixLock* lock) {
    if (!Usable(lock)) return FALSE;
    SharedLock* s = lock->shared;
    if (s->word.exchange(0, std::memory_order_seq_cst) == 0) return FALSE;
    if (s->waiting.load(std::memory_order_relaxed) != 0) {
        s->waiting.store(0, std::memory_order_relaxed);
        FutexWake(&s->word, 1);
    }
    return TRUE;
}

int CMoxNamedSemaphore::UnlockFast() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    // Taken by this thread in this process: not inherited, so no need to ask.
    if (!lock || !lock->plainRelease) return kNotUnlocked;
    SharedLock* s = lock->shared;
    if (s->exchangeRelease.load(std::memory_order_relaxed) != 0 ||
        s->word.load(std::memory_order_relaxed) == 0)
        return kNotUnlocked;
    // Only the holder changes a held word, so a plain store releases it.
    s->word.store(0, std::memory_order_release);
    // Keeps the compiler from reading the count first; the processor is kept in order by the
    // waiters' remote barrier.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return s->waiting.load(std::memory_order_relaxed) != 0 ? kUnlockedWake : kUnlocked;
}

void CMoxNamedSemaphore::WakeAfterUnlock() {
    auto* lock = static_cast<PosixLock*>(m_hObject);
    if (!lock) return;
    lock->shared->waiting.store(0, std::memory_order_relaxed);
    FutexWake(&lock->shared->word, 1);
}

BOOL CMoxNamedSemaphore::Unlock() {
    if (!Usable(static_cast<PosixLock*>(m_hObject))) return FALSE;
    switch (UnlockFast()) {
        case kUnlocked: return TRUE;
        case kUnlockedWake: WakeAfterUnlock(); return TRUE;
        default: return UnlockExchange(static_cast<PosixLock*>(m_hObject));
    }
}

bool moxsm::posix::ReleasesWithPlainStore(const CMoxNamedSemaphore& lock) {
    auto* p = static_cast<PosixLock*>(lock.m_hObject);
    return Usable(p) && p->plainRelease &&
           p->shared->exchangeRelease.load(std::memory_order_relaxed) == 0;
}

moxsm::posix::LockCounters moxsm::posix::CountersOf(const CMoxNamedSemaphore& lock) {
    auto* p = static_cast<PosixLock*>(lock.m_hObject);
    if (!Usable(p)) return LockCounters{nullptr, nullptr, nullptr, 0};
    return LockCounters{&p->shared->word, &p->shared->next, &p->shared->serving, p->self};
}
