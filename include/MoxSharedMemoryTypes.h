/* The few Windows-style types and the export macro that the public header needs.
 * On Windows they are the real ones from <windows.h>; elsewhere they are plain typedefs of
 * ours with the same sizes. Only types live here: no platform function is declared. */
#ifndef MOXSHAREDMEMORYTYPES_H
#define MOXSHAREDMEMORYTYPES_H

#if defined(_WIN32)

/* The library's own build compiles every file with the settings of its <windows.h> gateway, so
 * that this include sees them too. */
#include <windows.h>

#if defined(MOXSM_BUILDING_LIBRARY)
#define MOXSM_API __declspec(dllexport)
#elif defined(MOXSM_STATIC)
#define MOXSM_API
#else
#define MOXSM_API __declspec(dllimport)
#endif

#else /* !_WIN32 */

#include <stdint.h>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef void* HANDLE;

/* Opaque thread-pool handles; the objects behind them belong to the library. */
typedef struct MoxTpPool* PTP_POOL;
typedef struct MoxTpCleanupGroup* PTP_CLEANUP_GROUP;
typedef struct MoxTpTimer* PTP_TIMER;
typedef struct MoxTpWork* PTP_WORK;
typedef struct MoxTpCallbackInstance* PTP_CALLBACK_INSTANCE;

/* A callback environment is held by value inside the exported classes, so its size is part of
 * their layout. Fields are read only by the library. */
typedef struct MoxTpCallbackEnviron {
    DWORD Version;
    PTP_POOL Pool;
    PTP_CLEANUP_GROUP CleanupGroup;
    void* CleanupGroupCancelCallback;
    int CallbackPriority;
    DWORD Size;
} TP_CALLBACK_ENVIRON, *PTP_CALLBACK_ENVIRON;

#define MOXSM_API __attribute__((visibility("default")))

#endif /* _WIN32 */

#endif /* MOXSHAREDMEMORYTYPES_H */
