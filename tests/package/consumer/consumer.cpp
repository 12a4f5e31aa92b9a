// An outside client of the installed library: derives a class, creates a region, sets a signal.
#include <MoxSharedMemory.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class CConsumer : public CSMemoryInterface {
public:
    CConsumer() : CSMemoryInterface(MOXSM_MEMORY_TYPE_INSPECT, nullptr, 100) {}
    BOOL Open() { return CreateMemory(16); }
};

int main() {
    // Keep clear of any live system's regions.
    std::string prefix = "moxsmconsumer" + std::to_string(getpid()) + "_";
    setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1);
    CConsumer c;
    int on = 0;
    if (!c.Open() || !c.SendSignal(2, 7, 1) || !c.GetSignalData(2, 7, on) || on != 1) {
        fprintf(stderr, "consumer: the library did not work\n");
        return 1;
    }
    printf("consumer: signal 2:7 is on\n");
    return 0;
}
