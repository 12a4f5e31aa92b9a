// What the Linux named lock tells about itself beyond CMoxNamedSemaphore, for tests.
#ifndef MOXSM_POSIX_NAMED_LOCK_H
#define MOXSM_POSIX_NAMED_LOCK_H

#include "platform/common/framework.h"

namespace moxsm {
namespace posix {

// Whether this object releases with a plain store (this process can issue the remote barrier and
// no process of the lock's name lacks it), rather than with an exchange.
bool ReleasesWithPlainStore(const CMoxNamedSemaphore& lock);

}  // namespace posix
}  // namespace moxsm

#endif
