// The name prefix of this thread's opens: set by the C interface's moxsm_open_ex for the one
// open it makes, in place of $MOXSM_NAME_PREFIX. Where named objects take no prefix (Windows)
// only the empty one can be had.
#ifndef MOXSM_COMMON_NAME_PREFIX_H
#define MOXSM_COMMON_NAME_PREFIX_H

namespace moxsm {

// kNamesOutliveTheProcess: whether the names of objects that a process still holds when it ends
// stay behind. Windows closes the process's handles and the objects go; here the names stay
// until the next opener finds them without holders.
#if defined(_WIN32)
constexpr bool kNamePrefixes = false;
constexpr bool kNamesOutliveTheProcess = false;
#else
constexpr bool kNamePrefixes = true;
constexpr bool kNamesOutliveTheProcess = true;
#endif

// The prefix in force on this thread, or null for the environment's.
inline const char*& ThreadNamePrefix() {
    thread_local const char* t_pPrefix = nullptr;
    return t_pPrefix;
}

// Puts a prefix in force for the scope's life (null: the environment's), then the one before.
class NamePrefixScope {
public:
    explicit NamePrefixScope(const char* pPrefix) : m_pSaved(ThreadNamePrefix()) {
        ThreadNamePrefix() = pPrefix;
    }
    ~NamePrefixScope() { ThreadNamePrefix() = m_pSaved; }
    NamePrefixScope(const NamePrefixScope&) = delete;
    NamePrefixScope& operator=(const NamePrefixScope&) = delete;

private:
    const char* m_pSaved;
};

}  // namespace moxsm

#endif
