// Forward transform and quantiser on 128-bit vectors (SSSE3), one block per call.
#if defined(__x86_64__) || defined(__i386__)

#include <tmmintrin.h>

#include "codecs/zephrin/fdct.h"
#include "codecs/zephrin/fdct_simd.h"

namespace Processing::QEL::Codecs {

namespace {

// The same set of operations for a single block. Only mulhrs needs SSSE3; the others are SSE2
// instructions.
struct ssse3_ops {
    using V = __m128i;
    static V add(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
    static V bit_or(V a, V b) { return _mm_or_si128(a, b); }
    static V mulhi(V a, V b) { return _mm_mulhi_epi16(a, b); }
    static V mulhrs(V a, V b) { return _mm_mulhrs_epi16(a, b); }
    static V splat(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
    static V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    // Wraps modulo 2^32, like the unsigned sums of the scalar row pass.
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V srai32_16(V a) { return _mm_srai_epi32(a, 16); }
    static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V srai16_4(V a) { return _mm_srai_epi16(a, 4); }
    // Faults on an address that is not 16-byte aligned, so it suits only the aligned coefficient
    // table; row below takes the rounding table and the caller's factors.
    static V constant(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
    static V row(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
};

}  // namespace

// Transforms the block in place and builds the mask from comparisons with zero, two rows at a
// time.
uint64_t zephrin_fdct_quantise_ssse3(int16_t* block, const int16_t* q15) {
    __m128i* rows = reinterpret_cast<__m128i*>(block);
    __m128i x[8];
    for (int k = 0; k < 8; ++k) x[k] = _mm_loadu_si128(rows + k);
    forward_dct_quantise<ssse3_ops>(x, q15);
    const __m128i zero = _mm_setzero_si128();
    uint64_t is_zero = 0;
    for (int k = 0; k < 8; k += 2) {
        _mm_storeu_si128(rows + k, x[k]);
        _mm_storeu_si128(rows + k + 1, x[k + 1]);
        const __m128i flags = _mm_packs_epi16(_mm_cmpeq_epi16(x[k], zero), _mm_cmpeq_epi16(x[k + 1], zero));
        // Collects flags for zero levels. If only raster index 17 is nonzero, the step for k = 2
        // yields 0xFFFD, shifted up by 16, and the other steps yield all ones; the inversion at
        // the end then leaves just bit 17.
        is_zero |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(flags))} << (8 * k);
    }
    return ~is_zero & ~uint64_t{1};
}

// Gives callers the two-block interface at this vector width by running the blocks one after the
// other.
void zephrin_fdct_quantise_pair_ssse3(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks) {
    masks[0] = zephrin_fdct_quantise_ssse3(block_a, q15);
    masks[1] = zephrin_fdct_quantise_ssse3(block_b, q15);
}

}  // namespace Processing::QEL::Codecs

#endif
