// The cost of opening a region while this process already holds many: each held object keeps a
// holder slot of the memory type's lock, so an open that looked for a free slot from the first
// one would cost more with every handle held. Measured at 10, 1,000 and 3,000 handles held, as
// the median of one more CreateMemory and DeleteMemory, against the open at 10 in the same run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "bench/bench.h"

namespace bench {
namespace {

constexpr int kCycles = 31;

// The median ns of CreateMemory+DeleteMemory of one more object while `held` are open.
double OpenNs() {
    PlainClient probe(kSpareType);
    std::vector<double> ns;
    for (int i = 0; i < kCycles; ++i) {
        int64_t t0 = NowNs();
        if (!probe.Create(64)) return -1;
        probe.Delete();
        ns.push_back(static_cast<double>(NowNs() - t0));
    }
    return Summarise(ns).median;
}

// The median ns of taking and dropping a lock on a free byte of the memory type's lock object
// (its last slot): the kernel walks the object's whole list of locks, one or two per holder, on
// every such fcntl, and an open makes about a dozen of them.
double FcntlNs() {
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    std::string name = std::string("/") + (prefix ? prefix : "") + "MemoryType_Review_Lock";
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return -1;
    std::vector<double> ns;
    for (int i = 0; i < kCycles; ++i) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 4096 + 65535;
        fl.l_len = 1;
        int64_t t0 = NowNs();
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
            fl.l_type = F_UNLCK;
            fcntl(fd, F_OFD_SETLK, &fl);
        }
        ns.push_back(static_cast<double>(NowNs() - t0) / 2);
    }
    close(fd);
    return Summarise(ns).median;
}

}  // namespace

void RunOpenCost() {
    // Two descriptors per handle (the region and its lock).
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 8192 && rl.rlim_max >= 8192) {
        rl.rlim_cur = 8192;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<std::unique_ptr<PlainClient>> held;
    std::vector<double> at;
    std::string value, fcntlCost;
    for (int n : {10, 1000, 3000}) {
        while (static_cast<int>(held.size()) < n) {
            held.emplace_back(new PlainClient(kSpareType));
            if (!held.back()->Create(64)) {
                AddRow(250, "open with 10, 1,000, 3,000 handles held",
                       Fmt("failed at %zu held", held.size()), "-", "-", "report", -1);
                return;
            }
        }
        double ns = OpenNs();
        at.push_back(ns);
        value += Fmt("%s%d: %.1f us", value.empty() ? "" : "; ", n, ns / 1000);
        fcntlCost += Fmt("%s%d: %.2f us", fcntlCost.empty() ? "" : ", ", n, FcntlNs() / 1000);
    }
    double ratio = at[0] > 0 ? at[2] / at[0] : -1;
    AddRow(250, "CreateMemory+DeleteMemory with 10, 1,000, 3,000 handles held", value,
           Fmt("at 10: %.1f us", at[0] / 1000), Fmt("%.2fx at 3,000", ratio), "< 3x at 3,000",
           ratio > 0 && ratio < 3.0 ? 1 : 0,
           Fmt("at 1,000: %.2fx; the slots probed per open stay a few, but each of its dozen fcntl "
               "calls walks the kernel's list of the object's locks (one or two per holder): one "
               "fcntl on the lock object %s",
               at[0] > 0 ? at[1] / at[0] : -1.0, fcntlCost.c_str()));
}

}  // namespace bench
