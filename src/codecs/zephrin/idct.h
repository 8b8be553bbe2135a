// Zephrin inverse transform: dequantisation fused into a 16-bit fixed-point
// 8x8 inverse DCT, and the flat fill for blocks that carry only a DC value.
//
// The arithmetic is part of the picture format as receivers show it, so every
// implementation (scalar and vector) must give the same bytes for every input,
// including wrap-around and saturation on damaged input.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Processing::QEL::Codecs {

// 8-bit output layout, written in place into the block's 128 bytes: rows 2k and
// 2k+1 lie at byte offsets 32k and 32k + 8; bytes 16..31 of each 32-byte
// quarter keep whatever they held.
inline constexpr int zephrin_sample_offset(int row, int column) { return 32 * (row / 2) + 8 * (row % 2) + column; }

// One block in place. `row_mask` bit v: raster row v holds AC levels; row 0
// without its bit holds the DC alone. `matrix`: 64 raster-order factors.
void zephrin_idct8x8(int16_t* block, uint16_t row_mask, const int16_t* matrix);

// Runs zephrin_idct8x8 over `count` distinct blocks, in no set order.
void zephrin_idct_batch(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix);

// Sets all 128 bytes of a 16-byte aligned block to `byte`, without a call.
inline void zephrin_set_block(int16_t* block, uint8_t byte) {
#if defined(__SSE2__)
    __m128i v = _mm_set1_epi8(static_cast<char>(byte));
    // Opaque to the optimiser: GCC would otherwise turn the stores back into a
    // "rep stos", whose start-up costs more than the eight stores.
    __asm__("" : "+x"(v));
    auto* p = reinterpret_cast<__m128i*>(block);
    for (int i = 0; i < 8; ++i) _mm_store_si128(p + i, v);
#else
    std::memset(block, byte, 128);
#endif
}

// Flat block: every sample (DC >> 3) mod 256, written in the 8-bit layout.
// A negative DC (only damaged input produces one) gives 0 rather than wrapping.
// Flat blocks keep the truncating (DC >> 3) of the format's decoders rather
// than the transform's rounding; only the negative case is pinned to black.
// Inline: most blocks of smooth pictures are flat, and a call per block costs
// as much as the fill.
inline uint8_t zephrin_flat_sample(int dc) { return static_cast<uint8_t>(dc < 0 ? 0 : (dc >> 3) & 255); }
inline void zephrin_fill_block(int16_t* block, int dc) { zephrin_set_block(block, zephrin_flat_sample(dc)); }

using zephrin_idct_kernel = void (*)(int16_t* block, uint16_t row_mask, const int16_t* matrix);
using zephrin_idct_batch_kernel = void (*)(int count, int16_t* const* blocks, const uint16_t* row_masks,
                                           const int16_t* matrix);

// The batch kernel for this processor, chosen once (what zephrin_idct8x8 and
// zephrin_idct_batch run).
zephrin_idct_batch_kernel zephrin_idct_select();

// The kernels the processor can run, best last, for tests and benchmarks.
struct zephrin_idct_variant {
    const char* name;
    zephrin_idct_kernel single;
    zephrin_idct_batch_kernel batch;
};
int zephrin_idct_variants(zephrin_idct_variant* out, int capacity);

// The implementations behind the dispatch.
namespace zephrin_idct_impl {
void idct8x8_scalar(int16_t* block, uint16_t row_mask, const int16_t* matrix);
void idct_batch_scalar(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix);
#if defined(__x86_64__) || defined(__i386__)
void idct8x8_sse2(int16_t* block, uint16_t row_mask, const int16_t* matrix);
void idct_batch_sse2(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix);
// Only on processors with AVX2.
void idct8x8_avx2(int16_t* block, uint16_t row_mask, const int16_t* matrix);
void idct_batch_avx2(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix);
#endif

// Row tables shared by every implementation: for raster row r, table
// kRowTableOf[r] gives, per input coefficient k (0..7), its four multipliers.
extern const int16_t kRowTables[4][8][4];
extern const int kRowTableOf[8];
extern const int32_t kRowBias[8];
// kRowTables rearranged for pmaddwd: per row table, the multiplier pairs for
// (x0,x2), (x4,x6), (x1,x3), (x5,x7), interleaved by half-sum j, repeated for
// a second 128-bit lane.
struct row_pair_table {
    alignas(32) int16_t v[4][4][16];
};
extern const row_pair_table kRowPairs;
}  // namespace zephrin_idct_impl

}  // namespace Processing::QEL::Codecs
