// The one platform include of the library's core: the Windows API on Windows, our own layer of the
// same names elsewhere, plus the framework stand-ins shared by both.
#ifndef MOXSM_PLATFORM_H
#define MOXSM_PLATFORM_H

#include "MoxSharedMemory.h"

#if defined(_WIN32)
#include "win/windows_gateway.h"
#else
#include "posix/win32_api.h"
#endif

#include "common/framework.h"

#endif
