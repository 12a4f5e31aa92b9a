// The module entry: registers the library with the application framework when a process loads
// it and unregisters it at unload, writing one trace line at each of the two moments.
#include "platform/platform.h"

// Zero-filled at load; only the framework reads or writes it.
static MOX_EXTENSION_MODULE MoxSharedMemoryDLL = {};

// The trace texts are in code page 949, byte for byte (Korean: "... is being initialised" and
// "... is being terminated").
static const char kAttachText[] =
    "MoxSharedMemory.DLL\xC0\xBB \xC3\xCA\xB1\xE2\xC8\xAD\xC7\xCF\xB0\xED "
    "\xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9.\n";
static const char kDetachText[] =
    "MoxSharedMemory.DLL\xC0\xBB \xC1\xBE\xB7\xE1\xC7\xCF\xB0\xED "
    "\xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9.\n";

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    (void)lpReserved;
    if (dwReason == DLL_PROCESS_ATTACH) {
        MoxTrace("dllmain", __LINE__, MOX_TRACE_CATEGORY_GENERAL, 0, "%Ts", kAttachText);
        if (!MoxInitExtensionModule(MoxSharedMemoryDLL, hInstance)) return 0;
        // The framework keeps the library object; the module holds no pointer to it.
        new ("dllmain", __LINE__) CMoxDynLinkLibrary(MoxSharedMemoryDLL, FALSE);
        return 1;
    }
    if (dwReason == DLL_PROCESS_DETACH) {
        MoxTrace("dllmain", __LINE__, MOX_TRACE_CATEGORY_GENERAL, 0, "%Ts", kDetachText);
        MoxTermExtensionModule(MoxSharedMemoryDLL);
        return 1;
    }
    return 1;
}
