// Loads and unloads MoxSharedMemory.dll once, for the module entry test that watches it as a
// debugger. Exit code 0 when both the load and the unload succeeded.
#include <windows.h>

int main() {
    HMODULE h = LoadLibraryA("MoxSharedMemory.dll");
    if (!h) return 1;
    return FreeLibrary(h) ? 0 : 2;
}
