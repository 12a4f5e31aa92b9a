// The Windows API subset that the library's core uses, declared under the Windows names and
// implemented by our own POSIX layer: the thread pool, paging-file mappings, VirtualQuery for a
// view's size, Sleep and GetCurrentThreadId. Internal to the library (hidden visibility).
#ifndef MOXSM_POSIX_WIN32_API_H
#define MOXSM_POSIX_WIN32_API_H

#include <stddef.h>
#include <stdint.h>

#include "MoxSharedMemoryTypes.h"

#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;

typedef struct _MEMORY_BASIC_INFORMATION {
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    size_t RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

typedef void* LPSECURITY_ATTRIBUTES;
typedef void* LPVOID;
typedef void* PVOID;
typedef void* HINSTANCE;

#define WINAPI
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

typedef void (*PTP_TIMER_CALLBACK)(PTP_CALLBACK_INSTANCE, void*, PTP_TIMER);
typedef void (*PTP_WORK_CALLBACK)(PTP_CALLBACK_INSTANCE, void*, PTP_WORK);
typedef void (*PTP_CLEANUP_GROUP_CANCEL_CALLBACK)(void*, void*);

// Thread pool.
void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON pcbe);
PTP_POOL CreateThreadpool(void* reserved);
void SetThreadpoolThreadMaximum(PTP_POOL ptpp, DWORD cthrdMost);
BOOL SetThreadpoolThreadMinimum(PTP_POOL ptpp, DWORD cthrdMic);
void CloseThreadpool(PTP_POOL ptpp);
PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup();
void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP ptpcg, BOOL fCancelPendingCallbacks,
                                        void* pvCleanupContext);
void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP ptpcg);
void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON pcbe, PTP_POOL ptpp);
void SetThreadpoolCallbackCleanupGroup(PTP_CALLBACK_ENVIRON pcbe, PTP_CLEANUP_GROUP ptpcg,
                                       PTP_CLEANUP_GROUP_CANCEL_CALLBACK pfng);
// Windows keeps the module loaded while a callback of the environment runs; our layer needs
// nothing for it (see threadpool_threads.cpp).
void SetThreadpoolCallbackLibrary(PTP_CALLBACK_ENVIRON pcbe, PVOID mod);
PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK pfnti, void* pv, PTP_CALLBACK_ENVIRON pcbe);
void SetThreadpoolTimer(PTP_TIMER pti, PFILETIME pftDueTime, DWORD msPeriod, DWORD msWindowLength);
void WaitForThreadpoolTimerCallbacks(PTP_TIMER pti, BOOL fCancelPendingCallbacks);
void CloseThreadpoolTimer(PTP_TIMER pti);
PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK pfnwk, void* pv, PTP_CALLBACK_ENVIRON pcbe);
void SubmitThreadpoolWork(PTP_WORK pwk);
void WaitForThreadpoolWorkCallbacks(PTP_WORK pwk, BOOL fCancelPendingCallbacks);
void CloseThreadpoolWork(PTP_WORK pwk);

// Paging-file mappings.
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, const char* lpName);
void* MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                    DWORD dwFileOffsetLow, size_t dwNumberOfBytesToMap);
BOOL UnmapViewOfFile(const void* lpBaseAddress);
BOOL CloseHandle(HANDLE hObject);
size_t VirtualQuery(const void* lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, size_t dwLength);

// Threads and time.
void Sleep(DWORD dwMilliseconds);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

#endif
