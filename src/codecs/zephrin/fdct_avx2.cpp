// Forward transform and quantiser on 256-bit vectors (AVX2), two blocks at once: each 128-bit
// half runs the same steps as the SSSE3 kernel on its own block (every instruction used works
// within 128-bit lanes), so each block's levels are exactly the SSSE3 kernel's.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "codecs/zephrin/fdct.h"
#include "codecs/zephrin/fdct_constants.h"

namespace Processing::QEL::Codecs {

namespace {

// Multiply-add coefficients of the row pass: [output u][pair (0,1) or (2,3)][rows 0-3 or 4-7][8].
struct row_pass_table {
    alignas(16) int16_t v[8][2][2][8];
};

constexpr row_pass_table make_row_pass_table() {
    row_pass_table t{};
    for (int k = 0; k < 8; ++k) {
        const fdct_row_constants& c = fdct_rows[k];
        // Coefficients of (x0, x1, x2, x3) for each output, x = s for even outputs, d for odd.
        const int32_t coef[8][4] = {
            {c.a, c.a, c.a, c.a},   {c.p, c.q, c.r, c.t},   {c.b, c.c, -c.c, -c.b}, {c.q, -c.t, -c.p, -c.r},
            {c.a, -c.a, -c.a, c.a}, {c.r, -c.p, c.t, c.q},  {c.c, -c.b, c.b, -c.c}, {c.t, -c.r, c.q, -c.p},
        };
        for (int u = 0; u < 8; ++u) {
            for (int pair = 0; pair < 2; ++pair) {
                t.v[u][pair][k / 4][2 * (k % 4)] = static_cast<int16_t>(coef[u][2 * pair]);
                t.v[u][pair][k / 4][2 * (k % 4) + 1] = static_cast<int16_t>(coef[u][2 * pair + 1]);
            }
        }
    }
    return t;
}

constexpr row_pass_table row_pass = make_row_pass_table();

inline __m256i ld(const void* p) { return _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i*>(p))); }
inline __m256i ldu(const void* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

inline void transpose8(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3, __m256i& r4, __m256i& r5, __m256i& r6,
                       __m256i& r7) {
    const __m256i t0 = _mm256_unpacklo_epi16(r0, r1), t1 = _mm256_unpackhi_epi16(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi16(r2, r3), t3 = _mm256_unpackhi_epi16(r2, r3);
    const __m256i t4 = _mm256_unpacklo_epi16(r4, r5), t5 = _mm256_unpackhi_epi16(r4, r5);
    const __m256i t6 = _mm256_unpacklo_epi16(r6, r7), t7 = _mm256_unpackhi_epi16(r6, r7);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
    r0 = _mm256_unpacklo_epi64(u0, u4);
    r1 = _mm256_unpackhi_epi64(u0, u4);
    r2 = _mm256_unpacklo_epi64(u1, u5);
    r3 = _mm256_unpackhi_epi64(u1, u5);
    r4 = _mm256_unpacklo_epi64(u2, u6);
    r5 = _mm256_unpackhi_epi64(u2, u6);
    r6 = _mm256_unpacklo_epi64(u3, u7);
    r7 = _mm256_unpackhi_epi64(u3, u7);
}

// One output of the row pass for all eight rows: the high halves of two pairwise sums.
inline __m256i row_output(int u, __m256i x01lo, __m256i x01hi, __m256i x23lo, __m256i x23hi) {
    const auto& c = row_pass.v[u];
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(x01lo, ld(c[0][0])), _mm256_madd_epi16(x23lo, ld(c[1][0])));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(x01hi, ld(c[0][1])), _mm256_madd_epi16(x23hi, ld(c[1][1])));
    // After the shift every value fits 16 bits, so the saturating pack is a plain narrowing.
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, 16), _mm256_srai_epi32(hi, 16));
}

}  // namespace

void zephrin_fdct_quantise_pair_avx2(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks) {
    auto load = [&](int k) {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block_a) + k)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_b) + k), 1);
    };
    const __m256i x0 = load(0), x1 = load(1), x2 = load(2), x3 = load(3);
    const __m256i x4 = load(4), x5 = load(5), x6 = load(6), x7 = load(7);

    const __m256i tan1x2 = _mm256_set1_epi16(2 * fdct_tan1);
    const __m256i tan2x2 = _mm256_set1_epi16(2 * fdct_tan2);
    const __m256i tan3x2 = _mm256_set1_epi16(2 * fdct_tan3);
    const __m256i cos4 = _mm256_set1_epi16(fdct_cos4);
    const __m256i one = _mm256_set1_epi16(1);

    const __m256i a0 = _mm256_add_epi16(x0, x7), a7 = _mm256_sub_epi16(x0, x7);
    const __m256i a1 = _mm256_add_epi16(x1, x6), a6 = _mm256_sub_epi16(x1, x6);
    const __m256i a2 = _mm256_add_epi16(x2, x5), a5 = _mm256_sub_epi16(x2, x5);
    const __m256i a3 = _mm256_add_epi16(x3, x4), a4 = _mm256_sub_epi16(x3, x4);
    const __m256i t0 = _mm256_add_epi16(a0, a3), t3 = _mm256_sub_epi16(a0, a3);
    const __m256i t1 = _mm256_add_epi16(a1, a2), t2 = _mm256_sub_epi16(a1, a2);
    __m256i y0 = _mm256_add_epi16(t0, t1);
    __m256i y4 = _mm256_sub_epi16(t0, t1);
    __m256i y2 = _mm256_or_si256(_mm256_add_epi16(t3, _mm256_mulhi_epi16(t2, tan2x2)), one);
    __m256i y6 = _mm256_or_si256(_mm256_sub_epi16(_mm256_mulhi_epi16(t3, tan2x2), t2), one);
    const __m256i m1 = _mm256_mulhrs_epi16(_mm256_sub_epi16(a6, a5), cos4);
    const __m256i m2 = _mm256_mulhrs_epi16(_mm256_add_epi16(a5, a6), cos4);
    const __m256i p9 = _mm256_add_epi16(a7, m2), p4 = _mm256_sub_epi16(a7, m2);
    const __m256i p3 = _mm256_add_epi16(a4, m1), p1 = _mm256_sub_epi16(a4, m1);
    __m256i y1 = _mm256_add_epi16(p9, _mm256_mulhi_epi16(p3, tan1x2));
    __m256i y7 = _mm256_sub_epi16(_mm256_mulhi_epi16(p9, tan1x2), p3);
    __m256i y3 = _mm256_sub_epi16(p4, _mm256_add_epi16(p1, _mm256_mulhi_epi16(p1, tan3x2)));
    __m256i y5 = _mm256_add_epi16(_mm256_add_epi16(p4, _mm256_mulhi_epi16(p4, tan3x2)), p1);

    // Now register j holds sample j of every row.
    transpose8(y0, y1, y2, y3, y4, y5, y6, y7);
    const __m256i s0 = _mm256_add_epi16(y0, y7), d0 = _mm256_sub_epi16(y0, y7);
    const __m256i s1 = _mm256_add_epi16(y1, y6), d1 = _mm256_sub_epi16(y1, y6);
    const __m256i s2 = _mm256_add_epi16(y2, y5), d2 = _mm256_sub_epi16(y2, y5);
    const __m256i s3 = _mm256_add_epi16(y3, y4), d3 = _mm256_sub_epi16(y3, y4);
    const __m256i s01lo = _mm256_unpacklo_epi16(s0, s1), s01hi = _mm256_unpackhi_epi16(s0, s1);
    const __m256i s23lo = _mm256_unpacklo_epi16(s2, s3), s23hi = _mm256_unpackhi_epi16(s2, s3);
    const __m256i d01lo = _mm256_unpacklo_epi16(d0, d1), d01hi = _mm256_unpackhi_epi16(d0, d1);
    const __m256i d23lo = _mm256_unpacklo_epi16(d2, d3), d23hi = _mm256_unpackhi_epi16(d2, d3);
    __m256i f0 = row_output(0, s01lo, s01hi, s23lo, s23hi);
    __m256i f1 = row_output(1, d01lo, d01hi, d23lo, d23hi);
    __m256i f2 = row_output(2, s01lo, s01hi, s23lo, s23hi);
    __m256i f3 = row_output(3, d01lo, d01hi, d23lo, d23hi);
    __m256i f4 = row_output(4, s01lo, s01hi, s23lo, s23hi);
    __m256i f5 = row_output(5, d01lo, d01hi, d23lo, d23hi);
    __m256i f6 = row_output(6, s01lo, s01hi, s23lo, s23hi);
    __m256i f7 = row_output(7, d01lo, d01hi, d23lo, d23hi);
    // Back to raster order: register k holds row k.
    transpose8(f0, f1, f2, f3, f4, f5, f6, f7);

    const __m256i zero = _mm256_setzero_si256();
    __m256i rows[8] = {f0, f1, f2, f3, f4, f5, f6, f7};
    __m256i zero_flags[8];
    for (int k = 0; k < 8; ++k) {
        const __m256i g = _mm256_srai_epi16(_mm256_add_epi16(rows[k], ldu(fdct_rounding + 8 * k)), 4);
        const __m256i level = _mm256_mulhrs_epi16(g, ldu(q15 + 8 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block_a) + k, _mm256_castsi256_si128(level));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block_b) + k, _mm256_extracti128_si256(level, 1));
        zero_flags[k] = _mm256_cmpeq_epi16(level, zero);
    }
    uint64_t zero_a = 0, zero_b = 0;
    for (int k = 0; k < 4; ++k) {
        // Per 128-bit half: rows 2k and 2k + 1 of that half's block as 16 bytes.
        const uint32_t bits = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_packs_epi16(zero_flags[2 * k], zero_flags[2 * k + 1])));
        zero_a |= uint64_t{bits & 0xFFFF} << (16 * k);
        zero_b |= uint64_t{bits >> 16} << (16 * k);
    }
    masks[0] = ~zero_a & ~uint64_t{1};
    masks[1] = ~zero_b & ~uint64_t{1};
}

}  // namespace Processing::QEL::Codecs

#endif
