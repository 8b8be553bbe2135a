#include "lib/recycle_pool.h"

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

void* raw_of(void* p) {
    void* raw;
    std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof raw);
    return raw;
}

uint64_t capacity_of(void* p) {
    uint64_t capacity;
    std::memcpy(&capacity, raw_of(p), sizeof capacity);
    return capacity;
}

// Pops every cached block through acquire(0) and returns their capacities in
// pop order; stops at the first freshly allocated block (capacity 27).
std::vector<uint64_t> empty_out(recycle_pool& pool) {
    std::vector<uint64_t> seen;
    recycle_pool bin;
    for (;;) {
        void* p = pool.acquire(0);
        uint64_t capacity = capacity_of(p);
        bin.release(p);
        if (capacity == recycle_pool::block_need(0, 8)) break;
        seen.push_back(capacity);
    }
    return seen;
}

TEST(RecyclePool, FreshBlockLayout) {
    struct row {
        uint64_t size, alignment;
    };
    for (row r : {row{0, 8}, row{1, 8}, row{100, 8}, row{8192, 8}, row{1440, 16}, row{4096, 32}, row{3, 1}}) {
        SCOPED_TRACE(testing::Message() << "size " << r.size << " alignment " << r.alignment);
        recycle_pool pool;
        auto* p = static_cast<unsigned char*>(pool.acquire(r.size, r.alignment));
        auto* raw = static_cast<unsigned char*>(raw_of(p));
        const uint64_t need = r.alignment + 11 + std::max<uint64_t>(r.size + 8, 4);
        EXPECT_EQ(capacity_of(p), need);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.alignment, 0u);
        EXPECT_GE(p - raw, 16);
        EXPECT_LE(static_cast<uint64_t>(p - raw) + r.size, need);
        if (r.alignment <= 16 && reinterpret_cast<uintptr_t>(raw) % 16 == 0) {
            EXPECT_EQ(p, raw + 16);
        }
        std::memset(p, 0xA5, r.size);  // the whole user area is ours (ASan checks the bounds)
        pool.release(p);
    }
    EXPECT_EQ(recycle_pool::block_need(100, 8), 127u);
}

TEST(RecyclePool, ReusesOnlyBlocksLargeEnough) {
    recycle_pool pool;
    void* first = pool.acquire(73);  // need 100
    ASSERT_EQ(capacity_of(first), 100u);
    pool.release(first);
    void* again = pool.acquire(73);
    EXPECT_EQ(again, first);
    pool.release(again);

    void* bigger = pool.acquire(80);  // need 107: the cached block of 100 is dropped
    EXPECT_EQ(capacity_of(bigger), 107u);
    EXPECT_TRUE(empty_out(pool).empty());
    pool.release(bigger);
}

TEST(RecyclePool, AcquireSkipsAndFreesSmallerBlocks) {
    recycle_pool pool;
    std::vector<void*> blocks;
    for (uint64_t size : {10, 20, 300, 40}) blocks.push_back(pool.acquire(size));
    for (void* p : blocks) pool.release(p);
    void* p = pool.acquire(200);
    EXPECT_EQ(p, blocks[2]);
    EXPECT_EQ(empty_out(pool), std::vector<uint64_t>{40 + 27});
    pool.release(p);
}

TEST(RecyclePool, NullReleaseChangesNothing) {
    recycle_pool pool;
    pool.release(nullptr);
    EXPECT_EQ(pool.release_count(), 0u);
    EXPECT_TRUE(empty_out(pool).empty());
}

TEST(RecyclePool, BlocksMoveBetweenPools) {
    recycle_pool a, b;
    void* p = a.acquire(500);
    b.release(p);
    EXPECT_EQ(b.acquire(500), p);
    a.release(p);
    EXPECT_EQ(a.acquire(10), p);
    a.release(p);
}

// Releases blocks of distinct sizes and checks what the pool keeps against a
// model of the rules: every 256th release (by the wrapping counter) frees its
// block, a full ring frees the block, the rest come back first in, first out.
TEST(RecyclePool, KeepsWhatTheRulesSay) {
    struct row {
        uint32_t position, release_count;
        int releases;
    };
    const row rows[] = {
        {0, 0, 255},                     // the 256th never happens: all kept
        {0, 0, 256},                     // the 256th release is freed
        {0, 0, 600},                     // ring full after 256 kept; 512th freed
        {0xFFFFFF80u, 0, 200},           // positions wrap from 4294967295 to 0
        {0xFFFFFFFFu, 0, 300},           // wrap on the first push, then a full ring
        {0, 0xFFFFFFF0u, 40},            // the counter wraps: release number 2^32 is freed
        {0xFFFFFFF8u, 0xFFFFFFFEu, 20},  // both wrap together
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "position " << r.position << " count " << r.release_count << " releases "
                                        << r.releases);
        recycle_pool pool(r.position, r.release_count);
        recycle_pool source;  // never refilled: every block it gives is fresh
        std::deque<uint64_t> model;
        uint32_t count = r.release_count;
        for (int i = 0; i < r.releases; ++i) {
            void* p = source.acquire(1 + i);
            const uint64_t capacity = capacity_of(p);
            pool.release(p);
            if (++count % 256 != 0 && model.size() < 256) model.push_back(capacity);
        }
        EXPECT_EQ(pool.release_count(), count);
        std::vector<uint64_t> expected(model.begin(), model.end());
        EXPECT_EQ(empty_out(pool), expected);
    }
}

TEST(RecyclePoolAllocator, SharedObjectsComeFromThePool) {
    using Processing::QEL::Plugins::Lib::memory::allocator;
    struct payload {
        int value;
        char bytes[200];
    };
    allocator<payload> alloc;
    recycle_pool* pool = alloc.pool();
    auto a = std::allocate_shared<payload>(alloc, payload{7, {}});
    EXPECT_EQ(a->value, 7);
    const payload* where = a.get();
    a.reset();  // object and counts go back to the pool as one block
    auto b = std::allocate_shared<payload>(alloc, payload{8, {}});
    EXPECT_EQ(b.get(), where);

    allocator<double> rebound(alloc);
    EXPECT_EQ(rebound.pool(), pool);
    EXPECT_TRUE(rebound == alloc);
    allocator<payload> other;
    EXPECT_FALSE(other == alloc);

    std::vector<int, allocator<int>> numbers(alloc);
    for (int i = 0; i < 1000; ++i) numbers.push_back(i);
    EXPECT_EQ(numbers[999], 999);
}

TEST(RecyclePoolConcurrency, EightThreadsNeverShareABlock) {
    recycle_pool pool;
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    std::atomic<bool> clash{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::minstd_rand gen(t + 1);
            std::vector<std::pair<uint64_t*, uint64_t>> held;  // block, size in words
            for (int i = 0; i < rounds; ++i) {
                if (held.size() < 8 && (held.empty() || gen() % 2)) {
                    uint64_t words = 1 + gen() % 64;
                    auto* p = static_cast<uint64_t*>(pool.acquire(words * 8));
                    uint64_t tag = (uint64_t(t) << 32) | uint32_t(i);
                    for (uint64_t w = 0; w < words; ++w) p[w] = tag;
                    held.emplace_back(p, words);
                } else {
                    size_t k = gen() % held.size();
                    auto [p, words] = held[k];
                    for (uint64_t w = 1; w < words; ++w) {
                        if (p[w] != p[0] || (p[0] >> 32) != uint64_t(t)) clash = true;
                    }
                    pool.release(p);
                    held[k] = held.back();
                    held.pop_back();
                }
            }
            for (auto [p, words] : held) pool.release(p);
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_FALSE(clash.load());
    EXPECT_LE(empty_out(pool).size(), 256u);
}

TEST(RecyclePoolConcurrency, BlocksHandedAcrossThreads) {
    // Producers acquire, consumers release into another pool, which feeds the
    // producers back: every block crosses threads and pools.
    recycle_pool a, b;
    constexpr int per_thread = 20000;
    std::atomic<bool> torn{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            recycle_pool& from = t % 2 ? a : b;
            recycle_pool& to = t % 2 ? b : a;
            for (int i = 0; i < per_thread; ++i) {
                auto* p = static_cast<int*>(from.acquire(64));
                p[0] = i;
                p[15] = i;
                std::this_thread::yield();
                if (p[0] != i || p[15] != i) torn = true;
                to.release(p);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_FALSE(torn.load());
}

}  // namespace
