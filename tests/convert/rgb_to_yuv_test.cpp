/*
 * Checks the RGB to UYVY and packed 4:4:4 converters against integer formulas written out again in
 * the test. Fixed colours pin down byte order, matrix and rounding first. A table of converters,
 * each with its own expected-value function, then runs over many widths, heights, paddings and
 * start offsets. Guarded planes filled with random bytes show whether a converter wrote outside
 * the picture, and a separate test covers the flag that reports a fully opaque source.
 */
#include "convert/rgb_to_yuv.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "convert/guarded_plane.h"

namespace {

// Holds ints so that the formulas can be written without casts; callers narrow to bytes when they
// store the result.
struct yuv {
    int y, u, v;
};

// The rows as written down, BT.709 or BT.601.
yuv rows(int b, int g, int r, int matrix) {
    // 2048 is 16 << 7 and 32768 is 128 << 8, so both offsets go in before the shift and keep the
    // sums positive. The shift then truncates: white gives (110 * 255 + 2048) >> 7 = 235, and its
    // U row sums to -1, so (32768 - 255) >> 8 = 127, not 128.
    if (matrix == 601)
        return {(13 * b + 64 * g + 33 * r + 2048) >> 7, (112 * b - 75 * g - 38 * r + 32768) >> 8,
                (112 * r - 94 * g - 18 * b + 32768) >> 8};
    // BT.709 luma weights also add up to 110 and its U weights to -1, so white and black agree in
    // both matrices; only coloured pixels tell the matrices apart.
    return {(8 * b + 79 * g + 23 * r + 2048) >> 7, (112 * b - 87 * g - 26 * r + 32768) >> 8,
            (112 * r - 102 * g - 10 * b + 32768) >> 8};
}

// Converts one 2x1 picture and returns its U, Y0, V, Y1 bytes. Pixels are given as 4 bytes each;
// for bpp 3 the fourth byte of each is dropped and the second pixel moves up to byte 3.
std::array<uint8_t, 4> uyvy_pair(void (*fn)(const uint8_t*, int, uint8_t*, int, int, int), std::array<uint8_t, 8> px,
                                 int bpp = 4) {
    std::array<uint8_t, 4> out{};
    std::array<uint8_t, 8> src = px;
    if (bpp == 3) src = {px[0], px[1], px[2], px[4], px[5], px[6], 0, 0};
    fn(src.data(), 2 * bpp, out.data(), 4, 2, 1);
    return out;
}

TEST(RgbToYuv, KnownValues) {
    const std::array<uint8_t, 8> black{0, 0, 0, 255, 0, 0, 0, 255}, white{255, 255, 255, 255, 255, 255, 255, 255};
    const std::array<uint8_t, 8> blue_red{255, 0, 0, 255, 0, 0, 255, 255}, red_blue{0, 0, 255, 255, 255, 0, 0, 255};
    for (auto* fn : {convert_bgrx_to_uyvy_bt709, convert_bgrx_to_uyvy_bt601, convert_bgr24_to_uyvy}) {
        const int bpp = fn == convert_bgr24_to_uyvy ? 3 : 4;
        EXPECT_EQ((std::array<uint8_t, 4>{128, 16, 128, 16}), uyvy_pair(fn, black, bpp));
        EXPECT_EQ((std::array<uint8_t, 4>{127, 235, 128, 235}), uyvy_pair(fn, white, bpp));
    }
    // U comes from the first pixel alone and V from the second alone, with no averaging. Blue
    // first gives U = (112 * 255 + 32768) >> 8 = 239 and Y = (8 * 255 + 2048) >> 7 = 31; red
    // second gives V = 239 and Y = 61. Swapping the pixels therefore changes the chroma as well as
    // the luma order.
    EXPECT_EQ((std::array<uint8_t, 4>{239, 31, 239, 61}), uyvy_pair(convert_bgrx_to_uyvy, blue_red));
    EXPECT_EQ((std::array<uint8_t, 4>{102, 61, 118, 31}), uyvy_pair(convert_bgrx_to_uyvy, red_blue));
    // The 24-bit form has its own luma weights: red is ((47 * 255) >> 8) + 16 = 62, one more than
    // in the 32-bit form.
    EXPECT_EQ((std::array<uint8_t, 4>{239, 31, 239, 62}), uyvy_pair(convert_bgr24_to_uyvy, blue_red, 3));
    EXPECT_EQ((std::array<uint8_t, 4>{102, 62, 118, 31}), uyvy_pair(convert_bgr24_to_uyvy, red_blue, 3));
    // RGBX reads R first: the same pair with bytes 0 and 2 exchanged.
    EXPECT_EQ((std::array<uint8_t, 4>{239, 31, 239, 61}), uyvy_pair(convert_rgbx_to_uyvy, red_blue));
    // Alpha-weighted: A = 0 is black whatever the colour; opaque white keeps 255/256.
    EXPECT_EQ((std::array<uint8_t, 4>{128, 16, 128, 16}),
              uyvy_pair(convert_bgr_to_uyvy, {255, 9, 80, 0, 3, 200, 255, 0}));
    // Luma is ((111 * 255 * 255) >> 8) + 2048 = 30242, and 30242 >> 7 = 236. Without the alpha
    // factor the same weights would give 237.
    EXPECT_EQ((std::array<uint8_t, 4>{127, 236, 128, 236}), uyvy_pair(convert_bgr_to_uyvy, white));
    EXPECT_EQ((std::array<uint8_t, 4>{127, 236, 128, 236}), uyvy_pair(convert_rgb_to_uyvy, white));

    // Packed 4:4:4.
    auto one = [](void (*fn)(const uint8_t*, int, uint8_t*, int, int, int), std::array<uint8_t, 4> px) {
        std::array<uint8_t, 4> out{};
        fn(px.data(), 4, out.data(), 4, 1, 1);
        return out;
    };
    // Here the bytes come out as Y, U, V, A and the source alpha of 128 is carried over. The VUYA
    // form below reverses the first three and stores 255 whatever the source's fourth byte holds.
    EXPECT_EQ((std::array<uint8_t, 4>{235, 127, 128, 128}), one(convert_bgra_to_ayuv_bt709, {255, 255, 255, 128}));
    EXPECT_EQ((std::array<uint8_t, 4>{128, 127, 235, 255}), one(convert_bgrx_to_vuya_bt709, {255, 255, 255, 9}));
    EXPECT_EQ((std::array<uint8_t, 4>{81, 90, 239, 7}), one(convert_bgra_to_ayuv_bt601, {0, 0, 255, 7}));
    EXPECT_EQ((std::array<uint8_t, 4>{81, 90, 239, 7}), one(convert_rgba_to_ayuv_bt601, {255, 0, 0, 7}));
    EXPECT_EQ((std::array<uint8_t, 4>{235, 127, 128, 255}), one(convert_rgbx_to_yuva444, {255, 255, 255, 9}));
}

TEST(RgbToYuv, AllOpaqueFlag) {
    // A single 254 anywhere among the converted pixels clears the flag: every position of a
    // picture whose rows cover several vector steps and a tail, packed and padded.
    for (int pad : {0, 8}) {
        // 210 positions are tried one at a time, in the first, middle and last row.
        const int w = 70, h = 3;
        guarded_plane src(4 * w, h, pad), dst(2 * w, h, pad), alpha(w, h, pad);
        // Only byte 3 of each pixel is set; the colour bytes stay random, so a flag that depended
        // on them would show up.
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < w; ++i) src.row(r)[4 * i + 3] = 255;
        // Starts false so that the true result must have been stored by the call; the loop below
        // starts from true for the same reason.
        bool opaque = false;
        convert_bgra_to_uyva(src.data(), src.stride(), dst.data(), dst.stride(), alpha.data(), alpha.stride(), w, h,
                             &opaque);
        EXPECT_TRUE(opaque);
        for (int pos = 0; pos < w * h; ++pos) {
            src.row(pos / w)[4 * (pos % w) + 3] = 254;
            opaque = true;
            // The RGBA form is used here and the BGRA form above. Alpha is byte 3 in both orders,
            // so the same planes serve both.
            convert_rgba_to_uyva(src.data(), src.stride(), dst.data(), dst.stride(), alpha.data(), alpha.stride(), w, h,
                                 &opaque);
            ASSERT_FALSE(opaque) << pos;
            // Restores the pixel, so that the next position is tested with exactly one byte that
            // is not 255.
            src.row(pos / w)[4 * (pos % w) + 3] = 255;
        }
    }
    // An empty picture stores true and writes nothing; a null flag leaves no trace.
    guarded_plane src(16, 2), dst(8, 2), alpha(4, 2);
    bool opaque = false;
    convert_bgra_to_uyva(src.data(), 16, dst.data(), 8, alpha.data(), 4, 4, 0, &opaque);
    EXPECT_TRUE(opaque);
    // With 0 written bytes allowed, the whole allocation is compared, rows included.
    EXPECT_TRUE(dst.untouched_outside(0));
    EXPECT_TRUE(alpha.untouched_outside(0));
    convert_bgra_to_uyva(src.data(), 16, dst.data(), 8, alpha.data(), 4, 4, 2, nullptr);
}

// One row of the converter table. `run` hides the differing signatures behind one call, and
// `expect` recomputes a pair from its source bytes, so the geometry test needs no knowledge of the
// format.
struct member {
    std::string name;
    int bpp, out_bpp;  // source and destination bytes per pixel
    bool has_alpha_plane;
    std::function<void(guarded_plane&, guarded_plane&, guarded_plane&, int, int, bool*)> run;
    // Expected destination bytes of pixel pair k (4:2:2) or pixel k (4:4:4) from its source bytes.
    std::function<void(const uint8_t*, uint8_t*)> expect;
};

// Green is byte 1 in both orders, and blue and red trade bytes 0 and 2, so ib and ir always add up
// to 2. U is taken from the first pixel and V from the second.
void expect_uyvy(const uint8_t* p, uint8_t* out, bool rgba, int matrix) {
    const int ib = rgba ? 2 : 0, ir = 2 - ib;
    const yuv a = rows(p[ib], p[1], p[ir], matrix), b = rows(p[4 + ib], p[5], p[4 + ir], matrix);
    out[0] = uint8_t(a.u), out[1] = uint8_t(a.y), out[2] = uint8_t(b.v), out[3] = uint8_t(b.y);
}

// Gathers the converters for the geometry test. A new converter is covered by adding an entry
// whose formula is written out independently, not by calling the code under test.
std::vector<member> members() {
    using P = guarded_plane;
    std::vector<member> m;
    m.push_back({"bgra_to_uyva_bt709", 4, 2, true,
                 [](P& s, P& d, P& a, int w, int h, bool* o) {
                     convert_bgra_to_uyva_bt709(s.data(), s.stride(), d.data(), d.stride(), a.data(), a.stride(), w, h,
                                                o);
                 },
                 [](const uint8_t* p, uint8_t* o) { expect_uyvy(p, o, false, 709); }});
    m.push_back({"rgba_to_uyva_bt601", 4, 2, true,
                 [](P& s, P& d, P& a, int w, int h, bool* o) {
                     convert_rgba_to_uyva_bt601(s.data(), s.stride(), d.data(), d.stride(), a.data(), a.stride(), w, h,
                                                o);
                 },
                 [](const uint8_t* p, uint8_t* o) { expect_uyvy(p, o, true, 601); }});
    // Converters without an alpha plane ignore the plane and the flag they are handed; the test
    // then requires that plane to stay unchanged.
    m.push_back({"bgrx_to_uyvy_bt601", 4, 2, false,
                 [](P& s, P& d, P&, int w, int h, bool*) {
                     convert_bgrx_to_uyvy_bt601(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* p, uint8_t* o) { expect_uyvy(p, o, false, 601); }});
    // The name carries no matrix, and the expected values are the BT.709 ones.
    m.push_back({"rgbx_to_uyvy", 4, 2, false,
                 [](P& s, P& d, P&, int w, int h, bool*) {
                     convert_rgbx_to_uyvy(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* p, uint8_t* o) { expect_uyvy(p, o, true, 709); }});
    m.push_back({"bgr_to_uyvy", 4, 2, false,
                 [](P& s, P& d, P&, int w, int h, bool*) {
                     convert_bgr_to_uyvy(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* p, uint8_t* o) {
                     // Order matters: weight by alpha, shift by 8, add the offset, then shift
                     // again. Chroma sums can be negative at the first shift and must round down:
                     // opaque white has U = -255 * 255, which becomes -255, and (-255 + 32768) >>
                     // 8 = 127. The green luma weight is 80 here, against 79 in rows().
                     auto w = [](const uint8_t* q) {
                         const int b = q[0], g = q[1], r = q[2], a = q[3];
                         return yuv{((((8 * b + 80 * g + 23 * r) * a) >> 8) + 2048) >> 7,
                                    ((((112 * b - 87 * g - 26 * r) * a) >> 8) + 32768) >> 8,
                                    ((((112 * r - 102 * g - 10 * b) * a) >> 8) + 32768) >> 8};
                     };
                     const yuv a = w(p), b = w(p + 4);
                     o[0] = uint8_t(a.u), o[1] = uint8_t(a.y), o[2] = uint8_t(b.v), o[3] = uint8_t(b.y);
                 }});
    m.push_back({"bgr24_to_uyvy", 3, 2, false,
                 [](P& s, P& d, P&, int w, int h, bool*) {
                     convert_bgr24_to_uyvy(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* p, uint8_t* o) {
                     // Adds the offset after the shift, and luma uses weights on a scale of 256.
                     // The chroma sum may be negative when shifted: white gives (-255 >> 8) + 128
                     // = 127, which needs rounding down.
                     auto w = [](const uint8_t* q) {
                         const int b = q[0], g = q[1], r = q[2];
                         return yuv{((16 * b + 157 * g + 47 * r) >> 8) + 16, ((112 * b - 87 * g - 26 * r) >> 8) + 128,
                                    ((112 * r - 102 * g - 10 * b) >> 8) + 128};
                     };
                     // The second pixel starts at byte 3, not 4.
                     const yuv a = w(p), b = w(p + 3);
                     o[0] = uint8_t(a.u), o[1] = uint8_t(a.y), o[2] = uint8_t(b.v), o[3] = uint8_t(b.y);
                 }});
    return m;
}

TEST(RgbToYuv, EveryGeometryGivesTheRowsAndWritesOnlyThePicture) {
    for (const auto& m : members())
        for (int w : {0, 1, 2, 7, 30, 31, 32, 33, 34, 62, 64, 66, 129})
            for (int h : {0, 1, 2, 3})
                for (int pad : {0, 11})
                    for (int mis : {0, 5}) {
                        // The seeds differ, so a destination byte that was never written is
                        // unlikely to match the expected one. The alpha plane starts one byte off
                        // in each case, which keeps its alignment apart from the other two.
                        guarded_plane s(m.bpp * w, h, pad, mis, 3), d(2 * w, h, pad, mis, 4), a(w, h, pad, 1, 5);
                        s.fill(-1, uint32_t(w * 7 + h));
                        bool opaque = false;
                        m.run(s, d, a, w, h, &opaque);
                        const std::string where = m.name + " " + std::to_string(w) + "x" + std::to_string(h) + " pad " +
                                                  std::to_string(pad) + " +" + std::to_string(mis);
                        // An odd last pixel is not converted. Width 7 gives 3 pairs, so 12 of the
                        // row's 14 bytes may change and the last two must keep their old value.
                        const int pairs = w / 2;
                        ASSERT_TRUE(d.untouched_outside(4 * pairs)) << where;
                        ASSERT_TRUE(a.untouched_outside(m.has_alpha_plane ? 2 * pairs : 0)) << where;
                        for (int r = 0; r < h; ++r)
                            for (int k = 0; k < pairs; ++k) {
                                uint8_t want[4];
                                // A pair starts at 2 * bpp * k: byte 12 for k = 2 in a 3-byte
                                // format, byte 16 in a 4-byte one.
                                m.expect(s.row(r) + 2 * m.bpp * k, want);
                                ASSERT_EQ(0, std::memcmp(want, d.row(r) + 4 * k, 4)) << where << " " << r << "/" << k;
                                if (m.has_alpha_plane) {
                                    // Alpha is kept for both pixels of the pair, unlike chroma.
                                    // Only 4-byte sources have an alpha plane in the table, so the
                                    // fixed step of 8 holds.
                                    ASSERT_EQ(s.row(r)[8 * k + 3], a.row(r)[2 * k]) << where;
                                    ASSERT_EQ(s.row(r)[8 * k + 7], a.row(r)[2 * k + 1]) << where;
                                }
                            }
                    }
}

// No pixels are paired in 4:4:4, so odd widths are converted in full and a picture one pixel wide
// is valid.
TEST(RgbToYuv, Packed444EveryPixelAndOnlyThePicture) {
    for (int w : {1, 2, 5, 33})
        for (int h : {1, 3})
            for (int pad : {0, 6}) {
                // Source and destination start 1 and 2 bytes past a 64-byte boundary, so neither
                // can depend on aligned addresses.
                guarded_plane s(4 * w, h, pad, 1), d(4 * w, h, pad, 2);
                s.fill(-1, uint32_t(w + h));
                convert_rgbx_to_vuya_bt601(s.data(), s.stride(), d.data(), d.stride(), w, h);
                ASSERT_TRUE(d.untouched_outside(4 * w));
                for (int r = 0; r < h; ++r)
                    for (int i = 0; i < w; ++i) {
                        const uint8_t* p = s.row(r) + 4 * i;
                        const yuv c = rows(p[2], p[1], p[0], 601);  // U of the pixel alone
                        // The source's fourth byte is random, so a constant 255 here shows that it
                        // is ignored.
                        const uint8_t want[4] = {uint8_t(c.v), uint8_t(c.u), uint8_t(c.y), 255};
                        ASSERT_EQ(0, std::memcmp(want, d.row(r) + 4 * i, 4)) << w << "x" << h << " " << r << "/" << i;
                    }
            }
}

}  // namespace
