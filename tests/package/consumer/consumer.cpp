// An outside client of the installed library. It touches every declaration of the public header
// (each class's constructors, destructors, public and protected operations, the two interfaces
// and SSignalBlock), so that a declaration the library does not export fails to link here.
#include <MoxSharedMemory.h>
#include <stdio.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

int g_nFailures = 0;
// Counts the failure and carries on, so one run reports every failed check; main turns a nonzero
// count into exit status 1.
void Check(bool bOk, const char* what) {
    if (!bOk) {
        fprintf(stderr, "consumer: %s failed\n", what);
        ++g_nFailures;
    }
}

class CPool : public CSThreadControl {
public:
    CPool() : CSThreadControl(2) {}
    BOOL Creator() const { return IsCreatorProcess(); }
};

class CTimer : public CSTimerThread {
public:
    CTimer() : CSTimerThread(10, 1) {}
    // Stops the timer while the object is still a CTimer: after this body nTicks is gone and a
    // late tick would no longer reach the override below.
    ~CTimer() override { StopThread(); }
    BOOL Start() { return CreateTimerThread(this); }
    void Stop() { CloseTimerThread(); }
    // Runs the callback on the calling thread with this as its context, so its tick is counted by
    // the time it returns.
    void Fire() { TimerCallback(nullptr, this, nullptr); }
    std::atomic<int> nTicks{0};

protected:
    void TimerThreadProcess(void*) override { ++nTicks; }
};

struct SWorkParent : ISWorkThread2Parent {
    std::atomic<int> nItems{0};
    void ISWT2P_ProcessSendSignalData(int, int, int, DWORD, DWORD) override { ++nItems; }
};

class CWorker : public CSWorkThread {
public:
    explicit CWorker(ISWorkThread2Parent* p) : CSWorkThread(p, 1) {}
    void Close() { CloseWorkThread(); }
    BOOL CreateNothing() { return CreateWorkThread(nullptr); }
    void RunNothing() { RunWorkThread(nullptr); }
    void CallbackNothing() { WorkCallback(nullptr, nullptr, nullptr); }

protected:
    // Adds nothing of its own; the qualified call makes the program link the base class's version.
    void WorkThreadProcess(void* pContext) override { CSWorkThread::WorkThreadProcess(pContext); }
};

struct SParent : ISMemoryInterface2Parent {
    std::atomic<int> nChanges{0};
    void ISMI2P_ProcessSignalChange(int, int, int, int) override { ++nChanges; }
};

class CConsumer : public CSMemoryInterface {
public:
    explicit CConsumer(ISMemoryInterface2Parent* p)
        : CSMemoryInterface(MOXSM_MEMORY_TYPE_INSPECT, p, 10) {}
    ~CConsumer() override { StopThread(); }
    BOOL Open() { return CreateMemory(16); }
    void Close() { DeleteMemory(); }
    void* Address(DWORD n) { return GetMemoryAddress(n); }
    void* const ConstAddress(DWORD n) const { return GetMemoryAddress(n); }
    void Tick() { TimerThreadProcess(this); }
    void Pulse() { ISWT2P_ProcessSendSignalData(2, 8, 1, 0, 0); }
};

}  // namespace

int main() {
#if !defined(_WIN32)
    // Keep clear of any live system's regions (names are not prefixed on Windows).
    std::string prefix = "moxsmconsumer" + std::to_string(getpid()) + "_";
    // The process id keeps two runs at once apart (process 4321 gives moxsmconsumer4321_), and the
    // final 1 replaces an inherited value.
    setenv("MOXSM_NAME_PREFIX", prefix.c_str(), 1);
#endif

    // Declared without an initializer, so the zeros checked next must come from the type itself.
    SSignalBlock block;
    Check(block.m_ullSignal[4] == 0 && block.m_byReserved[39] == 0, "SSignalBlock");

    {
        CPool pool;
        Check(pool.GetThreadCount() == 2 && pool.Creator(), "CSThreadControl");
    }
    {
        CTimer timer;
        Check(timer.GetPeriod() == 10, "GetPeriod");
        // The second start must be refused while the timer runs; after StopThread the same call
        // must succeed.
        Check(timer.StartThread() && !timer.Start(), "StartThread");
        timer.StopThread();
        Check(timer.Start(), "CreateTimerThread");
        timer.Stop();
        timer.Fire();
        // The one tick expected is Fire's. A tick from either earlier start would count too, so
        // add nothing slow between a start and its stop.
        Check(timer.nTicks == 1, "TimerCallback");
    }
    // Declared outside the block so that it outlives the worker and its count can be read once the
    // worker is gone.
    SWorkParent workParent;
    {
        CWorker worker(&workParent);
        Check(worker.AddThreadData(1, 2, 1, 0, 0), "AddThreadData");
        Check(!worker.CreateNothing(), "CreateWorkThread");  // an item without a context
        worker.Close();
        worker.RunNothing();
        worker.CallbackNothing();
    }
    // Only the item from AddThreadData may arrive: the three calls with a null context must
    // deliver nothing.
    Check(workParent.nItems == 1, "CSWorkThread items");
    SParent parent;
    CConsumer c(&parent);
    int on = 0;
    Check(c.Open(), "CreateMemory");
    Check(c.SendSignal(2, 7, 1) && c.GetSignalData(2, 7, on) && on == 1, "SendSignal");
    Check(c.GetSignalData() == c.Address(0) && c.ConstAddress(0) == c.Address(0), "addresses");
    const CConsumer& cc = c;
    // Open asked for 16 bytes, so 15 is the last valid offset.
    Check(c.GetMemoryData(0) != nullptr && cc.GetMemoryData(15) == c.GetMemoryData(15),
          "GetMemoryData");
    // Called by hand before StartThread, so signal (2, 7), the only one changed so far, gives
    // exactly one report.
    c.Tick();
    Check(parent.nChanges == 1, "TimerThreadProcess");
    c.Pulse();
    Check(c.GetSignalData(2, 8, on) && on == 0, "ISWT2P_ProcessSendSignalData");
    Check(c.SendSignal(2, 9, 1, 0, 0), "pulse");
    Check(c.StartThread(), "StartThread");
    c.StopThread();
    Check(c.ClearSignalData() && c.GetSignalData(2, 7, on) && on == 0, "ClearSignalData");
    c.Close();
    Check(c.GetSignalData() == nullptr, "DeleteMemory");
    if (g_nFailures) return 1;
    printf("consumer: every declaration links and works\n");
    return 0;
}
