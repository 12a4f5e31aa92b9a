// Named shared-memory objects with Windows lifetime rules, on shm_open and open-file-description
// locks. Every holder keeps a shared lock on byte 1 of its object for as long as it holds it; the
// kernel drops it when the holder closes the object or dies. Creating, opening and releasing are
// serialised per object by an exclusive lock on byte 0. So whoever gets byte 1 exclusively while
// holding byte 0 knows that no live process holds the object: on open it (re)initialises it, on
// release it removes the name.
#include "named_object.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/fault.h"

namespace moxsm {
namespace posix {
namespace {

bool PlainName(const char* s) {
    if (!s) return false;
    for (; *s; ++s) {
        char c = *s;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

void UnlockByte(int fd, off_t byte) { LockByte(fd, byte, F_UNLCK, false); }

bool Truncate(int fd, off_t size) {
    while (ftruncate(fd, size) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

bool LockByte(int fd, off_t byte, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::string ShmPath(const char* name) {
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    if (!prefix) prefix = "";
    if (!name || !*name || !PlainName(name) || !PlainName(prefix)) return std::string();
    std::string path = std::string("/") + prefix + name;
    if (path.size() > 250) return std::string();
    return path;
}

std::unique_ptr<NamedObject> NamedObject::Open(const char* name, size_t size, size_t minSize) {
    std::string path = ShmPath(name);
    if (path.empty()) return nullptr;
    // A few rounds at most: one only repeats when a last holder removed the name between our
    // open and our guard lock.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        if (!LockByte(fd, kGuardByte, F_WRLCK, true)) {
            close(fd);
            return nullptr;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return nullptr;
        }
        if (st.st_nlink == 0) {  // removed by its last holder after our shm_open: start again
            close(fd);
            continue;
        }
        if (st.st_uid != geteuid()) {
            close(fd);
            return nullptr;
        }
        size_t actual;
        if (LockByte(fd, kHolderByte, F_WRLCK, false)) {
            // No live holder: a new object, or one whose holders all died. Either way the next
            // holder gets a fresh zero-filled object of the size it asked for.
            if (size == 0 || !Truncate(fd, 0) || !Truncate(fd, static_cast<off_t>(size))) {
                shm_unlink(path.c_str());
                close(fd);
                return nullptr;
            }
            actual = size;
        } else {
            actual = static_cast<size_t>(st.st_size);
            if (actual < minSize || actual == 0) {
                close(fd);
                return nullptr;
            }
        }
        // Converting our exclusive holder lock to a shared one is atomic, so no other opener
        // can find the object without a holder in between.
        if (!LockByte(fd, kHolderByte, F_RDLCK, false)) {
            close(fd);
            return nullptr;
        }
        UnlockByte(fd, kGuardByte);
        moxsm::fault::LiveAdd(moxsm::fault::Live::NamedObject, 1);
        return std::unique_ptr<NamedObject>(new NamedObject(fd, actual, path));
    }
    return nullptr;
}

NamedObject::~NamedObject() {
    if (LockByte(m_fd, kGuardByte, F_WRLCK, true) && LockByte(m_fd, kHolderByte, F_WRLCK, false)) {
        struct stat st {};
        // Holding the guard of our own object, the name can only still be ours.
        if (fstat(m_fd, &st) == 0 && st.st_nlink > 0) shm_unlink(m_path.c_str());
    }
    close(m_fd);  // drops every lock of this holder
    moxsm::fault::LiveAdd(moxsm::fault::Live::NamedObject, -1);
}

}  // namespace posix
}  // namespace moxsm
