// Opening a memory type's named objects when the name, the space or the process is not what the
// library would wish: each case runs the library in a forked child where it changes the process
// (its user, its limits, its mounts), bounded by a time-out so that a hang fails.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "MoxSharedMemory.h"
#include "MoxSharedMemoryC.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

class Client : public CSMemoryInterface {
public:
    Client() : CSMemoryInterface(MOXSM_MEMORY_TYPE_REVIEW, nullptr, 100) {}
    using CSMemoryInterface::CreateMemory;
    using CSMemoryInterface::DeleteMemory;
};

const char kRegion[] = "MemoryType_Review";
const char kLock[] = "MemoryType_Review_Lock";

std::string ShmFile(const char* name) { return "/dev/shm/" + moxsm_test::NamePrefix() + name; }
std::string ShmName(const char* name) { return "/" + moxsm_test::NamePrefix() + name; }

// Entries of this test's prefix in /dev/shm (of the mount namespace the caller is in).
int Entries() {
    int n = 0;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* e = readdir(dir))
            if (strncmp(e->d_name, moxsm_test::NamePrefix().c_str(),
                        moxsm_test::NamePrefix().size()) == 0)
                ++n;
        closedir(dir);
    }
    return n;
}

// Runs fn in a forked child; its exit code, or -(signal) when a signal ended it, or -1000 when
// it had to be killed after timeoutMs.
template <class Fn>
int InChild(Fn fn, int timeoutMs = 10000) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    if (pid < 0) return -2000;
    for (int i = 0; i < timeoutMs; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1000;
}

constexpr int kSkip = 77;

mode_t ModeOf(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// Another user took the name first, made it writable for all and holds a lock on it: the open
// gives FALSE at once (never waits on that lock), with EACCES, and leaves the other user's
// object alone.
TEST(NamedObject, AnotherUsersObjectIsRefusedPromptly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = fork();
    if (squatter == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        for (const char* name : {kRegion, kLock}) {
            int fd = shm_open(ShmName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 4096) != 0) _exit(2);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;  // the whole object, every byte a holder might lock
            if (fcntl(fd, F_OFD_SETLK, &fl) != 0) _exit(3);
        }
        if (write(ready[1], "x", 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    ASSERT_GT(squatter, 0);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user could not set up its objects";
    close(ready[0]);

    int result = InChild(
        [] {
            Client client;
            if (client.CreateMemory(64)) return 1;
            errno = 0;
            HANDLE h =
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 144, kRegion);
            if (h || errno != EACCES) return 2;
            CMoxNamedSemaphore lock(1, 1, kLock, nullptr);
            if (lock.IsValid() || errno != EACCES) return 3;
            return 0;
        },
        5000);
    EXPECT_EQ(result, 0) << "1: opened, 2/3: not EACCES, -1000: it waited on the other user's lock";
    EXPECT_EQ(ModeOf(ShmFile(kRegion)), 0666u) << "the other user's object was changed";
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    shm_unlink(ShmName(kRegion).c_str());
    shm_unlink(ShmName(kLock).c_str());
}

// An object of our own whose mode lets others in is set back to owner-only, whether it is a
// leftover that no process holds or one that a live holder has open.
TEST(NamedObject, OurObjectsWithAWrongModeAreSetBackTo0600) {
    for (const char* name : {kRegion, kLock}) {
        int fd = shm_open(ShmName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        close(fd);
    }
    Client first;
    ASSERT_TRUE(first.CreateMemory(64)) << "a leftover of ours is reused";
    EXPECT_EQ(ModeOf(ShmFile(kRegion)), 0600u) << "leftover region";
    EXPECT_EQ(ModeOf(ShmFile(kLock)), 0600u) << "leftover lock";
    ASSERT_EQ(chmod(ShmFile(kRegion).c_str(), 0644), 0);
    ASSERT_EQ(chmod(ShmFile(kLock).c_str(), 0640), 0);
    Client second;
    ASSERT_TRUE(second.CreateMemory(64));
    EXPECT_EQ(ModeOf(ShmFile(kRegion)), 0600u) << "held region";
    EXPECT_EQ(ModeOf(ShmFile(kLock)), 0600u) << "held lock";
    EXPECT_TRUE(second.SendSignal(0, 1, 1));
    int bOn = 0;
    EXPECT_TRUE(first.GetSignalData(0, 1, bOn));
    EXPECT_EQ(bOn, 1) << "both share one region";
}

// A /dev/shm too small for the region: FALSE (not SIGBUS at the first touch), ENOSPC, nothing
// left behind; a region that fits works, all of it touched. Runs in a mount namespace of its
// own, with a 1 MB tmpfs over /dev/shm there only.
TEST(NamedObject, AFullDevShmGivesFalseAndLeavesNothing) {
    int result = InChild([] {
        if (unshare(CLONE_NEWNS) != 0) return kSkip;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
        if (mount("moxsmtest", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0) return kSkip;
        {
            Client big;
            if (big.CreateMemory(4 << 20)) return 1;
            if (Entries() != 0) return 2;
            errno = 0;
            HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4 << 20,
                                          kRegion);
            if (h || errno != ENOSPC) return 3;
            if (Entries() != 0) return 2;
        }
        Client fits;
        if (!fits.CreateMemory(512 << 10)) return 4;
        char* data = static_cast<char*>(fits.GetMemoryData(0));
        for (size_t i = 0; i < (512u << 10); i += 4096) data[i] = 1;  // every page is there
        if (!fits.SendSignal(4, 63, 1)) return 5;
        return 0;
    });
    if (result == kSkip) GTEST_SKIP() << "no mount namespace with a tmpfs here";
    EXPECT_EQ(result, 0)
        << "1: TRUE, 2: left behind, 3: not ENOSPC, 4/5: a region that fits failed, "
           "-7: SIGBUS";
}

// Above RLIMIT_FSIZE: FALSE with EFBIG before anything raises SIGXFSZ, nothing left behind; a
// region within the limit works.
TEST(NamedObject, ASizeAboveTheFileSizeLimitGivesFalse) {
    int result = InChild([] {
        struct rlimit rl {
            64 << 10, 64 << 10
        };
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return kSkip;
        {
            Client big;
            if (big.CreateMemory(1 << 20)) return 1;
            errno = 0;
            HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20,
                                          kRegion);
            if (h || errno != EFBIG) return 3;
            if (Entries() != 0) return 2;
        }
        Client small;
        return small.CreateMemory(1024) ? 0 : 4;
    });
    if (result == kSkip) GTEST_SKIP() << "setrlimit refused";
    EXPECT_EQ(result, 0) << "1: TRUE, 2: left behind, 3: not EFBIG, 4: a small region failed, "
                            "-25: killed by SIGXFSZ";
}

// A forked child that releases its copy of the parent's region neither removes the parent's
// names nor ends the parent's sharing: a newcomer still meets the parent in one region, under
// one lock.
TEST(NamedObject, AForkedChildsReleaseLeavesTheParentsNames) {
    Client parent;
    ASSERT_TRUE(parent.CreateMemory(64));
    static_cast<char*>(parent.GetMemoryData(0))[0] = 42;
    int result = InChild([&parent] {
        parent.DeleteMemory();
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Entries(), 3) << "the region, its lock and its wake-up count are still there";
    Client newcomer;
    ASSERT_TRUE(newcomer.CreateMemory(64));
    EXPECT_EQ(static_cast<char*>(newcomer.GetMemoryData(0))[0], 42)
        << "the newcomer got a new region";
    EXPECT_TRUE(newcomer.SendSignal(2, 7, 1));
    int bOn = 0;
    EXPECT_TRUE(parent.GetSignalData(2, 7, bOn));
    EXPECT_EQ(bOn, 1);
}

// What a caller is told when a name of the memory type is occupied by something unusable: each
// cause its own reason and text. The object is made by hand and, where it is a shared-memory
// object, held the way a live holder holds it (a shared lock on byte 1), so that the open cannot
// simply start it afresh.
namespace {

const char kWake[] = "MemoryType_Review_Wake";

enum class Squat { SizedObject, Directory, Fifo, Link, EverySlotTaken };

struct ReasonCase {
    const char* label;
    const char* name;  // the name occupied
    Squat squat;
    off_t size;  // for SizedObject
    int code;
};

class NamedObjectReason : public testing::TestWithParam<ReasonCase> {
protected:
    void TearDown() override {
        for (int fd : m_fds) close(fd);
        for (const char* name : {kRegion, kLock, kWake}) {
            shm_unlink(ShmName(name).c_str());
            rmdir(ShmFile(name).c_str());
            unlink(ShmFile(name).c_str());
        }
    }
    // A shared-memory object of `size` bytes under name, with a live holder (this process).
    bool Held(const char* name, off_t size) {
        int fd = shm_open(ShmName(name).c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) return false;
        m_fds.push_back(fd);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        return ftruncate(fd, size) == 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
    }
    // Every slot of the lock but the one the first handle holds, in one lock over their bytes.
    bool TakeEveryFreeSlot() {
        int fd = shm_open(ShmName(kLock).c_str(), O_RDWR, 0);
        if (fd < 0) return false;
        m_fds.push_back(fd);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 4096 + 1;
        fl.l_len = 65535;
        return fcntl(fd, F_OFD_SETLK, &fl) == 0;
    }
    std::vector<int> m_fds;
};

}  // namespace

TEST_P(NamedObjectReason, EachCauseHasItsOwnReason) {
    const ReasonCase& c = GetParam();
    moxsm_region* first = nullptr;
    switch (c.squat) {
        case Squat::SizedObject: ASSERT_TRUE(Held(c.name, c.size)); break;
        case Squat::Directory: ASSERT_EQ(mkdir(ShmFile(c.name).c_str(), 0700), 0); break;
        case Squat::Fifo: ASSERT_EQ(mkfifo(ShmFile(c.name).c_str(), 0600), 0); break;
        case Squat::Link: ASSERT_EQ(symlink("/dev/null", ShmFile(c.name).c_str()), 0); break;
        case Squat::EverySlotTaken:
            ASSERT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 32, &first), MOXSM_OK);
            ASSERT_TRUE(TakeEveryFreeSlot());
            break;
    }
    moxsm_region* r = reinterpret_cast<moxsm_region*>(this);
    EXPECT_EQ(moxsm_open(MOXSM_MEMORY_TYPE_REVIEW, 32, &r), c.code)
        << "got " << moxsm_last_create_result(nullptr) << ": "
        << moxsm_strerror(moxsm_last_create_result(nullptr));
    EXPECT_EQ(r, nullptr);
    if (r != reinterpret_cast<moxsm_region*>(this))
        moxsm_close(r);  // an open that should have failed
    moxsm_close(first);
}

// Every reason says something of its own.
TEST(NamedObject, TheNewReasonsHaveTextsOfTheirOwn) {
    std::set<std::string> texts;
    for (int code = MOXSM_OK; code <= MOXSM_E_WRONG_TYPE; ++code)
        texts.insert(moxsm_strerror(code));
    EXPECT_EQ(texts.size(), size_t(MOXSM_E_WRONG_TYPE + 1));
    EXPECT_EQ(texts.count(moxsm_strerror(MOXSM_E_WRONG_TYPE + 1)), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NamedObjectReason,
    testing::Values(
        ReasonCase{"EmptyWakeObject", kWake, Squat::SizedObject, 0, MOXSM_E_DAMAGED},
        ReasonCase{"TruncatedWakeObject", kWake, Squat::SizedObject, 8, MOXSM_E_DAMAGED},
        ReasonCase{"TruncatedLock", kLock, Squat::SizedObject, 64, MOXSM_E_DAMAGED},
        ReasonCase{"GrownLock", kLock, Squat::SizedObject, 4096, MOXSM_E_DAMAGED},
        ReasonCase{"DirectoryAtTheWakeName", kWake, Squat::Directory, 0, MOXSM_E_WRONG_TYPE},
        ReasonCase{"FifoAtTheLockName", kLock, Squat::Fifo, 0, MOXSM_E_WRONG_TYPE},
        ReasonCase{"LinkAtTheRegionName", kRegion, Squat::Link, 0, MOXSM_E_WRONG_TYPE},
        ReasonCase{"EverySlotTaken", kLock, Squat::EverySlotTaken, 0, MOXSM_E_NO_SLOTS},
        // Still its own reason: a region smaller than asked.
        ReasonCase{"SmallRegion", kRegion, Squat::SizedObject, 64, MOXSM_E_REGION_TOO_SMALL}),
    [](const testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.label); });
