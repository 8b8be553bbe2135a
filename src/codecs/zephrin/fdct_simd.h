// The vector form of the forward transform and quantiser, written once over a set of vector
// operations (`Ops`) that each instruction-set file provides: 128-bit SSSE3 runs one block,
// 256-bit AVX2 runs two blocks side by side, one per 128-bit half (every operation used works
// within 128-bit lanes). Include only from those files; everything here is file-local.
//
// The column pass runs on the eight columns at once; the intermediate block is transposed so
// that the row pass runs on the eight rows at once, with each row's constants in its own lanes;
// a second transpose brings the levels back to raster order for the rounding and the quantiser.
// The fixed-point steps map exactly: mh(x, c) is the high half of x * 2c, mhr(x, c) is the
// rounding high multiply, and the row sums are pairwise 16x16->32 multiply-adds that wrap like
// the reference's 32-bit sums.
#pragma once

#include <cstdint>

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
            {c.a, c.a, c.a, c.a},   {c.p, c.q, c.r, c.t},  {c.b, c.c, -c.c, -c.b}, {c.q, -c.t, -c.p, -c.r},
            {c.a, -c.a, -c.a, c.a}, {c.r, -c.p, c.t, c.q}, {c.c, -c.b, c.b, -c.c}, {c.t, -c.r, c.q, -c.p},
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

template <class Ops, class V = typename Ops::V>
inline void transpose8(V* r) {
    const V t0 = Ops::unpacklo16(r[0], r[1]), t1 = Ops::unpackhi16(r[0], r[1]);
    const V t2 = Ops::unpacklo16(r[2], r[3]), t3 = Ops::unpackhi16(r[2], r[3]);
    const V t4 = Ops::unpacklo16(r[4], r[5]), t5 = Ops::unpackhi16(r[4], r[5]);
    const V t6 = Ops::unpacklo16(r[6], r[7]), t7 = Ops::unpackhi16(r[6], r[7]);
    const V u0 = Ops::unpacklo32(t0, t2), u1 = Ops::unpackhi32(t0, t2);
    const V u2 = Ops::unpacklo32(t1, t3), u3 = Ops::unpackhi32(t1, t3);
    const V u4 = Ops::unpacklo32(t4, t6), u5 = Ops::unpackhi32(t4, t6);
    const V u6 = Ops::unpacklo32(t5, t7), u7 = Ops::unpackhi32(t5, t7);
    r[0] = Ops::unpacklo64(u0, u4);
    r[1] = Ops::unpackhi64(u0, u4);
    r[2] = Ops::unpacklo64(u1, u5);
    r[3] = Ops::unpackhi64(u1, u5);
    r[4] = Ops::unpacklo64(u2, u6);
    r[5] = Ops::unpackhi64(u2, u6);
    r[6] = Ops::unpacklo64(u3, u7);
    r[7] = Ops::unpackhi64(u3, u7);
}

// One output of the row pass for all eight rows: the high halves of two pairwise sums.
template <class Ops, class V = typename Ops::V>
inline V row_output(int u, V x01lo, V x01hi, V x23lo, V x23hi) {
    const auto& c = row_pass.v[u];
    const V lo = Ops::add32(Ops::madd(x01lo, Ops::constant(c[0][0])), Ops::madd(x23lo, Ops::constant(c[1][0])));
    const V hi = Ops::add32(Ops::madd(x01hi, Ops::constant(c[0][1])), Ops::madd(x23hi, Ops::constant(c[1][1])));
    // After the shift every value fits 16 bits, so the saturating pack is a plain narrowing.
    return Ops::packs32(Ops::srai32_16(lo), Ops::srai32_16(hi));
}

// x: the block's rows (raster order) on input, the quantised levels' rows on output.
template <class Ops, class V = typename Ops::V>
inline void forward_dct_quantise(V* x, const int16_t* q15) {
    const V tan1x2 = Ops::splat(2 * fdct_tan1), tan2x2 = Ops::splat(2 * fdct_tan2);
    const V tan3x2 = Ops::splat(2 * fdct_tan3), cos4 = Ops::splat(fdct_cos4), one = Ops::splat(1);

    const V a0 = Ops::add(x[0], x[7]), a7 = Ops::sub(x[0], x[7]);
    const V a1 = Ops::add(x[1], x[6]), a6 = Ops::sub(x[1], x[6]);
    const V a2 = Ops::add(x[2], x[5]), a5 = Ops::sub(x[2], x[5]);
    const V a3 = Ops::add(x[3], x[4]), a4 = Ops::sub(x[3], x[4]);
    const V t0 = Ops::add(a0, a3), t3 = Ops::sub(a0, a3);
    const V t1 = Ops::add(a1, a2), t2 = Ops::sub(a1, a2);
    V y[8];
    y[0] = Ops::add(t0, t1);
    y[4] = Ops::sub(t0, t1);
    y[2] = Ops::bit_or(Ops::add(t3, Ops::mulhi(t2, tan2x2)), one);
    y[6] = Ops::bit_or(Ops::sub(Ops::mulhi(t3, tan2x2), t2), one);
    const V m1 = Ops::mulhrs(Ops::sub(a6, a5), cos4);
    const V m2 = Ops::mulhrs(Ops::add(a5, a6), cos4);
    const V p9 = Ops::add(a7, m2), p4 = Ops::sub(a7, m2);
    const V p3 = Ops::add(a4, m1), p1 = Ops::sub(a4, m1);
    y[1] = Ops::add(p9, Ops::mulhi(p3, tan1x2));
    y[7] = Ops::sub(Ops::mulhi(p9, tan1x2), p3);
    y[3] = Ops::sub(p4, Ops::add(p1, Ops::mulhi(p1, tan3x2)));
    y[5] = Ops::add(Ops::add(p4, Ops::mulhi(p4, tan3x2)), p1);

    // Now register j holds sample j of every row.
    transpose8<Ops>(y);
    const V s0 = Ops::add(y[0], y[7]), d0 = Ops::sub(y[0], y[7]);
    const V s1 = Ops::add(y[1], y[6]), d1 = Ops::sub(y[1], y[6]);
    const V s2 = Ops::add(y[2], y[5]), d2 = Ops::sub(y[2], y[5]);
    const V s3 = Ops::add(y[3], y[4]), d3 = Ops::sub(y[3], y[4]);
    const V s01lo = Ops::unpacklo16(s0, s1), s01hi = Ops::unpackhi16(s0, s1);
    const V s23lo = Ops::unpacklo16(s2, s3), s23hi = Ops::unpackhi16(s2, s3);
    const V d01lo = Ops::unpacklo16(d0, d1), d01hi = Ops::unpackhi16(d0, d1);
    const V d23lo = Ops::unpacklo16(d2, d3), d23hi = Ops::unpackhi16(d2, d3);
    for (int u = 0; u < 8; u += 2) {
        x[u] = row_output<Ops>(u, s01lo, s01hi, s23lo, s23hi);
        x[u + 1] = row_output<Ops>(u + 1, d01lo, d01hi, d23lo, d23hi);
    }
    // Back to raster order: register k holds row k.
    transpose8<Ops>(x);
    for (int k = 0; k < 8; ++k) {
        const V g = Ops::srai16_4(Ops::add(x[k], Ops::row(fdct_rounding + 8 * k)));
        x[k] = Ops::mulhrs(g, Ops::row(q15 + 8 * k));
    }
}

}  // namespace
}  // namespace Processing::QEL::Codecs
