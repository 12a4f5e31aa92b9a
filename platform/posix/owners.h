// The Linux layer's kinds of owned resource, for moxsm::ScopedHandle: a descriptor and a mapped
// view. Each closes through the layer's system-call table, and leaves errno as it was: clean-up
// never hides the reason of a failure.
#ifndef MOXSM_POSIX_OWNERS_H
#define MOXSM_POSIX_OWNERS_H

#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>

#include "platform/common/scoped_handle.h"
#include "platform/posix/sys.h"

namespace moxsm {
namespace posix {

struct FdTraits {
    using Handle = int;
    static int Invalid() { return -1; }
    static bool IsValid(int fd) { return fd >= 0; }
    static void Close(int fd) {
        int saved = errno;
        sys::close(fd);
        errno = saved;
    }
};
using ScopedFd = ScopedHandle<FdTraits>;

// A mapping made by mmap: its address and length, since munmap needs both.
struct View {
    void* address;
    size_t length;
};
struct ViewTraits {
    using Handle = View;
    static View Invalid() { return View{MAP_FAILED, 0}; }
    static bool IsValid(const View& v) { return v.address != MAP_FAILED; }
    static void Close(const View& v) {
        int saved = errno;
        sys::munmap(v.address, v.length);
        errno = saved;
    }
};
using ScopedView = ScopedHandle<ViewTraits>;

}  // namespace posix
}  // namespace moxsm

#endif
