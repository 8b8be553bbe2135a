/*
 * Checks the codec's constant tables for the properties a bit reader relies on, and for a few
 * known entries. The helpers turn a codeword into a string of binary digits or weigh its length,
 * so a whole code table can be tested for completeness and for clashing prefixes. Structural
 * checks and spot values back each other up: two swapped entries can keep a table's structure
 * intact and still decode wrongly. The tests share no state and can run in any order.
 */
#include "codecs/zephrin/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Processing::QEL::Codecs;

namespace {

// Most significant bit first, with leading zeros kept: code 0x1 of length 6 becomes "000001". A
// length of 0 gives no digits.
std::string bits_of(uint32_t code, unsigned length) {
    std::string s;
    for (unsigned i = length; i-- > 0;) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

// Kraft sum of a code, scaled by 2^16: exactly 65536 for a complete prefix code.
uint32_t kraft(const zephrin_codeword* codes, size_t n) {
    uint32_t sum = 0;
    // A codeword of length L takes 2^(16-L) of the 65536 slots, so one of nine bits counts 128.
    // Lengths must not exceed 16, or the shift count wraps.
    for (size_t i = 0; i < n; ++i) sum += 1u << (16 - codes[i].length);
    return sum;
}

bool prefix_free(const std::vector<std::string>& codes) {
    // Each pair is tried in both orders, so duplicates fail too. When codes[j] is the shorter
    // string the comparison is unequal, and the pair's other order decides.
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j)
            if (i != j && codes[j].compare(0, codes[i].size(), codes[i]) == 0) return false;
    return true;
}

}  // namespace

TEST(ZephrinTables, ZigzagIsAPermutationAndItsInverse) {
    bool seen[64] = {};
    for (int k = 0; k < 64; ++k) {
        const int i = zephrin_zigzag_scan[k];
        ASSERT_FALSE(seen[i]);
        seen[i] = true;
        EXPECT_EQ(zephrin_zigzag_position[i], k);
    }
    // The first row of the block lands on these scan positions; position 2 is raster 8.
    const int row0[8] = {0, 1, 5, 6, 14, 15, 27, 28};
    for (int u = 0; u < 8; ++u) EXPECT_EQ(zephrin_zigzag_position[u], row0[u]);
    EXPECT_EQ(zephrin_zigzag_scan[2], 8);
}

TEST(ZephrinTables, DefaultIntraMatrixCorners) {
    EXPECT_EQ(zephrin_default_intra_matrix[0], 8);
    EXPECT_EQ(zephrin_default_intra_matrix[7], 34);
    EXPECT_EQ(zephrin_default_intra_matrix[56], 27);
    EXPECT_EQ(zephrin_default_intra_matrix[63], 83);
    // Row 4, column 4 of the block in raster order, index 36.
    EXPECT_EQ(zephrin_default_intra_matrix[8 * 4 + 4], 32);
}

TEST(ZephrinTables, DcSizeCodesAreCompletePrefixCodes) {
    EXPECT_EQ(kraft(zephrin_dc_size_luma, 12), 65536u);
    EXPECT_EQ(kraft(zephrin_dc_size_chroma, 12), 65536u);
    EXPECT_EQ(bits_of(zephrin_dc_size_luma[0].code, zephrin_dc_size_luma[0].length), "100");
    EXPECT_EQ(bits_of(zephrin_dc_size_chroma[0].code, zephrin_dc_size_chroma[0].length), "00");
    EXPECT_EQ(bits_of(zephrin_dc_size_luma[11].code, zephrin_dc_size_luma[11].length), "111111111");
    EXPECT_EQ(bits_of(zephrin_dc_size_chroma[11].code, zephrin_dc_size_chroma[11].length), "1111111111");
}

TEST(ZephrinTables, RunLevelCodesArePrefixFreeWithEndAndEscape) {
    std::vector<std::string> codes;
    for (const auto& e : zephrin_run_level_codes) codes.push_back(bits_of(e.code, e.length));
    // End of block and escape must be distinguishable from the run and level codes, so they join
    // the same list.
    codes.push_back(bits_of(zephrin_end_of_block.code, zephrin_end_of_block.length));
    codes.push_back(bits_of(zephrin_escape.code, zephrin_escape.length));
    EXPECT_TRUE(prefix_free(codes));
    // No codeword starts with twelve zeros: a reader can treat that as damage.
    for (const auto& c : codes) EXPECT_NE(c.compare(0, 12, std::string(12, '0')), 0) << c;
}

TEST(ZephrinTables, RunLevelCodesKnownEntries) {
    auto find = [](int run, int level) -> std::string {
        for (const auto& e : zephrin_run_level_codes)
            if (e.run == run && e.level == level) return bits_of(e.code, e.length);
        return "";
    };
    EXPECT_EQ(find(0, 1), "10");
    EXPECT_EQ(find(1, 1), "010");
    EXPECT_EQ(find(0, 40), "000000000010000");
    EXPECT_EQ(find(0, 41), "");
    EXPECT_EQ(find(1, 20), "0000000010111");
    EXPECT_EQ(find(1, 21), "");
    EXPECT_EQ(find(2, 6), "000000011000");
    EXPECT_EQ(find(2, 12), "");
    EXPECT_EQ(find(3, 5), "000000011011");
    EXPECT_EQ(find(3, 6), "");
    EXPECT_EQ(find(31, 1), "0000000000011011");
    EXPECT_EQ(find(32, 1), "");
    // Levels of each run are listed without gaps from 1.
    int expected_level = 1, run = 0;
    for (const auto& e : zephrin_run_level_codes) {
        if (e.run != run) {
            EXPECT_EQ(e.run, run + 1);
            run = e.run;
            expected_level = 1;
        }
        EXPECT_EQ(e.level, expected_level++);
    }
    // Runs may rise only by one, so ending on 31 shows that none was skipped.
    EXPECT_EQ(run, 31);
}

TEST(ZephrinTables, ReverseBits) {
    EXPECT_EQ(zephrin_reverse_bits(0x6, 4), 0x6u);   // "0110" is its own mirror
    EXPECT_EQ(zephrin_reverse_bits(0x1, 6), 0x20u);  // escape "000001"
    EXPECT_EQ(zephrin_reverse_bits(0x4, 3), 0x1u);   // "100"
    EXPECT_EQ(zephrin_reverse_bits(0, 0), 0u);
}
