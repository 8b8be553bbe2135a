/*
 * Checks the path from scaled samples to quantised levels: cases with known answers first, then a
 * floating-point DCT, then agreement of the listed kernels with the scalar one. Picture-like input
 * holds samples times 8 in raster order; a kernel overwrites it with levels and returns a mask of
 * the nonzero AC ones. The zig-zag step then reorders the levels, takes 1024 off the DC and builds
 * a mask of its own, numbered from the other end. Factors come from an encoder, whose quality has
 * to be set before they are read.
 */
#include "codecs/zephrin/fdct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/tables.h"

using namespace Processing::QEL::Codecs;

namespace {

// The struct lets the helpers return the table by value, which a bare array does not allow, and
// carries the 32-byte alignment with it.
struct q15_table {
    alignas(32) int16_t v[64];
};

q15_table factors_for_quality(int quality) {
    zephrin_encoder e{};
    zephrin_encoder_set_quality(&e, quality);
    q15_table t;
    std::copy(e.q15_factors, e.q15_factors + 64, t.v);
    return t;
}

// With the rounding (f * c + 16384) >> 15 used in the last test, 32767 gives back c for c from
// -16383 to 16384. For c = 2047 the sum is 2047 * 32768 + 14337, and the shift leaves 2047.
q15_table unit_factors() {
    q15_table t;
    std::fill(t.v, t.v + 64, int16_t{32767});
    return t;
}

// Orthonormal 2-D DCT-II of the 8-bit samples (input / 8).
void reference_dct(const int16_t* in, double* out) {
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    sum += in[8 * y + x] / 8.0 * std::cos((2 * x + 1) * u * M_PI / 16) *
                           std::cos((2 * y + 1) * v * M_PI / 16);
            // For a flat block of sample x the sum is 64x, and 64x * 0.5 / 4 = 8x, so the DC
            // equals the scaled input value itself.
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
            out[8 * v + u] = sum * cu * cv / 4;
        }
}

uint64_t raster_mask(const int16_t* b) {
    uint64_t m = 0;
    // Starts at 1 because the DC has no bit: a block with nothing but a DC has mask 0. The value
    // is widened before the shift, as shifting a 32-bit int by 32 or more is undefined.
    for (int i = 1; i < 64; ++i) m |= uint64_t{b[i] != 0} << i;
    return m;
}

std::vector<zephrin_fdct_variant> variants() {
    zephrin_fdct_variant v[8];
    const int n = zephrin_fdct_variants(v, 8);
    return std::vector<zephrin_fdct_variant>(v, v + n);
}

}  // namespace

TEST(ZephrinForwardTransform, FlatBlocksGiveOnlyTheDc) {
    const q15_table q = factors_for_quality(98);
    for (const auto& variant : variants()) {
        for (int x = 0; x < 256; ++x) {
            alignas(32) int16_t block[64];
            std::fill(block, block + 64, static_cast<int16_t>(8 * x));
            EXPECT_EQ(variant.kernel(block, q.v), 0u) << variant.name << " x=" << x;
            EXPECT_EQ(block[0], 8 * x) << variant.name;
            for (int i = 1; i < 64; ++i) ASSERT_EQ(block[i], 0) << variant.name << " x=" << x << " i=" << i;
        }
    }
    // The public entry point and the zig-zag step on mid grey.
    alignas(32) int16_t block[64], zz[64];
    std::fill(block, block + 64, int16_t{1024});
    zephrin_forward_dct_quantise(block, q.v);
    EXPECT_EQ(zephrin_zigzag_block(zz, block), 0u);
    // Mid grey transforms to a DC of 8 * 128 = 1024, exactly what the zig-zag step subtracts.
    EXPECT_EQ(zz[0], 0);
}

// All eight rows are alike, so the vertical frequencies cancel and levels can remain in row 0
// alone. The wave of amplitude 100 gives a coefficient of about 566 at index 1 before
// quantisation.
TEST(ZephrinForwardTransform, HorizontalCosineStaysInTheFirstRow) {
    const q15_table q = factors_for_quality(98);
    alignas(32) int16_t block[64], zz[64];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            block[8 * y + x] = static_cast<int16_t>(8 * std::lround(128 + 100 * std::cos((2 * x + 1) * M_PI / 16)));
    zephrin_forward_dct_quantise(block, q.v);
    for (int i = 8; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    EXPECT_NE(block[1], 0);
    const uint64_t mask = zephrin_zigzag_block(zz, block);
    // Row 0 sits at zig-zag positions 0, 1, 5, 6, 14, 15, 27, 28.
    uint64_t allowed = 0;
    // Position k is bit 63 - k in this mask. Position 0 is left out of the list because the DC
    // never gets a bit.
    for (int k : {1, 5, 6, 14, 15, 27, 28}) allowed |= uint64_t{1} << (63 - k);
    EXPECT_NE(mask, 0u);
    EXPECT_EQ(mask & ~allowed, 0u);
    EXPECT_EQ(mask & (uint64_t{1} << 62), uint64_t{1} << 62);
}

TEST(ZephrinForwardTransform, UnitFactorsGiveTheRoundedDct) {
    const q15_table q = unit_factors();
    std::mt19937 rng(11);
    for (int n = 0; n < 2000; ++n) {
        alignas(32) int16_t block[64];
        double expected[64];
        // Mostly 8-bit samples; every 10th block runs up to 2047 in every position.
        for (auto& s : block) s = static_cast<int16_t>(n % 10 == 0 ? 2047 - rng() % 8 : 8 * (rng() % 256));
        // The reference has to be computed first, since the transform overwrites its input. The
        // tolerance of 1.0 leaves room for integer rounding.
        reference_dct(block, expected);
        zephrin_forward_dct_quantise(block, q.v);
        for (int i = 0; i < 64; ++i)
            ASSERT_LE(std::abs(block[i] - expected[i]), 1.0) << "block " << n << " index " << i;
    }
}

// A million blocks where the build runs at full speed; a tenth of that under sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int random_blocks = 100000;
#else
constexpr int random_blocks = 1000000;
#endif

TEST(ZephrinForwardTransform, EveryKernelMatchesTheScalarOne) {
    // Random 8-bit pictures, random qualities, and the whole 16-bit range to exercise the
    // wrap-around of the sums.
    std::mt19937 rng(3);
    const auto all = variants();
    const int qualities[] = {52, 60, 76, 88, 93, 95, 96, 97, 98, 99};
    q15_table tables[10];
    for (int i = 0; i < 10; ++i) tables[i] = factors_for_quality(qualities[i]);
    // The pair kernels see the previous block as the other block of the pair; both share the
    // quality of the current one.
    alignas(32) int16_t previous[64] = {};
    for (int n = 0; n < random_blocks; ++n) {
        const q15_table& q = tables[n % 10];
        // The previous block's levels at this block's quality.
        alignas(32) int16_t previous_levels[64];
        std::copy(previous, previous + 64, previous_levels);
        // A pair call takes one table for both blocks, so the previous input is quantised afresh
        // here; its levels from the last round were made with a different entry of the tables.
        const uint64_t previous_mask = zephrin_fdct_quantise_scalar(previous_levels, q.v);
        alignas(32) int16_t input[64];
        // Kind 0 covers all 16-bit values and kind 1 any 8-bit sample. Kinds 2 and 3 stay within
        // 120..135 and 120..123, whose small AC coefficients bring up zero levels and clear mask
        // bits.
        const int kind = n % 4;
        for (auto& s : input) {
            if (kind == 0)
                s = static_cast<int16_t>(rng());
            else if (kind == 1)
                s = static_cast<int16_t>(8 * (rng() % 256));
            else
                s = static_cast<int16_t>(8 * (120 + rng() % (kind == 2 ? 16 : 4)));
        }
        alignas(32) int16_t expected[64];
        std::copy(input, input + 64, expected);
        const uint64_t expected_mask = zephrin_fdct_quantise_scalar(expected, q.v);
        // The scalar mask is checked against its own levels first, because the other kernels are
        // then measured by it.
        ASSERT_EQ(expected_mask, raster_mask(expected));
        for (const auto& variant : all) {
            alignas(32) int16_t got[64];
            std::copy(input, input + 64, got);
            const uint64_t mask = variant.kernel(got, q.v);
            ASSERT_EQ(mask, expected_mask) << variant.name << " block " << n;
            for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], expected[i]) << variant.name << " block " << n;
            // The pair form, with this block in either place and the previous one beside it.
            alignas(32) int16_t a[64], b[64];
            std::copy(input, input + 64, a);
            std::copy(previous, previous + 64, b);
            uint64_t masks[2];
            // On odd n this block goes first and its mask is masks[0]; on even n it goes second
            // and its mask is masks[1]. A kernel that mixes up the two halves fails in either
            // order.
            variant.pair((n & 1) ? a : b, (n & 1) ? b : a, q.v, masks);
            ASSERT_EQ(masks[(n & 1) ? 0 : 1], expected_mask) << variant.name << " pair, block " << n;
            ASSERT_EQ(masks[(n & 1) ? 1 : 0], previous_mask) << variant.name << " pair, block " << n;
            ASSERT_TRUE(std::equal(a, a + 64, expected)) << variant.name << " pair, block " << n;
            ASSERT_TRUE(std::equal(b, b + 64, previous_levels)) << variant.name << " pair, block " << n;
            // A null quad means the variant has no four-block form. This skips the rest for that
            // variant only; the copy into previous after the loop still happens.
            if (variant.quad == nullptr) continue;
            // The four-block form, which leaves levels and masks in zig-zag order: this block in
            // each place in turn, the previous one in the others.
            alignas(32) int16_t four[4][64];
            for (int j = 0; j < 4; ++j) std::copy_n(j == n % 4 ? input : previous, 64, four[j]);
            int16_t* const blocks[4] = {four[0], four[1], four[2], four[3]};
            uint64_t quad_masks[4];
            variant.quad(blocks, q.v, quad_masks);
            for (int j = 0; j < 4; ++j) {
                const int16_t* raster = j == n % 4 ? expected : previous_levels;
                uint64_t zigzag_mask = 0;
                for (int k = 0; k < 64; ++k) {
                    // Position 0 is compared with the raw DC: unlike zephrin_zigzag_block, the
                    // four-block form does not subtract 1024.
                    ASSERT_EQ(four[j][k], raster[zephrin_zigzag_scan[k]])
                        << variant.name << " quad " << j << ", block " << n << ", position " << k;
                    // Bit k stands for position k here, the reverse of zephrin_zigzag_block:
                    // position 2 is bit 2 here and bit 61 there.
                    if (k > 0 && raster[zephrin_zigzag_scan[k]] != 0) zigzag_mask |= uint64_t{1} << k;
                }
                ASSERT_EQ(quad_masks[j], zigzag_mask) << variant.name << " quad " << j << ", block " << n;
            }
        }
        // Must come after the variant loop, whose pair and quad calls still need the older block.
        std::copy(input, input + 64, previous);
    }
}

TEST(ZephrinForwardTransform, ZigzagOrderMaskAndDcOffset) {
    alignas(32) int16_t in[64] = {}, out[64];
    in[0] = 1030;
    in[8] = -3;  // zig-zag position 2
    in[63] = 7;  // position 63
    // The DC becomes 1030 - 1024 = 6. Position 2 sets bit 63 - 2 = 61 and position 63 sets bit 0.
    const uint64_t mask = zephrin_zigzag_block(out, in);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[2], -3);
    EXPECT_EQ(out[63], 7);
    EXPECT_EQ(mask, (uint64_t{1} << 61) | 1u);
}

TEST(ZephrinForwardTransform, DeltaQuantisersKeepAndSubtractTheReference) {
    zephrin_encoder e{};
    zephrin_encoder_set_quality(&e, 90);
    alignas(32) int16_t in[64], out[64], reference[64] = {};
    // These values are used directly as coefficients; no DCT runs in this test. The AC ones fall
    // from 291 to -267, so the rounding is tried on both signs.
    for (int i = 0; i < 64; ++i) in[i] = static_cast<int16_t>(i == 0 ? 1100 : 300 - 9 * i);
    int16_t* cursor = reference;
    // The reference is kept in raster order while out is in zig-zag order, and both hold the DC
    // after the offset: 1100 - 1024 = 76. The cursor moves on by one block of 64.
    zephrin_quantise_keep_reference(&e, out, in, &cursor);
    EXPECT_EQ(cursor, reference + 64);
    EXPECT_EQ(out[0], 76);
    EXPECT_EQ(reference[0], 76);
    for (int i = 1; i < 64; ++i) {
        const int16_t level = static_cast<int16_t>((e.q15_factors[i] * in[i] + 16384) >> 15);
        EXPECT_EQ(reference[i], level);
        EXPECT_EQ(out[zephrin_zigzag_position[i]], level);
    }
    alignas(32) int16_t intra[64];
    zephrin_quantise_intra(&e, intra, in, nullptr);
    EXPECT_TRUE(std::equal(intra, intra + 64, out));
    // The first call left the cursor past the block, so it must go back for the delta to be taken
    // against the levels just stored.
    cursor = reference;
    zephrin_quantise_delta(&e, out, in, &cursor);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(out[k], 0);  // same block again: nothing changed
}
