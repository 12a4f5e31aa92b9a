// The loader's side of the module entry on Linux: the library's load and unload hooks call
// DllMain with process attach and detach and the module's handle (its load address, as on
// Windows). A refused attach cannot fail a dlopen here; the hook then does what the Windows
// loader does next and calls the entry with process detach at once.
#include <dlfcn.h>

#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

namespace {
bool g_attached = false;

HINSTANCE ModuleHandle() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ModuleHandle), &info) && info.dli_fbase)
        return info.dli_fbase;
    return nullptr;
}

__attribute__((constructor)) void OnLibraryLoad() {
    HINSTANCE h = ModuleHandle();
    g_attached = DllMain(h, DLL_PROCESS_ATTACH, nullptr) != 0;
    if (!g_attached) DllMain(h, DLL_PROCESS_DETACH, nullptr);
}

__attribute__((destructor)) void OnLibraryUnload() {
    if (g_attached) DllMain(ModuleHandle(), DLL_PROCESS_DETACH, nullptr);
}
}  // namespace
