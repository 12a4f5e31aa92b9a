// The child of the child-process test: answers each line of its input with "echo <line>",
// "exit <n>" ends it with status n, "hang" makes it wait until it is killed. Its arguments come
// back as a first line "args <a> <b> ...".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

int main(int argc, char** argv) {
    printf("args");
    for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
    printf("\n");
    fflush(stdout);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        if (strncmp(line, "exit ", 5) == 0) return atoi(line + 5);
        if (strcmp(line, "hang") == 0)
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        printf("echo %s\n", line);
        fflush(stdout);
    }
    return 0;
}
