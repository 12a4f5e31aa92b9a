// Built against the shared library's target and against the static archive's, as a client is:
// it sees the public headers, by their bare names, and nothing that makes a file part of the
// library. The build fails if the library's own definitions or its internal include root (the
// repository's, from which internal headers are spelled) leak to the programs that link it.
#include "MoxSharedMemory.h"
#include "MoxSharedMemoryC.h"

#if defined(MOXSM_BUILDING_LIBRARY) || defined(MOXSM_INTERNAL)
#error "a client of MoxSharedMemory is compiled as if it were the library"
#endif
#if __has_include("platform/platform.h") ||                      \
                  __has_include("signalmemory/SignalWords.h") || \
                                __has_include("tests/support/test_support.h")
#error "the library's internal include root reaches its clients"
#endif
// Nor any of the spellings that other include directories once allowed.
#if __has_include("common/fault.h") || __has_include("posix/sys.h") || \
                                                     __has_include("support/test_support.h")
#error "an internal include directory reaches the library's clients"
#endif

int main() { return 0; }
