// The holder processes of the multi-process load (see load.h).
#include "tests/reliability/load.h"

#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/framework.h"
#include "platform/inspect.h"

namespace moxsm_load {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait of a holder is bounded, so that a fault shows as a failed exit, never as a hang.
bool WaitUntil(const std::atomic<int>& flag, int value, int timeoutMs) {
    // The deadline is on the steady clock, so a change of the system time neither shortens nor
    // stretches the wait.
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Flags only count up here, so a flag already past the value also ends the wait; it is read
    // before the deadline is tested, so a timeout of 0 still looks once.
    while (flag.load() < value) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One slot per signal, word * 64 + bit: word 3, bit 9 is slot 201. The monitor writes the slots
// while RunHolder's thread reads them, hence the atomics. A signal never reported stays 0, which
// matches the zeroed region.
struct Reports : ISMemoryInterface2Parent {
    std::atomic<unsigned char> last[kSignals] = {};
    void ISMI2P_ProcessSignalChange(int, int nIndex, int nBit, int bOn) override {
        last[nIndex * 64 + nBit].store(bOn != 0 ? 1 : 0);
    }
};

class Holder : public CSMemoryInterface {
public:
    Holder(ISMemoryInterface2Parent* parent, DWORD period, std::atomic<long long>* ticks)
        : CSMemoryInterface(kMemoryType, parent, period), m_ticks(ticks) {}
    // Stopped here, while the Holder part still exists, because the monitor calls the override
    // below, which uses m_ticks.
    ~Holder() override { CSMemoryInterface::StopThread(); }
    BOOL Open() { return CreateMemory(kDataSize); }

protected:
    void TimerThreadProcess(void* pContext) override {
        CSMemoryInterface::TimerThreadProcess(pContext);
        // Counted after the base class has done its work, so a count seen by RunHolder means that
        // tick's reports are already in the table.
        m_ticks->fetch_add(1);
    }

private:
    std::atomic<long long>* m_ticks;
};

// Checks each owned signal against a private copy of its last value, then flips it. Neighbouring
// bits of the same word belong to other writers, so an update that is not atomic across threads
// and processes shows up as a wrong bit here.
void Writer(Control* c, Holder* h, int p, int w, int nWriters) {
    std::vector<int> own;
    // With 8 writers, writer 3 owns 3, 11, ... 315: 40 signals over all five words. A writer
    // numbered 320 or above would own none.
    for (int s = 0; s < kSignals; ++s)
        if (Owns(s, w, nWriters)) own.push_back(s);
    std::vector<int> value(own.size(), 0);  // the region starts zeroed
    long long lost = 0, pending = 0;
    // A failed read counts as lost too. The total counts findings, not distinct signals: a failed
    // write can be counted again by the next check, as value has already moved on.
    auto check = [&](size_t i) {
        int bOn = -1;
        if (!h->GetSignalData(own[i] / 64, own[i] % 64, bOn) || bOn != value[i]) ++lost;
    };
    // Stop is looked at once per pass, so a pass over the owned signals is always completed.
    // Relaxed order is enough because the flag carries no other data.
    while (!c->stop.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < own.size(); ++i) {
            check(i);  // only this writer writes the signal: it must still hold our last value
            value[i] ^= 1;
            if (!h->SendSignal(own[i] / 64, own[i] % 64, value[i])) ++lost;
            // Added in batches of 64 to keep traffic on the shared counter low; the remainder, up
            // to 63, is carried into the final total below.
            if (++pending == 64) {
                c->writes[p].fetch_add(pending, std::memory_order_relaxed);
                pending = 0;
            }
        }
    }
    // The check before each pattern write covers the last toggle, which no later pass would look
    // at.
    for (size_t i = 0; i < own.size(); ++i) {
        check(i);
        value[i] = Pattern(own[i]);
        if (!h->SendSignal(own[i] / 64, own[i] % 64, value[i])) ++lost;
        ++pending;
    }
    // A second pass, because other writers may have changed the same words since each pattern bit
    // was written.
    for (size_t i = 0; i < own.size(); ++i) check(i);
    c->writes[p].fetch_add(pending);
    c->lost[p].fetch_add(lost);
}

}  // namespace

#if defined(_WIN32)
Control* MapControl(const char* name, bool create) {
    HANDLE h = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           sizeof(Control), name)
                      : OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    if (!h) return nullptr;
    void* p = MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Control));
    if (!p) return nullptr;
    // Only the creator constructs the Control; a holder doing so would zero the counters and flags
    // already in use.
    return create ? new (p) Control() : static_cast<Control*>(p);
}
#else
Control* MapControl() {
    // MAP_SHARED makes parent and children see each other's writes; a private mapping would give
    // each child its own copy after the fork.
    void* p =
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) Control();
}
#endif

Control* NewControl(std::string* name) {
#if defined(_WIN32)
    // Process id plus counter keeps the names apart between concurrent runs and between several
    // controls of one run.
    static std::atomic<int> s_count{0};
    *name = "moxsm_load_control_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(s_count.fetch_add(1));
    return MapControl(name->c_str(), true);
#else
    name->clear();
    return MapControl();
#endif
}

// Each failure has its own exit code: 2 region or monitor not started, 3 no go, 4 no settled, 5
// monitor too slow, 6 reports differ from the block.
int RunHolder(Control* c, int p, int nProcs, int nThreads, DWORD dwPeriod) {
    // An atomic that falls back on a lock would use one private to each process and so exclude
    // nobody in the others.
    static_assert(std::atomic<long long>::is_always_lock_free, "shared between processes");
    Reports reports;
    // Declared after reports, so it is destroyed first and the monitor's target outlives the
    // monitor.
    Holder h(&reports, dwPeriod, &c->ticks[p]);
    if (!h.Open() || !h.StartThread()) return 2;
    c->ready.fetch_add(1);
    if (!WaitUntil(c->go, 1, 30000)) return 3;
    std::vector<std::thread> threads;
    // Writer numbers run across all processes: with 4 threads each, thread 1 of process 2 is
    // writer 9.
    for (int t = 0; t < nThreads; ++t)
        threads.emplace_back(Writer, c, &h, p, p * nThreads + t, nProcs * nThreads);
    for (std::thread& t : threads) t.join();
    c->done.fetch_add(1);
    // This holder's writers are finished, but those of other holders may still be changing the
    // block.
    if (!WaitUntil(c->settled, 1, 60000)) return 4;
    // A couple of ticks after the last write, every monitor has reported the final block. The
    // first tick comes a second after the start, so a short run may wait for it here.
    long long from = c->ticks[p].load();
    auto end = Clock::now() + std::chrono::seconds(10);
    // The first tick to finish may have begun before the last write, so one more tick proves
    // nothing; three leave a margin.
    while (c->ticks[p].load() < from + 3) {
        if (Clock::now() > end) return 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int bad = 0;
    for (int s = 0; s < kSignals; ++s) {
        int bOn = -1;
        if (!h.GetSignalData(s / 64, s % 64, bOn) || reports.last[s].load() != bOn) ++bad;
    }
    c->monitorBad[p].store(bad);
    return bad == 0 ? 0 : 6;
}

int RunLockHolder(Control* c) {
    // The joined name, MemoryType_Control_Lock, must stay equal to the one the library uses for
    // kMemoryType, or this helper would block nobody.
    char name[64];
    strcpy(name, "MemoryType_Control");
    strcat(name, "_Lock");
    CMoxNamedSemaphore lock(1, 1, name, nullptr);
    if (!lock.IsValid() || !lock.Lock(INFINITE)) return 7;
    c->lockHeld.store(1);
    // Never returns, so lock's destructor does not run and the process can only end while holding
    // the lock.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#if defined(_WIN32)
bool HolderProcess::Run(const char* program, const std::string& args) {
    // A CMake target path seen through Wine is a POSIX path: the program lies next to ours.
    std::string path(program);
    if (!path.empty() && path[0] == '/') {
        char self[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string dir(self);
        path = dir.substr(0, dir.find_last_of("\\/") + 1) + path.substr(path.find_last_of('/') + 1);
    }
    // Quoted so that a path with spaces stays one argument; with no application name given,
    // CreateProcess takes the program from this string.
    std::string cmd = "\"" + path + "\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    // The process handle is kept for Wait and Kill; the thread handle has no use.
    CloseHandle(pi.hThread);
    m_process = pi.hProcess;
    return true;
}

bool HolderProcess::Start(const char* program, Control*, const std::string& control, int p,
                          int nProcs, int nThreads, DWORD period) {
    // The order must match what HolderMain reads from argv[2] to argv[6].
    std::string args = "--holder " + control;
    for (long v : {long(p), long(nProcs), long(nThreads), long(period)})
        args += " " + std::to_string(v);
    return Run(program, args);
}

bool HolderProcess::StartLockHolder(const char* program, Control*, const std::string& control) {
    return Run(program, "--lock-holder " + control);
}

HolderProcess::~HolderProcess() {
    if (!m_process) return;
    // Kill needs the handle, so it comes before the close; it does nothing if Wait has already
    // seen the end.
    Kill();
    CloseHandle(m_process);
}

bool HolderProcess::Wait(int timeoutMs, int* code) {
    DWORD exitCode = 0;
    if (!m_process ||
        WaitForSingleObject(m_process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(m_process, &exitCode))
        return false;
    m_ended = true;
    *code = static_cast<int>(exitCode);
    return true;
}

void HolderProcess::Kill() {
    if (!m_process || m_ended) return;
    TerminateProcess(m_process, 99);
    // TerminateProcess only starts the end; without this wait the holder's named objects could
    // still be there when the caller looks.
    WaitForSingleObject(m_process, 10000);
    m_ended = true;
}

// A named object lives as long as some handle or view keeps it, so a successful open means
// somebody still has it. The probe's own handle is closed at once for the same reason.
int Leftovers() {
    int n = 0;
    if (HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, "MemoryType_Control")) {
        CloseHandle(h);
        ++n;
    }
    if (HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "MemoryType_Control_Lock")) {
        CloseHandle(h);
        ++n;
    }
    return n;
}

int HolderMain(int argc, char** argv) {
    if (argc == 7 && strcmp(argv[1], "--holder") == 0) {
        Control* c = MapControl(argv[2], false);
        if (!c) return 1;
        return RunHolder(c, atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                         static_cast<DWORD>(atoi(argv[6])));
    }
    if (argc == 3 && strcmp(argv[1], "--lock-holder") == 0) {
        Control* c = MapControl(argv[2], false);
        return c ? RunLockHolder(c) : 1;
    }
    return -1;
}
#else
bool HolderProcess::Start(const char*, Control* c, const std::string&, int p, int nProcs,
                          int nThreads, DWORD period) {
    // The child inherits the mapping at the same address, so the copied pointer c is valid there,
    // provided c was mapped before this call.
    m_pid = Spawn([=] { return RunHolder(c, p, nProcs, nThreads, period); });
    return m_pid > 0;
}

bool HolderProcess::StartLockHolder(const char*, Control* c, const std::string&) {
    m_pid = Spawn([=] { return RunLockHolder(c); });
    return m_pid > 0;
}

HolderProcess::~HolderProcess() { Kill(); }

// An exit with 6 gives 6, a death by SIGKILL gives -9. Once the end has been collected, further
// calls return false and leave *code alone.
bool HolderProcess::Wait(int timeoutMs, int* code) {
    int status = 0;
    if (m_pid <= 0 || m_ended || !WaitFor(m_pid, timeoutMs, &status)) return false;
    m_ended = true;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
}

void HolderProcess::Kill() {
    if (m_pid <= 0 || m_ended) return;  // a reaped pid may be reused
    kill(m_pid, SIGKILL);
    int code = 0;
    // Collects the killed child, so that no zombie remains, and sets m_ended.
    Wait(10000, &code);
}
#endif

#if !defined(_WIN32)

bool WaitFor(pid_t pid, int timeoutMs, int* status) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // WNOHANG returns 0 while the child runs, which lets the loop keep its own deadline; a
        // negative result, such as a pid that is not our child, also gives false.
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {
// An empty variable counts as unset, so the functions below never pass on an empty prefix.
const char* Prefix() {
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    return prefix && *prefix ? prefix : nullptr;
}
}  // namespace

int ShmLeftovers() {
    // -1 means no prefix is set and nothing was looked up, as distinct from 0 names found.
    return Prefix() ? static_cast<int>(moxsm::inspect::Names(Prefix()).size()) : -1;
}

int Leftovers() { return ShmLeftovers(); }

void RemoveShmLeftovers() {
    if (Prefix()) moxsm::inspect::RemoveLeftovers(Prefix());
}
#endif

}  // namespace moxsm_load
