// Built against the shared library's target and against the static archive's, as a client is:
// it sees the public header and nothing that makes a file part of the library. The build fails
// if the library's own definitions or internal include paths leak to the programs that link it.
#include "MoxSharedMemory.h"

#if defined(MOXSM_BUILDING_LIBRARY) || defined(MOXSM_INTERNAL)
#error "a client of MoxSharedMemory is compiled as if it were the library"
#endif
#if __has_include("platform/platform.h") || __has_include("common/fault.h")
#error "the library's internal include paths reach its clients"
#endif

int main() { return 0; }
