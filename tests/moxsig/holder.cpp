// A client application for the moxsig tests: holds the region of one memory type, optionally
// runs a monitor, and answers one command per line on stdin until stdin closes:
//   set I B V -> ok      get I B -> 0|1      write OFFSET TEXT -> ok
//   seen -> the changes its monitor reported so far, "I:B on|off" separated by blanks
// It prints "ready" once the region is held (and, with --monitor, after the monitor's first
// tick, so that every later change is seen).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "MoxSharedMemory.h"

namespace {

class Holder : public ISMemoryInterface2Parent, public CSMemoryInterface {
public:
    explicit Holder(int nType) : CSMemoryInterface(nType, this, 20) {}
    ~Holder() override { StopThread(); }

    BOOL Open(size_t nSize) { return CreateMemory(nSize); }
    void WaitFirstTick() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ticked.wait(lock, [this] { return m_bTicked; });
    }
    std::string Seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

protected:
    void ISMI2P_ProcessSignalChange(int, int nIndex, int nBit, int bOn) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_seen.empty()) m_seen += ' ';
        m_seen += std::to_string(nIndex) + ":" + std::to_string(nBit) + (bOn ? " on" : " off");
    }
    void TimerThreadProcess(void* pContext) override {
        CSMemoryInterface::TimerThreadProcess(pContext);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bTicked = true;
        m_ticked.notify_all();
    }

private:
    std::mutex m_mutex;  // guards m_seen and m_bTicked
    std::condition_variable m_ticked;
    bool m_bTicked = false;
    std::string m_seen;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: moxsig_holder TYPE DATASIZE [--monitor]\n");
        return 2;
    }
    Holder holder(atoi(argv[1]));
    if (!holder.Open(static_cast<size_t>(strtoull(argv[2], nullptr, 10)))) {
        fprintf(stderr, "moxsig_holder: cannot create the region\n");
        return 1;
    }
    if (argc > 3 && strcmp(argv[3], "--monitor") == 0) {
        if (!holder.StartThread()) return 1;
        holder.WaitFirstTick();
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "set") {
            int i = 0, b = 0, v = 0;
            in >> i >> b >> v;
            std::cout << (holder.SendSignal(i, b, v) ? "ok" : "failed") << std::endl;
        } else if (cmd == "get") {
            int i = 0, b = 0, v = -1;
            in >> i >> b;
            holder.GetSignalData(i, b, v);
            std::cout << v << std::endl;
        } else if (cmd == "write") {
            unsigned offset = 0;
            std::string text;
            in >> offset >> text;
            char* p = static_cast<char*>(holder.GetMemoryData(offset));
            if (p) memcpy(p, text.data(), text.size());
            std::cout << (p ? "ok" : "failed") << std::endl;
        } else if (cmd == "seen") {
            std::cout << "seen " << holder.Seen() << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
