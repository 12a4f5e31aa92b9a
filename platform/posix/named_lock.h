// What the Linux named lock tells about itself beyond CMoxNamedSemaphore, for tests.
#ifndef MOXSM_POSIX_NAMED_LOCK_H
#define MOXSM_POSIX_NAMED_LOCK_H

#include <stdint.h>

#include <atomic>

#include "platform/common/framework.h"

namespace moxsm {
namespace posix {

// Whether this object releases with a plain store (this process can issue the remote barrier and
// no process of the lock's name lacks it), rather than with an exchange.
bool ReleasesWithPlainStore(const CMoxNamedSemaphore& lock);

// The shared counters of an open lock and the value its own takes write into the word, for tests
// that damage them as another process of the same user could. Null pointers for an invalid or
// inherited lock.
struct LockCounters {
    std::atomic<uint32_t>* word;
    std::atomic<uint32_t>* next;
    std::atomic<uint32_t>* serving;
    uint32_t self;
};
LockCounters CountersOf(const CMoxNamedSemaphore& lock);

}  // namespace posix
}  // namespace moxsm

#endif
