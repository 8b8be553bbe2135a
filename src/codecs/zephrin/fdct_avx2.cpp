// Forward transform and quantiser on 256-bit vectors (AVX2), two blocks per call: block a in
// the low 128-bit half, block b in the high half.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "codecs/zephrin/fdct.h"
#include "codecs/zephrin/fdct_simd.h"

namespace Processing::QEL::Codecs {

namespace {

// The operations that the shared transform template is written over, each acting on both blocks at
// once. The unpacks and the pack work inside each 128-bit half, so the template's transposes and
// row sums never mix block a with block b.
struct avx2_ops {
    using V = __m256i;
    static V add(V a, V b) { return _mm256_add_epi16(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V bit_or(V a, V b) { return _mm256_or_si256(a, b); }
    static V mulhi(V a, V b) { return _mm256_mulhi_epi16(a, b); }
    // Rounds to nearest, where mulhi above rounds down; the template relies on both behaviours to
    // match the scalar mhr and mh.
    static V mulhrs(V a, V b) { return _mm256_mulhrs_epi16(a, b); }
    static V splat(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    static V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V srai32_16(V a) { return _mm256_srai_epi32(a, 16); }
    static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V srai16_4(V a) { return _mm256_srai_epi16(a, 4); }
    // Tables hold one 128-bit row: the same in both halves.
    static V constant(const int16_t* p) {
        // An aligned load: p must be on a 16-byte boundary, which the row pass table ensures with
        // alignas(16).
        return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // Unaligned, because the rounding table and the caller's factors carry no alignment promise.
    static V row(const int16_t* p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
};

}  // namespace

// Loads row k of both blocks into one register, runs the template once and splits the halves again
// on the way out. The blocks need no particular alignment.
void zephrin_fdct_quantise_pair_avx2(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks) {
    __m128i* rows_a = reinterpret_cast<__m128i*>(block_a);
    __m128i* rows_b = reinterpret_cast<__m128i*>(block_b);
    __m256i x[8];
    for (int k = 0; k < 8; ++k)
        x[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(rows_a + k)), _mm_loadu_si128(rows_b + k),
                                       1);
    forward_dct_quantise<avx2_ops>(x, q15);
    const __m256i zero = _mm256_setzero_si256();
    uint64_t zero_a = 0, zero_b = 0;
    // Two rows per step, since packing their 16 comparison results fills the 16 bytes of each
    // half. An equal lane is -1 and stays -1 as a byte, so movemask yields one bit per level.
    for (int k = 0; k < 8; k += 2) {
        _mm_storeu_si128(rows_a + k, _mm256_castsi256_si128(x[k]));
        _mm_storeu_si128(rows_a + k + 1, _mm256_castsi256_si128(x[k + 1]));
        _mm_storeu_si128(rows_b + k, _mm256_extracti128_si256(x[k], 1));
        _mm_storeu_si128(rows_b + k + 1, _mm256_extracti128_si256(x[k + 1], 1));
        // Per half: rows k and k + 1 of that half's block as 16 bytes.
        const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_packs_epi16(_mm256_cmpeq_epi16(x[k], zero), _mm256_cmpeq_epi16(x[k + 1], zero))));
        // The low 16 bits belong to block a and the high 16 to block b. At k = 2 they land on bits
        // 16 to 31, the raster indices of rows 2 and 3.
        zero_a |= uint64_t{bits & 0xFFFF} << (8 * k);
        zero_b |= uint64_t{bits >> 16} << (8 * k);
    }
    // Inverting the zero flags gives the nonzero levels; bit 0 is then cleared to keep the DC out.
    masks[0] = ~zero_a & ~uint64_t{1};
    masks[1] = ~zero_b & ~uint64_t{1};
}

}  // namespace Processing::QEL::Codecs

#endif
