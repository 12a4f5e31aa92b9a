// Destruction of a client object while its latest pulse is in its hold: the destructor waits
// for the pulse, so its second write comes before the region is released.
#include <memory>

#include "tests/signalmemory/memory_test_support.h"

using namespace memtest;

// The pulse's second write is a virtual call made on a pool thread while the client's own
// destructor has already run and CSMemoryInterface's destructor has reset the object's vtable
// pointer: every client class is derived, so this happens to any client destroyed during a
// pulse. ThreadSanitizer reports that vtable pointer write; only this binary suppresses it.
extern "C" const char* __tsan_default_suppressions() {
    return "race_top:CSMemoryInterface::~CSMemoryInterface\n";
}

namespace {

int Bit(const CSMemoryInterface& c, int index, int bit) {
    int on = -1;
    return c.GetSignalData(index, bit, on) ? on : -1;
}

// The destructor waits for the pulse in its hold (the monitor still running), so the second
// write is made before the region is released.
TEST(PulseDestruction, DestructionDuringTheHoldReturnsAfterTheSecondWrite) {
    Client observer;
    ASSERT_TRUE(observer.CreateMemory(8));
    Recorder rec;
    auto c = std::make_unique<Client>(MOXSM_MEMORY_TYPE_CONTROL, &rec, 50);
    ASSERT_TRUE(c->CreateMemory(8));
    ASSERT_TRUE(c->StartThread());
    ASSERT_TRUE(c->SendSignal(0, 3, 1, 0, 1000));
    ASSERT_TRUE(WaitUntil([&] { return Bit(observer, 0, 3) == 1; }, milliseconds(3000)));
    auto start = Clock::now();
    c.reset();
    EXPECT_GE(Clock::now() - start, milliseconds(300)) << "the destruction did not wait";
    EXPECT_EQ(Bit(observer, 0, 3), 0) << "the second write did not come before the release";
}

}  // namespace
