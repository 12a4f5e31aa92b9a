// What the Win32 error codes of a failing mapping, view or semaphore mean to a caller.
#include "platform/common/failure.h"
#include "MoxSharedMemoryResult.h"
#include "platform/win/windows_gateway.h"

namespace moxsm {

int LastSystemError() { return static_cast<int>(GetLastError()); }

int ReasonOfSystemError(int nSystemError) {
    switch (static_cast<DWORD>(nSystemError)) {
        case ERROR_ACCESS_DENIED: return MOXSM_E_ACCESS;
        // A paging-file mapping that does not fit the commit limit.
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_COMMITMENT_LIMIT:
        case ERROR_DISK_FULL: return MOXSM_E_NO_SPACE;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return MOXSM_E_BAD_NAME;
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_TOO_MANY_OPEN_FILES: return MOXSM_E_NO_RESOURCES;
        default: return MOXSM_E_SYSTEM;
    }
}

}  // namespace moxsm
