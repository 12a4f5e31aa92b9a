// A named POSIX shared-memory object with the lifetime of a Windows named object: it exists while
// some live process holds it, the last holder's release removes it, and an object left behind by
// holders that all died is re-initialised by the next one who opens it. Both the named mappings
// and the named locks are built on this.
#ifndef MOXSM_POSIX_NAMED_OBJECT_H
#define MOXSM_POSIX_NAMED_OBJECT_H

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace moxsm {
namespace posix {

class NamedObject {
public:
    // Creates the object (zero-filled, `size` bytes, owner-only) or opens it with its own size.
    // Null when the name is invalid, the object belongs to another user, an existing object is
    // smaller than minSize, or the system refuses.
    static std::unique_ptr<NamedObject> Open(const char* name, size_t size, size_t minSize);
    ~NamedObject();  // releases this holder; the last live holder removes the name

    int fd() const { return m_fd; }
    size_t size() const { return m_size; }

    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

private:
    NamedObject(int fd, size_t size, std::string path) : m_fd(fd), m_size(size), m_path(path) {}
    int m_fd;
    size_t m_size;
    std::string m_path;  // the shm_open name, "/" + prefix + name
};

// The holder protocol, shared with the layer's inspection (platform/inspect.h): an exclusive lock
// on the guard byte serialises create, open and release of an object; every live holder keeps a
// shared lock on the holder byte, which the kernel drops when the holder dies.
constexpr off_t kGuardByte = 0;
constexpr off_t kHolderByte = 1;
// Takes (or converts to) a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on one byte of fd; waits
// only when asked to.
bool LockByte(int fd, off_t byte, short type, bool wait);

// "/" + $MOXSM_NAME_PREFIX + name, or empty when either part is not a plain file name.
std::string ShmPath(const char* name);

}  // namespace posix
}  // namespace moxsm

#endif
