#include "platform/posix/remote_barrier.h"

#include <errno.h>
#include <linux/membarrier.h>
#include <pthread.h>

#include <atomic>

#include "platform/posix/named_object.h"
#include "platform/posix/sys.h"

namespace moxsm {
namespace posix {
namespace {

namespace sys = moxsm::posix::sys;

enum : int { kUnknown = 0, kRegistered = 1, kUnavailable = 2 };
// Tagged with the fork generation it was found in: a child registers again, since the kernel
// keeps the registration with the address space.
std::atomic<uint64_t> g_state{0};

uint64_t Tag(int state) {
    return (static_cast<uint64_t>(g_forkGeneration.load(std::memory_order_relaxed)) << 8) |
           static_cast<uint64_t>(state);
}

}  // namespace

bool RemoteBarrierRegistered() {
    uint64_t now = g_state.load(std::memory_order_acquire);
    if ((now >> 8) == g_forkGeneration.load(std::memory_order_relaxed) && (now & 0xff) != kUnknown)
        return (now & 0xff) == kRegistered;
    KeepErrno keep;
    long cmds = sys::membarrier(MEMBARRIER_CMD_QUERY, 0);
    bool ok = cmds > 0 && (cmds & MEMBARRIER_CMD_GLOBAL_EXPEDITED) &&
              sys::membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0) == 0;
    // Registering twice is harmless, so two threads may race here.
    g_state.store(Tag(ok ? kRegistered : kUnavailable), std::memory_order_release);
    return ok;
}

void RemoteBarrier() {
    if (!RemoteBarrierRegistered()) return;
    KeepErrno keep;
    // It fails only for a process that is not registered, which this one is.
    sys::membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0);
}

}  // namespace posix
}  // namespace moxsm
