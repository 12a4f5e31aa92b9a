// The Linux layer's system calls, each through one table entry, so that a test can make the N-th
// call (or every call) of any of them fail with a chosen errno and so reach the layer's error
// paths. Unused, the seam costs one relaxed load per call. Internal to the library.
//
// Every file of platform/posix/ calls the system through moxsm::posix::sys::<name>, never
// directly. A new call gets one line in MOXSM_SYSCALLS and one wrapper below.
#ifndef MOXSM_POSIX_SYS_H
#define MOXSM_POSIX_SYS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/common/fault_schedule.h"

namespace moxsm {
namespace posix {
namespace sys {

// X(entry): one entry per system call that the layer makes and whose failure it handles.
#define MOXSM_SYSCALLS(X) \
    X(ShmOpen)            \
    X(ShmUnlink)          \
    X(Ftruncate)          \
    X(Fallocate)          \
    X(Fstat)              \
    X(Fchmod)             \
    X(Fcntl)              \
    X(Mmap)               \
    X(Munmap)             \
    X(Madvise)            \
    X(TimerfdCreate)      \
    X(TimerfdSettime)     \
    X(Eventfd)            \
    X(Poll)               \
    X(Read)               \
    X(Write)              \
    X(Futex)              \
    X(PthreadCreate)      \
    X(Getrlimit)          \
    X(Membarrier)

enum class Call {
#define MOXSM_SYS_ENUM(name) name,
    MOXSM_SYSCALLS(MOXSM_SYS_ENUM)
#undef MOXSM_SYS_ENUM
        Count
};

const char* Name(Call call);  // "ShmOpen", ...

// Test control. The failing call returns the call's own failure value with errno set to `err`
// (calls that report an error number instead, posix_fallocate and pthread_create, return it).
void FailNth(Call call, int nth, int err);  // the nth call from now (1 = the next) fails, once
void FailAlways(Call call, int err);        // every call fails until Reset
void Reset();                               // nothing scheduled
int CallCount(Call call);                   // calls made since the last Reset (counted while armed)

extern FaultSchedule<static_cast<int>(Call::Count)> g_schedule;
bool FailsSlow(Call call, int* err);

// The hot-path check: a single relaxed load while no failure is scheduled.
inline bool Fails(Call call, int* err) { return g_schedule.Armed() && FailsSlow(call, err); }

inline int shm_open(const char* name, int flags, mode_t mode) {
    int e;
    if (Fails(Call::ShmOpen, &e)) return errno = e, -1;
    return ::shm_open(name, flags, mode);
}
inline int shm_unlink(const char* name) {
    int e;
    if (Fails(Call::ShmUnlink, &e)) return errno = e, -1;
    return ::shm_unlink(name);
}
inline int ftruncate(int fd, off_t size) {
    int e;
    if (Fails(Call::Ftruncate, &e)) return errno = e, -1;
    return ::ftruncate(fd, size);
}
inline int posix_fallocate(int fd, off_t offset, off_t len) {  // returns an error number
    int e;
    if (Fails(Call::Fallocate, &e)) return e;
    return ::posix_fallocate(fd, offset, len);
}
inline int fstat(int fd, struct stat* st) {
    int e;
    if (Fails(Call::Fstat, &e)) return errno = e, -1;
    return ::fstat(fd, st);
}
inline int fcntl_lock(int fd, int cmd, struct flock* fl) {  // the locking forms of fcntl
    int e;
    if (Fails(Call::Fcntl, &e)) return errno = e, -1;
    return ::fcntl(fd, cmd, fl);
}
inline int fchmod(int fd, mode_t mode) {
    int e;
    if (Fails(Call::Fchmod, &e)) return errno = e, -1;
    return ::fchmod(fd, mode);
}
inline int madvise(void* addr, size_t len, int advice) {
    int e;
    if (Fails(Call::Madvise, &e)) return errno = e, -1;
    return ::madvise(addr, len, advice);
}
// Not failable: Linux frees the descriptor even when close reports an error, so there is no
// failure to handle. Here so that the layer's files name every system call in one way.
inline int close(int fd) { return ::close(fd); }
inline uid_t geteuid() { return ::geteuid(); }  // not failable: it cannot fail
inline void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    int e;
    if (Fails(Call::Mmap, &e)) return errno = e, MAP_FAILED;
    return ::mmap(addr, len, prot, flags, fd, off);
}
inline int munmap(void* addr, size_t len) {
    int e;
    if (Fails(Call::Munmap, &e)) return errno = e, -1;
    return ::munmap(addr, len);
}
inline int timerfd_create(int clock, int flags) {
    int e;
    if (Fails(Call::TimerfdCreate, &e)) return errno = e, -1;
    return ::timerfd_create(clock, flags);
}
inline int timerfd_settime(int fd, int flags, const itimerspec* v, itimerspec* old) {
    int e;
    if (Fails(Call::TimerfdSettime, &e)) return errno = e, -1;
    return ::timerfd_settime(fd, flags, v, old);
}
inline int eventfd(unsigned initval, int flags) {
    int e;
    if (Fails(Call::Eventfd, &e)) return errno = e, -1;
    return ::eventfd(initval, flags);
}
inline int poll(struct pollfd* fds, nfds_t n, int timeout) {
    int e;
    if (Fails(Call::Poll, &e)) return errno = e, -1;
    return ::poll(fds, n, timeout);
}
inline ssize_t read(int fd, void* buf, size_t n) {
    int e;
    if (Fails(Call::Read, &e)) return errno = e, -1;
    return ::read(fd, buf, n);
}
inline ssize_t write(int fd, const void* buf, size_t n) {
    int e;
    if (Fails(Call::Write, &e)) return errno = e, -1;
    return ::write(fd, buf, n);
}
inline long futex(void* addr, int op, uint32_t val, const timespec* ts, void* addr2,
                  uint32_t val3) {
    int e;
    if (Fails(Call::Futex, &e)) return errno = e, -1;
    return ::syscall(SYS_futex, addr, op, val, ts, addr2, val3);
}
// Under the futex's seam: the same kind of sleep, on several words.
inline long futex_waitv(void* waiters, unsigned n, unsigned flags, const timespec* ts,
                        int clockid) {
    int e;
    if (Fails(Call::Futex, &e)) return errno = e, -1;
    return ::syscall(SYS_futex_waitv, waiters, n, flags, ts, clockid);
}
inline int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    int e;  // returns an error number
    if (Fails(Call::PthreadCreate, &e)) return e;
    return ::pthread_create(t, attr, fn, arg);
}
inline int getrlimit(int resource, struct rlimit* rl) {
    int e;
    if (Fails(Call::Getrlimit, &e)) return errno = e, -1;
    return ::getrlimit(resource, rl);
}
inline long membarrier(int cmd, unsigned flags) {
    int e;
    if (Fails(Call::Membarrier, &e)) return errno = e, -1;
    return ::syscall(SYS_membarrier, cmd, flags, 0);
}

}  // namespace sys
}  // namespace posix
}  // namespace moxsm

#endif
