// Zephrin inverse transform: nanoseconds per dense 8x8 block, for each kernel
// the codec's dispatch lists here (the scalar reference first, the one it
// chooses last).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/tables.h"

using namespace Processing::QEL::Codecs;

namespace {

// Dense blocks (every row marked, levels of a busy picture), transformed in
// batches of 64 from a pristine copy; BM_ZephrinIdctCopyOnly is the copy alone.
constexpr int kBlocks = 64;
struct idct_input {
    alignas(16) int16_t blocks[kBlocks][64];
    int16_t matrix[64];
    uint16_t masks[kBlocks];
    idct_input() {
        std::mt19937 rng(7);
        for (auto& b : blocks)
            for (int k = 0; k < 64; ++k) b[k] = static_cast<int16_t>(k == 0 ? 1024 : static_cast<int>(rng() % 41) - 20);
        matrix[0] = 16;
        for (int k = 1; k < 64; ++k) matrix[k] = static_cast<int16_t>(zephrin_default_intra_matrix[k] * 4);
        for (auto& m : masks) m = 0xFF;
    }
};

template <bool kTransform>
void idct_bench(benchmark::State& state, zephrin_idct_batch_kernel fn) {
    static const idct_input input;
    alignas(16) int16_t work[kBlocks][64];
    int16_t* ptrs[kBlocks];
    for (int i = 0; i < kBlocks; ++i) ptrs[i] = work[i];
    for (auto _ : state) {
        std::memcpy(work, input.blocks, sizeof work);
        if (kTransform) fn(kBlocks, ptrs, input.masks, input.matrix);
        benchmark::DoNotOptimize(work);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlocks),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// arg: kernel index in the dispatch's list (scalar, sse2, avx2 where the
// processor has them).
void BM_ZephrinIdct(benchmark::State& s) {
    zephrin_idct_variant variants[8];
    const int n = zephrin_idct_variants(variants, 8);
    const int which = static_cast<int>(s.range(0));
    if (which >= n) {
        s.SkipWithError("kernel not supported on this processor");
        return;
    }
    s.SetLabel(which == n - 1 ? std::string(variants[which].name) + " (chosen)" : variants[which].name);
    idct_bench<true>(s, variants[which].batch);
}
void BM_ZephrinIdctCopyOnly(benchmark::State& s) { idct_bench<false>(s, nullptr); }
BENCHMARK(BM_ZephrinIdct)->ArgName("kernel")->DenseRange(0, 2);
BENCHMARK(BM_ZephrinIdctCopyOnly);

}  // namespace
