// The library's own module handle: the DLL's HMODULE on Windows, the .so's load address on
// Linux (as the module entry receives it).
#ifndef MOXSM_THIS_MODULE_H
#define MOXSM_THIS_MODULE_H

#if defined(_WIN32)
#include "platform/win/windows_gateway.h"
#else
#include "platform/posix/win32_api.h"
#endif

HINSTANCE MoxThisModule();

#endif
