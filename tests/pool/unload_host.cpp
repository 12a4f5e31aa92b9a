// A host that loads the library (through unload_plugin, which links it), has it build an object,
// send a burst of pulses and destroy the object, and unloads it at once, for a few hundred
// rounds. It must end normally every time: no pool callback may still run code of an unloaded
// library. Each round also checks that the library really left the process.
//   unload_host <plug-in> [rounds]      exit code 0: every round passed
#include <stdio.h>
#include <stdlib.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

typedef int (*RoundFn)(int);
constexpr int kPulses = 40;

#if defined(_WIN32)
void* Load(const char* path) { return LoadLibraryA(path); }
void* Symbol(void* h, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(h), name));
}
bool Unload(void* h) { return FreeLibrary(static_cast<HMODULE>(h)) != 0; }
bool LibraryStillLoaded() { return GetModuleHandleA("MoxSharedMemory.dll") != nullptr; }
#else
void* Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Symbol(void* h, const char* name) { return dlsym(h, name); }
bool Unload(void* h) { return dlclose(h) == 0; }
bool LibraryStillLoaded() {
    void* h = dlopen("libMoxSharedMemory.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: unload_host <plug-in> [rounds]\n");
        return 2;
    }
    int rounds = argc > 2 ? atoi(argv[2]) : 300;
#if !defined(_WIN32)
    // Names of this process's own, as every test process has (tests/support/test_main.cpp).
    std::string prefix = "moxsmtest" + std::to_string(getpid()) + "_";
    setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 0);
#endif
    for (int r = 0; r < rounds; ++r) {
        void* h = Load(argv[1]);
        if (!h) {
            fprintf(stderr, "round %d: cannot load %s\n", r, argv[1]);
            return 1;
        }
        auto round = reinterpret_cast<RoundFn>(Symbol(h, "MoxUnloadRound"));
        int sent = round ? round(kPulses) : -2;
        if (!Unload(h)) {
            fprintf(stderr, "round %d: unload failed\n", r);
            return 1;
        }
        if (sent != kPulses) {
            fprintf(stderr, "round %d: %d of %d pulses accepted\n", r, sent, kPulses);
            return 1;
        }
        if (LibraryStillLoaded()) {
            fprintf(stderr, "round %d: the library stayed loaded; the test would prove nothing\n",
                    r);
            return 1;
        }
    }
    printf("%d rounds of load, object, %d pulses, destroy, unload\n", rounds, kPulses);
    return 0;
}
