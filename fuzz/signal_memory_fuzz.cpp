// libFuzzer target: drives up to three CSMemoryInterface-derived objects through arbitrary
// sequences of public and protected operations with arbitrary arguments (memory types, data
// sizes up to the largest size_t, word indexes, bit numbers, offsets, pulse durations) and checks
// every result against a small model of the regions: their 320 signals, their bytes and the
// bounds of every accessor. Any mismatch, or an address outside [view, view + size), aborts.
//
// scripts/test-fuzz.part.sh builds it in build/fuzz and runs it for 20 s; for a longer run:
//   mkdir -p NEWDIR && build/fuzz/fuzz/signal_memory_fuzz -fork=4 -max_total_time=3600 NEWDIR fuzz/corpus
// and replay a failing input with build/fuzz/fuzz/signal_memory_fuzz crash-<hash>.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MoxSharedMemory.h"
#include "platform/inspect.h"

// The const accessor returns "void* const" like the library's own.
#pragma GCC diagnostic ignored "-Wignored-qualifiers"

namespace {

constexpr size_t kHeader = 80;
constexpr DWORD kInfinite = 0xFFFFFFFFu;  // refused as a delay; as a hold, never reverts
constexpr int kSlots = 3;
constexpr int kMaxOps = 256;
constexpr int kMaxPulses = 48;

void RemoveLeftovers();

[[noreturn]] void Fail(const char* what, long long a = 0, long long b = 0) {
    fprintf(stderr, "signal_memory_fuzz: %s (%lld, %lld)\n", what, a, b);
    RemoveLeftovers();  // abort runs no atexit handler
    abort();
}
#define CHECK(cond, ...)                         \
    do {                                         \
        if (!(cond)) Fail(#cond, ##__VA_ARGS__); \
    } while (0)

struct Input {
    const uint8_t* p;
    size_t n;
    bool Empty() const { return n == 0; }
    uint8_t U8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | U8();
        return v;
    }
    uint64_t U64() { return static_cast<uint64_t>(U32()) << 32 | U32(); }
};

struct QuietParent : ISMemoryInterface2Parent {
    std::atomic<int> calls{0};
    void ISMI2P_ProcessSignalChange(int, int, int, int) override { calls.fetch_add(1); }
} g_parent;

// Reaches the protected operations and knows when its pulses have ended.
class Subject : public CSMemoryInterface {
public:
    Subject(int type, bool parent) : CSMemoryInterface(type, parent ? &g_parent : nullptr, 10) {}
    ~Subject() override {
        Drain();  // no pulse may reach this class's part while it is destroyed
        CSMemoryInterface::StopThread();
    }
    BOOL Create(size_t size) { return CreateMemory(size); }
    void Delete() { DeleteMemory(); }
    void* Address(DWORD off) { return GetMemoryAddress(off); }
    const Subject& Const() const { return *this; }
    void* const ConstAddress(DWORD off) const { return GetMemoryAddress(off); }

    BOOL Pulse(int i, int b, int on, DWORD delay, DWORD hold) {
        m_pending.fetch_add(1);
        BOOL r = SendSignal(i, b, on, delay, hold);
        if (!r) m_pending.fetch_sub(1);
        return r;
    }
    void Drain() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_pending.load() != 0) {
            if (std::chrono::steady_clock::now() > end) Fail("pulses never ended");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

protected:
    void ISWT2P_ProcessSendSignalData(int i, int b, int on, DWORD delay, DWORD hold) override {
        CSMemoryInterface::ISWT2P_ProcessSendSignalData(i, b, on, delay, hold);
        m_pending.fetch_sub(1);
    }

private:
    std::atomic<int> m_pending{0};
};

// One memory type's region as the model sees it.
struct Region {
    int holders = 0;
    std::vector<uint8_t> bytes;  // its whole size: signal block, then data
    // Signals with pulses not yet resolved: how many, and the value the latest leaves behind.
    std::map<int, std::pair<int, int>> pulses;
    std::map<int, bool> ambiguous;  // also written directly while a pulse was pending
    bool Known(int s) const { return !pulses.count(s); }
    int Get(int s) const { return (bytes[s / 8] >> (s % 8)) & 1; }
    void Set(int s, int v) {
        uint8_t m = static_cast<uint8_t>(1u << (s % 8));
        bytes[s / 8] = static_cast<uint8_t>(v ? (bytes[s / 8] | m) : (bytes[s / 8] & ~m));
    }
};

struct Slot {
    std::unique_ptr<Subject> obj;
    int type = 0;
    bool parent = false;
    bool held = false;
    bool started = false;
    size_t bound = 0;  // m_dwMemorySize while held
};

class Harness {
public:
    ~Harness() {
        for (Slot& s : m_slots) Destroy(s);
    }

    void Run(Input in) {
        for (int op = 0; op < kMaxOps && !in.Empty(); ++op) Step(in);
    }

private:
    Slot m_slots[kSlots];
    std::map<int, Region> m_regions;
    int m_pulses = 0;

    static bool ValidType(int t) { return t >= 0 && t <= 2; }

    static int AnyInt(Input& in, int lo, int hi) {
        uint8_t k = in.U8();
        if (k < 200) return lo + k % (hi - lo + 1);
        switch (k % 4) {
            case 0: return INT_MIN;
            case 1: return INT_MAX;
            case 2: return -1;
            default: return static_cast<int>(in.U32());
        }
    }

    static DWORD Duration(Input& in) {
        uint8_t k = in.U8();
        return k >= 250 ? kInfinite : k % 4;  // tiny, or kInfinite
    }

    void DrainAll() {
        for (Slot& s : m_slots)
            if (s.obj) s.obj->Drain();
        for (auto& kv : m_regions) Resolve(kv.first, kv.second);
    }

    // Every pulse has ended: a signal with a single pulse holds what that pulse left behind;
    // for the others the order was up to the threads, so the model takes what is there.
    void Resolve(int type, Region& r) {
        if (r.pulses.empty()) return;
        const Slot* holder = nullptr;
        for (const Slot& s : m_slots)
            if (s.obj && s.held && s.type == type) holder = &s;
        CHECK(holder != nullptr);
        for (auto& kv : r.pulses) {
            int s = kv.first, bOn = -1;
            CHECK(holder->obj->GetSignalData(s / 64, s % 64, bOn));
            if (kv.second.first == 1 && !r.ambiguous.count(s))
                CHECK(bOn == (kv.second.second ? 1 : 0), s, bOn);
            r.Set(s, bOn);
        }
        r.pulses.clear();
        r.ambiguous.clear();
    }

    void Release(Slot& s) {
        if (!s.held) return;
        s.held = false;
        s.bound = 0;
        if (--m_regions[s.type].holders == 0) m_regions.erase(s.type);
    }

    void Destroy(Slot& s) {
        if (!s.obj) return;
        DrainAll();
        s.obj.reset();
        Release(s);
        s.started = false;
    }

    char* Base(Slot& s) { return static_cast<char*>(s.obj->Address(0)); }

    void CheckAddress(Slot& s, void* p, size_t off, bool expectNull) {
        if (expectNull) {
            CHECK(p == nullptr, static_cast<long long>(off));
            return;
        }
        char* base = Base(s);
        CHECK(base != nullptr);
        CHECK(static_cast<char*>(p) >= base && static_cast<char*>(p) < base + s.bound,
              static_cast<long long>(off), static_cast<long long>(s.bound));
        CHECK(static_cast<char*>(p) == base + off, static_cast<long long>(off));
    }

    void Step(Input& in) {
        uint8_t code = in.U8();
        Slot& s = m_slots[in.U8() % kSlots];
        if (!s.obj && code % 16 != 0) code = 0;  // most operations need an object
        switch (code % 16) {
            case 0: {  // a new object in the slot
                Destroy(s);
                uint8_t k = in.U8();
                static const int kTypes[] = {0, 1, 2, 0, 1, 2, 3, -1, INT_MIN, INT_MAX};
                s.type = k < 250 ? kTypes[k % 10] : static_cast<int>(in.U32());
                s.parent = in.U8() & 1;
                s.obj.reset(new Subject(s.type, s.parent));
                CHECK(s.obj->GetSignalData() == nullptr);
                break;
            }
            case 1: Destroy(s); break;
            case 2: {  // CreateMemory, with a small size or one that must be refused
                uint8_t k = in.U8();
                uint64_t size;
                if (k < 200) {
                    size = in.U8() << 8 | in.U8();
                    size %= 4097;
                } else {
                    static const uint64_t kHuge[] = {0xFFFFFFAFull, 0xFFFFFFFFull, 0x100000000ull,
                                                     0xFFFFFFFFFFFFFFFFull, 0x10000004Full};
                    size = k < 250 ? kHuge[k % 5]
                                   : 0xFFFFFFAFull + (in.U64() % (~0ull - 0xFFFFFFAFull));
                }
                DrainAll();
                s.obj->StopThread();  // the monitor is stopped for CreateMemory
                s.started = false;
                BOOL r = s.obj->Create(static_cast<size_t>(size));
                Release(s);
                bool ok = size <= 0xFFFFFFAEull && ValidType(s.type);
                CHECK(r == (ok ? TRUE : FALSE), static_cast<long long>(size), s.type);
                if (!ok) {
                    CHECK(Base(s) == nullptr);
                    break;
                }
                Region& reg = m_regions[s.type];
                if (reg.holders++ == 0) reg.bytes.assign(static_cast<size_t>(size) + kHeader, 0);
                s.held = true;
                s.bound = std::min(static_cast<size_t>(size) + kHeader, reg.bytes.size());
                break;
            }
            case 3:
                DrainAll();
                s.obj->StopThread();
                s.started = false;
                s.obj->Delete();
                Release(s);
                CHECK(Base(s) == nullptr);
                break;
            case 4: {  // SendSignal now
                int i = AnyInt(in, -2, 6), b = AnyInt(in, -2, 66), on = AnyInt(in, 0, 1);
                BOOL r = s.obj->SendSignal(i, b, on);
                bool ok = i >= 0 && i < 5 && b >= 0 && b < 64 && s.held;
                CHECK(r == (ok ? TRUE : FALSE), i, b);
                if (ok) {
                    Region& reg = m_regions[s.type];
                    int sig = i * 64 + b;
                    if (reg.Known(sig))
                        reg.Set(sig, on != 0);
                    else
                        reg.ambiguous[sig] = true;
                }
                break;
            }
            case 5: {  // GetSignalData of one signal
                int i = AnyInt(in, -2, 6), b = AnyInt(in, -2, 66);
                int bOn = 7;
                BOOL r = s.obj->GetSignalData(i, b, bOn);
                bool ok = i >= 0 && i < 5 && b >= 0 && b < 64 && s.held;
                CHECK(r == (ok ? TRUE : FALSE), i, b);
                if (!ok) {
                    CHECK(bOn == 7, bOn);
                } else {
                    CHECK(bOn == 0 || bOn == 1, bOn);
                    Region& reg = m_regions[s.type];
                    if (reg.Known(i * 64 + b)) CHECK(bOn == reg.Get(i * 64 + b), i * 64 + b, bOn);
                }
                break;
            }
            case 6: {  // a pulse
                int i = AnyInt(in, -2, 6), b = AnyInt(in, -2, 66), on = AnyInt(in, 0, 1);
                DWORD delay = Duration(in), hold = Duration(in);
                if (m_pulses >= kMaxPulses) break;
                ++m_pulses;
                BOOL r = s.obj->Pulse(i, b, on, delay, hold);
                CHECK(r == (delay != kInfinite ? TRUE : FALSE), static_cast<long long>(delay),
                      static_cast<long long>(hold));
                if (r && i >= 0 && i < 5 && b >= 0 && b < 64 && s.held) {
                    auto& p = m_regions[s.type].pulses[i * 64 + b];
                    p.first += 1;
                    p.second = hold == kInfinite
                                   ? on != 0
                                   : on == 0;  // an endless hold keeps the first write
                }
                break;
            }
            case 7: {  // ClearSignalData
                DrainAll();
                BOOL r = s.obj->ClearSignalData();
                CHECK(r == (s.held ? TRUE : FALSE));
                if (s.held) {
                    Region& reg = m_regions[s.type];
                    std::fill(reg.bytes.begin(), reg.bytes.begin() + kHeader, 0);
                }
                break;
            }
            case 8:
            case 9: {  // GetMemoryData / GetMemoryAddress: bounds, then read and write a byte
                bool data = code % 16 == 8;
                uint8_t k = in.U8();
                DWORD off;
                size_t limit = s.held ? s.bound - (data ? kHeader : 0) : 0;
                if (k < 128)
                    off = static_cast<DWORD>(k % 96);
                else if (k < 192)
                    off = static_cast<DWORD>(limit + (k % 5) - 2);  // around the bound
                else
                    off = in.U32();
                void* p = data ? s.obj->GetMemoryData(off) : s.obj->Address(off);
                void* pc = data ? s.obj->Const().GetMemoryData(off) : s.obj->ConstAddress(off);
                CHECK(p == pc);
                bool inside = s.held && off < limit;
                size_t at = (data ? kHeader : 0) + off;
                CheckAddress(s, p, at, !inside);
                if (!inside) break;
                Region& reg = m_regions[s.type];
                bool known = true;
                for (int bit = 0; bit < 8 && at < 40; ++bit)
                    known = known && reg.Known(static_cast<int>(at) * 8 + bit);
                uint8_t* byte = static_cast<uint8_t*>(p);
                if (known) CHECK(*byte == reg.bytes[at], static_cast<long long>(at), *byte);
                if (at >= 40) {  // signal words are written only through the lock
                    uint8_t v = in.U8();
                    *byte = v;
                    reg.bytes[at] = v;
                }
                break;
            }
            case 10:
                CHECK(s.obj->GetSignalData() == (s.held ? static_cast<void*>(Base(s)) : nullptr));
                CHECK(s.obj->Const().GetSignalData() == s.obj->GetSignalData());
                break;
            case 11: {
                BOOL r = s.obj->StartThread();
                CHECK(r == (s.parent && !s.started ? TRUE : FALSE));
                if (r) s.started = true;
                break;
            }
            case 12:
                s.obj->StopThread();
                s.started = false;
                break;
            default: DrainAll(); break;
        }
    }
};

std::string g_prefix;

void RemoveLeftovers() { moxsm::inspect::RemoveLeftovers(g_prefix); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Named objects of this process only, never a live system's.
    g_prefix = "moxsmfuzz" + std::to_string(getpid()) + "_";
    setenv("MOXSM_NAME_PREFIX", g_prefix.c_str(), 1);
    atexit(RemoveLeftovers);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness h;
    h.Run(Input{data, size});
    return 0;
}
