// A count that many threads change and few read (live objects, for tests and leak checks): each
// thread adds to a shard on a cache line of its own, so that a client thread that creates
// objects and a pool thread that frees them move no cache line between them; a read adds up the
// shards. Exact once the changes it should see have happened before the read.
#ifndef MOXSM_SHARDED_COUNT_H
#define MOXSM_SHARDED_COUNT_H

#include <atomic>

namespace moxsm {

int ThisThreadShard();  // a thread's shard, 0 .. kCountShards - 1, fixed for its life
constexpr int kCountShards = 16;

class ShardedCount {
public:
    void Add(int delta) {
        m_shards[ThisThreadShard()].value.fetch_add(delta, std::memory_order_relaxed);
    }
    int Get() const {
        int sum = 0;
        for (const Shard& s : m_shards) sum += s.value.load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) Shard {
        std::atomic<int> value{0};
    };
    Shard m_shards[kCountShards];
};

}  // namespace moxsm

#endif
