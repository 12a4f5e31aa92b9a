// A memory barrier that one thread issues on behalf of every thread of every process of ours
// (the kernel's membarrier, expedited). It lets the frequent side of a store-then-load handshake
// between processes go without a fence of its own: the lock's release and the wake check after a
// write are a plain store and a plain load, and the rare side (a waiter about to sleep, a monitor
// that announces its sleep) pays for the barrier instead.
//
// Every process that takes the frequent side's shortcut must be registered, since the barrier
// reaches only registered processes' threads. A process that cannot register (an old kernel, a
// seccomp filter) marks the lock objects it opens, and every process then releases those locks
// with a locked exchange, which is a full barrier again.
#ifndef MOXSM_POSIX_REMOTE_BARRIER_H
#define MOXSM_POSIX_REMOTE_BARRIER_H

namespace moxsm {
namespace posix {

// Registers this process, once (again in a child made by fork). False when it cannot be.
bool RemoteBarrierRegistered();
// The barrier itself, when registered; a no-op otherwise (the lock objects are marked then).
void RemoteBarrier();

}  // namespace posix
}  // namespace moxsm

#endif
