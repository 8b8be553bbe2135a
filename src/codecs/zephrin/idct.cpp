/*
 * Turns a block of 16-bit coefficients into 8-bit samples in the same memory. A row pass
 * dequantises and transforms the rows flagged in the mask, then a column pass in wrapping 16-bit
 * steps writes the bytes. The tables also feed the vector forms, through a pair layout built at
 * compile time, so an edit reaches them all. The public entry points run the batch kernel the
 * selector returns.
 */
#include "codecs/zephrin/idct.h"

#include <algorithm>
#include <cstring>

namespace Processing::QEL::Codecs {

namespace zephrin_idct_impl {

// Multipliers per input coefficient x0..x7 for the half-sums j = 0..3; rows
// share tables in pairs (0/4, 1/7, 2/6, 3/5).
constexpr int16_t kRowTables[4][8][4] = {
    {{16384, 16384, 16384, 16384},
     {22725, 19266, 12873, 4520},
     {21407, 8867, -8867, -21407},
     {19266, -4520, -22725, -12873},
     {16384, -16384, -16384, 16384},
     {12873, -22725, 4520, 19266},
     {8867, -21407, 21407, -8867},
     {4520, -12873, 19266, -22725}},
    {{22725, 22725, 22725, 22725},
     {31521, 26722, 17855, 6270},
     {29692, 12299, -12299, -29692},
     {26722, -6270, -31521, -17855},
     {22725, -22725, -22725, 22725},
     {17855, -31521, 6270, 26722},
     {12299, -29692, 29692, -12299},
     {6270, -17855, 26722, -31521}},
    {{21407, 21407, 21407, 21407},
     {29692, 25172, 16819, 5906},
     {27969, 11585, -11585, -27969},
     {25172, -5906, -29692, -16819},
     {21407, -21407, -21407, 21407},
     {16819, -29692, 5906, 25172},
     {11585, -27969, 27969, -11585},
     {5906, -16819, 25172, -29692}},
    {{19266, 19266, 19266, 19266},
     {26722, 22654, 15137, 5315},
     {25172, 10426, -10426, -25172},
     {22654, -5315, -26722, -15137},
     {19266, -19266, -19266, 19266},
     {15137, -26722, 5315, 22654},
     {10426, -25172, 25172, -10426},
     {5315, -15137, 22654, -26722}},
};
constexpr int kRowTableOf[8] = {0, 1, 2, 3, 0, 3, 2, 1};
// Added before the shift by 11, so an all-zero row comes out as bias >> 11: 32, 1, 1, then 0 for
// rows 3 to 7. The constants for skipped rows rely on this.
constexpr int32_t kRowBias[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};

namespace {
constexpr row_pair_table build_row_pairs() {
    row_pair_table out{};
    constexpr int kPair[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
    for (int t = 0; t < 4; ++t)
        for (int p = 0; p < 4; ++p)
            for (int lane = 0; lane < 2; ++lane)
                for (int j = 0; j < 4; ++j) {
                    // pmaddwd adds neighbouring products, so a pair's multipliers must be
                    // adjacent: table 0, pair 0, j = 1 puts 16384 and 8867 in slots 2 and 3, and
                    // again in 10 and 11.
                    out.v[t][p][8 * lane + 2 * j] = kRowTables[t][kPair[p][0]][j];
                    out.v[t][p][8 * lane + 2 * j + 1] = kRowTables[t][kPair[p][1]][j];
                }
    return out;
}
}  // namespace

constexpr row_pair_table kRowPairs = build_row_pairs();

namespace {

// Fractions of 32768. Doubled, they must fit in 16 bits for the vector forms, so a factor of about
// 0.668 is formed as x + mulh(x, kT3), and 0.707 by adding the kC4 product to itself.
constexpr int16_t kT1 = 6518, kT2 = 13573, kT3 = -10873, kC4 = 11585;

inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
// Doubling multiply-high of two 16-bit values.
inline int16_t mulh(int16_t a, int16_t m) { return sat16((2 * int32_t{a} * m) >> 16); }

}  // namespace

void idct8x8_scalar(int16_t* block, uint16_t row_mask, const int16_t* matrix) {
    int16_t R[8][8];
    for (int r = 0; r < 8; ++r) {
        if (row_mask & (1u << r)) {
            int32_t x[8];
            // The product wraps before the shift: 4096 * 8 gives -2048, not 2048. With x held to
            // -2048..2047 the 32-bit sums below cannot overflow.
            for (int c = 0; c < 8; ++c) x[c] = wrap16(int32_t{block[8 * r + c]} * matrix[8 * r + c]) >> 4;
            const auto& t = kRowTables[kRowTableOf[r]];
            for (int j = 0; j < 4; ++j) {
                // Even inputs are symmetric about the row's middle and odd ones antisymmetric, so
                // four half-sums give eight outputs. With only x[0] = 100 in row 0, each output is
                // (65536 + 1638400) >> 11 = 832.
                int32_t e = kRowBias[r] + x[0] * t[0][j] + x[2] * t[2][j] + x[4] * t[4][j] + x[6] * t[6][j];
                int32_t o = x[1] * t[1][j] + x[3] * t[3][j] + x[5] * t[5][j] + x[7] * t[7][j];
                R[r][j] = sat16((e + o) >> 11);
                R[r][7 - j] = sat16((e - o) >> 11);
            }
        } else {
            int16_t v = r == 0 ? wrap16(8 * int32_t{block[0]} + 32) : (r <= 2 ? 1 : 0);
            for (int c = 0; c < 8; ++c) R[r][c] = v;
        }
    }
    // Samples overwrite the coefficients, so R must hold the whole row pass by now.
    auto* out = reinterpret_cast<uint8_t*>(block);
    for (int c = 0; c < 8; ++c) {
        auto add = [](int a, int b) { return wrap16(a + b); };
        auto sub = [](int a, int b) { return wrap16(a - b); };
        int16_t a5 = add(R[0][c], R[4][c]), a1 = sub(R[0][c], R[4][c]);
        int16_t b3 = sub(add(R[3][c], mulh(R[3][c], kT3)), R[5][c]);
        int16_t b5 = add(add(R[5][c], mulh(R[5][c], kT3)), R[3][c]);
        int16_t c2 = sub(mulh(R[2][c], kT2), R[6][c]);
        int16_t c6 = add(R[2][c], mulh(R[6][c], kT2));
        int16_t b1 = sub(mulh(R[1][c], kT1), R[7][c]);
        int16_t b7 = add(R[1][c], mulh(R[7][c], kT1));
        int16_t e0 = add(a5, c6), e3 = sub(a5, c6), f1 = add(a1, c2), f2 = sub(a1, c2);
        int16_t s = add(b5, b7), p = sub(b7, b5), g = add(b1, b3), h = sub(b1, b3);
        int16_t m1a = mulh(add(g, p), kC4), m2a = mulh(sub(p, g), kC4);
        // Doubling after the truncating multiply keeps the low bit 0; a single larger multiply
        // could change output bytes.
        int16_t m1 = add(m1a, m1a), m2 = add(m2a, m2a);
        int16_t y[8] = {add(s, e0), add(m1, f1), add(m2, f2), add(h, e3),
                        sub(e3, h), sub(f2, m2), sub(f1, m1), sub(e0, s)};
        // Row 0's 32 is half of this shift's 64, so it rounds: a DC of 100 gives 832, then 13.
        for (int r = 0; r < 8; ++r)
            out[zephrin_sample_offset(r, c)] = static_cast<uint8_t>(std::clamp(y[r] >> 6, 0, 255));
    }
}

void idct_batch_scalar(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix) {
    for (int i = 0; i < count; ++i) idct8x8_scalar(blocks[i], row_masks[i], matrix);
}

}  // namespace zephrin_idct_impl

void zephrin_idct8x8(int16_t* block, uint16_t row_mask, const int16_t* matrix) {
    zephrin_idct_select()(1, &block, &row_mask, matrix);
}

void zephrin_idct_batch(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix) {
    zephrin_idct_select()(count, blocks, row_masks, matrix);
}

}  // namespace Processing::QEL::Codecs
