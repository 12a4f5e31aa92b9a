// A plug-in that unload_host loads and unloads in a loop. Each round builds one object of the
// library, sends a burst of pulses and destroys the object at once, so that the host's unload
// follows the object's last pool callback as closely as it can.
#include "MoxSharedMemory.h"

#if defined(_WIN32)
#define MOXSM_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define MOXSM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct QuietParent : ISMemoryInterface2Parent {
    void ISMI2P_ProcessSignalChange(int, int, int, int) override {}
};

class Client : public CSMemoryInterface {
public:
    explicit Client(QuietParent* parent)
        : CSMemoryInterface(MOXSM_MEMORY_TYPE_REVIEW, parent, 10) {}
    ~Client() override { StopThread(); }
    BOOL Create() { return CreateMemory(64); }
};

}  // namespace

// Returns how many of `pulses` pulses were accepted, or -1 when no region could be made.
MOXSM_PLUGIN_EXPORT int MoxUnloadRound(int pulses) {
    QuietParent parent;
    Client client(&parent);
    if (!client.Create()) return -1;
    client.StartThread();
    int sent = 0;
    for (int i = 0; i < pulses; ++i)
        if (client.SendSignal(i % 5, i % 64, 1, 0, 0)) ++sent;
    return sent;
}
