// Named shared-memory objects with Windows lifetime rules, on shm_open and open-file-description
// locks. Every holder keeps a shared lock on byte 1 of its object for as long as it holds it; the
// kernel drops it when the holder closes the object or dies. Creating, opening and releasing are
// serialised per object by an exclusive lock on byte 0. So whoever gets byte 1 exclusively while
// holding byte 0 knows that no live process holds the object: on open it (re)initialises it, on
// release it removes the name.
//
// Nothing waits on a lock of an object before its type and owner are checked, so that another
// user's object of the same name (which may carry any lock) gives a prompt failure.
#include "platform/posix/named_object.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/common/fault.h"
#include "platform/common/name_prefix.h"
#include "platform/posix/sys.h"

namespace moxsm {
namespace posix {

std::atomic<uint32_t> g_forkGeneration{1};

namespace {

constexpr mode_t kMode = 0600;

// The process's open objects, so that a forked child can let go of those it inherits.
std::mutex g_listMutex;  // guards g_list and every object's m_prev/m_next
NamedObject* g_list = nullptr;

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

bool UnlockByte(int fd, off_t byte) { return LockByte(fd, byte, F_UNLCK, false); }

bool Fail(int err) {
    errno = err;
    return false;
}

// Checks what the name leads to before anything can wait on it: a regular shared-memory object
// of our own user, set back to owner-only when it is not.
bool CheckOwnObject(int fd) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return Fail(EMEDIUMTYPE);
    if (st.st_uid != sys::geteuid()) return Fail(EACCES);
    if ((st.st_mode & 07777) != kMode && sys::fchmod(fd, kMode) != 0) return false;
    return true;
}

// Gives a new (or abandoned) object its size, zero-filled and with every page reserved, so that
// a full /dev/shm fails here and not with SIGBUS at the first touch of a page.
bool Initialise(int fd, size_t size) {
    if (size == 0 || static_cast<uint64_t>(size) > static_cast<uint64_t>(INT64_MAX))
        return Fail(EINVAL);
    // Growing a file above RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default.
    struct rlimit rl {};
    if (sys::getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
    if (rl.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(size) > static_cast<uint64_t>(rl.rlim_cur))
        return Fail(EFBIG);
    while (sys::ftruncate(fd, 0) != 0)  // an abandoned object's contents go
        if (errno != EINTR) return false;
    int err;
    while ((err = sys::posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
    }
    return err == 0 || Fail(err);
}

// After a failed open of an object that we created: removes it unless someone holds it or is
// opening it (both checked without waiting), so that a failure leaves no name behind.
void RemoveIfUnheld(int fd, const std::string& path) {
    struct stat st {};
    if (LockByte(fd, kGuardByte, F_WRLCK, false) && LockByte(fd, kHolderByte, F_WRLCK, false) &&
        sys::fstat(fd, &st) == 0 && st.st_nlink > 0)
        sys::shm_unlink(path.c_str());
}

void AtForkPrepare() { g_listMutex.lock(); }
void AtForkParent() { g_listMutex.unlock(); }
void AtForkChild() { ForgetInheritedObjects(), g_listMutex.unlock(); }

void RegisterForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
}

}  // namespace

// In a forked child, with the list's mutex held since the fork: the child's copies of the
// parent's descriptors go, so that they keep none of the parent's locks alive.
void ForgetInheritedObjects() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    for (NamedObject* o = g_list; o; o = o->m_next) {
        o->m_fd.Reset();
    }
}

bool LockByte(int fd, off_t byte, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (sys::fcntl_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

KeepErrno::KeepErrno() : m_saved(errno) {}
KeepErrno::~KeepErrno() { errno = m_saved; }

std::string ShmPath(const char* name) {
    const char* prefix = ThreadNamePrefix();  // moxsm_open_ex's, for this thread's open
    if (!prefix) prefix = getenv("MOXSM_NAME_PREFIX");
    if (!prefix) prefix = "";
    if (!name || !*name || !PlainName(name) || !PlainName(prefix)) {
        errno = EINVAL;
        return std::string();
    }
    std::string path = std::string("/") + prefix + name;
    if (path.size() > 250) {
        errno = ENAMETOOLONG;
        return std::string();
    }
    return path;
}

NamedObject::NamedObject(ScopedFd fd, size_t size, std::string path)
    : m_fd(std::move(fd)),
      m_size(size),
      m_path(std::move(path)),
      m_generation(g_forkGeneration.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_listMutex);
    m_next = g_list;
    if (g_list) g_list->m_prev = this;
    g_list = this;
}

std::unique_ptr<NamedObject> NamedObject::Open(const char* name, size_t size, size_t minSize) {
    return OpenAs(name, size, minSize, false);
}

std::unique_ptr<NamedObject> NamedObject::OpenFixed(const char* name, size_t size) {
    return OpenAs(name, size, size, true);
}

namespace {

// Opens the name, creating it when it is free (`created`). Invalid, with errno, when neither
// works; `removed` when a last holder removed the name between the two tries.
ScopedFd OpenName(const std::string& path, bool& created, bool& removed) {
    // O_NONBLOCK: a FIFO planted under the name must not block the open.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    ScopedFd fd(sys::shm_open(path.c_str(), flags | O_CREAT | O_EXCL, kMode));
    created = fd.Valid();
    if (created || errno != EEXIST) return fd;
    fd.Reset(sys::shm_open(path.c_str(), flags, kMode));
    removed = !fd.Valid() && errno == ENOENT;
    // The name is a plain one (ShmPath), so these say what is there: a directory (which glibc
    // reports as EINVAL), a symbolic link, a socket.
    if (!fd.Valid() && (errno == EINVAL || errno == EISDIR || errno == ELOOP || errno == ENXIO))
        errno = EMEDIUMTYPE;
    return fd;
}

// Whether an object that others hold, of `actual` bytes, serves an opener that asks for `size`
// (exactly, when fixed) and needs at least minSize; errno says why not.
bool SizeFits(size_t actual, size_t size, size_t minSize, bool fixed) {
    if (fixed && actual != size) {
        errno = EUCLEAN;  // mapping it could raise SIGBUS, and its contents mean nothing
        return false;
    }
    if (actual < minSize || actual == 0) {
        errno = EMSGSIZE;
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<NamedObject> NamedObject::OpenAs(const char* name, size_t size, size_t minSize,
                                                 bool fixed) {
    RegisterForkHandlers();
    std::string path = ShmPath(name);
    if (path.empty()) return nullptr;
    // A few rounds at most: one only repeats when a last holder removed the name between our
    // open and our guard lock.
    for (int attempt = 0; attempt < 64; ++attempt) {
        bool created = false, removed = false;
        ScopedFd fd = OpenName(path, created, removed);
        if (removed) continue;  // removed in between: create it
        if (!fd.Valid()) return nullptr;
        struct stat st {};
        if (!CheckOwnObject(fd.Get()) || !LockByte(fd.Get(), kGuardByte, F_WRLCK, true) ||
            sys::fstat(fd.Get(), &st) != 0) {
            KeepErrno keep;
            if (created) RemoveIfUnheld(fd.Get(), path);
            return nullptr;
        }
        if (st.st_nlink == 0) continue;  // removed by its last holder after our shm_open: again
        size_t actual;
        bool fresh = false;
        if (LockByte(fd.Get(), kHolderByte, F_WRLCK, false)) {
            // No live holder: a new object, or one whose holders all died. Either way the next
            // holder gets a fresh zero-filled object of the size it asked for.
            if (!Initialise(fd.Get(), size)) {
                KeepErrno keep;
                sys::shm_unlink(path.c_str());
                return nullptr;
            }
            actual = size;
            fresh = true;
        } else if (errno != EAGAIN && errno != EACCES) {
            KeepErrno keep;
            if (created) RemoveIfUnheld(fd.Get(), path);
            return nullptr;
        } else {
            actual = static_cast<size_t>(st.st_size);
            if (!SizeFits(actual, size, minSize, fixed)) return nullptr;
        }
        // Converting our exclusive holder lock to a shared one is atomic, so no other opener
        // can find the object without a holder in between.
        // A guard left locked would make every later opener wait for as long as we hold it.
        if (!LockByte(fd.Get(), kHolderByte, F_RDLCK, false) || !UnlockByte(fd.Get(), kGuardByte)) {
            KeepErrno keep;
            if (fresh) sys::shm_unlink(path.c_str());  // still ours alone: we hold the guard
            return nullptr;
        }
        // On failure the descriptor closes with our holder lock; the name stays for the next
        // opener.
        auto* object = new (std::nothrow) NamedObject(std::move(fd), actual, path);
        if (!object) {
            errno = ENOMEM;
            return nullptr;
        }
        moxsm::fault::LiveAdd(moxsm::fault::Live::NamedObject, 1);
        return std::unique_ptr<NamedObject>(object);
    }
    errno = EAGAIN;
    return nullptr;
}

NamedObject::~NamedObject() {
    KeepErrno keep;
    {
        std::lock_guard<std::mutex> lock(g_listMutex);
        if (m_prev)
            m_prev->m_next = m_next;
        else
            g_list = m_next;
        if (m_next) m_next->m_prev = m_prev;
    }
    // An inherited object has no descriptor left, and its name is its parent's to remove.
    if (m_fd.Valid() && !Inherited()) {
        if (LockByte(fd(), kGuardByte, F_WRLCK, true) &&
            LockByte(fd(), kHolderByte, F_WRLCK, false)) {
            struct stat st {};
            // Holding the guard of our own object, the name can only still be ours.
            if (sys::fstat(fd(), &st) == 0 && st.st_nlink > 0) sys::shm_unlink(m_path.c_str());
        }
        m_fd.Reset();  // drops every lock of this holder
    }
    moxsm::fault::LiveAdd(moxsm::fault::Live::NamedObject, -1);
}

}  // namespace posix
}  // namespace moxsm
