// One queued item of a CSWorkThread: the five values it carries to the parent, and its owner.
#ifndef MOXSM_CSWORKTHREADDATA_H
#define MOXSM_CSWORKTHREADDATA_H

#include <stddef.h>

#include "MoxSharedMemory.h"

class CSWorkThreadData {
public:
    explicit CSWorkThreadData(CSWorkThread* pOwner);
    virtual ~CSWorkThreadData();

    // Items come from the framework's debug allocator, so that a failed allocation is a null
    // result (and a test can make it fail).
    static void* operator new(size_t size, const char* file, int line) noexcept;
    static void operator delete(void* p, const char* file, int line) noexcept;
    static void operator delete(void* p) noexcept;

    CSWorkThreadData(const CSWorkThreadData&) = delete;
    CSWorkThreadData& operator=(const CSWorkThreadData&) = delete;

    CSWorkThread* m_pOwner;  // the worker that runs the item; not owned
    DWORD m_dwDelay;
    DWORD m_dwHoldTime;
    int m_nIndex;
    int m_nBit;
    int m_bOn;

    static int LiveCount();  // items constructed and not yet destroyed, for tests
};

#endif
