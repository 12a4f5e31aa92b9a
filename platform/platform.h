// The one platform include of the library's core: the Windows API on Windows, our own layer of the
// same names elsewhere, plus the framework stand-ins shared by both. It knows the public header's
// types only, not the classes built on it.
#ifndef MOXSM_PLATFORM_H
#define MOXSM_PLATFORM_H

#include "MoxSharedMemoryTypes.h"

#if defined(_WIN32)
#include "platform/win/windows_gateway.h"
#else
#include "platform/posix/win32_api.h"
#endif

#include "platform/common/framework.h"

#endif
