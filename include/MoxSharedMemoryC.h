/* MoxSharedMemory's C interface: the same regions, signals, monitor and pulses as the classes of
 * MoxSharedMemory.h, for any compiler or language that can call C (Visual Studio, clang-cl, C#,
 * Python's ctypes, LabVIEW, ...). Only C types cross it: an opaque handle, ints, sizes and
 * pointers, and callbacks as a function pointer with a user pointer. Nothing it returns is freed
 * by the caller, and no exception ever leaves it.
 *
 * Results: every function that can fail returns MOXSM_OK (0) or one of the codes of
 * moxsm_result (MoxSharedMemoryResult.h, included here), which says why. When the reason is
 * the system's, moxsm_last_system_error() gives the system's own code (errno on Linux,
 * GetLastError() on Windows) of the calling thread's latest failing call.
 *
 * Handles: a handle is an opaque value, not an address. Once closed it is refused
 * (MOXSM_E_INVALID_ARGUMENT, or NULL from the functions that return an address) by every
 * function, moxsm_close included, and never reaches a handle opened later, even one that the
 * library numbers in its place.
 *
 * Threads: moxsm_set, moxsm_get, moxsm_pulse, moxsm_clear and moxsm_data may be called on one
 * handle from any number of threads at once, and from inside the handle's change callback.
 * moxsm_watch and moxsm_unwatch may be called from any thread, but not from inside the handle's
 * own change callback (they would wait for it: MOXSM_E_IN_CALLBACK). moxsm_close may be called
 * from any thread and from inside any change callback, the handle's own included: see there. */
#ifndef MOXSHAREDMEMORYC_H
#define MOXSHAREDMEMORYC_H

#include <stddef.h>

#include "MoxSharedMemoryResult.h"

#if defined(_WIN32)
#if defined(MOXSM_BUILDING_LIBRARY)
#define MOXSM_C_API __declspec(dllexport)
#elif defined(MOXSM_STATIC)
#define MOXSM_C_API
#else
#define MOXSM_C_API __declspec(dllimport)
#endif
#else
#define MOXSM_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Memory types; each has one region shared by every process that opens it. */
#ifndef MOXSM_MEMORY_TYPE_INSPECT
#define MOXSM_MEMORY_TYPE_INSPECT 0 /* "MemoryType_Inspect" */
#define MOXSM_MEMORY_TYPE_REVIEW 1  /* "MemoryType_Review" */
#define MOXSM_MEMORY_TYPE_CONTROL 2 /* "MemoryType_Control" */
#endif

/* Signals are addressed by word index 0..4 and bit number 0..63: 320 in all. */
#define MOXSM_WORDS 5
#define MOXSM_BITS 64
/* The largest data area a region can have, in bytes. */
#define MOXSM_MAX_DATA_SIZE 4294967214u

/* One process's hold of the region of one memory type. Opaque. */
typedef struct moxsm_region moxsm_region;

/* Called once for every signal whose value differs from the previous tick of the watch, on the
 * watch's own thread, one call at a time, word then bit ascending within a tick. on is 1 when the
 * signal is now on and 0 when it is now off. From inside, the callback may use moxsm_set, _get,
 * _pulse, _clear and _data on any handle. */
typedef void (*moxsm_change_fn)(void* user, int memory_type, int index, int bit, int on);

/* Creates the region of memory_type with room for data_size bytes of data after the signals, or
 * opens it if some process holds it already (its signals and data are then as they were left).
 * On success *out receives the handle; on failure *out is set to NULL. Fails with
 * MOXSM_E_REGION_TOO_SMALL when an existing region's data area is smaller than data_size (on
 * Windows, which shows a mapping's size in whole pages only, when it is smaller by at least what
 * fills its last page). */
MOXSM_C_API int moxsm_open(int memory_type, size_t data_size, moxsm_region** out);

/* Like moxsm_open, with the name prefix given here in place of the environment's
 * MOXSM_NAME_PREFIX (on Linux the region's, lock's and wake object's names are
 * /dev/shm/<prefix><name>; the prefix is made of letters, digits, '_', '-' and '.'). NULL: the
 * environment's, as moxsm_open; "": no prefix. A prefix the system refuses gives
 * MOXSM_E_BAD_NAME, and so does any prefix but "" on Windows, whose named objects take none.
 * Wake on change (MOXSM_WATCH_WAKE) is shared by a process's regions of one memory type: a
 * process that holds one memory type under two prefixes at once has it for the prefix it opened
 * first only; changes under the other reach watches at their periodic ticks. */
MOXSM_C_API int moxsm_open_ex(int memory_type, size_t data_size, const char* name_prefix,
                              moxsm_region** out);

/* Stops the handle's watch, waits for a pulse of the handle that runs, withdraws its pulses that
 * have not started (they never write), releases the region and frees the handle. When this was
 * the region's last holder, its contents are gone. NULL is accepted and does nothing; a handle
 * closed already gives MOXSM_E_INVALID_ARGUMENT.
 * From inside a change callback (of this handle or any other), moxsm_close does not wait: the
 * handle is refused at once and its watch reports nothing more (a call of its callback that has
 * begun on the watch's thread runs to its end), but the rest (stopping the watch, waiting for a
 * running pulse, releasing the region and its names) finishes on a thread of the library after
 * the callbacks running at the time have returned. So two callbacks may close each other's
 * handles. Such a close gives MOXSM_E_NO_RESOURCES, and leaves the handle
 * open, only when that thread cannot be had. The process's exit (exit or a return from main,
 * not from inside a callback) waits up to 2 s for such closes, and for the watches that
 * moxsm_unwatch left to that thread, so that their names do not stay behind. Elsewhere moxsm_close waits for calls on other
 * threads that are using the handle (short ones: a write, a read, an unwatch's tick) to end. */
MOXSM_C_API int moxsm_close(moxsm_region* r);

/* Turns signal (index, bit) on (on non-zero) or off, under the memory type's lock. */
MOXSM_C_API int moxsm_set(moxsm_region* r, int index, int bit, int on);

/* Reads signal (index, bit) without a lock: *on receives 1 or 0 (left alone on failure). */
MOXSM_C_API int moxsm_get(moxsm_region* r, int index, int bit, int* on);

/* Queues a pulse and returns at once: delay_ms after a pool thread takes it, the signal is
 * written with on; hold_ms later, with the opposite value. Up to 5 pulses of one handle run at
 * once, further ones wait. 0 means queued, not yet written. */
MOXSM_C_API int moxsm_pulse(moxsm_region* r, int index, int bit, int on, unsigned int delay_ms,
                            unsigned int hold_ms);

/* Turns all 320 signals off. The handle's own watch reports none of them; every other watch of
 * the memory type reports each one it saw on as turned off. The data area is untouched. */
MOXSM_C_API int moxsm_clear(moxsm_region* r);

/* The address of the data area and, in *size (if size is not NULL), its size in bytes: the
 * data_size given to moxsm_open, which the region is known to hold (an existing region may be
 * larger). NULL (and *size 0) for a bad handle or a data area of size 0. The address stays valid
 * until moxsm_close; its synchronisation between processes is the client's. */
MOXSM_C_API void* moxsm_data(moxsm_region* r, size_t* size);

/* The address of the 80-byte signal block (five little-endian 64-bit words, then 40 reserved
 * bytes), to read all signals at once; NULL for a bad handle. Writes through it take no lock:
 * use moxsm_set. Valid until moxsm_close. */
MOXSM_C_API void* moxsm_signals(moxsm_region* r);

/* Starts the change monitor: its first tick comes 1 second later, then one every period_ms
 * (0: a single tick). Each tick compares the signals with the previous tick's copy (all off
 * before the first) and calls callback(user, ...) for every signal that differs, whichever
 * process changed it. user is passed through untouched. */
MOXSM_C_API int moxsm_watch(moxsm_region* r, unsigned int period_ms, moxsm_change_fn callback,
                            void* user);

/* Flags of moxsm_watch_ex. */
#define MOXSM_WATCH_WAKE 0x1u /* wake on change: see moxsm_watch_ex */

/* moxsm_watch with flags (0: the same as moxsm_watch). MOXSM_WATCH_WAKE: the watch is also woken
 * as soon as any process changes a signal of the memory type with moxsm_set, moxsm_pulse,
 * moxsm_clear (or the classes' SendSignal, ClearSignalData), and runs a tick at once; the
 * periodic ticks go on as before. It costs one more thread; writes through moxsm_signals wake
 * nobody. Any other flag bit: MOXSM_E_INVALID_ARGUMENT. */
MOXSM_C_API int moxsm_watch_ex(moxsm_region* r, unsigned int period_ms, unsigned int flags,
                               moxsm_change_fn callback, void* user);

/* Stops the watch: waits for a running tick; once it returns the callback is not called again.
 * Does nothing when no watch runs.
 * From inside another handle's change callback, moxsm_unwatch does not wait: the watch reports
 * nothing more (a call of its callback that has begun on the watch's thread runs to its end) and
 * the handle may be watched again at once, but the watch stops on a thread of the library after
 * the callbacks running at the time have returned. So two callbacks may unwatch each other's
 * handles. It gives MOXSM_E_NO_RESOURCES, and leaves the watch running, only when that thread
 * cannot be had. */
MOXSM_C_API int moxsm_unwatch(moxsm_region* r);

/* A constant English text for a result code (an unknown code has a text too); never NULL. */
MOXSM_C_API const char* moxsm_strerror(int code);

/* The system's own error code (errno, or GetLastError() on Windows) of this thread's latest call
 * that failed with a system reason; 0 when that call's reason was not the system's. */
MOXSM_C_API int moxsm_last_system_error(void);

/* Why the calling thread's latest CreateMemory failed, for programs that use the classes of
 * MoxSharedMemory.h (whose CreateMemory reports only FALSE): MOXSM_OK when it succeeded, else the
 * reason, with the system's code in *system_error (if not NULL; 0 when the reason is not the
 * system's). moxsm_open and moxsm_watch run CreateMemory too and count as such. */
MOXSM_C_API int moxsm_last_create_result(int* system_error);

/* The library's version, "major.minor.patch.tweak"; a constant string. */
MOXSM_C_API const char* moxsm_version(void);

#ifdef __cplusplus
}
#endif

#endif /* MOXSHAREDMEMORYC_H */
