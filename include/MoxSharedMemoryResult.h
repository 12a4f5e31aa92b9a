/* The result codes of MoxSharedMemory's C interface (MoxSharedMemoryC.h), in a header of their
 * own so that the library's platform layer can name the reasons it reports without knowing the
 * C interface. Plain C: MoxSharedMemoryC.h includes it, and clients need not include it
 * themselves. */
#ifndef MOXSHAREDMEMORYRESULT_H
#define MOXSHAREDMEMORYRESULT_H

/* Why a call failed. The values are fixed: clients in other languages spell them as numbers. */
typedef enum moxsm_result {
    MOXSM_OK = 0,
    /* A null or closed handle or pointer, a memory type other than 0..2, a word index or bit
     * number out of range, a data size above MOXSM_MAX_DATA_SIZE, a delay of 0xFFFFFFFF, or a
     * null callback. Nothing was done. */
    MOXSM_E_INVALID_ARGUMENT = 1,
    /* The handle holds no usable region (for instance, in a child process made by fork). */
    MOXSM_E_NOT_HELD = 2,
    /* The region or its lock belongs to another user, or has an access mode that is refused. */
    MOXSM_E_ACCESS = 3,
    /* No room for the region: the shared-memory file system or the commit limit is full. */
    MOXSM_E_NO_SPACE = 4,
    /* The region would exceed the process's file size limit (RLIMIT_FSIZE on Linux). */
    MOXSM_E_FILE_SIZE_LIMIT = 5,
    /* The region exists already, with a data area smaller than the size asked for. */
    MOXSM_E_REGION_TOO_SMALL = 6,
    /* The system refused the region's name (on Linux, with the MOXSM_NAME_PREFIX in front). */
    MOXSM_E_BAD_NAME = 7,
    /* Memory, a thread-pool object or a timer could not be had; try again later. */
    MOXSM_E_NO_RESOURCES = 8,
    /* moxsm_watch on a handle whose watch runs already; the running watch is unchanged. */
    MOXSM_E_ALREADY_WATCHING = 9,
    /* moxsm_watch or moxsm_unwatch from inside the handle's own change callback, where it
     * would wait for itself. Nothing was done. */
    MOXSM_E_IN_CALLBACK = 10,
    /* Another failure of the system: see moxsm_last_system_error(). */
    MOXSM_E_SYSTEM = 11,
    /* Every holder slot of the region's lock is taken (65,536 open handles of the memory type). */
    MOXSM_E_NO_SLOTS = 12,
    /* The region's lock or wake object has the wrong size: another process truncated or grew it.
     * It is refused until its holders close it (then the next open makes it anew). */
    MOXSM_E_DAMAGED = 13,
    /* The name of the region, its lock or its wake object is taken by something other than a
     * shared-memory object (on Linux: a directory, FIFO or link in /dev/shm). */
    MOXSM_E_WRONG_TYPE = 14
} moxsm_result;

#endif /* MOXSHAREDMEMORYRESULT_H */
