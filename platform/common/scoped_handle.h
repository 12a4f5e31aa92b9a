// One owner for every kind of system resource the platform layer opens (a descriptor, a mapped
// view, a HANDLE): the resource is closed when its owner goes, on every exit, so that no error
// path closes by hand. Each kind is a traits type with its handle type, its invalid value and its
// close rule:
//
//   struct Traits {
//       using Handle = ...;
//       static Handle Invalid();
//       static bool IsValid(const Handle& h);
//       static void Close(const Handle& h);   // called only on a valid handle
//   };
//
// The exported classes keep their raw members and explicit create and close steps; these
// owners are for the layer's own internals.
#ifndef MOXSM_COMMON_SCOPED_HANDLE_H
#define MOXSM_COMMON_SCOPED_HANDLE_H

#include <utility>

namespace moxsm {

template <class Traits>
class ScopedHandle {
public:
    using Handle = typename Traits::Handle;

    ScopedHandle() : m_h(Traits::Invalid()) {}
    explicit ScopedHandle(Handle h) : m_h(h) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : m_h(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    const Handle& Get() const { return m_h; }
    bool Valid() const { return Traits::IsValid(m_h); }
    explicit operator bool() const { return Valid(); }
    // Gives the handle up without closing it.
    Handle Release() {
        Handle h = m_h;
        m_h = Traits::Invalid();
        return h;
    }
    // Closes the handle held (if any) and takes h.
    void Reset(Handle h = Traits::Invalid()) {
        Handle old = m_h;
        m_h = h;
        if (Traits::IsValid(old)) Traits::Close(old);
    }

private:
    Handle m_h;
};

}  // namespace moxsm

#endif
