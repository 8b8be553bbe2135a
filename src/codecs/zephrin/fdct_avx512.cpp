// Forward transform and quantiser on 512-bit vectors (AVX-512BW), four blocks per call, one in
// each 128-bit quarter. The blocks come in as whole 512-bit loads (four rows each), turned into
// rows of four blocks by a 4x4 transpose of 128-bit quarters, and go out the same way, each
// block's levels permuted into zig-zag order on the way: the block coder then reads them in
// order and takes its mask straight from them.
#if defined(__x86_64__) || defined(__i386__)

// GCC 12's 512-bit intrinsics start some results from an undefined vector, which it then reports
// as read uninitialised once they are inlined: the warning is about its own header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "codecs/zephrin/fdct.h"
#include "codecs/zephrin/fdct_simd.h"
#include "codecs/zephrin/tables.h"

namespace Processing::QEL::Codecs {

namespace {

struct avx512_ops {
    using V = __m512i;
    static V add(V a, V b) { return _mm512_add_epi16(a, b); }
    static V sub(V a, V b) { return _mm512_sub_epi16(a, b); }
    static V bit_or(V a, V b) { return _mm512_or_si512(a, b); }
    static V mulhi(V a, V b) { return _mm512_mulhi_epi16(a, b); }
    static V mulhrs(V a, V b) { return _mm512_mulhrs_epi16(a, b); }
    static V splat(int v) { return _mm512_set1_epi16(static_cast<int16_t>(v)); }
    static V unpacklo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
    static V unpackhi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
    static V madd(V a, V b) { return _mm512_madd_epi16(a, b); }
    static V add32(V a, V b) { return _mm512_add_epi32(a, b); }
    static V srai32_16(V a) { return _mm512_srai_epi32(a, 16); }
    static V packs32(V a, V b) { return _mm512_packs_epi32(a, b); }
    static V srai16_4(V a) { return _mm512_srai_epi16(a, 4); }
    // Tables hold one 128-bit row: the same in every quarter.
    static V constant(const int16_t* p) {
        return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static V row(const int16_t* p) {
        return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
};

// Quarter i of v[j] to quarter j of v[i]: four blocks' rows 4h..4h+3 to four rows of the
// blocks, and back again.
inline void transpose_quarters(__m512i* v) {
    const __m512i t0 = _mm512_shuffle_i64x2(v[0], v[1], 0x44), t1 = _mm512_shuffle_i64x2(v[0], v[1], 0xEE);
    const __m512i t2 = _mm512_shuffle_i64x2(v[2], v[3], 0x44), t3 = _mm512_shuffle_i64x2(v[2], v[3], 0xEE);
    v[0] = _mm512_shuffle_i64x2(t0, t2, 0x88);
    v[1] = _mm512_shuffle_i64x2(t0, t2, 0xDD);
    v[2] = _mm512_shuffle_i64x2(t1, t3, 0x88);
    v[3] = _mm512_shuffle_i64x2(t1, t3, 0xDD);
}

}  // namespace

void zephrin_fdct_quantise_quad_avx512(int16_t* const* blocks, const int16_t* q15, uint64_t* masks) {
    __m512i x[8];
    for (int half = 0; half < 2; ++half) {
        __m512i* rows = x + 4 * half;
        for (int b = 0; b < 4; ++b) rows[b] = _mm512_loadu_si512(blocks[b] + 32 * half);
        transpose_quarters(rows);
    }
    forward_dct_quantise<avx512_ops>(x, q15);
    transpose_quarters(x);
    transpose_quarters(x + 4);
    // Block b is now x[b] (raster 0..31) and x[4 + b] (32..63); each half of the zig-zag order
    // takes its levels from both.
    const __m512i first = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(zephrin_zigzag_scan)));
    const __m512i second =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(zephrin_zigzag_scan + 32)));
    for (int b = 0; b < 4; ++b) {
        const __m512i low = _mm512_permutex2var_epi16(x[b], first, x[4 + b]);
        const __m512i high = _mm512_permutex2var_epi16(x[b], second, x[4 + b]);
        _mm512_storeu_si512(blocks[b], low);
        _mm512_storeu_si512(blocks[b] + 32, high);
        const uint64_t nonzero = uint64_t{_mm512_test_epi16_mask(low, low)} |
                                 uint64_t{_mm512_test_epi16_mask(high, high)} << 32;
        masks[b] = nonzero & ~uint64_t{1};
    }
}

}  // namespace Processing::QEL::Codecs

#endif
