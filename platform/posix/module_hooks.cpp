// The loader's side of the module entry on Linux: the library's load and unload hooks call
// DllMain with process attach and detach and the module's handle (its load address, as on
// Windows). A refused attach cannot fail a dlopen here; the hook then does what the Windows
// loader does next and calls the entry with process detach at once.
#include <dlfcn.h>

#include "platform/common/this_module.h"
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

HINSTANCE MoxThisModule() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&MoxThisModule), &info) && info.dli_fbase)
        return info.dli_fbase;
    return nullptr;
}

namespace {
bool g_attached = false;

__attribute__((constructor)) void OnLibraryLoad() {
    HINSTANCE h = MoxThisModule();
    g_attached = DllMain(h, DLL_PROCESS_ATTACH, nullptr) != 0;
    if (!g_attached) DllMain(h, DLL_PROCESS_DETACH, nullptr);
}

__attribute__((destructor)) void OnLibraryUnload() {
    if (g_attached) DllMain(MoxThisModule(), DLL_PROCESS_DETACH, nullptr);
}
}  // namespace
