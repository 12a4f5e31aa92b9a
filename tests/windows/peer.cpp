// The second process of the Windows cross-process test, a plain client of MoxSharedMemory.dll:
// opens the memory type given on its command line, checks that it sees the first process's
// signal and data, answers with a signal and data of its own, then sets its half of a shared
// signal word while the first process sets the other half. Exit code 0 means all was as expected;
// each failure has its own code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "MoxSharedMemory.h"

namespace {

class CPeerMemory : public CSMemoryInterface {
public:
    explicit CPeerMemory(int nMemoryType) : CSMemoryInterface(nMemoryType, nullptr, 100) {}
    using CSMemoryInterface::CreateMemory;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 10;
    const int nMemoryType = atoi(argv[1]);
    const int nRounds = atoi(argv[2]);
    CPeerMemory memory(nMemoryType);
    // The size is the first process's; an opener's request does not change it.
    if (!memory.CreateMemory(256)) return 11;

    int bOn = 0;
    if (!memory.GetSignalData(1, 5, bOn) || bOn != 1) return 12;
    const char* pData = static_cast<const char*>(memory.GetMemoryData(0));
    if (!pData || strcmp(pData, "from the first process") != 0) return 13;

    char* pReply = static_cast<char*>(memory.GetMemoryData(64));
    if (!pReply) return 14;
    strcpy(pReply, "from the peer");
    if (!memory.SendSignal(3, 40, 1)) return 15;

    // The half of word 4 that is ours: bits 32..63, toggled, each ending on.
    for (int nRound = 0; nRound < nRounds; ++nRound)
        for (int nBit = 32; nBit < 64; ++nBit)
            if (!memory.SendSignal(4, nBit, nRound % 2 == 0 ? 0 : 1)) return 16;
    for (int nBit = 32; nBit < 64; ++nBit)
        if (!memory.SendSignal(4, nBit, 1)) return 16;
    if (!memory.SendSignal(0, 1, 1)) return 17;  // done
    printf("done\n");
    return 0;
}
