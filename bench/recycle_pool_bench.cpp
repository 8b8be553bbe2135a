// Warm acquire/release round trips of the recycle pool against malloc/free,
// on one thread and with up to eight threads sharing one pool.
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/recycle_pool.h"

namespace {

recycle_pool g_shared_pool;

void BM_PoolRoundTrip(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    recycle_pool& pool = g_shared_pool;
    pool.release(pool.acquire(size));  // warm
    for (auto _ : state) {
        void* p = pool.acquire(size);
        benchmark::DoNotOptimize(p);
        pool.release(p);
    }
    if (state.thread_index() == 0) state.SetLabel("shared pool");
}

void BM_MallocRoundTrip(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// Each thread keeps a handful of blocks out at once, as a sender with a few
// messages in flight does.
constexpr int in_flight = 8;

void BM_PoolBatch(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    recycle_pool& pool = g_shared_pool;
    void* held[in_flight];
    for (auto _ : state) {
        for (auto& p : held) p = pool.acquire(size);
        benchmark::DoNotOptimize(held);
        for (auto p : held) pool.release(p);
    }
    state.SetItemsProcessed(state.iterations() * in_flight);
}

void BM_MallocBatch(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    void* held[in_flight];
    for (auto _ : state) {
        for (auto& p : held) p = std::malloc(size);
        benchmark::DoNotOptimize(held);
        for (auto p : held) std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * in_flight);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {64, 1500, 8192, 65536}) b->Arg(size);
}

}  // namespace

BENCHMARK(BM_PoolRoundTrip)->Apply(sizes)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MallocRoundTrip)->Apply(sizes)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_PoolBatch)->Apply(sizes)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MallocBatch)->Apply(sizes)->ThreadRange(1, 8)->UseRealTime();
