/*
 * Drives the zephrin decoder with coded pictures and checks the samples it writes, byte for byte.
 * The streams come from three sources: test writers that return the coded bytes together with the
 * expected picture, the library's own encoder, and damaged or random bytes that have no expected
 * picture. Decoding goes through a small owner object for the decoder and padded output buffers,
 * whose gaps reveal stray writes. Where no expected picture exists, the same input is decoded more
 * than once, over differing backgrounds, with and without workers, or into a hash compared with a
 * stored value. Several tests deliberately keep one decoder for many inputs, so state left by one
 * picture is put to the test by the next.
 */
#include "codecs/zephrin/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "codecs/zephrin/camera_card.h"
#include "codecs/zephrin/decoder_stream_writer.h"
#include "codecs/zephrin/encoder.h"

using namespace Processing::QEL::Codecs;
using namespace zephrin_test;

namespace {

// Ties the decoder's lifetime to a scope. `ok` records whether init succeeded, and destroy runs
// only in that case, so a refused decoder is never torn down. Tests assert `ok` before they
// decode.
struct decoder_holder {
    zephrin_decoder d{};
    bool ok = false;
    decoder_holder(int type, int w, int h, bool progressive = true) {
        ok = zephrin_decoder_init_default(&d, type, w, h, false, progressive);
    }
    ~decoder_holder() {
        if (ok) zephrin_decoder_destroy(&d);
    }
};

// Output buffers with a gap after every row, all pre-set to the oracle's
// "untouched" byte, so that writes into the gaps or below the picture show.
struct output {
    // `stride` is in bytes of the picture, which takes two bytes a pixel; the alpha plane's rows
    // are `stride / 2` apart. The gap should therefore be even: width 35 with a gap of 6 gives
    // picture rows of 76 bytes and alpha rows of 38, that is 3 spare alpha bytes. These three are
    // declared before the vectors because the constructor sizes the vectors from `stride`, and
    // members are initialised in declaration order.
    int width, height, stride;
    std::vector<uint8_t> picture, alpha;
    output(int w, int h, int gap = 6)
        : width(w),
          height(h),
          stride(2 * w + gap),
          picture(static_cast<size_t>(stride) * h, expected_picture::kUntouched),
          alpha(static_cast<size_t>(stride / 2) * h, expected_picture::kUntouched) {}
    // The picture's rows without the gaps; gap bytes must still be untouched.
    ::testing::AssertionResult matches(const expected_picture& e, bool check_alpha) const {
        // The two sides are laid out differently: the decoded row starts at `y * stride`, the
        // expected one at `y * 2 * width`, since the expected picture has no gaps. Running `i` to
        // the full stride makes the gap bytes part of the comparison. The first mismatch ends the
        // search, so the message names the topmost wrong line.
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = &picture[static_cast<size_t>(y) * stride];
            for (int i = 0; i < stride; ++i) {
                const uint8_t want =
                    i < 2 * width ? e.uyvy[static_cast<size_t>(y) * 2 * width + i] : expected_picture::kUntouched;
                if (row[i] != want)
                    return ::testing::AssertionFailure()
                           << "picture byte " << i << " of line " << y << ": " << int(row[i]) << " != " << int(want);
            }
            // Callers pass false when they gave the decoder no alpha buffer; the alpha vector is
            // then not looked at.
            if (!check_alpha) continue;
            const uint8_t* arow = &alpha[static_cast<size_t>(y) * (stride / 2)];
            for (int i = 0; i < stride / 2; ++i) {
                const uint8_t want =
                    i < width ? e.alpha[static_cast<size_t>(y) * width + i] : expected_picture::kUntouched;
                if (arow[i] != want)
                    return ::testing::AssertionFailure()
                           << "alpha byte " << i << " of line " << y << ": " << int(arow[i]) << " != " << int(want);
            }
        }
        return ::testing::AssertionSuccess();
    }
};

// Hashes four small numbers into 32 well-spread bits. Unsigned arithmetic wraps by definition, so
// equal arguments give equal bits in every run. The offsets added to `b` and `c` keep a zero in
// those places from cancelling its multiplier, and the shifts at the end carry high bits down to
// the low ones that varied_block reads first.
uint32_t mix(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du ^ d * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 13);
}

// Block content that differs per block and per component: a DC level and,
// for some blocks, a few AC levels (run/level codes and escapes).
block_levels varied_block(int comp, int field, int x, int y) {
    // All choices below are cut from this one hash, so the content depends on nothing but the four
    // arguments. The field number is among them, which is what makes the two fields of one picture
    // differ.
    const uint32_t h = mix(static_cast<uint32_t>(comp), static_cast<uint32_t>(field), static_cast<uint32_t>(x),
                           static_cast<uint32_t>(y));
    block_levels b;
    // The DC level is a multiple of 8 from 0 to 2040: a low byte of 100 gives 800. The
    // extended-rows case divides it by 8 again for short DC and lands in 0 to 255 without a
    // remainder.
    b.dc = static_cast<int>(h % 256) * 8;
    // Bit 8 decides whether the block has AC levels at all, so both DC-only blocks and blocks with
    // coefficients turn up in one picture.
    if (h & 0x100) {
        int pos = 0;
        for (int i = 0; i < static_cast<int>((h >> 9) % 6) + 1; ++i) {
            // Each step is 1 to 9, so positions strictly increase and never touch position 0, the
            // DC. Six steps of 9 reach 54 at most, inside the 64 positions of a block.
            pos += 1 + static_cast<int>((h >> (12 + i)) % 9);
            if (pos > 63) break;
            // The range is -25 to 24. Zero is replaced because a run/level pair describes a
            // coefficient that is not zero.
            int level = static_cast<int>((h >> (3 * i)) % 50) - 25;
            if (level == 0) level = 45;  // an escape
            b.ac.emplace_back(pos, level);
        }
    }
    return b;
}

// A 32x64 two-field 4:2:2 picture of varied blocks.
written_picture two_field_picture() {
    // Type and quality stay at the writer's defaults; the tests that use this picture decode it as
    // type 2.
    standard_picture p;
    p.width = 32;
    p.height = 64;
    p.fields = true;
    p.source = varied_block;
    return write_standard(p);
}

}  // namespace

// The literal bytes serve twice: the test writer must reproduce them, and the decoder must turn
// them into grey. Checking both against fixed bytes matters because the other tests compare
// decoder and writer with each other, where a mistake common to both would not show.
TEST(ZephrinDecoder, TheFormatsGreyPicturesDecodeToMidGrey) {
    // 16x16 progressive 4:2:2 and 16x32 two-field 4:2:0 grey pictures, byte for byte.
    const std::vector<uint8_t> grey422 = {0x62, 0x04, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xB1, 0x58,
                                          0x2C, 0x86, 0x61, 0x18, 0x06, 0x03, 0x00, 0x00, 0x03,
                                          0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Bytes 1 to 3 are the second field's offset, low byte first: 0x15 is 21, the 4 header bytes
    // plus the 17 bytes the loop below appends for the first field. Each slice starts with a
    // 3-byte length that counts itself, so 0x08 covers 3 + 5 bytes and 0x03 is a slice with no
    // content.
    std::vector<uint8_t> grey420 = {0x62, 0x15, 0x00, 0x00};
    for (int f = 0; f < 2; ++f)
        grey420.insert(grey420.end(), {0x08, 0x00, 0x00, 0xB1, 0x58, 0x2C, 0x86, 0x61, 0x03, 0x00, 0x00, 0x03, 0x00,
                                       0x00, 0x03, 0x00, 0x00});
    grey420.insert(grey420.end(), {0, 0, 0, 0});

    struct {
        int type, height;
        bool fields;
        const std::vector<uint8_t>& bytes;
    } cases[] = {{2, 16, false, grey422}, {0, 32, true, grey420}};
    for (const auto& c : cases) {
        standard_picture p;
        p.type = c.type;
        p.height = c.height;
        p.fields = c.fields;
        // No block source is set, so the writer's default content is what has to come out as the
        // grey picture.
        EXPECT_EQ(write_standard(p).bytes, c.bytes) << "the test writer disagrees with the format";
        decoder_holder h(c.type, 16, c.height);
        ASSERT_TRUE(h.ok);
        // A gap of 0 leaves nothing but samples in the buffer, so the loop below can demand 128 of
        // every byte; mid-grey is 128 for Cb, Y and Cr alike.
        output out(16, c.height, 0);
        EXPECT_EQ(zephrin_decode_frame(&h.d, c.bytes.data(), c.bytes.size(), out.picture.data(), nullptr, out.stride),
                  0);
        for (size_t i = 0; i < out.picture.size(); ++i) ASSERT_EQ(out.picture[i], 128) << i;
        EXPECT_FALSE(h.d.damaged);
        // The holder was set up with `progressive` true in both cases, so this shows that a frame
        // call takes the flag from the picture it decodes.
        EXPECT_EQ(h.d.progressive, !c.fields);
    }
}

// Geometry: full rows, partial rows, right-edge columns, odd widths, fields
// that weave (odd heights among them, whose last line no field codes), all
// three type digits, with and without an alpha plane.
TEST(ZephrinDecoder, DecodesEveryGeometryExactly) {
    struct geometry {
        int type, width, height;
        bool fields;
    } cases[] = {
        {2, 16, 16, false},   {2, 40, 24, false}, {0, 48, 48, false}, {2, 8, 8, false},
        {7, 48, 40, false},   {2, 64, 50, true},  {2, 64, 33, true},  {0, 32, 64, true},
        {7, 40, 70, true},    {2, 39, 35, false}, {0, 38, 20, false}, {2, 32, 1080, true},
        {7, 1928, 32, false}, {7, 40, 35, true},  {0, 24, 3, true},   {7, 24, 1, true},
    };
    for (const auto& g : cases) {
        // The flag goes to the writer, to the decoder as a real or null alpha pointer, and to the
        // comparison. The three have to agree, because the expected alpha is compared only when a
        // plane was supplied.
        for (bool with_alpha : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "type " << g.type << " " << g.width << "x" << g.height
                                              << (g.fields ? " fields" : "") << (with_alpha ? " alpha" : ""));
            standard_picture p;
            p.type = g.type;
            p.width = g.width;
            p.height = g.height;
            p.fields = g.fields;
            p.quality = 90;
            p.source = varied_block;
            p.with_alpha_plane = with_alpha;
            const written_picture w = write_standard(p);
            // A new decoder for each geometry and alpha choice: width, height and type are fixed
            // at init.
            decoder_holder h(g.type, g.width, g.height);
            ASSERT_TRUE(h.ok);
            output out(g.width, g.height);
            zephrin_decode_frame(&h.d, w.bytes.data(), w.bytes.size(), out.picture.data(),
                                 with_alpha ? out.alpha.data() : nullptr, out.stride);
            EXPECT_FALSE(h.d.damaged);
            EXPECT_TRUE(out.matches(w.expected, with_alpha));
        }
    }
}

TEST(ZephrinDecoder, TwoFieldsWeaveIntoTheFrame) {
    const written_picture w = two_field_picture();
    // The header is 4 bytes long, so an offset above 4 proves that the writer put a first field's
    // data before the second field.
    ASSERT_GT(w.field1_offset, 4u);
    decoder_holder h(2, 32, 64);
    ASSERT_TRUE(h.ok);
    output frame(32, 64, 0);
    zephrin_decode_frame(&h.d, w.bytes.data(), w.bytes.size(), frame.picture.data(), nullptr, frame.stride);
    EXPECT_FALSE(h.d.progressive);
    ASSERT_TRUE(frame.matches(w.expected, false));
    // Field 0 holds the even lines: the frame's line 2k equals field line k.
    EXPECT_EQ(w.expected.uyvy[2 * 32 * 2 + 1], frame.picture[2 * 32 * 2 + 1]);
    EXPECT_NE(0, std::memcmp(&frame.picture[0], &frame.picture[64], 64)) << "fields must differ";
}

// A decoder set up for single fields (frame height twice the field's) is given
// field-sized outputs: a field call writes every line of the field and nothing
// below it, whatever the picture's first byte says and whatever an earlier
// frame call on the same decoder saw. Each output has a field's worth of guard
// rows under it, so a call that writes the frame's height shows in the guard.
TEST(ZephrinDecoder, FieldCallWritesTheFieldAndNoMore) {
    // Both sizes are odd on purpose. 35 pixels need three macroblock columns and 21 lines need two
    // macroblock rows, so the last column and the last row are partial. In the rows built below,
    // coded macroblocks and skips add up to three columns: 2 + 1 in the first, 1 + 1 + 1 in the
    // second.
    constexpr int kWidth = 35, kField = 21;
    extended_picture ext;
    ext.type = 7;
    ext.width = kWidth;
    ext.height = kField;
    ext.with_alpha_plane = true;
    std::vector<ext_block> b(12, ext_block{block_kind::plain, block_levels{700, {{2, 9}, {7, -30}}}});
    std::vector<ext_block> flagged(12, ext_block{block_kind::flag_plain, block_levels{1300, {{1, -4}}}});
    ext.rows = {ext_row{{ext_macroblock{0, false, false, b}, ext_macroblock{0, false, true, b}}, 1},
                ext_row{{ext_macroblock{1, true, false, flagged}}, 1}};
    const written_picture extended = write_extended(ext);
    struct field_case {
        const char* name;
        std::vector<uint8_t> bytes;
        const expected_picture* expected;  // null: only "every sample written" is known
    } cases[] = {
        {"extended header cut short", {0xC6, 0x00, 0x00, 0x00}, nullptr},
        {"extended picture of the field's size", extended.bytes, &extended.expected},
        {"field header, no slices", {0x62, 0x04, 0x00, 0x00}, nullptr},
        {"no data", {}, nullptr},
    };
    for (const auto& c : cases) {
        for (int field : {0, 1}) {
            for (bool after_frame_call : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << ", field " << field << (after_frame_call ? ", after a frame call" : ""));
                // The decoder is new in each round, so the optional frame call is the only history
                // it can have. It is set up with the frame's height of 42 lines, while the field
                // calls are to fill 21.
                decoder_holder h(7, kWidth, 2 * kField, false);
                ASSERT_TRUE(h.ok);
                if (after_frame_call) {
                    // A one-picture frame call marks the decoder progressive; the
                    // next field call must not take the frame's height from that.
                    output frame(kWidth, 2 * kField);
                    const std::vector<uint8_t> picture = {0x62, 0x04, 0x00, 0x00};
                    zephrin_decode_frame(&h.d, picture.data(), picture.size(), frame.picture.data(), frame.alpha.data(),
                                         frame.stride);
                }
                // Samples from the pass over the first background. The second pass must give the
                // same ones; a sample the decoder skips would keep its background and differ.
                std::vector<uint8_t> first;
                for (uint8_t background : {uint8_t{0x11}, expected_picture::kUntouched}) {
                    output out(kWidth, 2 * kField);  // rows kField.. are the guard
                    std::fill(out.picture.begin(), out.picture.end(), background);
                    std::fill(out.alpha.begin(), out.alpha.end(), background);
                    zephrin_decode_field(&h.d, c.bytes.data(), c.bytes.size(), out.picture.data(), out.alpha.data(),
                                         out.stride, field);
                    // The guard starts after 21 rows: at 76 bytes a row that is byte 1596 of the
                    // picture, and at 38 bytes a row byte 798 of the alpha plane.
                    const size_t field_bytes = static_cast<size_t>(out.stride) * kField;
                    const size_t field_alpha = static_cast<size_t>(out.stride / 2) * kField;
                    for (size_t i = field_bytes; i < out.picture.size(); ++i)
                        ASSERT_EQ(out.picture[i], background) << "picture written below the field, byte " << i;
                    for (size_t i = field_alpha; i < out.alpha.size(); ++i)
                        ASSERT_EQ(out.alpha[i], background) << "alpha written below the field, byte " << i;
                    // Only samples are collected, not the gaps, since the gaps rightly keep the
                    // background and would differ between the passes. One field gives 21 * (70 +
                    // 35) = 2205 bytes, so `first` can be empty only before the first pass.
                    std::vector<uint8_t> written;
                    for (int y = 0; y < kField; ++y) {
                        const auto row = out.picture.begin() + static_cast<ptrdiff_t>(y) * out.stride;
                        const auto arow = out.alpha.begin() + static_cast<ptrdiff_t>(y) * (out.stride / 2);
                        written.insert(written.end(), row, row + 2 * kWidth);
                        written.insert(written.end(), arow, arow + kWidth);
                    }
                    if (first.empty())
                        first = written;
                    else
                        EXPECT_EQ(first, written) << "field samples left unwritten";
                    // `matches` expects the untouched byte in the gaps, so it can be used only on
                    // the pass that had that byte as its background.
                    if (c.expected != nullptr && background == expected_picture::kUntouched) {
                        // Same width and default gap as `out`, hence the same stride: the field's
                        // rows are a plain prefix of the larger buffers and can be copied in one
                        // piece.
                        output field_only(kWidth, kField);
                        std::copy_n(out.picture.begin(), field_only.picture.size(), field_only.picture.begin());
                        std::copy_n(out.alpha.begin(), field_only.alpha.size(), field_only.alpha.begin());
                        EXPECT_TRUE(field_only.matches(*c.expected, true));
                    }
                }
            }
        }
    }
}

TEST(ZephrinDecoder, QualityByteSelectsTheMatrix) {
    // `byte` is what the header says, `quality` the matrix the decoder must end up with. Byte 30
    // is the case where they differ: the levels are written for quality 80, the header is then
    // changed to 30, and the samples still have to match while the picture is marked as delta.
    struct {
        int byte;
        int quality;
        bool delta;
    } cases[] = {{96, 96, false}, {60, 60, false}, {30, 80, true}, {100, 100, false}, {96, 96, false}};
    // One decoder takes all cases in turn. 96 comes first and again last, so a matrix left over
    // from the quality before it would give wrong samples.
    decoder_holder h(2, 32, 32);
    ASSERT_TRUE(h.ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        standard_picture p;
        p.width = p.height = 32;
        p.quality = c.quality;
        p.source = varied_block;
        written_picture w = write_standard(p);
        // Patched after writing, so the levels and the expected samples still belong to
        // `c.quality`.
        w.bytes[0] = static_cast<uint8_t>(c.byte);
        output out(32, 32);
        zephrin_decode_frame(&h.d, w.bytes.data(), w.bytes.size(), out.picture.data(), nullptr, out.stride);
        EXPECT_EQ(h.d.last_quality, c.quality);
        EXPECT_EQ(h.d.delta_picture, c.delta);
        EXPECT_TRUE(out.matches(w.expected, false));
    }
}

TEST(ZephrinDecoder, RefusesWhatItCannotDecode) {
    // Each case has one thing wrong: an unsupported type, a depth of 16, the delta flag, or a size
    // that is zero, negative or one above 16384. The remaining values are ones that other tests
    // decode.
    struct {
        int type, width, height, depth;
        bool delta;
    } cases[] = {{4, 16, 16, 0, false},  {9, 16, 16, 0, false},    {3, 16, 16, 0, false},
                 {2, 16, 16, 16, false}, {2, 16, 16, 0, true},     {2, 0, 16, 0, false},
                 {2, 16, -1, 0, false},  {2, 16385, 16, 0, false}, {7, 16, 16385, 0, false}};
    for (const auto& c : cases) {
        zephrin_decoder d{};
        EXPECT_FALSE(zephrin_decoder_init(&d, c.type, c.width, c.height, c.delta, true, c.depth));
        // A refused init must leave no row or worker behind, because nobody calls destroy on this
        // decoder.
        for (auto* r : d.rows) EXPECT_EQ(r, nullptr);
        for (auto* w : d.workers) EXPECT_EQ(w, nullptr);
    }
    decoder_holder h(2, 16, 16);
    ASSERT_TRUE(h.ok);
    output out(16, 16);
    const std::vector<uint8_t> grey(27, 0);
    // A stride too small for the width writes nothing.
    zephrin_decode_frame(&h.d, grey.data(), grey.size(), out.picture.data(), nullptr, 31);
    // 31 is one byte less than the 2 * 16 a row needs. The whole buffer is checked, gaps included.
    for (uint8_t b : out.picture) ASSERT_EQ(b, expected_picture::kUntouched);
}

// ---- extended pictures ----------------------------------------------------

TEST(ZephrinDecoder, ExtendedRowSyntax) {
    // Makes `n` equal blocks with a DC level and no AC. The default of 8 is a macroblock of type
    // 2; the alpha layout needs 12.
    auto blocks = [](block_kind k, int dc, int n = 8) {
        std::vector<ext_block> v(static_cast<size_t>(n));
        for (auto& b : v) b = ext_block{k, block_levels{dc, {}}};
        return v;
    };
    auto with_ac = [](block_kind k, int dc) { return ext_block{k, block_levels{dc, {{1, 3}, {4, -2}, {20, 60}}}}; };
    struct ext_case {
        const char* name;
        extended_picture p;
    };
    std::vector<ext_case> cases;
    {
        extended_picture p;  // skip run 0 before every macroblock, plain blocks
        p.width = 48;
        p.rows = {ext_row{{ext_macroblock{0, false, false, blocks(block_kind::plain, 800)},
                           ext_macroblock{0, false, false, {with_ac(block_kind::plain, 900)}},
                           ext_macroblock{0, false, false, blocks(block_kind::plain, 1200)}}}};
        cases.push_back({"plain", p});
    }
    {
        extended_picture p;  // block flags "0", "10", "11" and skips of 1, 3 and a trailing run
        p.width = 160;
        p.height = 24;
        // The values are, in order, skip_before, flags, alpha_flat and the blocks. With flags on,
        // each block announces its kind; the eight blocks mix all three kinds and include one with
        // AC levels, so a flag misread in one block shifts the reading of those after it.
        ext_macroblock flagged{
            2,
            true,
            false,
            {ext_block{block_kind::flag_plain, {640, {}}}, ext_block{block_kind::flag_flat, {}},
             ext_block{block_kind::flag_dc, {1800, {}}}, with_ac(block_kind::flag_plain, 400),
             ext_block{block_kind::flag_dc, {300, {}}}, ext_block{block_kind::flag_flat, {}},
             ext_block{block_kind::flag_plain, {1500, {}}}, ext_block{block_kind::flag_dc, {100, {}}}}};
        ext_macroblock after = flagged;
        after.skip_before = 1;
        // The picture is 160 / 16 = 10 columns wide. The second row fills it exactly with 3 + 1 +
        // 6. The first has used 2 + 1 + 1 + 1 = 5 columns when its trailing run of 30 comes, so
        // that run reaches past the right edge and must end with the row.
        p.rows = {ext_row{{flagged, after}, 30},
                  ext_row{{ext_macroblock{3, false, false, blocks(block_kind::plain, 256)}}, 6}};
        cases.push_back({"flags and skips", p});
    }
    {
        extended_picture p;  // skips of exactly 31 ("00000" then "1") and 30, odd width
        p.width = 16 * 70 + 5;
        // The width of 1125 makes 71 columns, the last one partial, and the row adds up to them:
        // 31 + 1 + 30 + 1 + 8. The two macroblocks have far-apart DC levels, so one placed a
        // column off is seen.
        p.rows = {ext_row{{ext_macroblock{31, false, false, blocks(block_kind::plain, 2000)},
                           ext_macroblock{30, false, false, blocks(block_kind::plain, 20)}},
                          8}};
        cases.push_back({"long skips", p});
    }
    {
        extended_picture p;  // alpha bit both ways, short DC
        p.type = 7;
        p.width = 21;
        p.height = 20;
        p.short_dc = true;
        p.with_alpha_plane = true;
        std::vector<ext_block> b(12);
        // The levels run from 40 to 40 + 17 * 11 = 227, which keeps them within the 0 to 255 used
        // for short DC, and differ from block to block so that swapped blocks show.
        for (int i = 0; i < 12; ++i) b[i] = ext_block{block_kind::plain, block_levels{40 + 17 * i, {}}};
        b[9].levels.ac = {{2, 5}};
        ext_macroblock opaque{0, false, true, b};
        ext_macroblock coded{0, false, false, b};
        ext_macroblock flagged{0, true, false, std::vector<ext_block>(12, ext_block{block_kind::flag_dc, {200, {}}})};
        p.rows = {ext_row{{coded, opaque}}, ext_row{{flagged, opaque}}};
        cases.push_back({"alpha and short DC", p});
    }
    for (auto& c : cases) {
        for (bool with_alpha : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (with_alpha ? " with alpha plane" : ""));
            // Overrides whatever the case set, so each picture is decoded both with an alpha
            // buffer and with a null pointer.
            c.p.with_alpha_plane = with_alpha;
            const written_picture w = write_extended(c.p);
            decoder_holder h(c.p.type, c.p.width, c.p.height);
            ASSERT_TRUE(h.ok);
            output out(c.p.width, c.p.height);
            zephrin_decode_frame(&h.d, w.bytes.data(), w.bytes.size(), out.picture.data(),
                                 with_alpha ? out.alpha.data() : nullptr, out.stride);
            EXPECT_TRUE(h.d.extended);
            EXPECT_FALSE(h.d.damaged);
            EXPECT_TRUE(out.matches(w.expected, with_alpha));
        }
    }
}

TEST(ZephrinDecoder, ExtendedRowsSplitIntoFourBands) {
    // Heights 1080 (68 rows: 17 each) and 80 (5 rows: 1, 1, 1, 2); every row
    // gets its own flat value, so a band that starts at the wrong row shows.
    for (int height : {80, 1080}) {
        extended_picture p;
        p.width = 32;
        p.height = height;
        // Rounded up, because a partial row at the bottom is coded as a full one: 1080 lines give
        // 68 rows, the last with only 8 visible lines.
        const int rows = (height + 15) / 16;
        for (int r = 0; r < rows; ++r) {
            // A DC of 8 * v gives a flat value of v. Row 0 gets 10, and each further row 3 more,
            // up to 211 in row 67, so no two rows share a value and none leaves the 8-bit range.
            std::vector<ext_block> b(8, ext_block{block_kind::plain, block_levels{8 * (10 + 3 * r), {}}});
            p.rows.push_back(ext_row{{ext_macroblock{0, false, false, b}}, 1});
        }
        const written_picture w = write_extended(p);
        decoder_holder h(2, 32, height);
        ASSERT_TRUE(h.ok);
        output out(32, height);
        zephrin_decode_frame(&h.d, w.bytes.data(), w.bytes.size(), out.picture.data(), nullptr, out.stride);
        EXPECT_TRUE(out.matches(w.expected, false)) << height;
    }
}

// ---- damaged input --------------------------------------------------------

TEST(ZephrinDecoder, MissingRightEdgeColumnIsDamagedAndGrey) {
    standard_picture p;
    p.width = 24;  // one column of full macroblocks and an 8-pixel right edge
    p.height = 16;
    // Flat content with the value 40, well away from the 128 that damage leaves behind, so decoded
    // and filled areas can be told apart.
    p.source = [](int, int, int, int) { return block_levels{8 * 40, {}}; };
    written_picture w = write_standard(p);
    // Cut slice 3 back to its 3-byte length: no right-edge entry is left.
    const size_t s3 = 4 + 0;  // slices 0..2 precede it
    // The walk starts at byte 4, right after the header, where slice 0 begins.
    size_t pos = s3;
    // A slice's length is 24 bits, low byte first, and includes its own 3 bytes, so adding it
    // leads straight to the next slice. Three steps leave `pos` at slice 3.
    for (int s = 0; s < 3; ++s) pos += w.bytes[pos] | (w.bytes[pos + 1] << 8) | (w.bytes[pos + 2] << 16);
    std::vector<uint8_t> cut(w.bytes.begin(), w.bytes.begin() + static_cast<ptrdiff_t>(pos));
    // The new slice 3 states a length of 3 and so has no content; the four zero bytes after it end
    // the picture as they do in the grey examples above.
    cut.insert(cut.end(), {3, 0, 0, 0, 0, 0, 0});
    decoder_holder h(2, 24, 16);
    ASSERT_TRUE(h.ok);
    output out(24, 16, 0);
    zephrin_decode_frame(&h.d, cut.data(), cut.size(), out.picture.data(), nullptr, out.stride);
    EXPECT_TRUE(h.d.damaged);
    for (int y = 0; y < 16; ++y) {
        // With no gap a row is 48 bytes, and the odd bytes are luma. The full column must keep its
        // decoded 40: losing slice 3 may cost only the right edge.
        for (int x = 0; x < 16; ++x) ASSERT_EQ(out.picture[y * 48 + 2 * x + 1], 40);
        for (int x = 16; x < 24; ++x) ASSERT_EQ(out.picture[y * 48 + 2 * x + 1], 128) << "stale right edge";
    }
}

TEST(ZephrinDecoder, ImpossibleCodesEndTheSliceInGrey) {
    standard_picture p;
    p.width = 64;
    p.height = 16;
    p.source = [](int, int, int x, int) { return block_levels{8 * (x < 16 ? 50 : 60), {{1, 1}}}; };
    written_picture w = write_standard(p);
    // Twelve zero bits where the first macroblock's AC codes begin.
    std::vector<uint8_t> bad = w.bytes;
    // Bytes 4 to 6 are the first slice's length, which stays valid, so it is the code inside the
    // slice that fails and not a length check.
    bad[8] = 0;
    bad[9] = 0;
    bad[10] = 0;
    decoder_holder h(2, 64, 16);
    ASSERT_TRUE(h.ok);
    output out(64, 16, 0);
    zephrin_decode_frame(&h.d, bad.data(), bad.size(), out.picture.data(), nullptr, out.stride);
    EXPECT_TRUE(h.d.damaged);
    // Codes have varying lengths, so after an impossible one the start of the next macroblock
    // cannot be found. The macroblocks behind the bad one are therefore expected grey too,
    // although their own bytes were not changed.
    for (int x = 0; x < 64; ++x) ASSERT_EQ(out.picture[2 * x + 1], 128) << x;
}

TEST(ZephrinDecoder, HeaderOffsetsAndLengthsAreChecked) {
    const written_picture w = two_field_picture();
    // Decoded over two different backgrounds: a byte that differs was never written.
    auto decode = [](std::vector<uint8_t> bytes) {
        // Both passes share this decoder, and `damaged` is read after the second. The comparison
        // of the passes applies to broken input as well: a rejected picture still has to fill the
        // whole output.
        decoder_holder h(2, 32, 64);
        std::vector<uint8_t> first;
        for (uint8_t background : {0x11, 0xEE}) {
            std::vector<uint8_t> picture(64 * 64, background);
            zephrin_decode_frame(&h.d, bytes.data(), bytes.size(), picture.data(), nullptr, 64);
            if (first.empty())
                first = picture;
            else
                EXPECT_EQ(first, picture) << "samples left unwritten, input size " << bytes.size();
        }
        return h.d.damaged;
    };
    EXPECT_FALSE(decode(w.bytes));
    // Overwrites a 24-bit field of the intact picture, low byte first. The tests use it at byte 1,
    // the second field's offset, and at byte 4, the first slice's length.
    auto patched = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = w.bytes;
        for (int i = 0; i < 3; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    EXPECT_TRUE(decode(patched(1, 0xFFFFFF))) << "second-field offset past the end";
    EXPECT_TRUE(decode(patched(1, 2))) << "second-field offset inside the header";
    EXPECT_TRUE(decode(patched(4, 0xFFFFFF))) << "slice length past the end";
    EXPECT_TRUE(decode(patched(4, 1))) << "slice length below its own 3 bytes";
    // An empty vector may hand over a null data pointer along with the size 0.
    EXPECT_TRUE(decode({}));
    EXPECT_TRUE(decode({0x62, 0x04}));
    EXPECT_TRUE(decode({0xC6, 0x10, 0x00, 0x20, 0x00}));  // extended header cut short
}

// Every prefix of real pictures, bit flips and random bytes: the decode must
// return with every read inside the input and every write inside the picture
// (checked by the sanitizers, the input held in an exact-size heap block).
TEST(ZephrinDecoder, TruncatedFlippedAndRandomInputStaysInBounds) {
    std::vector<written_picture> pictures;
    {
        standard_picture p;
        p.type = 7;
        p.width = 40;
        p.height = 36;
        p.fields = true;
        p.source = varied_block;
        pictures.push_back(write_standard(p));
        // The same description is reused, so quality and block source carry over from the picture
        // before; only type, width and fields change.
        p.type = 0;
        p.fields = false;
        p.width = 37;
        pictures.push_back(write_standard(p));
    }
    {
        extended_picture p;
        p.type = 7;
        p.width = 35;
        p.height = 40;
        std::vector<ext_block> b(12, ext_block{block_kind::flag_plain, block_levels{1000, {{3, 7}, {9, -40}}}});
        // 35 pixels are three columns. The first and last rows fill them exactly, with 1 + 1 + 1
        // and 2 + 1, while the middle row's trailing run of 3 is one more than the two columns
        // left.
        p.rows = {ext_row{{ext_macroblock{1, true, false, b}, ext_macroblock{0, false, true, b}}},
                  ext_row{{ext_macroblock{0, false, false, b}}, 3}, ext_row{{ext_macroblock{2, false, false, b}}}};
        pictures.push_back(write_extended(p));
    }
    {
        // Every coefficient an escape: about 2.3 KB a macroblock, so slices run past the
        // distance from their end beyond which the decoder reads without testing for it.
        standard_picture p;
        p.type = 7;
        p.width = 32;
        p.height = 64;
        p.source = [](int, int, int x, int y) {
            block_levels b{8 * (100 + (x + y) % 50), {}};
            // All 63 AC positions are set, so the 12 blocks of a macroblock hold 756 coefficients,
            // which at about 2.3 KB comes to some 3 bytes each.
            for (int pos = 1; pos < 64; ++pos) b.ac.emplace_back(pos, pos % 2 ? 300 : -300);
            return b;
        };
        pictures.push_back(write_standard(p));
    }
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(1234);
    // One limit of two seconds for the flipped and the random inputs together; a slow machine runs
    // fewer of them. The loop over prefixes has no limit and is always completed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto decode = [](decoder_holder& d, const std::vector<uint8_t>& bytes) {
        const int w = d.d.width, h = d.d.height;
        // No gap and no spare rows: the buffers end with the last sample, so a write beyond the
        // picture leaves the heap block and the address sanitizer reports it. They start out
        // zeroed on every call, which the determinism check below relies on.
        std::vector<uint8_t> picture(static_cast<size_t>(2 * w) * h), alpha(static_cast<size_t>(w) * h);
        auto input = std::make_unique<uint8_t[]>(bytes.size() + 1);  // exact size (+1 for empty input)
        std::copy(bytes.begin(), bytes.end(), input.get());
        zephrin_decode_frame(&d.d, input.get(), bytes.size(), picture.data(), alpha.data(), 2 * w);
        return picture;
    };
    for (const auto& pic : pictures) {
        decoder_holder d(pic.expected.type, pic.expected.width, pic.expected.height);
        ASSERT_TRUE(d.ok);
        // Streams of up to 4096 bytes are cut at every length, the empty one included. Larger ones
        // are cut at every 37th byte to bound the time.
        for (size_t n = 0; n <= pic.bytes.size(); n += pic.bytes.size() > 4096 ? 37 : 1)
            decode(d, std::vector<uint8_t>(pic.bytes.begin(), pic.bytes.begin() + static_cast<ptrdiff_t>(n)));
        for (int i = 0; i < 1500 && std::chrono::steady_clock::now() < deadline; ++i) {
            std::vector<uint8_t> b = pic.bytes;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                // The bit is picked from the whole stream, so headers and slice lengths are hit as
                // well as codes.
                const size_t bit = rng() % (b.size() * 8);
                b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            // The same decoder gets the same bytes twice. A difference would mean that state left
            // by an earlier picture, or the timing of the workers, had reached the samples.
            const auto first = decode(d, b);
            ASSERT_EQ(first, decode(d, b)) << "decoding is not deterministic";
        }
    }
    // Held by pointer, so that a decoder stays at one address and is destroyed exactly once even
    // when the vector grows.
    std::vector<std::unique_ptr<decoder_holder>> random_decoders;
    for (int i = 0; i < 6; ++i)
        random_decoders.push_back(std::make_unique<decoder_holder>(i % 3 == 0   ? 0
                                                                   : i % 3 == 1 ? 2
                                                                                : 7,
                                                                   8 + static_cast<int>(rng() % 60),
                                                                   1 + static_cast<int>(rng() % 70)));
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
        std::vector<uint8_t> b(rng() % 600);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        // Two bits of `i` choose how much of the header is fixed: nothing, the first byte, the
        // offset, or both. The offset of 4 is what a one-picture header carries, pointing directly
        // behind the header.
        if (b.size() > 4 && (i & 1)) b[0] = static_cast<uint8_t>(i % 3 == 0 ? 150 : 60);
        if (b.size() > 4 && (i & 2)) b[1] = 4, b[2] = 0, b[3] = 0;
        decode(*random_decoders[static_cast<size_t>(i) % random_decoders.size()], b);
    }
}

// Slices on the four workers give the samples of the sequential decode, for
// fields, extended bands and damaged pictures alike (also run under TSan).
TEST(ZephrinDecoderConcurrency, WorkersMatchTheSequentialDecode) {
    standard_picture p;
    p.type = 7;
    p.width = 72;
    p.height = 100;
    p.fields = true;
    p.source = varied_block;
    std::vector<std::vector<uint8_t>> inputs = {write_standard(p).bytes};
    p.fields = false;
    inputs.push_back(write_standard(p).bytes);
    // A copy of the progressive stream with one byte changed in the middle, so that the intact
    // start of the picture and the damage behind it are both compared.
    inputs.push_back(inputs.back());
    inputs.back()[inputs.back().size() / 2] ^= 0x5A;
    decoder_holder threaded(7, 72, 100), inline_(7, 72, 100);
    ASSERT_TRUE(threaded.ok && inline_.ok);
    // Must be cleared before the first decode. The two decoders are otherwise set up alike, so the
    // workers are the only difference between them.
    inline_.d.use_workers = false;
    // Repeated because threads may interleave differently each time, and because later rounds
    // start from the state that the damaged input left.
    for (int round = 0; round < 3; ++round) {
        for (const auto& bytes : inputs) {
            output a(72, 100), b(72, 100);
            zephrin_decode_frame(&threaded.d, bytes.data(), bytes.size(), a.picture.data(), a.alpha.data(), a.stride);
            zephrin_decode_frame(&inline_.d, bytes.data(), bytes.size(), b.picture.data(), b.alpha.data(), b.stride);
            // The gaps are compared as well; both outputs start from the same byte, so a stray
            // write by only one of the decoders shows.
            EXPECT_EQ(a.picture, b.picture);
            EXPECT_EQ(a.alpha, b.alpha);
            EXPECT_EQ(threaded.d.damaged, inline_.d.damaged);
        }
    }
}

// ---- pinned output --------------------------------------------------------

namespace {

// Every decode's picture and alpha buffers, gaps after the rows included, over one background,
// with the call's result and damage flag: a sample that moves, one left unwritten and one
// written into a gap all move the hash.
struct pinned_decodes {
    uint64_t hash = zephrin_test::fnv1a_start;
    int decodes = 0;
    // `field` -1: a frame call; 0 or 1: a field call, into a field-sized output.
    void decode(decoder_holder& h, const std::vector<uint8_t>& bytes, bool with_alpha, int field = -1) {
        h.d.use_workers = false;  // the same samples (see WorkersMatchTheSequentialDecode), without hand-overs
        auto input = std::make_unique<uint8_t[]>(bytes.size() + 1);  // exact size, as the bounds test holds it
        std::copy(bytes.begin(), bytes.end(), input.get());
        // A field output has just the field's lines, so here, unlike in the field test above, no
        // guard rows follow it.
        output out(h.d.width, field < 0 ? h.d.height : h.d.field_lines);
        uint8_t* alpha = with_alpha ? out.alpha.data() : nullptr;
        const int told =
            field < 0
                ? zephrin_decode_frame(&h.d, input.get(), bytes.size(), out.picture.data(), alpha, out.stride)
                : zephrin_decode_field(&h.d, input.get(), bytes.size(), out.picture.data(), alpha, out.stride, field);
        // The hash runs on from one decode to the next. Adding, removing or reordering decodes
        // within a case therefore changes its stored value even when no sample has moved.
        hash = zephrin_test::fnv1a(hash, out.picture.data(), out.picture.size());
        if (with_alpha) hash = zephrin_test::fnv1a(hash, out.alpha.data(), out.alpha.size());
        const uint8_t result[2] = {static_cast<uint8_t>(told), static_cast<uint8_t>(h.d.damaged)};
        hash = zephrin_test::fnv1a(hash, result, sizeof result);
        ++decodes;
    }
};

// The camera card coded by the library's encoder: two-field pictures (`progressive` false) as
// woven frames, with the alpha plane or, for the alpha layout, also without (opaque alpha).
std::vector<uint8_t> encoded_card(int type, int width, int height, int quality, bool progressive, bool with_alpha) {
    std::vector<uint8_t> uyvy, alpha;
    zephrin_test::camera_card(width, height, quality, uyvy, alpha);
    // Called here because a card may be coded before any decoder exists, as
    // OddWidthLastPixelUnwritten does.
    zephrin_init_tables_once();
    zephrin_encoder e{};
    // A refusal comes back as an empty stream, which callers have to assert against before
    // decoding.
    if (!zephrin_encoder_init(&e, type, width, height, quality, false, progressive, false)) return {};
    // Six bytes a pixel, with 16 added to each side so that tiny pictures get room too: 1x5 still
    // has 17 * 21 * 6 = 2142 bytes. The vector is cut to the coded size at the end.
    std::vector<uint8_t> out((static_cast<size_t>(width) + 16) * (static_cast<size_t>(height) + 16) * 6);
    const uint8_t* a = with_alpha ? alpha.data() : nullptr;
    const size_t n = progressive
                         ? zephrin_encode_progressive(&e, out.data(), out.size(), uyvy.data(), a, 2 * ptrdiff_t{width})
                         : zephrin_encode_interlaced(&e, out.data(), out.size(), uyvy.data(), a, 2 * ptrdiff_t{width});
    zephrin_encoder_destroy(&e);
    out.resize(n);
    return out;
}

}  // namespace

// The decoder's output pinned over what the codec tests cover: every layout it decodes, every
// quality step the encoder has, right edges, odd widths and heights, two woven fields and field
// calls, the extended row syntax, and damaged streams (cut, flipped, patched and random). Any
// change that moves a decoded sample moves one of these; a change meant only to go faster must
// leave every one as it is.
TEST(ZephrinDecoder, DecodedSamplesAreTheSamplesTheyHaveAlwaysBeen) {
    const int qualities[] = {52, 54, 58, 62, 66, 70, 74, 78, 82, 86, 88, 90, 92, 93, 94, 95, 96, 97, 98, 99};
    const int layouts[] = {0, 2, 7};
    struct pinned {
        const char* name;
        uint64_t hash;
        std::function<void(pinned_decodes&)> run;
    };
    // One stream per layout and quality (two for the alpha layout), each decoded with and
    // without an alpha plane.
    auto coded = [&](int width, int height, bool progressive, std::vector<int> qs) {
        // Captures by value, since the closure is run after the call that made it has returned and
        // its parameters are gone. An ASSERT in it ends only this closure; the case then goes on
        // to compare an incomplete hash and fails there as well.
        return [=](pinned_decodes& p) {
            for (const int type : layouts) {
                decoder_holder h(type, width, height);
                ASSERT_TRUE(h.ok);
                for (const int q : qs)
                    for (const bool coded_alpha : {true, false}) {
                        // Only type 7 is coded a second time without alpha. Each quality thus has
                        // four streams over the three layouts, and with two decodes each the full
                        // list of 20 qualities makes 160 decodes.
                        if (!coded_alpha && type != 7) continue;
                        const std::vector<uint8_t> bytes =
                            encoded_card(type, width, height, q, progressive, coded_alpha);
                        ASSERT_FALSE(bytes.empty());
                        p.decode(h, bytes, true);
                        p.decode(h, bytes, false);
                    }
            }
        };
    };
    const std::vector<int> all(std::begin(qualities), std::end(qualities));
    // Cut at every length up to 64 bytes and then at about a hundred more, 120 pictures with one to four
    // flipped bits, and the header's offset and first slice length spoilt.
    auto damaged = [&](int width, int height, bool progressive, int quality) {
        return [=](pinned_decodes& p) {
            // Seeded on each run, so a case gives the same damage wherever it stands in the list.
            // The generator goes on from layout to layout, and so do the flips.
            std::mt19937 rng(90);
            for (const int type : layouts) {
                const std::vector<uint8_t> bytes = encoded_card(type, width, height, quality, progressive, true);
                ASSERT_GT(bytes.size(), 64u);
                decoder_holder h(type, width, height);
                ASSERT_TRUE(h.ok);
                // For a stream of 9700 bytes the cuts are 0 to 63 and then every 100th byte from
                // 64 on, 97 more. Short cuts matter most because they fall into the header and the
                // first slice's length.
                for (size_t n = 0; n < bytes.size(); n += n < 64 ? 1 : bytes.size() / 97)
                    p.decode(h, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)), true);
                for (int i = 0; i < 120; ++i) {
                    std::vector<uint8_t> b = bytes;
                    for (int f = 0, flips = 1 + static_cast<int>(rng() % 4); f < flips; ++f) {
                        const size_t bit = rng() % (b.size() * 8);
                        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                    }
                    p.decode(h, b, i % 2 == 0);
                }
                // Each entry is a position and a 24-bit value. At byte 1, the second field's
                // offset, 4 is the value of a one-picture header; at byte 4, the first slice's
                // length, 3 is a slice with nothing after its length. The other values point past
                // the end or lie below the smallest valid one.
                for (const auto& [at, value] : std::vector<std::pair<size_t, uint32_t>>{
                         {1, 0xFFFFFF}, {1, 2}, {1, 4}, {4, 0xFFFFFF}, {4, 1}, {4, 3}}) {
                    std::vector<uint8_t> b = bytes;
                    for (int i = 0; i < 3; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
                    p.decode(h, b, true);
                }
            }
        };
    };
    const pinned cases[] = {
        {"176x144 progressive", 0x1eebe7fb499e3b7ull, coded(176, 144, true, all)},
        {"198x76 two fields, right edge", 0xf50ce22c3555cea8ull, coded(198, 76, false, all)},
        {"130x37 progressive, right edge, partial row", 0x363ece657baf32dbull, coded(130, 37, true, all)},
        {"1920x1080 progressive", 0xc81acba87bc882c5ull, coded(1920, 1080, true, {90})},
        {"17x17 progressive, odd width", 0xc856a658d9dd35abull, coded(17, 17, true, all)},
        {"183x45 two fields, odd width and height", 0xc49e4dee5a6d5c68ull, coded(183, 45, false, all)},
        {"33x20 progressive, odd width without a right edge", 0x9eea8d68716dbb3bull, coded(33, 20, true, {52, 90, 99})},
        {"1x5 and 3x3 progressive, no column coded", 0x9dba6ddec5e7c153ull,
         [&](pinned_decodes& p) {
             // Both sizes feed the same `p`, so one hash covers the two of them, in this order.
             coded(1, 5, true, {90})(p);
             coded(3, 3, true, {90})(p);
         }},
        {"field calls", 0x4f7dcf608b124c44ull,
         [&](pinned_decodes& p) {
             for (const auto& [width, height] : std::vector<std::pair<int, int>>{{198, 76}, {35, 42}})
                 for (const int type : layouts) {
                     // `progressive` is false, as field calls need, and the height is the frame's:
                     // 42 lines give fields of 21.
                     decoder_holder h(type, width, height, false);
                     ASSERT_TRUE(h.ok);
                     for (const int q : {52, 90, 99}) {
                         const std::vector<uint8_t> bytes = encoded_card(type, width, height, q, false, true);
                         for (const int field : {0, 1}) p.decode(h, bytes, true, field);
                     }
                 }
         }},
        {"extended rows", 0x1d2287f9e2e7cc9eull,
         [&](pinned_decodes& p) {
             for (const int type : layouts)
                 for (const int width : {48, 16 * 5 + 5, 21})
                     for (const bool short_dc : {false, true}) {
                         extended_picture e;
                         e.type = type;
                         e.width = width;
                         e.height = 40;
                         e.short_dc = short_dc;
                         e.quality = short_dc ? 60 : 96;
                         // Blocks in a macroblock of each layout. The writer is given exactly this
                         // many.
                         const int per_mb = type == 0 ? 6 : type == 2 ? 8 : 12;
                         const int columns = (width + 15) / 16;
                         for (int r = 0; r < 3; ++r) {
                             ext_row row;
                             for (int c = 0; c < columns; ++c) {
                                 ext_macroblock mb;
                                 // One macroblock of the middle row is skipped, where there is room.
                                 if (r == 1 && c == 1 && columns > 2) mb.skip_before = 1, ++c;
                                 mb.flags = (r + c) % 3 == 1;
                                 mb.alpha_flat = type == 7 && c == 1;
                                 for (int b = 0; b < per_mb; ++b) {
                                     // The arguments serve only as hash input here, so the layout
                                     // can stand in the place of a coordinate; it makes the
                                     // content differ between layouts.
                                     block_levels v = varied_block(b, r, c, type);
                                     if (short_dc) v.dc /= 8;
                                     // Without flags a block can only be plain. With them, the
                                     // sums with column and row spread the three kinds so that
                                     // neighbouring macroblocks do not repeat one pattern.
                                     const block_kind kind = !mb.flags          ? block_kind::plain
                                                             : (b + c) % 3 == 0 ? block_kind::flag_flat
                                                             : (b + r) % 3 == 0 ? block_kind::flag_dc
                                                                                : block_kind::flag_plain;
                                     mb.blocks.push_back(ext_block{kind, v});
                                 }
                                 row.macroblocks.push_back(mb);
                             }
                             e.rows.push_back(row);
                         }
                         decoder_holder h(type, width, e.height);
                         ASSERT_TRUE(h.ok);
                         const written_picture w = write_extended(e);
                         p.decode(h, w.bytes, true);
                         p.decode(h, w.bytes, false);
                         // Cut at two thirds, so that the damage falls among the later rows and
                         // the rows before it are still decoded.
                         std::vector<uint8_t> cut(w.bytes.begin(), w.bytes.begin() + w.bytes.size() * 2 / 3);
                         p.decode(h, cut, true);
                     }
         }},
        {"damaged, even width", 0xfe747820b677f956ull, damaged(176, 144, true, 96)},
        {"damaged, two fields with a right edge", 0xfd0768cc6cb285b3ull, damaged(198, 76, false, 90)},
        {"damaged, odd width", 0xd2d84d87294716bcull, damaged(37, 40, true, 98)},
        {"random bytes", 0xd6ebc5ac7b49aacdull,
         [&](pinned_decodes& p) {
             // Much like the random part of the bounds test, but with a fixed number of rounds and
             // no time limit: a loop ended by the clock would make the hash depend on the
             // machine's speed.
             std::mt19937 rng(1234);
             std::vector<std::unique_ptr<decoder_holder>> decoders;
             for (int i = 0; i < 6; ++i)
                 decoders.push_back(std::make_unique<decoder_holder>(layouts[i % 3], 8 + static_cast<int>(rng() % 60),
                                                                     1 + static_cast<int>(rng() % 70)));
             for (int i = 0; i < 600; ++i) {
                 std::vector<uint8_t> b(rng() % 600);
                 for (auto& x : b) x = static_cast<uint8_t>(rng());
                 if (b.size() > 4 && (i & 1)) b[0] = static_cast<uint8_t>(i % 3 == 0 ? 150 : 60);
                 if (b.size() > 4 && (i & 2)) b[1] = 4, b[2] = 0, b[3] = 0;
                 p.decode(*decoders[static_cast<size_t>(i) % decoders.size()], b, true);
             }
         }},
    };
    for (const pinned& c : cases) {
        // A new hash for each case, so that a change in one leaves the others as they are and the
        // failing names show which inputs are affected.
        pinned_decodes p;
        c.run(p);
        // The message prints the hash that was found in the form the table uses.
        EXPECT_EQ(p.hash, c.hash) << c.name << ": 0x" << std::hex << p.hash << std::dec << " over " << p.decodes
                                  << " decodes";
    }
}

// A field header codes no last pixel of an odd width; the decoder still writes it, repeating the
// pixel to its left (or mid-grey one pixel wide), before it tells a caller the line is final.
// Named after the fuzz case that found it unwritten.
TEST(ZephrinDecoder, OddWidthLastPixelUnwritten) {
    struct odd_case {
        int type, width, height;
        bool progressive;
        int field;  // -1: a frame call; 0 or 1: a field call on a decoder set up for fields
    } cases[] = {
        {2, 17, 17, true, -1},   // the fuzz case: no right-edge column
        {7, 39, 35, true, -1},   // a 6-pixel right-edge column
        {0, 33, 20, false, -1},  // two woven fields
        {7, 35, 42, false, 1},  {2, 1, 5, true, -1},
    };
    for (const odd_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " " << c.width << "x" << c.height
                                          << (c.progressive ? "" : " fields") << " field call " << c.field);
        const std::vector<uint8_t> bytes = encoded_card(c.type, c.width, c.height, 90, c.progressive, true);
        ASSERT_FALSE(bytes.empty());
        // Set up for single fields only where a field call follows. The two-field frame case keeps
        // `progressive` true and learns of its fields from the stream.
        decoder_holder h(c.type, c.width, c.height, c.field < 0);
        ASSERT_TRUE(h.ok);
        const int lines = c.field < 0 ? c.height : h.d.field_lines;
        std::vector<std::vector<uint8_t>> pictures, alphas;
        // Two backgrounds, because an unwritten sample could happen to equal one of them but
        // cannot equal both.
        for (const uint8_t background : {uint8_t{0x11}, uint8_t{0xEE}}) {
            output out(c.width, lines);
            std::fill(out.picture.begin(), out.picture.end(), background);
            std::fill(out.alpha.begin(), out.alpha.end(), background);
            // Each band told final must hold its last pixels already.
            struct told_lines {
                const output* out;
                uint8_t background;
                int lines = 0;
            } told{&out, background};
            // The lambda captures nothing, so it can convert to a plain function pointer; what it
            // needs comes through the context pointer. `told` and `done` have to live until the
            // decode call returns.
            const zephrin_lines_done done{[](void* context, int first, int n) {
                                              auto* t = static_cast<told_lines*>(context);
                                              t->lines += n;
                                              for (int y = first; y < first + n; ++y) {
                                                  // The last byte of the row without its gap is the
                                                  // luma of the last pixel, the one that no field
                                                  // codes.
                                                  const uint8_t* row = &t->out->picture[size_t(y) * t->out->stride];
                                                  EXPECT_NE(row[2 * t->out->width - 1], t->background) << y;
                                              }
                                          },
                                          &told};
            const int result = c.field < 0 ? zephrin_decode_frame(&h.d, bytes.data(), bytes.size(), out.picture.data(),
                                                                  out.alpha.data(), out.stride, &done)
                                           : zephrin_decode_field(&h.d, bytes.data(), bytes.size(), out.picture.data(),
                                                                  out.alpha.data(), out.stride, c.field, &done);
            EXPECT_FALSE(h.d.damaged);
            // A nonzero result promises that the callback has covered every line exactly once in
            // total; with zero it must not have reported any line.
            EXPECT_EQ(told.lines, result ? lines : 0);
            for (int y = 0; y < lines; ++y) {
                const uint8_t* row = &out.picture[size_t(y) * out.stride];
                const uint8_t* arow = &out.alpha[size_t(y) * (out.stride / 2)];
                // In an odd width the last pixel begins a new pair and has only Cb and Y. At width
                // 17 these are bytes 32 and 33. The pair before it is Cb, Y, Cr, Y at bytes 28 to
                // 31, so Cb repeats byte 28 and Y repeats byte 31.
                const int w = c.width;
                if (w > 1) {
                    ASSERT_EQ(row[2 * w - 2], row[2 * w - 6]) << "Cb of line " << y;
                    ASSERT_EQ(row[2 * w - 1], row[2 * w - 3]) << "Y of line " << y;
                    ASSERT_EQ(arow[w - 1], arow[w - 2]) << "alpha of line " << y;
                } else {
                    // One pixel has no left neighbour to repeat, so it becomes mid-grey and
                    // opaque.
                    ASSERT_EQ(row[0], 128);
                    ASSERT_EQ(row[1], 128);
                    ASSERT_EQ(arow[0], 255);
                }
            }
            pictures.push_back(out.picture);
            alphas.push_back(out.alpha);
        }
        // Over two backgrounds, only the gaps after the rows differ.
        for (int y = 0; y < lines; ++y) {
            // These strides repeat the default gap of `output`, 6 bytes after a picture row and 3
            // after an alpha row, and have to change together with it.
            const size_t row = size_t(y) * (2 * size_t(c.width) + 6), arow = size_t(y) * (size_t(c.width) + 3);
            for (int i = 0; i < 2 * c.width; ++i)
                ASSERT_EQ(pictures[0][row + i], pictures[1][row + i]) << y << " " << i;
            for (int i = 0; i < c.width; ++i) ASSERT_EQ(alphas[0][arow + i], alphas[1][arow + i]) << y << " " << i;
        }
    }
}
