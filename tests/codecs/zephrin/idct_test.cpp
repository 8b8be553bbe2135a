/*
 * Checks the inverse transform, which turns a block of levels into 8-bit samples in place. Small
 * cases with known results pin down rounding, clamping, wrap-around and the row mask; seeded
 * random blocks then compare the vector kernels with the scalar one byte for byte. Bit r of a mask
 * marks row r as holding levels, and a matrix supplies the multipliers. Because the output
 * replaces the input, the comparisons give each kernel its own copy.
 */
#include "codecs/zephrin/idct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/zephrin/tables.h"

using namespace Processing::QEL::Codecs;

namespace {

// Levels and samples share the same 128 bytes, so at() gives a sample only once a transform or
// fill has run. zephrin_sample_offset decides which byte belongs to a row and column.
struct block {
    alignas(16) int16_t c[64] = {};
    uint8_t at(int r, int col) const { return reinterpret_cast<const uint8_t*>(c)[zephrin_sample_offset(r, col)]; }
};

void matrix_for(int16_t* m, int q) {
    // The multiplier 16 cancels the shift by 4 after dequantisation, so the DC passes unchanged:
    // 1024 * 16 >> 4 = 1024. The AC multipliers shrink as q rises: four times the default entry at
    // 96, zero at 100.
    m[0] = 16;
    for (int k = 1; k < 64; ++k) m[k] = static_cast<int16_t>(zephrin_default_intra_matrix[k] * (100 - q));
}

// Row values of an 8-bit result when every column is alike.
std::vector<int> rows_of(const block& b) {
    std::vector<int> v;
    for (int r = 0; r < 8; ++r) {
        // EXPECT rather than ASSERT, because a failing ASSERT returns no value and so does not
        // compile in a function that returns a vector.
        for (int c = 1; c < 8; ++c) EXPECT_EQ(b.at(r, c), b.at(r, 0));
        v.push_back(b.at(r, 0));
    }
    return v;
}

// The kernels past the scalar one that the codec's dispatch can choose here.
std::vector<zephrin_idct_variant> vector_variants() {
    zephrin_idct_variant v[8];
    const int n = zephrin_idct_variants(v, 8);
    // The order of the list matters: the scalar entry comes first and is dropped from the result
    // below, and the last entry must be the one the dispatch picks.
    EXPECT_EQ(zephrin_idct_select(), v[n - 1].batch) << "the dispatch runs the last kernel it lists";
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.emplace_back(v[i].name);
#if defined(__x86_64__) || defined(__i386__)
    std::vector<std::string> want = {"scalar", "sse2"};
    if (__builtin_cpu_supports("avx2")) want.emplace_back("avx2");
    EXPECT_EQ(names, want) << "every kernel the processor runs is listed";
#endif
    return std::vector<zephrin_idct_variant>(v + 1, v + n);
}

}  // namespace

TEST(ZephrinIdct, DcOnlyBlocksGiveTheFormatsValues) {
    int16_t m[64];
    matrix_for(m, 96);
    struct {
        int dc;
        std::vector<int> rows;
    } cases[] = {
        {1024, {128, 128, 128, 128, 128, 128, 128, 128}},
        {1028, {129, 129, 129, 128, 128, 129, 129, 129}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {3000, {255, 255, 255, 255, 255, 255, 255, 255}},  // clamped high
        {-100, {0, 0, 0, 0, 0, 0, 0, 0}},                  // clamped low
    };
    for (const auto& c : cases) {
        block b;
        b.c[0] = static_cast<int16_t>(c.dc);
        // Mask 0 is enough, as the DC needs no row bit. A DC of 1028 is 128.5 per sample, and the
        // expected rounding differs by row: 128 in rows 3 and 4, 129 in the others.
        zephrin_idct8x8(b.c, 0, m);
        EXPECT_EQ(rows_of(b), c.rows) << c.dc;
    }
}

TEST(ZephrinIdct, FlatFillTruncatesAndClampsNegative) {
    // The non-negative values are dc >> 3 cut to a byte: 1031 gives 128, and 4000 gives 500, whose
    // low byte is 244. So the fill does not clamp at the top, while the full transform turns 3000
    // into 255.
    struct {
        int dc, value;
    } cases[] = {{1024, 128}, {1028, 128}, {1031, 128}, {2040, 255}, {0, 0}, {4000, 244}, {-8, 0}, {-3000, 0}};
    for (const auto& c : cases) {
        block b;
        zephrin_fill_block(b.c, c.dc);
        for (int r = 0; r < 8; ++r)
            for (int col = 0; col < 8; ++col) ASSERT_EQ(b.at(r, col), c.value) << c.dc;
    }
}

TEST(ZephrinIdct, DequantisationWrapsAt16Bits) {
    // 1000 x 3000 keeps its low 16 bits (-14656) before the shift by 4, so it
    // transforms exactly like -916 x 16.
    int16_t wide[64], plain[64];
    matrix_for(wide, 96);
    std::memcpy(plain, wide, sizeof plain);
    wide[1] = 3000;
    plain[1] = 16;
    block a, b;
    a.c[0] = b.c[0] = 1024;
    a.c[1] = 1000;
    b.c[1] = -916;
    zephrin_idct8x8(a.c, 1, wide);
    zephrin_idct8x8(b.c, 1, plain);
    EXPECT_EQ(0, std::memcmp(a.c, b.c, sizeof a.c));
}

TEST(ZephrinIdct, QualityHundredKeepsOnlyTheDc) {
    int16_t m[64];
    matrix_for(m, 100);
    block with_ac, dc_only;
    with_ac.c[0] = dc_only.c[0] = 1024;
    with_ac.c[1] = 500;
    with_ac.c[9] = -300;
    // Mask 0x3 marks rows 0 and 1, where indices 1 and 9 lie, so it is the zero multipliers and
    // not the mask that remove these levels.
    zephrin_idct8x8(with_ac.c, 0x3, m);
    zephrin_idct8x8(dc_only.c, 0, m);
    EXPECT_EQ(rows_of(with_ac), rows_of(dc_only));
}

// A set bit says only that a row may hold levels. Marking too many rows must not change the
// result.
TEST(ZephrinIdct, RowsMarkedButEmptyEqualTheirConstants) {
    int16_t m[64];
    matrix_for(m, 80);
    block marked, unmarked;
    marked.c[0] = unmarked.c[0] = 700;
    zephrin_idct8x8(marked.c, 0xFE, m);  // rows 1..7 marked, all zero
    zephrin_idct8x8(unmarked.c, 0, m);
    EXPECT_EQ(0, std::memcmp(marked.c, unmarked.c, sizeof marked.c));
}

// The vector form must give the scalar bytes for every input, wrap-around and
// saturation included: random levels over the whole 16-bit range, random
// masks and random matrices.
TEST(ZephrinIdct, VectorEqualsScalarOnRandomBlocks) {
    const auto variants = vector_variants();
    if (variants.empty()) GTEST_SKIP() << "no vector form on this processor";
    std::mt19937 rng(42);
    for (int i = 0; i < 200000; ++i) {
        block a;
        int16_t m[64];
        // Mode 0 takes levels from all 16-bit values and the others from -2048..2047; mode 2 also
        // zeroes about three in four, and mode 3 makes the matrix random too, its DC entry
        // included.
        const int mode = i % 4;
        for (int k = 0; k < 64; ++k) {
            const uint32_t r = rng();
            a.c[k] = mode == 0 ? static_cast<int16_t>(r) : static_cast<int16_t>(static_cast<int>(r % 4096) - 2048);
            if (mode == 2 && (r >> 20) % 4) a.c[k] = 0;
            // A factor of 0 to 48 is what matrix_for uses for qualities 100 down to 52, but here
            // it is drawn anew for each entry.
            m[k] = mode == 3 ? static_cast<int16_t>(rng())
                             : static_cast<int16_t>(zephrin_default_intra_matrix[k] * (rng() % 49));
        }
        if (mode != 3) m[0] = 16;
        // The mask is drawn without regard to the levels, so unmarked rows can hold nonzero
        // values. The vector kernels must treat those just as the scalar one does.
        const auto mask = static_cast<uint16_t>(rng() & 0xFF);
        const block in = a;
        zephrin_idct_impl::idct8x8_scalar(a.c, mask, m);
        for (const auto& variant : variants) {
            block b = in;
            variant.single(b.c, mask, m);
            ASSERT_EQ(0, std::memcmp(a.c, b.c, sizeof a.c)) << variant.name << ", block " << i;
        }
    }
}

// The batch forms may transform blocks in pairs and set apart blocks whose
// levels sit in row 0 alone: odd and even counts, counts beyond one chunk of
// 16, and masks mixing such blocks (with and without row 0's bit) with others.
TEST(ZephrinIdct, VectorBatchesEqualScalar) {
    const auto variants = vector_variants();
    if (variants.empty()) GTEST_SKIP() << "no vector form on this processor";
    std::mt19937 rng(9);
    for (int round = 0; round < 3000; ++round) {
        // Gives 0 to 40 blocks, so the empty batch is covered, and 40 splits into chunks of 16, 16
        // and 8.
        const int count = static_cast<int>(rng() % 41);
        block in[40];
        uint16_t masks[40];
        int16_t m[64];
        // Levels near 2048 times entries up to 2999 go far beyond 16 bits, so the wrap-around is
        // exercised here as well.
        for (int k = 0; k < 64; ++k) m[k] = static_cast<int16_t>(rng() % 3000);
        for (int i = 0; i < count; ++i) {
            for (auto& v : in[i].c) v = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
            const uint32_t r = rng();
            // About a third of the masks are 0 or 1, the row 0 case; the rest are eight random
            // bits.
            masks[i] = static_cast<uint16_t>(r % 3 == 0 ? (r >> 8) & 1 : (r >> 8) & 0xFF);
        }
        block want[40];
        for (int i = 0; i < count; ++i) {
            want[i] = in[i];
            zephrin_idct_impl::idct8x8_scalar(want[i].c, masks[i], m);
        }
        for (const auto& variant : variants) {
            block got[40];
            int16_t* ptrs[40];
            for (int i = 0; i < count; ++i) {
                got[i] = in[i];
                ptrs[i] = got[i].c;
            }
            variant.batch(count, ptrs, masks, m);
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(0, std::memcmp(got[i].c, want[i].c, 128)) << variant.name << " " << round << " " << i;
        }
    }
}

TEST(ZephrinIdct, BatchTransformsEachBlockWithItsMask) {
    int16_t m[64];
    matrix_for(m, 90);
    block blocks[3], singles[3];
    for (int i = 0; i < 3; ++i) {
        blocks[i].c[0] = singles[i].c[0] = static_cast<int16_t>(300 * (i + 1));
        // Block i has its AC level in row i, and its mask, 1 << i, marks just that row, so the
        // three masks are not interchangeable.
        blocks[i].c[8 * i + 1] = singles[i].c[8 * i + 1] = 7;
    }
    int16_t* ptrs[3] = {blocks[0].c, blocks[1].c, blocks[2].c};
    const uint16_t masks[3] = {1, 2, 4};
    // Goes through the public entry point rather than a listed variant, with the scalar kernel
    // giving the expected bytes.
    zephrin_idct_batch(3, ptrs, masks, m);
    for (int i = 0; i < 3; ++i) {
        zephrin_idct_impl::idct8x8_scalar(singles[i].c, masks[i], m);
        EXPECT_EQ(0, std::memcmp(blocks[i].c, singles[i].c, 128)) << i;
    }
}
