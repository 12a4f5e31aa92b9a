// What the Linux layer's errno values mean to a caller. The layer leaves errno as: EACCES for an
// object of another user or a refused mode, ENOSPC for no space, EFBIG above RLIMIT_FSIZE,
// EINVAL or ENAMETOOLONG for a bad name, EMSGSIZE for an existing object smaller than asked,
// EUSERS for a lock whose holder slots are all taken, EUCLEAN for a lock or wake object of the
// wrong size, EMEDIUMTYPE for a name taken by something other than a shared-memory object, else
// the failing system call's own errno.
#include <errno.h>

#include "MoxSharedMemoryResult.h"
#include "platform/common/failure.h"

namespace moxsm {

int LastSystemError() { return errno; }

int ReasonOfSystemError(int nSystemError) {
    switch (nSystemError) {
        case EACCES:
        case EPERM: return MOXSM_E_ACCESS;
        case ENOSPC: return MOXSM_E_NO_SPACE;
        case EFBIG: return MOXSM_E_FILE_SIZE_LIMIT;
        case EINVAL:
        case ENAMETOOLONG: return MOXSM_E_BAD_NAME;
        case EMSGSIZE: return MOXSM_E_REGION_TOO_SMALL;
        case EUSERS: return MOXSM_E_NO_SLOTS;
        case EUCLEAN: return MOXSM_E_DAMAGED;
        case EMEDIUMTYPE: return MOXSM_E_WRONG_TYPE;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case EAGAIN: return MOXSM_E_NO_RESOURCES;
        default: return MOXSM_E_SYSTEM;
    }
}

}  // namespace moxsm
