// Forward transform and quantiser on 128-bit vectors (SSSE3). The column pass runs on the eight
// columns at once; the intermediate block is transposed so that the row pass runs on the eight
// rows at once, with each row's constants in its own lanes; a second transpose brings the
// levels back to raster order for the rounding and the quantiser.
//
// The fixed-point steps map exactly: mh(x, c) is the high half of x * 2c, mhr(x, c) is the
// rounding high multiply, and the row sums are pairwise 16x16->32 multiply-adds that wrap
// like the reference's 32-bit sums.
#if defined(__x86_64__) || defined(__i386__)

#include <tmmintrin.h>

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

inline __m128i ld(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }

inline void transpose8(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i& r4, __m128i& r5, __m128i& r6,
                       __m128i& r7) {
    const __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpackhi_epi16(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi16(r2, r3), t3 = _mm_unpackhi_epi16(r2, r3);
    const __m128i t4 = _mm_unpacklo_epi16(r4, r5), t5 = _mm_unpackhi_epi16(r4, r5);
    const __m128i t6 = _mm_unpacklo_epi16(r6, r7), t7 = _mm_unpackhi_epi16(r6, r7);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    r0 = _mm_unpacklo_epi64(u0, u4);
    r1 = _mm_unpackhi_epi64(u0, u4);
    r2 = _mm_unpacklo_epi64(u1, u5);
    r3 = _mm_unpackhi_epi64(u1, u5);
    r4 = _mm_unpacklo_epi64(u2, u6);
    r5 = _mm_unpackhi_epi64(u2, u6);
    r6 = _mm_unpacklo_epi64(u3, u7);
    r7 = _mm_unpackhi_epi64(u3, u7);
}

// One output of the row pass for all eight rows: the high halves of two pairwise sums.
inline __m128i row_output(int u, __m128i x01lo, __m128i x01hi, __m128i x23lo, __m128i x23hi) {
    const auto& c = row_pass.v[u];
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(x01lo, ld(c[0][0])), _mm_madd_epi16(x23lo, ld(c[1][0])));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(x01hi, ld(c[0][1])), _mm_madd_epi16(x23hi, ld(c[1][1])));
    // After the shift every value fits 16 bits, so the saturating pack is a plain narrowing.
    return _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
}

}  // namespace

uint64_t zephrin_fdct_quantise_ssse3(int16_t* block, const int16_t* q15) {
    const __m128i* in = reinterpret_cast<const __m128i*>(block);
    const __m128i x0 = _mm_loadu_si128(in + 0), x1 = _mm_loadu_si128(in + 1);
    const __m128i x2 = _mm_loadu_si128(in + 2), x3 = _mm_loadu_si128(in + 3);
    const __m128i x4 = _mm_loadu_si128(in + 4), x5 = _mm_loadu_si128(in + 5);
    const __m128i x6 = _mm_loadu_si128(in + 6), x7 = _mm_loadu_si128(in + 7);

    const __m128i tan1x2 = _mm_set1_epi16(2 * fdct_tan1);
    const __m128i tan2x2 = _mm_set1_epi16(2 * fdct_tan2);
    const __m128i tan3x2 = _mm_set1_epi16(2 * fdct_tan3);
    const __m128i cos4 = _mm_set1_epi16(fdct_cos4);
    const __m128i one = _mm_set1_epi16(1);

    const __m128i a0 = _mm_add_epi16(x0, x7), a7 = _mm_sub_epi16(x0, x7);
    const __m128i a1 = _mm_add_epi16(x1, x6), a6 = _mm_sub_epi16(x1, x6);
    const __m128i a2 = _mm_add_epi16(x2, x5), a5 = _mm_sub_epi16(x2, x5);
    const __m128i a3 = _mm_add_epi16(x3, x4), a4 = _mm_sub_epi16(x3, x4);
    const __m128i t0 = _mm_add_epi16(a0, a3), t3 = _mm_sub_epi16(a0, a3);
    const __m128i t1 = _mm_add_epi16(a1, a2), t2 = _mm_sub_epi16(a1, a2);
    __m128i y0 = _mm_add_epi16(t0, t1);
    __m128i y4 = _mm_sub_epi16(t0, t1);
    __m128i y2 = _mm_or_si128(_mm_add_epi16(t3, _mm_mulhi_epi16(t2, tan2x2)), one);
    __m128i y6 = _mm_or_si128(_mm_sub_epi16(_mm_mulhi_epi16(t3, tan2x2), t2), one);
    const __m128i m1 = _mm_mulhrs_epi16(_mm_sub_epi16(a6, a5), cos4);
    const __m128i m2 = _mm_mulhrs_epi16(_mm_add_epi16(a5, a6), cos4);
    const __m128i p9 = _mm_add_epi16(a7, m2), p4 = _mm_sub_epi16(a7, m2);
    const __m128i p3 = _mm_add_epi16(a4, m1), p1 = _mm_sub_epi16(a4, m1);
    __m128i y1 = _mm_add_epi16(p9, _mm_mulhi_epi16(p3, tan1x2));
    __m128i y7 = _mm_sub_epi16(_mm_mulhi_epi16(p9, tan1x2), p3);
    __m128i y3 = _mm_sub_epi16(p4, _mm_add_epi16(p1, _mm_mulhi_epi16(p1, tan3x2)));
    __m128i y5 = _mm_add_epi16(_mm_add_epi16(p4, _mm_mulhi_epi16(p4, tan3x2)), p1);

    // Now register j holds sample j of every row.
    transpose8(y0, y1, y2, y3, y4, y5, y6, y7);
    const __m128i s0 = _mm_add_epi16(y0, y7), d0 = _mm_sub_epi16(y0, y7);
    const __m128i s1 = _mm_add_epi16(y1, y6), d1 = _mm_sub_epi16(y1, y6);
    const __m128i s2 = _mm_add_epi16(y2, y5), d2 = _mm_sub_epi16(y2, y5);
    const __m128i s3 = _mm_add_epi16(y3, y4), d3 = _mm_sub_epi16(y3, y4);
    const __m128i s01lo = _mm_unpacklo_epi16(s0, s1), s01hi = _mm_unpackhi_epi16(s0, s1);
    const __m128i s23lo = _mm_unpacklo_epi16(s2, s3), s23hi = _mm_unpackhi_epi16(s2, s3);
    const __m128i d01lo = _mm_unpacklo_epi16(d0, d1), d01hi = _mm_unpackhi_epi16(d0, d1);
    const __m128i d23lo = _mm_unpacklo_epi16(d2, d3), d23hi = _mm_unpackhi_epi16(d2, d3);
    __m128i f0 = row_output(0, s01lo, s01hi, s23lo, s23hi);
    __m128i f1 = row_output(1, d01lo, d01hi, d23lo, d23hi);
    __m128i f2 = row_output(2, s01lo, s01hi, s23lo, s23hi);
    __m128i f3 = row_output(3, d01lo, d01hi, d23lo, d23hi);
    __m128i f4 = row_output(4, s01lo, s01hi, s23lo, s23hi);
    __m128i f5 = row_output(5, d01lo, d01hi, d23lo, d23hi);
    __m128i f6 = row_output(6, s01lo, s01hi, s23lo, s23hi);
    __m128i f7 = row_output(7, d01lo, d01hi, d23lo, d23hi);
    // Back to raster order: register k holds row k.
    transpose8(f0, f1, f2, f3, f4, f5, f6, f7);

    __m128i* out = reinterpret_cast<__m128i*>(block);
    const __m128i* q = reinterpret_cast<const __m128i*>(q15);
    const __m128i* rnd = reinterpret_cast<const __m128i*>(fdct_rounding);
    const __m128i zero = _mm_setzero_si128();
    __m128i rows[8] = {f0, f1, f2, f3, f4, f5, f6, f7};
    __m128i zero_flags[8];
    for (int k = 0; k < 8; ++k) {
        const __m128i g = _mm_srai_epi16(_mm_add_epi16(rows[k], _mm_loadu_si128(rnd + k)), 4);
        const __m128i level = _mm_mulhrs_epi16(g, _mm_loadu_si128(q + k));
        _mm_storeu_si128(out + k, level);
        zero_flags[k] = _mm_cmpeq_epi16(level, zero);
    }
    uint64_t is_zero = 0;
    for (int k = 0; k < 4; ++k) {
        const uint32_t bits =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(zero_flags[2 * k], zero_flags[2 * k + 1])));
        is_zero |= uint64_t{bits} << (16 * k);
    }
    return ~is_zero & ~uint64_t{1};
}

void zephrin_fdct_quantise_pair_ssse3(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks) {
    masks[0] = zephrin_fdct_quantise_ssse3(block_a, q15);
    masks[1] = zephrin_fdct_quantise_ssse3(block_b, q15);
}

}  // namespace Processing::QEL::Codecs

#endif
