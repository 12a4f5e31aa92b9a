// Whole-word atomic access to plain members and to shared memory, the same on every platform
// (GCC and MinGW builtins): the exported classes keep plain member types, and a word that other
// processes read is never split or torn by the compiler.
#ifndef MOXSM_ATOMICS_H
#define MOXSM_ATOMICS_H

namespace moxsm {

template <class T>
inline T LoadRelaxed(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T>
inline T LoadAcquire(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline void StoreRelaxed(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
template <class T>
inline void StoreRelease(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <class T>
inline T Exchange(T* p, T v) {
    return __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL);
}
template <class T>
inline bool CompareExchange(T* p, T expected, T desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}
template <class T>
inline T FetchAdd(T* p, T v) {
    return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL);
}
// A spin-wait's pause: lets the sibling hyperthread run and saves power while a word is watched.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <class T>
inline T FetchAnd(T* p, T v) {
    return __atomic_fetch_and(p, v, __ATOMIC_ACQ_REL);
}
// Sequentially consistent: for flags that two threads set and then each read the other's.
template <class T>
inline T FetchOrSeqCst(T* p, T v) {
    return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
inline T FetchAddSeqCst(T* p, T v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}

}  // namespace moxsm

#endif
