/*
 * Checks the last decoding step, where the 8-bit samples of a macroblock's blocks become
 * interleaved UYVY lines and separate alpha lines. The fixture builds a slice state, fills its
 * blocks with known samples and lets zephrin_select_writers set up the row state; a test then
 * calls a writer and compares the buffers. Luma is in blocks 0 to 3, Cb in 4 and 5, Cr in 6 and 7,
 * alpha in 12 to 15. Within luma and alpha, adding 1 moves to the lower block and adding 2 to the
 * right one.
 */
#include "codecs/zephrin/pixel_writers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codecs/zephrin/idct.h"

using namespace Processing::QEL::Codecs;

namespace {

// Marks bytes no writer has touched. A written byte of this same value would count as untouched,
// so test samples must avoid it.
constexpr uint8_t kBackground = 0xEE;

// A slice state whose blocks hold recognisable samples (all below 128, so
// never the background), writing into buffers with a gap after each line.
struct fixture {
    std::unique_ptr<zephrin_slice_state> slice = std::make_unique<zephrin_slice_state>();
    zephrin_row_state row{};
    std::vector<uint8_t> picture, alpha;
    // A macroblock fills 32 picture bytes and 16 alpha bytes per line, which leaves gaps of 8 and
    // 4 bytes that must keep the background.
    int stride = 40, alpha_stride = 20;
    fixture(int type, int width_left, int lines) {
        std::memset(static_cast<void*>(slice.get()), 0, sizeof *slice);
        // Block 3, row 2, column 5 holds 48 + 4 + 1 = 53, and the largest value is 112 + 14 + 1 =
        // 127. Blocks 8 to 15 repeat the values of 0 to 7.
        for (int b = 0; b < 16; ++b) set_block(b, [b](int r, int c) { return 16 * (b % 8) + 2 * r + (c % 2); });
        slice->type_digit = static_cast<uint8_t>(type);
        slice->width_left = static_cast<uint16_t>(width_left);
        slice->lines = static_cast<uint16_t>(lines);
        slice->stride = stride;
        slice->alpha_stride = alpha_stride;
        picture.assign(static_cast<size_t>(stride) * 16, kBackground);
        alpha.assign(static_cast<size_t>(alpha_stride) * 16, kBackground);
        slice->picture_out = picture.data();
        slice->alpha_out = alpha.data();
        row.slice = slice.get();
        // Comes last because the choice of writers is given the slice state filled in above.
        zephrin_select_writers(&row, slice.get());
    }
    template <typename F>
    void set_block(int b, F value) {
        // Reads and writes of samples go through zephrin_sample_offset, so the tests need not know
        // how a block orders its bytes.
        auto* bytes = reinterpret_cast<uint8_t*>(slice->blocks[b]);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) bytes[zephrin_sample_offset(r, c)] = static_cast<uint8_t>(value(r, c));
    }
    uint8_t sample(int b, int r, int c) const {
        return reinterpret_cast<const uint8_t*>(slice->blocks[b])[zephrin_sample_offset(r, c)];
    }
    const uint8_t* line(int l) const { return &picture[static_cast<size_t>(l) * stride]; }
    const uint8_t* alpha_line(int l) const { return &alpha[static_cast<size_t>(l) * alpha_stride]; }
    // Bytes of line l at or after `from` that were written.
    int written(const uint8_t* p, int from, int to) const {
        int n = 0;
        for (int i = from; i < to; ++i) n += p[i] != kBackground;
        return n;
    }
};

}  // namespace

TEST(ZephrinPixelWriters, FourTwoTwoInterleavesEveryLine) {
    fixture f(2, 16, 16);
    f.row.picture_writer(&f.row);
    // The writer moves the output on by 16 pixels of 2 bytes, ready for the next macroblock.
    EXPECT_EQ(f.slice->picture_out, f.picture.data() + 32);
    for (int l = 0; l < 16; ++l) {
        const int lower = l >= 8, r = l % 8;
        for (int i = 0; i < 8; ++i) {
            const uint8_t* p = f.line(l) + 4 * i;
            ASSERT_EQ(p[0], f.sample(4 + lower, r, i)) << l;
            ASSERT_EQ(p[2], f.sample(6 + lower, r, i)) << l;
            const int y0 = 2 * i, y1 = 2 * i + 1;
            ASSERT_EQ(p[1], f.sample((y0 >= 8 ? 2 : 0) + lower, r, y0 % 8));
            ASSERT_EQ(p[3], f.sample((y1 >= 8 ? 2 : 0) + lower, r, y1 % 8));
        }
        EXPECT_EQ(f.written(f.line(l), 32, f.stride), 0);
    }
}

TEST(ZephrinPixelWriters, ChromaRowsByLayout) {
    // 4:2:0: Cb rows 0x80 + row serve two lines each; 4:2:2: the lower block
    // (0x90 + row) takes over at line 8.
    fixture f420(0, 16, 16), f422(2, 16, 16);
    for (auto* f : {&f420, &f422}) {
        f->set_block(4, [](int r, int) { return 0x80 + r; });
        f->set_block(5, [](int r, int) { return 0x90 + r; });
        f->row.picture_writer(&f->row);
    }
    for (int l = 0; l < 16; ++l) {
        EXPECT_EQ(f420.line(l)[0], 0x80 + l / 2) << l;
        EXPECT_EQ(f422.line(l)[0], l < 8 ? 0x80 + l : 0x90 + l - 8) << l;
    }
}

TEST(ZephrinPixelWriters, NarrowWritersWriteExactlyTheirWidth) {
    // Odd widths end in half a group: width 5 is two whole groups plus the Cb and luma of a last
    // pixel, 10 bytes. Width 0 writes nothing, yet the output still has to move on.
    struct {
        int width, picture_bytes, alpha_bytes;
    } cases[] = {{5, 10, 5}, {6, 12, 6}, {1, 2, 1}, {15, 30, 15}, {0, 0, 0}};
    for (const auto& c : cases) {
        for (int type : {0, 2, 7}) {
            fixture f(type, c.width, 16);
            zephrin_row_state& r = f.row;
            r.picture_writer_narrow(&r);
            (type == 7 ? zephrin_write_alpha_narrow : zephrin_write_opaque_alpha_narrow)(&r);
            EXPECT_EQ(f.slice->picture_out, f.picture.data() + 32) << "the output moves on a macroblock";
            EXPECT_EQ(f.slice->alpha_out, f.alpha.data() + 16);
            for (int l = 0; l < 16; ++l) {
                // Counting over the whole stride, gap included, catches bytes written past the
                // width as well as bytes left out.
                ASSERT_EQ(f.written(f.line(l), 0, f.stride), c.picture_bytes) << c.width << " " << type;
                ASSERT_EQ(f.written(f.alpha_line(l), 0, f.alpha_stride), c.alpha_bytes) << c.width;
            }
        }
    }
}

TEST(ZephrinPixelWriters, AlphaAndPartialLines) {
    fixture f(7, 16, 12);
    zephrin_write_alpha(&f.row);
    for (int l = 0; l < 16; ++l) {
        if (l >= 12) {
            EXPECT_EQ(f.written(f.alpha_line(l), 0, f.alpha_stride), 0) << "line below the partial row";
            continue;
        }
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(f.alpha_line(l)[x], f.sample(12 + (x >= 8 ? 2 : 0) + (l >= 8), l % 8, x % 8));
    }
    // The alpha blocks hold samples here too, and the opaque writer must ignore them and put out
    // 255.
    fixture o(2, 16, 16);
    zephrin_write_opaque_alpha(&o.row);
    for (int l = 0; l < 16; ++l)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(o.alpha_line(l)[x], 255);
    fixture d(7, 16, 16);
    zephrin_discard_writer(&d.row);
    // Discarding does not even move the alpha output on, unlike the real writers.
    EXPECT_EQ(d.slice->alpha_out, d.alpha.data());
}

// A macroblock of flat colour blocks written from their samples alone gives the bytes the full
// writer gives from the filled blocks, for both chroma layouts and partial rows.
TEST(ZephrinPixelWriters, FlatWriterMatchesTheFullWriter) {
    for (int type : {0, 2}) {
        // 8 lines end exactly with the upper luma blocks and 9 take one line from the lower ones.
        // Odd counts also stop 4:2:0 halfway through a chroma row.
        for (int lines : {16, 9, 8, 3, 1}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << ", " << lines << " lines");
            fixture full(type, 16, lines), flat(type, 16, lines);
            for (int b = 0; b < 8; ++b) {
                // The values run from 33 to 236 in steps of 29, all different, so a mixed-up block
                // shows, and none equals the background.
                const uint8_t v = static_cast<uint8_t>(0x21 + 29 * b);
                full.set_block(b, [v](int, int) { return v; });
                // The blocks of this fixture keep their patterned samples, so a flat writer that
                // read them would give other bytes.
                flat.slice->flat_samples[b] = v;
            }
            full.row.picture_writer_full(&full.row);
            flat.row.picture_writer_flat(&flat.row);
            EXPECT_EQ(flat.slice->picture_out, flat.picture.data() + 32);
            // Compares whole buffers, so the gaps and the lines below a partial row must match
            // too.
            EXPECT_EQ(full.picture, flat.picture);
        }
    }
}
