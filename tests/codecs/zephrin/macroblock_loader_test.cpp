/*
 * Checks the step that spreads a macroblock's UYVY bytes and alpha bytes over 16 blocks of 64
 * 16-bit samples. The first test holds the listed kernels to the scalar one, byte for byte, on
 * random input. The second pins the values by hand: samples are scaled by 8, and places outside
 * the picture get a fixed fill. In both, picture and alpha go into the same block array, alpha
 * from block 12 on.
 */
#include "codecs/zephrin/macroblock_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/zephrin/encoder.h"

using namespace Processing::QEL::Codecs;

TEST(ZephrinMacroblockLoader, EveryKernelMatchesTheScalarOne) {
    zephrin_load_rows_variant variants[8];
    // The list starts with the scalar kernel, the reference, which is why the comparison below
    // starts at index 1.
    const int n = zephrin_load_rows_variants(variants, 8);
    EXPECT_EQ(zephrin_load_rows_select(), variants[n - 1].kernel) << "the dispatch runs the last kernel it lists";
    EXPECT_EQ(zephrin_load_alpha_select(), variants[n - 1].alpha);
#if defined(__x86_64__) || defined(__i386__)
    // A kernel for each instruction set the encoder's transform uses.
    std::vector<std::string> names, want = {"scalar", "sse2"};
    for (int v = 0; v < n; ++v) names.emplace_back(variants[v].name);
    if (__builtin_cpu_supports("avx2")) want.emplace_back("avx2");
    EXPECT_EQ(names, want) << "every kernel the processor runs is listed";
#endif
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(5);
    std::vector<uint8_t> picture(64 * 40), alpha(32 * 40);
    for (int round = 0; round < 200; ++round) {
        for (auto& b : picture) b = static_cast<uint8_t>(rng());
        for (auto& b : alpha) b = static_cast<uint8_t>(rng());
        for (int mode = 0; mode < 6; ++mode) {
            // 16 is a full macroblock, 9 leaves one line for the lower blocks, and the odd counts
            // leave a last line without a partner for chroma averaging.
            for (int lines : {16, 15, 9, 2, 1}) {
                alignas(32) int16_t expected[16][64], got[16][64];
                // Both arrays start with the same pattern, so samples that neither kernel writes
                // compare equal and a stray write by one of them shows up.
                std::memset(expected, 0x55, sizeof expected);
                // The odd offsets, 3 here and 1 for alpha, make the source unaligned, so a kernel
                // that needs aligned loads would fail.
                zephrin_load_macroblock_rows_scalar(mode, expected, picture.data() + 3, 64, lines);
                zephrin_load_alpha_block_rows_scalar(expected, alpha.data() + 1, 32);
                for (int v = 1; v < n; ++v) {
                    std::memset(got, 0x55, sizeof got);
                    variants[v].kernel(mode, got, picture.data() + 3, 64, lines);
                    variants[v].alpha(got, alpha.data() + 1, 32);
                    ASSERT_EQ(std::memcmp(got, expected, sizeof got), 0)
                        << variants[v].name << " mode " << mode << " lines " << lines;
                }
            }
        }
    }
}

TEST(ZephrinMacroblockLoader, SamplesAndFills) {
    // One 4:2:0 macroblock of 6 pixels by 3 lines: luma x8, chroma the mean of two lines, the
    // odd last chroma line alone, mid-grey right of and below the picture.
    std::vector<uint8_t> uyvy(12 * 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) {
            // Luma sits in the odd bytes. Pixel x = 2 of line y = 1 puts luma 12 in byte 17 and Cb
            // 41 in byte 16; odd pixels carry Cr, 200 throughout.
            uyvy[12 * y + 2 * x + 1] = static_cast<uint8_t>(10 * y + x);
            uyvy[12 * y + 2 * x] = static_cast<uint8_t>((x & 1) ? 200 : 40 + y);
        }
    alignas(32) int16_t blocks[16][64];
    zephrin_load_macroblock(0, blocks, uyvy.data(), 12, 6, 3, true);
    EXPECT_EQ(blocks[0][0], 0);
    // Row 2, column 5 of the block: luma 10 * 2 + 5 = 25, stored as 200.
    EXPECT_EQ(blocks[0][8 * 2 + 5], 8 * 25);
    EXPECT_EQ(blocks[0][6], 1024);      // right of the picture
    EXPECT_EQ(blocks[0][8 * 3], 1024);  // below it
    EXPECT_EQ(blocks[4][0], (8 * 40 + 8 * 41) >> 1);
    EXPECT_EQ(blocks[4][8], 8 * 42);  // line 2 alone
    // Six pixels carry three Cb samples, so column 3 is the first one filled, with 8 * 128.
    EXPECT_EQ(blocks[4][3], 1024);
    EXPECT_EQ(blocks[6][0], 8 * 200);
    EXPECT_EQ(blocks[4][16], 1024);
    // Alpha of a 6-pixel edge column, 3 rows: filled with 1023 beyond, never read beyond.
    std::vector<uint8_t> alpha(6 * 3, 255);
    zephrin_load_alpha_rows(blocks, alpha.data(), 6, 6, 3);
    EXPECT_EQ(blocks[12][0], 2040);
    EXPECT_EQ(blocks[12][6], 1023);
    EXPECT_EQ(blocks[12][8 * 3], 1023);
    // Block 14 covers the right eight columns and block 13 the lower eight rows. Both lie wholly
    // outside the 6 by 3 area, so they hold nothing but fill.
    EXPECT_EQ(blocks[14][0], 1023);
    EXPECT_EQ(blocks[13][0], 1023);
}
