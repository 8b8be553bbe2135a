/*
 * Pins the bit layout that the writers and the reader must agree on: fields are packed least
 * significant bit first, and bytes fill from bit 0 up. Each test points a writer or reader at its
 * own buffer with an init call, and every later put, read or skip continues from the bit position
 * the previous one left. Buffers prefilled with 0xEE show which bytes a put touches beyond its own
 * bits. The last test ties the pieces together by sending the same fields through both writers and
 * reading them back.
 */
#include "codecs/zephrin/bit_io.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Processing::QEL::Codecs;

TEST(ZephrinBitWriter, ByteFieldThenWideField) {
    uint8_t buf[8];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    zephrin_bit_writer w;
    zephrin_bit_writer_init(&w, buf);
    zephrin_bit_writer_put(&w, 0x5A, 8);
    zephrin_bit_writer_put(&w, 4, 24);
    EXPECT_EQ(zephrin_bit_writer_byte_count(&w), 4u);
    const uint8_t expected[5] = {0x5A, 0x04, 0x00, 0x00, 0x00};  // the second put also zeroes byte 4
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(expected, expected + 5));
    // The 24-bit put starts at byte 1 and may change nothing past byte 4, so callers need only
    // limited slack after the last field.
    EXPECT_EQ(buf[5], 0xEE);
}

TEST(ZephrinBitWriter, SingleBitsThenTenBitsThenAlign) {
    uint8_t buf[8];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    zephrin_bit_writer w;
    zephrin_bit_writer_init(&w, buf);
    for (int i = 0; i < 7; ++i) zephrin_bit_writer_put(&w, 1, 1);
    // Starts at bit 7 of byte 0 and ends at bit 17, so it covers three bytes; the byte count
    // rounds 17 bits up to 3.
    zephrin_bit_writer_put(&w, 0x3FF, 10);
    EXPECT_EQ(zephrin_bit_writer_position(&w), 17u);
    EXPECT_EQ(zephrin_bit_writer_byte_count(&w), 3u);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], 0x01);
    // Byte 3 holds no field bits, yet the put must have cleared its 0xEE fill.
    EXPECT_EQ(buf[3], 0x00);
    zephrin_bit_writer_align(&w);
    EXPECT_EQ(zephrin_bit_writer_position(&w), 24u);
}

TEST(ZephrinBitWriter, AlignAfterThreeBits) {
    uint8_t buf[8] = {};
    zephrin_bit_writer w;
    zephrin_bit_writer_init(&w, buf);
    zephrin_bit_writer_put(&w, 1, 3);
    zephrin_bit_writer_align(&w);
    EXPECT_EQ(zephrin_bit_writer_position(&w), 8u);
    EXPECT_EQ(buf[0], 0x01);
}

TEST(ZephrinBitWriter, WideFieldSevenBitsIntoAByte) {
    uint8_t buf[8] = {};
    zephrin_bit_writer w;
    zephrin_bit_writer_init(&w, buf);
    zephrin_bit_writer_put(&w, 0x55, 7);
    // 7 + 24 = 31 bits, so both fields still fit the single 32-bit word compared below.
    zephrin_bit_writer_put(&w, 0xABCDEF, 24);
    zephrin_bit_reader r;
    zephrin_bit_reader_init(&r, buf);
    EXPECT_EQ(zephrin_bit_reader_read(&r, 7), 0x55u);
    EXPECT_EQ(zephrin_bit_reader_read(&r, 24), 0xABCDEFu);
    uint32_t word = zephrin_detail::load_le32(buf);
    EXPECT_EQ(word, (0xABCDEFu << 7) | 0x55u);
}

TEST(ZephrinBitReader, ReadsFieldsAndAligns) {
    const uint8_t buf[8] = {0x5A, 0x04, 0x00, 0x00, 0, 0, 0, 0};
    zephrin_bit_reader r;
    zephrin_bit_reader_init(&r, buf);
    EXPECT_EQ(zephrin_bit_reader_read(&r, 8), 0x5Au);
    EXPECT_EQ(zephrin_bit_reader_read(&r, 24), 4u);
    EXPECT_EQ(zephrin_bit_reader_byte_count(&r), 4u);
    // Already on a byte boundary (bit 32), so this must not move; from bit 33 it must go up to 40.
    zephrin_bit_reader_align(&r);
    EXPECT_EQ(zephrin_bit_reader_position(&r), 32u);
    zephrin_bit_reader_seek(&r, 33);
    zephrin_bit_reader_align(&r);
    EXPECT_EQ(zephrin_bit_reader_position(&r), 40u);
}

TEST(ZephrinBitReader, Peek25SevenBitsIntoAByte) {
    uint8_t buf[8] = {};
    const uint32_t value = 0x1ABCDEF;  // 25 bits
    // The seven low bits are ones so that a peek which failed to shift them out would return a
    // wrong value; 7 + 25 fills the word exactly.
    zephrin_detail::store_le32(buf, (value << 7) | 0x7F);
    zephrin_bit_reader r;
    zephrin_bit_reader_init(&r, buf);
    zephrin_bit_reader_skip(&r, 7);
    EXPECT_EQ(zephrin_bit_reader_peek(&r, 25), value);
    EXPECT_EQ(zephrin_bit_reader_position(&r), 7u);
}

TEST(ZephrinBitReader, SkipBySliceLengthFindsNextSlice) {
    // Two slices: lengths 6 and 3 with filler bytes in the first.
    const uint8_t buf[16] = {0x06, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x03, 0x00, 0x00, 0, 0, 0, 0};
    zephrin_bit_reader r;
    zephrin_bit_reader_init(&r, buf);
    const uint32_t first = zephrin_bit_reader_peek(&r, 24);
    // A slice length counts its own three bytes: 6 is 3 length bytes plus 3 filler. The peek did
    // not advance, so skipping 48 bits from the slice start lands on byte 6.
    zephrin_bit_reader_skip(&r, uint64_t{first} * 8);
    EXPECT_EQ(zephrin_bit_reader_peek(&r, 24), 3u);
}

TEST(ZephrinBitIo, RandomFieldsRoundTripThroughBothWriters) {
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, unsigned>> fields(5000);
    for (auto& f : fields) {
        f.second = 1 + rng() % 24;
        // Masked to the field's width, since the value read back is compared with this one.
        f.first = rng() & ((1u << f.second) - 1);
    }
    // Three bytes hold the widest field, 24 bits; the extra 8 leave room for the bytes a put
    // clears past its end.
    std::vector<uint8_t> a(fields.size() * 3 + 8, 0xEE), b(a.size(), 0xEE);
    zephrin_bit_writer w;
    zephrin_bit_writer_init(&w, a.data());
    zephrin_bit_writer bw_base;
    zephrin_bit_writer_init(&bw_base, b.data());
    zephrin_block_writer bw;
    zephrin_block_writer_open(&bw, &bw_base);
    for (const auto& f : fields) {
        zephrin_bit_writer_put(&w, f.first, f.second);
        zephrin_block_writer_put(&bw, f.first, f.second);
    }
    ASSERT_EQ(zephrin_bit_writer_position(&w), zephrin_block_writer_position(&bw));
    const size_t bytes = zephrin_bit_writer_byte_count(&w);
    // The block writer is not closed first, so its puts must already have reached b. The last byte
    // is compared whole, including any bits above the final field.
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + bytes), std::vector<uint8_t>(b.begin(), b.begin() + bytes));
    zephrin_bit_reader r;
    zephrin_bit_reader_init(&r, a.data());
    for (const auto& f : fields) ASSERT_EQ(zephrin_bit_reader_read(&r, f.second), f.first);
}
