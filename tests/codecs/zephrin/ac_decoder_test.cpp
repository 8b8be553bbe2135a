#include "codecs/zephrin/ac_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/zephrin/decoder_stream_writer.h"

using namespace Processing::QEL::Codecs;
using zephrin_test::bit_string;

namespace {

struct result {
    int16_t block[64] = {};
    uint16_t mask = 0;
    uint64_t consumed = 0;
    bool damaged = false;
};

result decode(const bit_string& bits) {
    result r;
    std::vector<uint8_t> bytes = bits.bytes;
    zephrin_bit_cache c{};
    c.data = bytes.data();
    c.limit = static_cast<uint32_t>(bytes.size());
    zephrin_bit_cache_load_at(c, 0);
    r.mask = zephrin_decode_ac(r.block, c);
    r.consumed = zephrin_bit_cache_position(c);
    r.damaged = c.damaged;
    return r;
}

bit_string text(const char* s) {
    bit_string b;
    b.text(s);
    return b;
}

}  // namespace

TEST(ZephrinAcDecoder, CodesFromTheFormat) {
    struct {
        const char* name;
        bit_string bits;
        int raster, value;  // raster -1: nothing stored
        uint16_t mask;
    } cases[] = {
        {"end of block at once", text("0110"), -1, 0, 0},
        {"run 0 level +1", text("10 0 0110"), 1, 1, 0x01},
        {"run 0 level -1", text("10 1 0110"), 1, -1, 0x01},
        {"run 1 level -1", text("010 1 0110"), 8, -1, 0x02},
        {"added pair run 2 level 6", text("000000011000 0 0110"), 16, 6, 0x04},
        {"added pair run 1 level 20", text("0000000010111 1 0110"), 8, -20, 0x02},
        {"run 0 level 40, 15-bit code", text("000000000010000 1 0110"), 1, -40, 0x01},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const result r = decode(c.bits);
        EXPECT_FALSE(r.damaged);
        EXPECT_EQ(r.mask, c.mask);
        EXPECT_EQ(r.consumed, c.bits.n) << "must stop right after the end of block";
        for (int i = 1; i < 64; ++i) EXPECT_EQ(r.block[i], i == c.raster ? c.value : 0) << i;
    }
}

TEST(ZephrinAcDecoder, Escapes) {
    struct {
        int run;
        uint32_t field;
        int raster, value;
    } cases[] = {{0, 2048, 1, 0}, {0, 0, 1, -2048}, {0, 4095, 1, 2047}, {1, 2100, 8, 52}, {62, 2047, 63, -1}};
    for (const auto& c : cases) {
        bit_string b;
        b.text("000001");
        b.put(static_cast<uint32_t>(c.run), 6);
        b.put(c.field, 12);
        b.text("0110");
        const result r = decode(b);
        EXPECT_FALSE(r.damaged);
        EXPECT_EQ(r.block[c.raster], c.value);
        EXPECT_EQ(r.mask, 1u << (c.raster / 8)) << "a level-0 escape still marks its row";
        EXPECT_EQ(r.consumed, b.n);
    }
}

// Every run/level pair of the table, both signs, each followed by a second
// code so that the position after it is checked too.
TEST(ZephrinAcDecoder, EveryTableEntry) {
    for (const auto& rl : zephrin_run_level_codes) {
        for (int sign = 0; sign < 2; ++sign) {
            bit_string b;
            b.code(rl.code, rl.length);
            b.bit(static_cast<unsigned>(sign));
            b.text("10 0 0110");  // then +1 at the next position
            const result r = decode(b);
            ASSERT_FALSE(r.damaged) << int(rl.run) << "/" << int(rl.level);
            const int pos = 1 + rl.run;
            EXPECT_EQ(r.block[zephrin_zigzag_scan[pos]], sign ? -rl.level : rl.level);
            EXPECT_EQ(r.block[zephrin_zigzag_scan[pos + 1]], 1);
            EXPECT_EQ(r.consumed, b.n);
        }
    }
}

TEST(ZephrinAcDecoder, SixBitCodeThenEscapeThenMore) {
    bit_string b;
    b.text("000101 0");  // run 0 level 6
    b.text("000001");
    b.put(3, 6);
    b.put(2048 + 700, 12);
    b.text("010 1 0110");  // run 1 level -1
    const result r = decode(b);
    EXPECT_FALSE(r.damaged);
    EXPECT_EQ(r.block[zephrin_zigzag_scan[1]], 6);
    EXPECT_EQ(r.block[zephrin_zigzag_scan[5]], 700);
    EXPECT_EQ(r.block[zephrin_zigzag_scan[7]], -1);
    EXPECT_EQ(r.consumed, b.n);
}

TEST(ZephrinAcDecoder, FullBlockIsValidAndOneMoreIsDamage) {
    bit_string full;
    for (int i = 0; i < 63; ++i) full.text("10 0");
    bit_string over = full;
    full.text("0110");
    const result r = decode(full);
    EXPECT_FALSE(r.damaged);
    EXPECT_EQ(r.mask, 0xFF);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(r.block[i], 1);
    EXPECT_EQ(r.consumed, full.n);

    over.text("10 0 0110");
    EXPECT_TRUE(decode(over).damaged);
}

TEST(ZephrinAcDecoder, DamageEndsTheBlock) {
    struct {
        const char* name;
        bit_string bits;
        bool damaged;
    } cases[] = {
        {"twelve zeros", text("10 0 000000000000 0110"), true},
        {"run past 63", text("0000000000011011 0 0000000000011011 0 0000000000011011 0 0110"), true},
        {"escape run 63 then end", text("000001 111111 000000000001 0110"), false},
        {"escape run 63 then a code", text("000001 111111 000000000001 10 0 0110"), true},
        {"data runs out", text("10 0 10"), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const result r = decode(c.bits);
        EXPECT_EQ(r.damaged, c.damaged);
    }
}

// The decoder may be entered with the cache part-used (the DC code before it
// leaves anywhere up to 34 bits of the word consumed) and must hand back the
// exact position after the end of block, whatever the start.
TEST(ZephrinAcDecoder, AnyStartInTheCacheWordGivesTheSameBlock) {
    bit_string codes;
    codes.text("000101 0");  // run 0 level 6
    codes.text("000001");
    codes.put(3, 6);
    codes.put(2048 - 300, 12);        // escape: run 3 level -300
    codes.text("000000000010000 1");  // run 0 level -40, a long code
    codes.text("010 1 0110");         // run 1 level -1, end
    const result want = decode(codes);
    ASSERT_FALSE(want.damaged);
    for (unsigned used = 0; used <= 34; ++used) {
        for (unsigned lead_bytes : {0u, 1u, 5u}) {
            SCOPED_TRACE(testing::Message() << "used " << used << ", lead bytes " << lead_bytes);
            bit_string b;
            for (unsigned i = 0; i < 8 * lead_bytes + used; ++i) b.put(i & 1, 1);
            for (uint64_t i = 0; i < codes.n; ++i) b.put((codes.bytes[i / 8] >> (i % 8)) & 1, 1);
            b.put(0xA5, 8);
            std::vector<uint8_t> bytes = b.bytes;
            zephrin_bit_cache c{};
            c.data = bytes.data();
            c.limit = static_cast<uint32_t>(bytes.size());
            zephrin_bit_cache_load_at(c, 8 * lead_bytes);
            zephrin_bit_cache_consume(c, static_cast<int>(used));
            int16_t block[64] = {};
            const uint16_t mask = zephrin_decode_ac(block, c);
            EXPECT_FALSE(c.damaged);
            EXPECT_EQ(mask, want.mask);
            EXPECT_EQ(0, std::memcmp(block, want.block, sizeof block));
            EXPECT_EQ(zephrin_bit_cache_position(c), 8 * lead_bytes + used + codes.n);
            // The cache is left on the bits that follow, ready for the next DC code.
            EXPECT_EQ(zephrin_bit_cache_peek(c, 8), 0xA5u);
        }
    }
}

// Bits past the data read as zeros; a block cut inside an escape consumes
// some of them, and the position handed back must show it, since that is how
// the slice decoder sees the data ran out.
TEST(ZephrinAcDecoder, PositionPastTheDataStaysVisible) {
    bit_string b;
    b.text("10 0");
    b.text("000001");  // escape, cut short
    b.put(3, 6);
    result r = decode(b);
    EXPECT_TRUE(r.damaged);
    EXPECT_GT(r.consumed, 8 * b.bytes.size());
}

// Random bytes from an exact-size heap block, read from any start and in both refill modes where
// the mode applies: a block ends (done or damaged) without reading past the buffer (checked by
// AddressSanitizer) and within the bound a macroblock is allowed per block.
TEST(ZephrinAcDecoder, RandomBytesStayInsideTheirBuffer) {
    std::mt19937 rng(90);
    for (int i = 0; i < 3000; ++i) {
        const size_t size = i % 10 == 0 ? 4096 + rng() % 64 : rng() % 80;
        auto bytes = std::make_unique<uint8_t[]>(size + 1);
        for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(rng() >> (i % 3 == 0 ? 0 : 3));
        zephrin_bit_cache c{};
        c.data = bytes.get();
        c.limit = static_cast<uint32_t>(size);
        // Long buffers are read from their first bytes too, where no refill tests for the end.
        const uint64_t start = size == 0 ? 0 : rng() % (8 * (size > 4096 && i % 20 == 0 ? 64 : size));
        zephrin_bit_cache_load_at(c, start);
        int16_t block[64] = {};
        if (zephrin_far_from_the_end(c))
            zephrin_decode_ac<true>(block, c);
        else
            zephrin_decode_ac<false>(block, c);
        ASSERT_LE(zephrin_bit_cache_position(c), start + 65 * 24) << i;
    }
}
