// A named POSIX shared-memory object with the lifetime of a Windows named object: it exists while
// some live process holds it, the last holder's release removes it, and an object left behind by
// holders that all died is re-initialised by the next one who opens it. Both the named mappings
// and the named locks are built on this.
//
// Failures leave errno saying why, for callers that map it to a reason:
//   EACCES        the name is taken by an object of another user
//   EMEDIUMTYPE   the name is taken by something that is not a shared-memory object (a directory,
//                 a FIFO, a symbolic link, ...); Linux has no errno of its own for a wrong type
//   ENOSPC        no space left to reserve a new object's size (a full /dev/shm)
//   EFBIG         the size is above this process's RLIMIT_FSIZE (checked before anything could
//                 raise SIGXFSZ)
//   EINVAL        a name or prefix that is empty or not a plain file name, or a size of 0
//   ENAMETOOLONG  a name that with its prefix is too long
//   EMSGSIZE      an existing object smaller than the caller needs
//   EUCLEAN       an existing object of a fixed size (a lock, a wake object) whose size is not
//                 that size: truncated or grown by someone else, so its contents cannot be trusted
//   EUSERS        every holder slot of a lock is taken (named_lock.cpp)
//   ECHILD        a forked child uses an object that it inherited from its parent
//   otherwise     the errno of the system call that failed
// The clean-up after a failure never changes it.
//
// Fork: a child shares its parent's open file descriptions and with them the parent's locks. So
// that it can neither keep a dead parent's locks alive nor count as the last holder and remove
// the parent's names, the child closes the descriptors of every object it inherits as it starts
// (a pthread_atfork handler); those objects are then Inherited(): their destruction only frees
// memory, and everything that needs the descriptor fails with ECHILD.
#ifndef MOXSM_POSIX_NAMED_OBJECT_H
#define MOXSM_POSIX_NAMED_OBJECT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/posix/owners.h"

namespace moxsm {
namespace posix {

// Incremented in every forked child as it starts; an object records the value it was opened at.
extern std::atomic<uint32_t> g_forkGeneration;

class NamedObject {
public:
    // Creates the object (zero-filled, `size` bytes reserved, mode 0600) or opens it with its own
    // size, which must be at least minSize. An existing object of ours whose mode is not 0600 is
    // set back to 0600. Null on failure, with errno as listed above.
    static std::unique_ptr<NamedObject> Open(const char* name, size_t size, size_t minSize);
    // The same for an object whose layout has one size: an existing one of another size is
    // refused (EUCLEAN).
    static std::unique_ptr<NamedObject> OpenFixed(const char* name, size_t size);
    ~NamedObject();  // releases this holder; the last live holder removes the name

    int fd() const { return m_fd.Get(); }  // -1 once inherited by a forked child
    size_t size() const { return m_size; }
    const std::string& path() const { return m_path; }  // the shm_open name
    bool Inherited() const {
        return m_generation != g_forkGeneration.load(std::memory_order_relaxed);
    }

    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

private:
    static std::unique_ptr<NamedObject> OpenAs(const char* name, size_t size, size_t minSize,
                                               bool fixed);
    NamedObject(ScopedFd fd, size_t size, std::string path);
    friend void ForgetInheritedObjects();
    ScopedFd m_fd;
    size_t m_size;
    std::string m_path;  // the shm_open name, "/" + prefix + name
    uint32_t m_generation;
    NamedObject* m_prev = nullptr;  // the process's list of open objects, for the fork handler
    NamedObject* m_next = nullptr;
};

// The holder protocol, shared with the layer's inspection (platform/inspect.h): an exclusive lock
// on the guard byte serialises create, open and release of an object; every live holder keeps a
// shared lock on the holder byte, which the kernel drops when the holder dies.
constexpr off_t kGuardByte = 0;
constexpr off_t kHolderByte = 1;
// Takes (or converts to) a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on one byte of fd; waits
// only when asked to. Failures leave errno as the system call set it.
bool LockByte(int fd, off_t byte, short type, bool wait);

// The fork handler's work in a child: closes the inherited descriptors. Internal.
void ForgetInheritedObjects();

// "/" + prefix + name, with the prefix this thread has in force (name_prefix.h) or else
// $MOXSM_NAME_PREFIX, or empty (errno EINVAL or ENAMETOOLONG) when either part is
// not a plain file name or the whole is too long.
std::string ShmPath(const char* name);

// Saves errno and puts it back at the end of a scope, so that clean-up cannot change it.
class KeepErrno {
public:
    KeepErrno();
    ~KeepErrno();

private:
    int m_saved;
};

}  // namespace posix
}  // namespace moxsm

#endif
