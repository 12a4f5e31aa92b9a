// The inspection of named objects on Linux, on the holder protocol of named_object.cpp: an object
// is held while some process keeps its shared lock on the holder byte, and it may be removed only
// by whoever takes the guard byte and then finds the holder byte free.
#include "platform/inspect.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include "platform/posix/named_object.h"
#include "platform/posix/owners.h"
#include "platform/posix/sys.h"

namespace moxsm {
namespace inspect {
namespace {

struct DirTraits {
    using Handle = DIR*;
    static DIR* Invalid() { return nullptr; }
    static bool IsValid(DIR* d) { return d != nullptr; }
    static void Close(DIR* d) { closedir(d); }
};

// Whether a live process holds the object open on fd. When the kernel cannot tell, it is
// assumed held: the callers then leave it alone.
bool HasLiveHolder(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = posix::kHolderByte;
    fl.l_len = 1;
    if (posix::sys::fcntl_lock(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

// Removes the object at path ("/" + system name) unless it is held; true when it did. Opening for writing is
// needed for the guard's exclusive lock; O_CREAT is not given, so nothing is ever created.
bool RemoveUnheld(const std::string& path) {
    // Closing it drops our locks.
    posix::ScopedFd fd(posix::sys::shm_open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.Valid()) return false;
    // Under the guard no one opens or releases the object, so a free holder byte stays free
    // until the name is removed.
    if (!posix::LockByte(fd.Get(), posix::kGuardByte, F_WRLCK, true)) return false;
    struct stat st {};
    // A name already removed by its last holder (no link left) is not ours to remove.
    return posix::sys::fstat(fd.Get(), &st) == 0 && st.st_nlink > 0 && !HasLiveHolder(fd.Get()) &&
           posix::sys::shm_unlink(path.c_str()) == 0;
}

}  // namespace

Object Probe(const char* name) {
    Object obj;
    const std::string path = posix::ShmPath(name);
    if (path.empty()) return obj;
    // Read-only and without O_CREAT: looking neither creates an object nor joins one.
    posix::ScopedFd fd(posix::sys::shm_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.Valid()) return obj;
    struct stat st {};
    if (posix::sys::fstat(fd.Get(), &st) == 0 && st.st_nlink > 0) {
        obj.size = static_cast<uint64_t>(st.st_size);
        obj.instance = static_cast<uint64_t>(st.st_ino);
        obj.state = HasLiveHolder(fd.Get()) ? State::Held : State::LeftBehind;
    }
    return obj;
}

bool RemoveLeftBehind(const char* name) {
    const std::string path = posix::ShmPath(name);
    if (path.empty()) return false;  // no object can have that name
    return RemoveUnheld(path);
}

std::vector<std::string> Names(const std::string& start) {
    std::vector<std::string> names;
    // glibc keeps the objects of shm_open as the files of /dev/shm.
    ScopedHandle<DirTraits> dir(opendir("/dev/shm"));
    if (!dir.Valid()) return names;
    while (dirent* e = readdir(dir.Get())) {
        if (e->d_name[0] == '.') continue;
        if (strncmp(e->d_name, start.c_str(), start.size()) == 0) names.push_back(e->d_name);
    }
    return names;
}

int RemoveLeftovers(const std::string& start) {
    if (start.empty()) return 0;
    int removed = 0;
    for (const std::string& name : Names(start))
        if (RemoveUnheld("/" + name)) ++removed;
    return removed;
}

std::string NamePrefixProblem() {
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    // Any plain name passes the layer's rule; a prefix that does not makes every name invalid.
    if (prefix && posix::ShmPath("x").empty())
        return std::string("MOXSM_NAME_PREFIX '") + prefix +
               "' is not a plain name (letters, digits, '_', '-', '.')";
    return std::string();
}

}  // namespace inspect
}  // namespace moxsm
