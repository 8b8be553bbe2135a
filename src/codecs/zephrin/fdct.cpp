/*
 * Transforms an 8x8 block with a column pass and a row pass, scales each coefficient by its Q15
 * factor and reports which AC levels are nonzero. The scalar kernel repeats the vector kernels'
 * 16-bit and 32-bit wrapping step by step, so a change to its arithmetic needs the same change in
 * the shared vector template. The remaining functions put levels into zig-zag order and take 1024
 * off the DC. Two of them also keep a block's levels in a reference buffer, from which the delta
 * form takes its differences.
 */
#include "codecs/zephrin/fdct.h"

#include <algorithm>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/fdct_constants.h"
#include "codecs/zephrin/tables.h"

namespace Processing::QEL::Codecs {

namespace {

// All sums wrap to 16 bits, as the vector code does.
inline int16_t w16(int32_t x) { return static_cast<int16_t>(x); }
inline int16_t sat16(int32_t x) { return static_cast<int16_t>(std::clamp(x, -32768, 32767)); }
inline int16_t mh(int16_t x, int32_t c) { return sat16((int32_t{x} * c) >> 15); }
// Adding half before the shift rounds to nearest where mh rounds down: for x = 1 and c = 23170
// this gives 1, mh gives 0.
inline int16_t mhr(int16_t x, int32_t c) { return sat16((int32_t{x} * c + 16384) >> 15); }

// The 32-bit sums of the row pass wrap like the vector multiply-add does.
inline int16_t high16(uint32_t sum) { return static_cast<int16_t>(static_cast<int32_t>(sum) >> 16); }
// One product fits in 32 signed bits but a sum of four may not; unsigned sums wrap with defined
// behaviour.
inline uint32_t mul(int32_t c, int16_t x) { return static_cast<uint32_t>(c * int32_t{x}); }

}  // namespace

uint64_t zephrin_fdct_quantise_scalar(int16_t* block, const int16_t* q15) {
    int16_t tmp[64];
    for (int u = 0; u < 8; ++u) {
        const int16_t* x = block + u;
        const int16_t a0 = w16(x[0] + x[56]), a7 = w16(x[0] - x[56]);
        const int16_t a1 = w16(x[8] + x[48]), a6 = w16(x[8] - x[48]);
        const int16_t a2 = w16(x[16] + x[40]), a5 = w16(x[16] - x[40]);
        const int16_t a3 = w16(x[24] + x[32]), a4 = w16(x[24] - x[32]);
        const int16_t t0 = w16(a0 + a3), t3 = w16(a0 - a3), t1 = w16(a1 + a2), t2 = w16(a1 - a2);
        int16_t* y = tmp + u;
        y[0] = w16(t0 + t1);
        y[32] = w16(t0 - t1);
        // Rows 2 and 6 get their lowest bit forced to 1, exactly as the vector form does with
        // bit_or; the levels could differ between kernels if only one side did it.
        y[16] = static_cast<int16_t>(w16(t3 + mh(t2, fdct_tan2)) | 1);
        y[48] = static_cast<int16_t>(w16(mh(t3, fdct_tan2) - t2) | 1);
        const int16_t m1 = mhr(w16(a6 - a5), fdct_cos4);
        const int16_t m2 = mhr(w16(a5 + a6), fdct_cos4);
        const int16_t p9 = w16(a7 + m2), p4 = w16(a7 - m2), p3 = w16(a4 + m1), p1 = w16(a4 - m1);
        y[8] = w16(p9 + mh(p3, fdct_tan1));
        y[56] = w16(mh(p9, fdct_tan1) - p3);
        // fdct_tan3 holds the tangent minus 1, so the input is added back after the multiply. The
        // vector form doubles its constants: 2 * 21895 would overflow 16 bits, 2 * -10873 fits.
        y[24] = w16(p4 - w16(p1 + mh(p1, fdct_tan3)));
        y[40] = w16(w16(p4 + mh(p4, fdct_tan3)) + p1);
    }
    uint64_t mask = 0;
    for (int k = 0; k < 8; ++k) {
        const int16_t* y = tmp + 8 * k;
        const fdct_row_constants& c = fdct_rows[k];
        int16_t s[4], d[4];
        for (int j = 0; j < 4; ++j) {
            s[j] = w16(y[j] + y[7 - j]);
            d[j] = w16(y[j] - y[7 - j]);
        }
        int16_t f[8];
        // Even outputs use the sums, odd ones the differences. A flat block of 1024 gives 8192 per
        // column, sums of 16384 and f[0] = 16384; adding 6 and shifting by 4 makes the DC 1024.
        // Flat samples of 2048 would already wrap the sums.
        f[0] = high16(mul(c.a, s[0]) + mul(c.a, s[1]) + mul(c.a, s[2]) + mul(c.a, s[3]));
        f[2] = high16(mul(c.b, s[0]) + mul(c.c, s[1]) - mul(c.c, s[2]) - mul(c.b, s[3]));
        f[4] = high16(mul(c.a, s[0]) - mul(c.a, s[1]) - mul(c.a, s[2]) + mul(c.a, s[3]));
        f[6] = high16(mul(c.c, s[0]) - mul(c.b, s[1]) + mul(c.b, s[2]) - mul(c.c, s[3]));
        f[1] = high16(mul(c.p, d[0]) + mul(c.q, d[1]) + mul(c.r, d[2]) + mul(c.t, d[3]));
        f[3] = high16(mul(c.q, d[0]) - mul(c.t, d[1]) - mul(c.p, d[2]) - mul(c.r, d[3]));
        f[5] = high16(mul(c.r, d[0]) - mul(c.p, d[1]) + mul(c.t, d[2]) + mul(c.q, d[3]));
        f[7] = high16(mul(c.t, d[0]) - mul(c.r, d[1]) + mul(c.q, d[2]) - mul(c.p, d[3]));
        for (int u = 0; u < 8; ++u) {
            const int16_t g = static_cast<int16_t>(w16(f[u] + fdct_rounding[8 * k + u]) >> 4);
            const int16_t level = mhr(g, q15[8 * k + u]);
            block[8 * k + u] = level;
            mask |= uint64_t{level != 0} << (8 * k + u);
        }
    }
    // The DC is left out, so a block with no AC levels returns 0 whatever its DC.
    return mask & ~uint64_t{1};
}

void zephrin_fdct_quantise_pair_scalar(int16_t* block_a, int16_t* block_b, const int16_t* q15, uint64_t* masks) {
    masks[0] = zephrin_fdct_quantise_scalar(block_a, q15);
    masks[1] = zephrin_fdct_quantise_scalar(block_b, q15);
}

void zephrin_forward_dct_quantise(int16_t* block, const int16_t* q15) { zephrin_fdct_select()(block, q15); }

// The two buffers must not overlap, as input is still read after output is written. The mask runs
// from the top, unlike the kernels' masks: a first nonzero level at position 3 sets bit 60, so
// counting leading zeros gives the position.
uint64_t zephrin_zigzag_block(int16_t* out, const int16_t* in) {
    uint64_t mask = 0;
    out[0] = static_cast<int16_t>(in[0] - 1024);
    for (int k = 1; k < 64; ++k) {
        const int16_t v = in[zephrin_zigzag_scan[k]];
        out[k] = v;
        mask |= uint64_t{v != 0} << (63 - k);
    }
    return mask;
}

namespace {

// Exact halves round upwards: with factor 16384, 3 becomes 2 and -3 becomes -1.
inline int16_t quantise(int16_t x, int16_t factor) { return static_cast<int16_t>((int32_t{factor} * x + 16384) >> 15); }

}  // namespace

void zephrin_quantise_intra(const zephrin_encoder* encoder, int16_t* out, const int16_t* in, int16_t**) {
    out[0] = static_cast<int16_t>(in[0] - 1024);
    for (int i = 1; i < 64; ++i) out[zephrin_zigzag_position[i]] = quantise(in[i], encoder->q15_factors[i]);
}

void zephrin_quantise_keep_reference(const zephrin_encoder* encoder, int16_t* out, const int16_t* in,
                                     int16_t** reference) {
    int16_t* ref = *reference;
    ref[0] = static_cast<int16_t>(in[0] - 1024);
    out[0] = ref[0];
    for (int i = 1; i < 64; ++i) {
        ref[i] = quantise(in[i], encoder->q15_factors[i]);
        out[zephrin_zigzag_position[i]] = ref[i];
    }
    *reference = ref + 64;
}

// The reference must already hold this block's levels from an earlier pass that visited the blocks
// in the same order. It then receives the new level, not the difference: with 5 stored and 7
// coming in, 2 goes out and 7 is kept.
void zephrin_quantise_delta(const zephrin_encoder* encoder, int16_t* out, const int16_t* in, int16_t** reference) {
    int16_t* ref = *reference;
    const int16_t dc = static_cast<int16_t>(in[0] - 1024);
    out[0] = static_cast<int16_t>(dc - ref[0]);
    ref[0] = dc;
    for (int i = 1; i < 64; ++i) {
        const int16_t level = quantise(in[i], encoder->q15_factors[i]);
        out[zephrin_zigzag_position[i]] = static_cast<int16_t>(level - ref[i]);
        ref[i] = level;
    }
    *reference = ref + 64;
}

}  // namespace Processing::QEL::Codecs
