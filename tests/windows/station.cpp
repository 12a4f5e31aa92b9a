// A Windows station's application for the tests that drive one from Linux (the bridge's and the
// board's suites with their station on Windows): holds the control region through the DLL, with
// the data area size given on its command line, and takes one command per line on stdin:
//   set S 0|1     signal S of 0..319 (word S / 64, bit S % 64)
//   words         the five signal words, in hex
//   write HEX     bytes from the data area's start
//   read N        the first N bytes of the data area, in hex
// answering each with one line ("ok", the words, the bytes, or "error ..."). Prints "ready" once it
// holds the region; exit status 1 when it cannot.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "MoxSharedMemory.h"

namespace {

class CStation : public CSMemoryInterface {
public:
    CStation() : CSMemoryInterface(2, nullptr, 100) {}
    using CSMemoryInterface::CreateMemory;
};

int Hex(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const size_t size = strtoul(argv[1], nullptr, 10);
    CStation station;
    if (!station.CreateMemory(size)) {
        printf("error: cannot hold the control region\n");
        return 1;
    }
    // Fully buffered and flushed after each answer: unbuffered, a long answer would go out one
    // character per write.
    setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
    printf("ready\n");
    fflush(stdout);
    std::string line;
    for (int c; (c = getchar()) != EOF;) {
        if (c != '\n') {
            if (c != '\r') line += static_cast<char>(c);
            continue;
        }
        char* data = static_cast<char*>(station.GetMemoryData(0));
        int s = 0, on = 0;
        size_t n = 0;
        if (sscanf(line.c_str(), "set %d %d", &s, &on) == 2 && s >= 0 && s < 320) {
            station.SendSignal(s / 64, s % 64, on);
            printf("ok\n");
        } else if (line == "words") {
            const uint64_t* words = static_cast<const uint64_t*>(station.GetSignalData());
            for (int j = 0; j < 5; ++j)
                printf(
                    "%016llx%s",
                    static_cast<unsigned long long>(__atomic_load_n(&words[j], __ATOMIC_ACQUIRE)),
                    j < 4 ? " " : "\n");
        } else if (line.compare(0, 6, "write ") == 0 && data && (line.size() - 6) / 2 <= size) {
            for (size_t i = 6; i + 1 < line.size(); i += 2)
                data[(i - 6) / 2] = static_cast<char>(Hex(line[i]) * 16 + Hex(line[i + 1]));
            printf("ok\n");
        } else if (sscanf(line.c_str(), "read %zu", &n) == 1 && data && n <= size) {
            std::string out;
            static const char kHex[] = "0123456789abcdef";
            for (size_t i = 0; i < n; ++i) {
                out += kHex[static_cast<unsigned char>(data[i]) >> 4];
                out += kHex[static_cast<unsigned char>(data[i]) & 15];
            }
            printf("%s\n", out.c_str());
        } else {
            printf("error: %s\n", line.c_str());
        }
        fflush(stdout);
        line.clear();
    }
    return 0;
}
