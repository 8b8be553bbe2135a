/*
 * Checks the converters that only move or narrow samples: V210 unpacking, the YUY2/UYVY byte swap,
 * splitting UYVY into planes, 4:2:0 chroma reshaping, and 16-bit luma, chroma and alpha. Small
 * fixed inputs settle byte order and truncation. Loops over sizes, paddings and offsets then
 * compare each sample with its source and use guarded planes to catch writes outside the picture.
 * How odd widths and heights are treated differs between converters, and the expected write widths
 * record it.
 */
#include "convert/yuv_rearrange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/guarded_plane.h"

namespace {

// Builds the label for failed checks; 7x3 with pad 9 and offset 3 reads "7x3 pad 9 +3".
std::string at(int w, int h, int pad, int mis) {
    return std::to_string(w) + "x" + std::to_string(h) + " pad " + std::to_string(pad) + " +" + std::to_string(mis);
}

// Packs 10-bit samples into V210 words, three per word.
std::vector<uint8_t> v210(const std::vector<int>& samples) {
    // The sample count must be a multiple of 3, since each step reads i + 2, and each sample must
    // be below 1024 or it would spill into its neighbour's bits. Twelve samples make four words,
    // or 16 bytes: one group of 6 pixels.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < samples.size(); i += 3) {
        const uint32_t w = uint32_t(samples[i]) | uint32_t(samples[i + 1]) << 10 | uint32_t(samples[i + 2]) << 20 |
                           0xC0000000u;  // bits 30-31 ignored
        // Writes the low byte first, so the stream has the same layout whatever the byte order of
        // the host.
        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(w >> (8 * b)));
    }
    return out;
}

TEST(YuvRearrange, V210KnownValues) {
    // Word order Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5.
    const auto g = v210({1023, 514, 3, 4, 8, 12, 16, 20, 24, 28, 32, 36});
    uint8_t out[12 + 4];
    std::memset(out, 0xEE, sizeof out);
    convert_v210_to_uyvy_row(g.data(), out, 6);
    // Each 10-bit sample loses its two low bits without rounding: 1023 becomes 255, 514 becomes
    // 128 and 3 becomes 0. The samples already come in Cb Y Cr Y order, so their sequence does not
    // change.
    const uint8_t want[12] = {255, 128, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(0, std::memcmp(out, want, 12));
    EXPECT_EQ(0xEE, out[12]);
    std::memset(out, 0xEE, sizeof out);
    // A width of 2 takes part of a 6-pixel group: four bytes are written and the fifth must stay
    // 0xEE.
    convert_v210_to_uyvy_row(g.data(), out, 2);  // one pair
    EXPECT_EQ(0, std::memcmp(out, want, 4));
    EXPECT_EQ(0xEE, out[4]);
    // Padded rows start at their own group; packed rows give the same bytes through one call.
    std::vector<uint8_t> two_rows(g);
    // 16 bytes of zeros after the first group make a stride of 32. A reader that took the rows as
    // packed would turn them into zeros in the second output row.
    two_rows.insert(two_rows.end(), 16, 0);
    two_rows.insert(two_rows.end(), g.begin(), g.end());
    guarded_plane d(12, 2, 4);
    convert_v210_to_uyvy(two_rows.data(), 32, d.data(), d.stride(), 6, 2);
    ASSERT_TRUE(d.untouched_outside(12));
    // The second row is the one compared, because its position depends on both strides.
    EXPECT_EQ(0, std::memcmp(d.row(1), want, 12));
    std::vector<uint8_t> packed(g);
    packed.insert(packed.end(), g.begin(), g.end());
    uint8_t one[24];
    convert_v210_to_uyvy(packed.data(), 16, one, 12, 6, 2);
    EXPECT_EQ(0, std::memcmp(one + 12, want, 12));
}

// Each pixel is two bytes that trade places, so no pair is needed and an odd last pixel is
// converted too.
TEST(YuvRearrange, SwapIsItsOwnInverseAndTakesOddWidths) {
    for (int w : {1, 7, 40, 67})
        for (int pad : {0, 6}) {
            guarded_plane s(2 * w, 3, pad, 1), d(2 * w, 3, pad, 2), back(2 * w, 3, pad);
            s.fill(-1, uint32_t(w));
            convert_yuy2_to_uyvy(s.data(), s.stride(), d.data(), d.stride(), w, 3);
            ASSERT_TRUE(d.untouched_outside(2 * w));
            for (int r = 0; r < 3; ++r)
                for (int i = 0; i < w; ++i) {
                    ASSERT_EQ(s.row(r)[2 * i], d.row(r)[2 * i + 1]);
                    ASSERT_EQ(s.row(r)[2 * i + 1], d.row(r)[2 * i]);
                }
            // Applying the swap to its own output must return the source, so one routine serves
            // both directions.
            swap_yuy2_uyvy(d.data(), d.stride(), back.data(), back.stride(), w, 3);
            for (int r = 0; r < 3; ++r) ASSERT_EQ(0, std::memcmp(s.row(r), back.row(r), 2 * w));
        }
}

TEST(YuvRearrange, UyvySplitsIntoPlanes) {
    enum class to { nv16, nv12, i422, i420 };
    for (to t : {to::nv16, to::nv12, to::i422, to::i420})
        for (int w : {0, 1, 2, 7, 32, 33, 66, 130})
            for (int h : {0, 1, 2, 3, 5})
                for (int pad : {0, 9})
                    for (int mis : {0, 3}) {
                        const bool is420 = t == to::nv12 || t == to::i420, nv = t == to::nv12 || t == to::nv16;
                        // Chroma rows are rounded up for 4:2:0: height 5 gives 3 rows, taken from
                        // source rows 0, 2 and 4. A height of 1 still yields one chroma row.
                        const int crows = is420 ? (h + 1) / 2 : h, pairs = w / 2;
                        guarded_plane s(2 * w, h, pad, mis, 1), y(w, h, pad, mis, 2);
                        // u is the interleaved CbCr plane for the nv formats and the Cb plane
                        // otherwise. v is allocated in either case, so that the nv formats can be
                        // shown to leave it alone.
                        guarded_plane u(nv ? w : w / 2, crows, pad, 1, 3), v(w / 2, crows, pad, 2, 4);
                        s.fill(-1, uint32_t(w * 31 + h));
                        switch (t) {
                            case to::nv16:
                                convert_uyvy_to_nv16(s.data(), s.stride(), y.data(), y.stride(), u.data(), u.stride(),
                                                     w, h);
                                break;
                            case to::nv12:
                                convert_uyvy_to_nv12(s.data(), s.stride(), y.data(), y.stride(), u.data(), u.stride(),
                                                     w, h);
                                break;
                            case to::i422:
                                convert_uyvy_to_i422(s.data(), s.stride(), y.data(), y.stride(), u.data(), u.stride(),
                                                     v.data(), v.stride(), w, h);
                                break;
                            case to::i420:
                                convert_uyvy_to_i420(s.data(), s.stride(), y.data(), y.stride(), u.data(), u.stride(),
                                                     v.data(), v.stride(), w, h);
                                break;
                        }
                        const std::string where = std::to_string(int(t)) + " " + at(w, h, pad, mis);
                        // All planes stop at whole pairs. Width 7 writes 6 luma bytes and 3
                        // samples of each chroma, and the seventh luma byte stays as it was.
                        ASSERT_TRUE(y.untouched_outside(2 * pairs)) << where;
                        ASSERT_TRUE(u.untouched_outside(nv ? 2 * pairs : pairs)) << where;
                        ASSERT_TRUE(v.untouched_outside(nv ? 0 : pairs)) << where;
                        for (int r = 0; r < h; ++r)
                            for (int k = 0; k < pairs; ++k) {
                                // One pair is Cb, Y0, Cr, Y1, so luma sits at bytes 1 and 3 and
                                // chroma at bytes 0 and 2.
                                const uint8_t* p = s.row(r) + 4 * k;
                                ASSERT_EQ(p[1], y.row(r)[2 * k]) << where;
                                ASSERT_EQ(p[3], y.row(r)[2 * k + 1]) << where;
                                if (is420 && r % 2 == 1) continue;  // odd rows' chroma is dropped
                                // Only even rows get this far, so rows 0, 2 and 4 map to chroma
                                // rows 0, 1 and 2.
                                const int cr = is420 ? r / 2 : r;
                                ASSERT_EQ(p[0], nv ? u.row(cr)[2 * k] : u.row(cr)[k]) << where;
                                ASSERT_EQ(p[2], nv ? u.row(cr)[2 * k + 1] : v.row(cr)[k]) << where;
                            }
                    }
}

TEST(YuvRearrange, FourTwoZeroChromaInterleavedAndWidened) {
    // 4 x 2 with u = 10, 11 and v = 20, 21.
    const uint8_t y[8] = {1, 2, 3, 4, 5, 6, 7, 8}, u[2] = {10, 11}, v[2] = {20, 21};
    uint8_t dy[8], duv[4];
    convert_i420_to_nv12(y, 4, u, 2, v, 2, dy, 4, duv, 4, 4, 2);
    const uint8_t want[4] = {10, 20, 11, 21};
    EXPECT_EQ(0, std::memcmp(duv, want, 4));
    EXPECT_EQ(0, std::memcmp(dy, y, 8));

    for (int w : {1, 6, 40, 41})
        for (int h : {1, 2, 5})
            for (int pad : {0, 7}) {
                // The sources hold chroma rounded up, but the conversions use h / 2 rows. At
                // height 5 there are 3 source rows and the last is not used.
                const int cw = w / 2, crows_in = (h + 1) / 2;
                guarded_plane sy(w, h, pad, 1), su(cw, crows_in, pad), sv(cw, crows_in, pad, 3), suv(w, crows_in, pad);
                for (auto* p : {&sy, &su, &sv, &suv}) p->fill(-1, uint32_t(w + h));
                // The chroma destinations have only the rows that may be written: for height 5, 2
                // rows in NV12 and 4 in NV16. At height 1 they have none, so any chroma write
                // lands in the guard bytes.
                guarded_plane dy12(w, h, pad), duv12(w, h / 2, pad), dy16(w, h, pad), duv16(w, 2 * (h / 2), pad);
                guarded_plane ny(w, h, pad), nuv(w, 2 * (h / 2), pad);
                convert_i420_to_nv12(sy.data(), sy.stride(), su.data(), su.stride(), sv.data(), sv.stride(),
                                     dy12.data(), dy12.stride(), duv12.data(), duv12.stride(), w, h);
                convert_i420_to_nv16(sy.data(), sy.stride(), su.data(), su.stride(), sv.data(), sv.stride(),
                                     dy16.data(), dy16.stride(), duv16.data(), duv16.stride(), w, h);
                convert_nv12_to_nv16(sy.data(), sy.stride(), suv.data(), suv.stride(), ny.data(), ny.stride(),
                                     nuv.data(), nuv.stride(), w, h);
                const std::string where = at(w, h, pad, 0);
                for (auto* p : {&dy12, &dy16, &ny}) ASSERT_TRUE(p->untouched_outside(w)) << where;
                // From separate planes, chroma is written in whole pairs: 40 bytes at width 41.
                ASSERT_TRUE(duv12.untouched_outside(2 * cw)) << where;
                ASSERT_TRUE(duv16.untouched_outside(2 * cw)) << where;
                // NV12 to NV16 copies whole chroma rows, so at width 41 all 41 bytes are written,
                // the odd one included.
                ASSERT_TRUE(nuv.untouched_outside(w)) << where;
                for (int r = 0; r < h; ++r) ASSERT_EQ(0, std::memcmp(sy.row(r), dy12.row(r), w)) << where;
                for (int r = 0; r < h / 2; ++r) {
                    for (int k = 0; k < cw; ++k) {
                        const uint8_t pair[2] = {su.row(r)[k], sv.row(r)[k]};
                        ASSERT_EQ(0, std::memcmp(pair, duv12.row(r) + 2 * k, 2)) << where;
                        // NV16 has a chroma row for each luma row, so source row r is repeated in
                        // rows 2r and 2r + 1 without interpolation.
                        ASSERT_EQ(0, std::memcmp(pair, duv16.row(2 * r) + 2 * k, 2)) << where;
                        ASSERT_EQ(0, std::memcmp(pair, duv16.row(2 * r + 1) + 2 * k, 2)) << where;
                    }
                    ASSERT_EQ(0, std::memcmp(suv.row(r), nuv.row(2 * r), w)) << where;
                    ASSERT_EQ(0, std::memcmp(suv.row(r), nuv.row(2 * r + 1), w)) << where;
                }
            }
}

TEST(YuvRearrange, SixteenBitKnownValues) {
    // Strides are in bytes even where the samples are 16-bit: 4 words make a stride of 8. The high
    // byte is kept and the low one dropped without rounding, so 0x80FF gives 128 and 0x00FF gives
    // 0.
    const uint16_t words[4] = {0x80FF, 0x00FF, 0xFF00, 0x1234};
    uint8_t narrow[4];
    convert_alpha16_to_alpha8(words, 8, narrow, 4, 4, 1);
    const uint8_t want[4] = {128, 0, 255, 0x12};
    EXPECT_EQ(0, std::memcmp(narrow, want, 4));
    uint16_t wide[2];
    const uint8_t bytes[2] = {255, 1};
    convert_alpha8_to_alpha16(bytes, 2, wide, 4, 2, 1);
    // Widening puts the byte in the high half and leaves the low half zero, so 255 becomes 0xFF00
    // and not 0xFFFF.
    EXPECT_EQ(0xFF00, wide[0]);
    EXPECT_EQ(0x0100, wide[1]);
    // The samples sit in the low 10 bits and are shifted right by 2. 1024 is outside that range
    // and wraps instead of saturating: 1024 >> 2 is 256, whose low byte is 0.
    const uint16_t tens[4] = {1023, 4, 3, 1024};
    uint8_t eight[4];
    convert_plane10_to_plane8(tens, 8, eight, 4, 4, 1);
    const uint8_t want10[4] = {255, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(eight, want10, 4));
}

// Readers of 16-bit planes, like the writers, step an odd stride rounded down to whole words:
// the rows are never read at an odd address, and the picture is the one at the even stride.
TEST(YuvRearrange, SixteenBitReadersStepOddStridesInWholeWords) {
    constexpr int w = 6, h = 3;
    std::vector<uint16_t> y16(w * h), uv16(w * h);
    for (size_t i = 0; i < y16.size(); ++i) {
        // The largest values before the shift are 640 here and 908 for chroma, so they fit 10 bits
        // and the shift by 6 loses nothing in 16.
        y16[i] = uint16_t((i * 37 + 11) << 6);
        uv16[i] = uint16_t((i * 53 + 7) << 6);
    }
    // 13 bytes must act as 12. The buffers hold exactly 36 bytes; stepping the full 13 would start
    // the third row at byte 26 and read to byte 38, past the end.
    const int even_stride = 2 * w, odd_stride = 2 * w + 1;
    std::vector<uint8_t> want(2 * w * h), got(2 * w * h);
    convert_p216_to_uyvy(y16.data(), even_stride, uv16.data(), even_stride, want.data(), 2 * w, w, h);
    convert_p216_to_uyvy(y16.data(), odd_stride, uv16.data(), odd_stride, got.data(), 2 * w, w, h);
    EXPECT_EQ(got, want) << "P216 to UYVY";
    std::vector<uint8_t> narrow_want(w * h), narrow_got(w * h);
    convert_alpha16_to_alpha8(y16.data(), even_stride, narrow_want.data(), w, w, h);
    convert_alpha16_to_alpha8(y16.data(), odd_stride, narrow_got.data(), w, w, h);
    EXPECT_EQ(narrow_got, narrow_want) << "16-bit alpha to 8";
    // The samples here do not sit in the low 10 bits, so the output has no meaning as a picture;
    // only equality between the two strides is tested.
    convert_plane10_to_plane8(uv16.data(), even_stride, narrow_want.data(), w, w, h);
    convert_plane10_to_plane8(uv16.data(), odd_stride, narrow_got.data(), w, w, h);
    EXPECT_EQ(narrow_got, narrow_want) << "10-bit plane to 8";
}

TEST(YuvRearrange, P216AndUyvyRoundTripAndStrides) {
    for (int w : {1, 2, 5, 16, 33, 64})
        for (int h : {0, 1, 3})
            for (int pad : {0, 6, 1})  // 1: a 16-bit stride of odd bytes is stepped in whole words
                for (int mis : {0, 2}) {
                    const std::string where = at(w, h, pad, mis);
                    const int pairs = w / 2;
                    guarded_plane uyvy(2 * w, h, pad, mis, 1);
                    uyvy.fill(-1, uint32_t(w * 3 + h));
                    // Clearing the low bit of the padding and offset keeps the words at even
                    // addresses. With pad 1 these planes are packed, with a stride of 2 * w.
                    guarded_plane y16(2 * w, h, pad & ~1, mis & ~1, 2), uv16(2 * w, h, pad & ~1, 0, 3);
                    const int wide_stride = 2 * w + pad;  // odd for pad 1: the writer uses 2 * w
                    // For pad 1 both planes are given a stride of 2 * w + 1 while their rows
                    // really lie 2 * w apart. The rows line up only if the writer rounds down;
                    // otherwise the comparison below fails from the second row on.
                    convert_uyvy_to_p216(uyvy.data(), uyvy.stride(), y16.words(), wide_stride, uv16.words(),
                                         pad == 1 ? wide_stride : uv16.stride(), w, h);
                    ASSERT_TRUE(y16.untouched_outside(4 * pairs)) << where;
                    ASSERT_TRUE(uv16.untouched_outside(4 * pairs)) << where;
                    for (int r = 0; r < h; ++r)
                        for (int i = 0; i < 2 * pairs; ++i) {
                            // Copies the two bytes into a variable, so the check itself needs no
                            // aligned or typed access to the byte storage.
                            uint16_t yw, cw;
                            std::memcpy(&yw, y16.row(r) + 2 * i, 2);
                            std::memcpy(&cw, uv16.row(r) + 2 * i, 2);
                            // Each byte lands in the high half with a zero low half: 0x12 becomes
                            // 0x1200.
                            ASSERT_EQ(uyvy.row(r)[2 * i + 1] << 8, yw) << where;
                            ASSERT_EQ(uyvy.row(r)[2 * i] << 8, cw) << where;
                        }
                    // Back: the picture returns byte for byte (whole pairs; the odd pixel's bytes too
                    // once its words are set).
                    for (int r = 0; r < h && w % 2; ++r) {
                        // Converting to P216 skips the odd last pixel, but converting back covers
                        // the full width. Without these words the random fill would come back
                        // instead. At width 5 they are built from byte 9 for luma and byte 8 for
                        // chroma.
                        const uint16_t yw = uint16_t(uyvy.row(r)[2 * w - 1] << 8),
                                       cw = uint16_t(uyvy.row(r)[2 * w - 2] << 8);
                        std::memcpy(y16.row(r) + 2 * (w - 1), &yw, 2);
                        std::memcpy(uv16.row(r) + 2 * (w - 1), &cw, 2);
                    }
                    guarded_plane back(2 * w, h, pad, mis, 4);
                    convert_p216_to_uyvy(y16.words(), y16.stride(), uv16.words(), uv16.stride(), back.data(),
                                         back.stride(), w, h);
                    // The full 2 * w bytes may change here, against whole pairs in the other
                    // direction.
                    ASSERT_TRUE(back.untouched_outside(2 * w)) << where;
                    for (int r = 0; r < h; ++r) ASSERT_EQ(0, std::memcmp(uyvy.row(r), back.row(r), 2 * w)) << where;
                    // Alpha: 8 -> 16 -> 8 is exact.
                    guarded_plane a8(w, h, pad, mis, 5), a16(2 * w, h, pad & ~1, 0, 6), a8b(w, h, pad, 0, 7);
                    a8.fill(-1, uint32_t(w + 100 * h));
                    convert_alpha8_to_alpha16(a8.data(), a8.stride(), a16.words(), a16.stride(), w, h);
                    // Exact because widening moves the byte to the high half and narrowing reads
                    // just that half. Alpha is not paired, so odd widths are covered in full.
                    convert_alpha16_to_alpha8(a16.words(), a16.stride(), a8b.data(), a8b.stride(), w, h);
                    ASSERT_TRUE(a16.untouched_outside(2 * w)) << where;
                    ASSERT_TRUE(a8b.untouched_outside(w)) << where;
                    for (int r = 0; r < h; ++r) ASSERT_EQ(0, std::memcmp(a8.row(r), a8b.row(r), w)) << where;
                }
}

}  // namespace
