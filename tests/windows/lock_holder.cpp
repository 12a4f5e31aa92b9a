// Takes the named lock given on its command line, says "locked", and waits to be killed while it
// holds it: the dead holder of the named lock test.
#include <stdio.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc < 2) return 10;
    CMoxNamedSemaphore lock(1, 1, argv[1], nullptr);
    if (!lock.IsValid() || !lock.Lock(10000)) return 11;
    printf("locked\n");
    fflush(stdout);
    Sleep(60000);
    return 12;
}
