// The other process of the named lock test, on both backends.
//   lock_holder <name> hold       takes the lock, says "locked" and holds it until killed
//   lock_holder <name> try <ms>   tries for <ms> milliseconds and says "taken" or "busy"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc < 3) return 10;
    CMoxNamedSemaphore lock(1, 1, argv[1], nullptr);
    if (!lock.IsValid()) return 11;
    if (strcmp(argv[2], "try") == 0 && argc > 3) {
        BOOL taken = lock.Lock(static_cast<DWORD>(atoi(argv[3])));
        printf("%s\n", taken ? "taken" : "busy");
        fflush(stdout);
        if (taken) lock.Unlock();
        return 0;
    }
    if (!lock.Lock(10000)) return 12;
    printf("locked\n");
    fflush(stdout);
    Sleep(60000);
    return 13;
}
