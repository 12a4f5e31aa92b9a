// fork() without exec: an object inherited by the child refuses everything that needs its region,
// its lock or its pools, writes nothing, and its destruction in the child returns without waiting
// for the parent's threads and without removing the parent's names. The child's own objects work.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "tests/signalmemory/memory_test_support.h"

using namespace memtest;

namespace {

int Bit(const CSMemoryInterface& c, int index, int bit) {
    int on = -1;
    return c.GetSignalData(index, bit, on) ? on : -1;
}

// Runs body in a forked child and returns its exit status; the child dies by SIGALRM instead of
// hanging, and the parent gives up (and kills it) after the same bound.
int InChild(const std::function<int()>& body, int seconds = 10) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(body());
    }
    auto end = Clock::now() + std::chrono::seconds(seconds + 5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The parent's object, started, with a pulse in its hold while the child runs.
class ForkTest : public testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Its runtime cannot follow threads started in the child of a threaded process.
        GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
#endif
        c = std::make_unique<Client>(MOXSM_MEMORY_TYPE_CONTROL, &rec, 20);
        ASSERT_TRUE(c->CreateMemory(8));
        ASSERT_TRUE(c->SendSignal(0, 1, 1));
        ASSERT_TRUE(c->StartThread());
        ASSERT_TRUE(c->WaitTicks(1, milliseconds(5000)));
        ASSERT_TRUE(c->SendSignal(0, 2, 1, 0, 1500));
        ASSERT_TRUE(WaitUntil([&] { return Bit(*c, 0, 2) == 1; }));
    }
    // The parent's object goes on as before: its pulse ends, its monitor reports.
    void ExpectTheParentGoesOn() {
        ASSERT_TRUE(WaitUntil([&] { return Bit(*c, 0, 2) == 0; }, milliseconds(5000)));
        ASSERT_TRUE(c->SendSignal(3, 3, 1));
        EXPECT_TRUE(WaitUntil([&] {
            for (const Change& ch : rec.Changes())
                if (ch.index == 3 && ch.bit == 3) return true;
            return false;
        }));
    }
    Recorder rec;
    std::unique_ptr<Client> c;
};

TEST_F(ForkTest, InheritedObjectRefusesEverythingAndTheChildsOwnObjectWorks) {
    int status = InChild([&]() -> int {
        int bOn = 7;
        if (c->SendSignal(0, 9, 1)) return 10;
        if (c->SendSignal(0, 9, 1, 0, 0)) return 11;
        if (c->ClearSignalData()) return 12;
        if (c->GetSignalData(0, 1, bOn) || bOn != 7) return 13;
        if (c->GetSignalData() || c->GetMemoryData(0) || c->GetMemoryAddress(0)) return 14;
        if (c->StartThread()) return 15;
        if (c->CreateMemory(8)) return 16;
        c->StopThread();
        // The child's own object: the same region, shared with the parent. Its pulse is seen
        // on, and its destruction waits for the pulse's second write, so the end state is known
        // whatever the scheduling (waiting for "off" alone could pass before the first write).
        Client* own = new Client;
        if (!own->CreateMemory(8)) return 20;
        if (!own->SendSignal(4, 1, 1)) return 21;
        if (!own->SendSignal(4, 2, 1, 0, 300)) return 22;
        if (!WaitUntil([&] { return Bit(*own, 4, 2) == 1; }, milliseconds(3000))) return 23;
        delete own;
        return 0;
    });
    EXPECT_EQ(status, 0) << "child failed at step " << status
                         << " (-1: hung, 1000+n: killed by signal n)";
    // Nothing of the inherited object was written; the child's own writes are there.
    EXPECT_EQ(Word(c->GetSignalData(), 0), 0x6u);
    EXPECT_EQ(Word(c->GetSignalData(), 4), 0x2u);
    ExpectTheParentGoesOn();
}

// Destroying the inherited object in the child returns without waiting for the parent's threads
// (its monitor ticks, its pulse is in its hold) and leaves the parent's names in place, also when
// the child's own object of the same memory type is released there too.
TEST_F(ForkTest, InheritedObjectReleasedInTheChildKeepsTheParentsNames) {
    int status = InChild([&]() -> int {
        {
            Client own;
            if (!own.CreateMemory(8) || !own.SendSignal(4, 1, 1)) return 20;
        }
        c.reset();
        return 0;
    });
    EXPECT_EQ(status, 0) << "child failed at step " << status
                         << " (-1: hung, 1000+n: killed by signal n)";
    EXPECT_TRUE(NamedObjectExists("MemoryType_Control"));
    EXPECT_TRUE(NamedObjectExists("MemoryType_Control_Lock"));
    Client newcomer;
    ASSERT_TRUE(newcomer.CreateMemory(8));
    EXPECT_EQ(Bit(newcomer, 0, 1), 1) << "the child's release split parent and newcomer";
    EXPECT_EQ(Bit(newcomer, 4, 1), 1);
    ExpectTheParentGoesOn();
}

}  // namespace
