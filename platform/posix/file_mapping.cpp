// Paging-file mappings under the Windows names, on named shared-memory objects. A mapping lives
// while its handle or any of its views is open, as on Windows; views are registered here so that
// UnmapViewOfFile and VirtualQuery know their sizes, and handles so that a stale one is refused.
// A forked child keeps its copies of the parent's views and may unmap and close them; it can map
// no new view of an inherited mapping, and its releases never remove the parent's names.
#include <errno.h>
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/common/fault.h"
#include "platform/posix/named_object.h"
#include "platform/posix/sys.h"
#include "platform/posix/win32_api.h"

namespace sys = moxsm::posix::sys;

using moxsm::fault::Live;
using moxsm::fault::Op;

namespace {

struct Mapping {
    std::unique_ptr<moxsm::posix::NamedObject> object;
    int refs = 1;  // the handle, plus one per view
};

struct View {
    Mapping* mapping;
    size_t length;
};

std::mutex g_mutex;  // guards g_handles and g_views
std::set<Mapping*> g_handles;
std::map<const char*, View> g_views;  // by base address

// A fork while another thread holds g_mutex would leave it locked for ever in the child.
void RegisterForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); }, [] { g_mutex.unlock(); });
    });
}

// Drops one reference; the caller holds g_mutex. The object itself is released outside it,
// since a release may wait briefly for another process's create or release.
std::unique_ptr<moxsm::posix::NamedObject> Unref(Mapping* m) {
    if (--m->refs > 0) return nullptr;
    std::unique_ptr<moxsm::posix::NamedObject> object = std::move(m->object);
    delete m;
    moxsm::fault::LiveAdd(Live::Mapping, -1);
    return object;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, const char* lpName) {
    (void)lpAttributes;  // objects are always owner-only
    if (hFile != INVALID_HANDLE_VALUE || flProtect != PAGE_READWRITE || !lpName) {
        errno = EINVAL;
        return nullptr;
    }
    if (moxsm::fault::ShouldFail(Op::CreateFileMapping)) return nullptr;
    RegisterForkHandlers();
    uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    auto object = moxsm::posix::NamedObject::Open(lpName, static_cast<size_t>(size), 1);
    if (!object) return nullptr;
    auto* m = new (std::nothrow) Mapping;
    if (!m) {
        moxsm::posix::KeepErrno keep;
        object.reset();
        errno = ENOMEM;
        return nullptr;
    }
    m->object = std::move(object);
    moxsm::fault::LiveAdd(Live::Mapping, 1);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handles.insert(m);
    return m;
}

void* MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                    DWORD dwFileOffsetLow, size_t dwNumberOfBytesToMap) {
    if (dwFileOffsetHigh != 0 || dwFileOffsetLow != 0) {  // whole views only
        errno = EINVAL;
        return nullptr;
    }
    if (moxsm::fault::ShouldFail(Op::MapViewOfFile)) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* m = static_cast<Mapping*>(hFileMappingObject);
    if (!g_handles.count(m)) {
        errno = EINVAL;
        return nullptr;
    }
    if (m->object->Inherited()) {
        errno = ECHILD;
        return nullptr;
    }
    size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : m->object->size();
    if (length > m->object->size()) {
        errno = EINVAL;
        return nullptr;
    }
    int prot = PROT_READ | ((dwDesiredAccess & FILE_MAP_WRITE) ? PROT_WRITE : 0);
    void* base = sys::mmap(nullptr, length, prot, MAP_SHARED, m->object->fd(), 0);
    if (base == MAP_FAILED) return nullptr;
    ++m->refs;
    g_views[static_cast<const char*>(base)] = View{m, length};
    moxsm::fault::LiveAdd(Live::View, 1);
    return base;
}

BOOL UnmapViewOfFile(const void* lpBaseAddress) {
    std::unique_ptr<moxsm::posix::NamedObject> released;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_views.find(static_cast<const char*>(lpBaseAddress));
        if (it == g_views.end()) return FALSE;
        moxsm::posix::KeepErrno keep;
        sys::munmap(const_cast<void*>(lpBaseAddress), it->second.length);
        Mapping* m = it->second.mapping;
        g_views.erase(it);
        moxsm::fault::LiveAdd(Live::View, -1);
        released = Unref(m);
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    std::unique_ptr<moxsm::posix::NamedObject> released;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto* m = static_cast<Mapping*>(hObject);
        if (!g_handles.erase(m)) return FALSE;
        released = Unref(m);
    }
    return TRUE;
}

size_t VirtualQuery(const void* lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, size_t dwLength) {
    if (!lpBuffer || dwLength < sizeof(MEMORY_BASIC_INFORMATION)) return 0;
    const char* p = static_cast<const char*>(lpAddress);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_views.upper_bound(p);
    if (it == g_views.begin()) return 0;
    --it;
    if (p >= it->first + it->second.length) return 0;
    *lpBuffer = MEMORY_BASIC_INFORMATION{};
    lpBuffer->BaseAddress = const_cast<char*>(p);
    lpBuffer->AllocationBase = const_cast<char*>(it->first);
    lpBuffer->AllocationProtect = PAGE_READWRITE;
    lpBuffer->RegionSize = it->second.length - static_cast<size_t>(p - it->first);
    lpBuffer->Protect = PAGE_READWRITE;
    return sizeof(MEMORY_BASIC_INFORMATION);
}
