// An outside client of the installed tree through the header-only C++ layer
// (MoxSharedMemoryPortable.h over MoxSharedMemoryC.h), as a Visual Studio or clang-cl program
// uses the library: it compiles only if the installed include folder holds both headers, links
// only the library's C functions, and checks the library's version against its argument.
#include <MoxSharedMemoryPortable.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <string>
#endif

namespace {

class CClient : public CSMemoryInterface {
public:
    CClient() : CSMemoryInterface(MOXSM_MEMORY_TYPE_REVIEW, NULL, 10) {}
    BOOL Open() { return CreateMemory(32); }
};

int Fail(const char* what) {
    fprintf(stderr, "portable_consumer: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // Keep clear of any live system's regions (names are not prefixed on Windows).
    std::string prefix = "moxsmportable" + std::to_string(getpid()) + "_";
    setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1);
#endif
    if (argc > 1 && strcmp(moxsm_version(), argv[1]) != 0) return Fail("moxsm_version");
    CClient client;
    if (!client.Open()) return Fail("CreateMemory");
    int on = 0;
    if (!client.SendSignal(1, 5, 1) || !client.GetSignalData(1, 5, on) || on != 1)
        return Fail("SendSignal");
    char* data = static_cast<char*>(client.GetMemoryData(0));
    if (!data || client.GetMemoryData(32) != NULL) return Fail("GetMemoryData");
    memcpy(data, "installed", 10);
    if (strcmp(static_cast<const char*>(client.GetMemoryData(0)), "installed") != 0)
        return Fail("data");
    if (!client.ClearSignalData() || !client.GetSignalData(1, 5, on) || on != 0)
        return Fail("ClearSignalData");
    printf("portable_consumer: the C interface through the header-only layer works (%s)\n",
           moxsm_version());
    return 0;
}
