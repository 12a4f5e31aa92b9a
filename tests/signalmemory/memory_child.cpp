// A second holder of a memory type for the cross-process tests, driven line by line on stdin,
// answering one line per command on stdout. It inherits the test's name prefix.
//   memory_child hold <type> <dataSize>   create the region, answer "ready" (or "fail"), then:
//       set <i> <b> <v>     SendSignal           -> "ok" | "false"
//       get <i> <b>         GetSignalData        -> "0" | "1" | "false"
//       wdata <off> <byte>  write a data byte    -> "ok" | "null"
//       rdata <off>         read a data byte     -> the byte | "null"
//       stress <i> <b> <ms> toggle one bit for ms milliseconds, checking before each write that
//                           the bit still holds what this process wrote last
//                                                -> "done <writes> <lost>"
//       quit                release and exit
//   memory_child churn <type> <ms>   create and release the region over and over for ms
//                              milliseconds, checking each region it gets
//                                                -> "done <cycles> <failures>"
//   memory_child lock <name>   take the named lock through the platform layer, answer "locked"
//                              and keep it until killed
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "MoxSharedMemory.h"
#include "platform/common/framework.h"

namespace {

class ChildClient : public CSMemoryInterface {
public:
    explicit ChildClient(int nType) : CSMemoryInterface(nType, nullptr, 100) {}
    using CSMemoryInterface::CreateMemory;
    using CSMemoryInterface::DeleteMemory;
};

void Answer(const std::string& s) {
    std::cout << s << std::endl;  // endl flushes: the test waits for each line
}

int Hold(int nType, size_t nDataSize) {
    ChildClient client(nType);
    if (!client.CreateMemory(nDataSize)) {
        Answer("fail");
        return 1;
    }
    Answer("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "set") {
            int i = 0, b = 0, v = 0;
            in >> i >> b >> v;
            Answer(client.SendSignal(i, b, v) ? "ok" : "false");
        } else if (cmd == "get") {
            int i = 0, b = 0, v = -1;
            in >> i >> b;
            Answer(client.GetSignalData(i, b, v) ? std::to_string(v) : "false");
        } else if (cmd == "wdata") {
            unsigned long off = 0;
            int v = 0;
            in >> off >> v;
            auto* p = static_cast<unsigned char*>(client.GetMemoryData(static_cast<DWORD>(off)));
            if (p) __atomic_store_n(p, static_cast<unsigned char>(v), __ATOMIC_RELAXED);
            Answer(p ? "ok" : "null");
        } else if (cmd == "rdata") {
            unsigned long off = 0;
            in >> off;
            auto* p = static_cast<unsigned char*>(client.GetMemoryData(static_cast<DWORD>(off)));
            Answer(p ? std::to_string(__atomic_load_n(p, __ATOMIC_RELAXED)) : "null");
        } else if (cmd == "stress") {
            int i = 0, b = 0;
            long ms = 0;
            in >> i >> b >> ms;
            long writes = 0, lost = 0;
            int last = 0;
            client.SendSignal(i, b, 0);
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < end) {
                int now = -1;
                client.GetSignalData(i, b, now);
                if (now != last) ++lost;
                last = !last;
                client.SendSignal(i, b, last);
                ++writes;
            }
            int now = -1;
            client.GetSignalData(i, b, now);
            if (now != last) ++lost;
            client.SendSignal(i, b, 1);  // leave it on, for the test's final check of the word
            Answer("done " + std::to_string(writes) + " " + std::to_string(lost));
        } else if (cmd == "quit") {
            break;
        } else {
            Answer("?");
        }
    }
    return 0;
}

int Churn(int nType, long ms) {
    ChildClient client(nType);
    long cycles = 0, failures = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        ++cycles;
        // Every churner asks for 64 bytes, so every region it gets, made by whoever, has them:
        // a half-made region (short, or of size zero) shows as a refused create or a short view.
        if (!client.CreateMemory(64) || !client.GetMemoryData(63) || client.GetMemoryData(64) ||
            !client.SendSignal(cycles % 5, cycles % 64, 1))
            ++failures;
        client.DeleteMemory();
    }
    Answer("done " + std::to_string(cycles) + " " + std::to_string(failures));
    return 0;
}

int Lock(const char* name) {
    CMoxNamedSemaphore lock(1, 1, name, nullptr);
    if (!lock.IsValid() || !lock.Lock(INFINITE)) {
        Answer("fail");
        return 1;
    }
    Answer("locked");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "hold") == 0)
        return Hold(atoi(argv[2]), static_cast<size_t>(strtoull(argv[3], nullptr, 10)));
    if (argc == 4 && strcmp(argv[1], "churn") == 0) return Churn(atoi(argv[2]), atol(argv[3]));
    if (argc == 3 && strcmp(argv[1], "lock") == 0) return Lock(argv[2]);
    fprintf(stderr,
            "usage: memory_child hold <type> <dataSize> | churn <type> <ms> | lock <name>\n");
    return 2;
}
