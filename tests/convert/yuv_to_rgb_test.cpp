/*
 * Checks the YUV to RGB, UYVY and AYUV converters against a plain per-pixel model and against
 * fixed byte values. The first tests pin known colours and byte orders on pictures of one or two
 * rows. The sweep then runs each entry of a table of drivers over a grid of sizes, pads and
 * misalignments: guarded planes supply the input, a small lambda calls the driver, and the
 * expected bytes are rebuilt pair by pair from the same planes. Both the sweep and the fixed cases
 * lean on one integer formula, so a change to its coefficients moves many expectations at once.
 * The last tests cover gray, difference sums, planar RGB and 24-bit output.
 */
#include "convert/yuv_to_rgb.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "convert/guarded_plane.h"

namespace {

// Limits before narrowing, because the cast alone would wrap: 309 would become 53 instead of 255.
uint8_t clamp8(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// The 6-bit rows as written down: B, G, R.
std::array<uint8_t, 3> rgb6(int y, int u, int v, int matrix) {
    // Everything is scaled by 64 until the final shift. Y 16 gives 74 * 16 - 1192 = -8, which
    // shifts down to -1 and clamps to 0; Y 235 gives 16198, which shifts to 253, so video white
    // stays short of 255 in these rows.
    const int yp = 74 * y - 1192, cu = u - 128, cv = v - 128;
    const bool bt601 = matrix == 601;
    // The sums are shifted first and clamped last. With Y 128 and V 228 under BT.709, yp is 8280
    // and cv is 100: G is (8280 - 3400) >> 6 = 76, and R is (8280 + 11500) >> 6 = 309, clamped to
    // 255.
    return {clamp8((yp + 128 * cu) >> 6), clamp8((yp - (bt601 ? 25 : 14) * cu - (bt601 ? 52 : 34) * cv) >> 6),
            clamp8((yp + (bt601 ? 102 : 115) * cv) >> 6)};
}

// Converts a single colour by giving both pixels of one UYVY group the same luma, then returns the
// first pixel with its alpha.
std::array<uint8_t, 4> bgra_of(int y, int u, int v, int matrix) {
    uint8_t px[4];
    convert_uyvy_to_bgra(std::array<uint8_t, 4>{uint8_t(u), uint8_t(y), uint8_t(v), uint8_t(y)}.data(), 4, px, 8, 1, 1,
                         matrix);
    uint8_t two[8];
    const uint8_t src[4] = {uint8_t(u), uint8_t(y), uint8_t(v), uint8_t(y)};
    // Width 2 is the smallest picture that yields output, since the UYVY drivers work on whole
    // pixel pairs.
    convert_uyvy_to_bgra(src, 4, two, 8, 2, 1, matrix);
    return {two[0], two[1], two[2], two[3]};
}

// Returns the bytes in memory order, which is B, G, R: the table in KnownValues expects 255 in the
// third byte when V is high. Two pixels need 6 bytes, hence the stride.
std::array<uint8_t, 3> rgb24_of(int y, int u, int v, int matrix) {
    const uint8_t src[4] = {uint8_t(u), uint8_t(y), uint8_t(v), uint8_t(y)};
    uint8_t out[6];
    convert_uyvy_to_rgb(src, 4, out, 6, 2, 1, matrix);
    return {out[0], out[1], out[2]};
}

// The 32-bit and 24-bit outputs have separate expected columns because their rounding differs: Y
// 128 with neutral chroma gives 129 in the first and 130 to 132 in the second.
TEST(YuvToRgb, KnownValues) {
    struct {
        int y, u, v, matrix;
        std::array<uint8_t, 3> bgr6, bgr8;
    } cases[] = {
        {16, 128, 128, 601, {0, 0, 0}, {1, 1, 0}},
        {16, 128, 128, 709, {0, 0, 0}, {1, 0, 1}},
        {235, 128, 128, 601, {253, 253, 253}, {255, 255, 255}},
        {235, 128, 128, 709, {253, 253, 253}, {255, 255, 255}},
        {128, 128, 128, 601, {129, 129, 129}, {131, 131, 131}},
        {128, 128, 128, 709, {129, 129, 129}, {132, 130, 131}},
        {128, 128, 228, 709, {129, 76, 255}, {132, 77, 255}},
        {128, 128, 228, 601, {129, 48, 255}, rgb24_of(128, 128, 228, 601)},
        {128, 228, 128, 709, {255, 107, 129}, rgb24_of(128, 228, 128, 709)},
        {128, 228, 128, 601, {255, 90, 129}, rgb24_of(128, 228, 128, 601)},
        {128, 128, 228, 0, {129, 76, 255}, {132, 77, 255}},  // any value but 601 is BT.709
    };
    for (const auto& c : cases) {
        const auto px = bgra_of(c.y, c.u, c.v, c.matrix);
        // The extra parentheses keep the commas inside the braces from being read as macro
        // argument separators. The fourth byte must be 255, as UYVY carries no alpha.
        EXPECT_EQ((std::array<uint8_t, 4>{c.bgr6[0], c.bgr6[1], c.bgr6[2], 255}), px)
            << c.y << "," << c.u << "," << c.v << " @" << c.matrix;
        EXPECT_EQ(c.bgr8, rgb24_of(c.y, c.u, c.v, c.matrix)) << c.y << "," << c.u << "," << c.v << " @" << c.matrix;
    }
    // 255 is reached from Y 237 on.
    EXPECT_EQ(254, bgra_of(236, 128, 128, 709)[0]);
    // Y 236 gives 16272 >> 6 = 254 and Y 237 gives 16346 >> 6 = 255, so this pair of checks fixes
    // the exact step.
    EXPECT_EQ(255, bgra_of(237, 128, 128, 709)[0]);
}

TEST(YuvToRgb, Nv12BlockThroughEveryOutput) {
    // A 2x2 block has one U, V pair for all four pixels. The neutral 128 leaves luma alone to
    // decide the colour, and Y 255 would reach 276 and so tests the upper clamp.
    const uint8_t y[4] = {16, 235, 128, 255}, uv[2] = {128, 128};
    uint8_t bgra[16], uyvy[8], ayuv[16];
    convert_nv12_to_bgra_bt709(y, 2, uv, 2, bgra, 8, 2, 2);
    const uint8_t want_bgra[16] = {0, 0, 0, 255, 253, 253, 253, 255, 129, 129, 129, 255, 255, 255, 255, 255};
    EXPECT_EQ(0, std::memcmp(bgra, want_bgra, 16));
    convert_nv12_to_uyvy(y, 2, uv, 2, uyvy, 4, 2, 2);
    // The single chroma pair appears in both output rows, as UYVY has chroma on each row.
    const uint8_t want_uyvy[8] = {128, 16, 128, 235, 128, 128, 128, 255};
    EXPECT_EQ(0, std::memcmp(uyvy, want_uyvy, 8));
    convert_nv12_to_ayuv(y, 2, uv, 2, ayuv, 8, 2, 2);
    const uint8_t want_ayuv[8] = {16, 128, 128, 255, 235, 128, 128, 255};
    EXPECT_EQ(0, std::memcmp(ayuv, want_ayuv, 8));
}

TEST(YuvToRgb, Yv12PassedInI420OrderSwapsTheChroma) {
    const uint8_t y[4] = {1, 2, 3, 4}, cb[1] = {10}, cr[1] = {20};
    uint8_t out[8];
    // Cr goes in where the U plane is expected and Cb where V is, so 20 lands in the first byte of
    // each group and 10 in the third.
    convert_i420_to_uyvy(y, 2, cr, 1, cb, 1, out, 4, 2, 2);
    const uint8_t want[8] = {20, 1, 10, 2, 20, 3, 10, 4};
    EXPECT_EQ(0, std::memcmp(out, want, 8));
}

TEST(YuvToRgb, DispatchersPickTheMatrix) {
    const uint8_t src[4] = {60, 128, 230, 128};
    uint8_t a[8], b[8], c[8];
    convert_uyvy_to_rgba(src, 4, a, 8, 2, 1, 601);
    convert_uyvy_to_rgba(src, 4, b, 8, 2, 1, 709);
    convert_uyvy_to_rgba(src, 4, c, 8, 2, 1, 0);
    // Green is the channel that tells the matrices apart for this colour: 73 under BT.601 and 90
    // under BT.709. Red clamps to 255 and blue to 0 under both, so comparing those would prove
    // nothing.
    EXPECT_NE(a[1], b[1]);
    EXPECT_EQ(0, std::memcmp(b, c, 8));
    const auto want = rgb6(128, 60, 230, 601);
    EXPECT_EQ(want[2], a[0]);  // RGBA: R first
    EXPECT_EQ(want[0], a[2]);
}

// ---- Sweep over geometries against the rows written out per pixel ----

struct geometry {
    // Sizes are in pixels, while pad and misalign are handed to guarded_plane as they are.
    int width, height, pad, misalign;
};

// Gives 280 combinations. The widths include empty, single-pixel and odd pictures and values on
// both sides of 32 and 64; the heights include 1, 3 and 5, where 4:2:0 chroma has no full pair of
// rows for the last line.
std::vector<geometry> geometries() {
    std::vector<geometry> g;
    for (int w : {0, 1, 2, 7, 8, 30, 31, 32, 33, 34, 62, 64, 66, 129})
        for (int h : {0, 1, 2, 3, 5})
            for (int pad : {0, 13})
                for (int mis : {0, 3}) g.push_back({w, h, pad, mis});
    return g;
}

enum class out_kind { bgra, rgba, uyvy, ayuv };

int out_bytes_per_pixel(out_kind k) { return k == out_kind::uyvy ? 2 : 4; }

// Expected output bytes of pixel pair k from its two lumas, chroma and alphas.
void expect_pair(out_kind kind, int matrix, int y0, int y1, int cb, int cr, int a0, int a1, uint8_t* out) {
    // UYVY output only rearranges samples, so matrix and alphas are ignored and 4 bytes are
    // filled, not 8. The caller must compare no more than that.
    if (kind == out_kind::uyvy) {
        out[0] = uint8_t(cb), out[1] = uint8_t(y0), out[2] = uint8_t(cr), out[3] = uint8_t(y1);
        return;
    }
    const int ys[2] = {y0, y1}, as[2] = {a0, a1};
    for (int i = 0; i < 2; ++i) {
        uint8_t* p = out + 4 * i;
        if (kind == out_kind::ayuv) {
            // AYUV lies in memory as Y, Cb, Cr, alpha, and alpha is 255 whatever was passed in.
            p[0] = uint8_t(ys[i]), p[1] = uint8_t(cb), p[2] = uint8_t(cr), p[3] = 255;
            continue;
        }
        // The model returns B, G, R, so BGRA takes it in order and RGBA swaps the outer two.
        const auto c = rgb6(ys[i], cb, cr, matrix);
        p[0] = kind == out_kind::bgra ? c[0] : c[2];
        p[1] = c[1];
        p[2] = kind == out_kind::bgra ? c[2] : c[0];
        p[3] = uint8_t(as[i]);
    }
}

// Tells the sweep how to read the input planes: nv12 and i420 share a chroma row between two luma
// rows, the others have one per row, and uyva and yuva422 bring an alpha plane.
enum class source { uyvy, uyva, nv12, i420, i422, yuva422 };

struct case_def {
    std::string name;
    source src;
    out_kind out;
    // Must match the matrix the lambda really uses, fixed in the driver or passed as an argument.
    // It is 0 for UYVY and AYUV output, where expect_pair does not read it.
    int matrix;
    // Calls the driver: planes are y (or the UYVY picture), u (or uv), v, alpha.
    std::function<void(guarded_plane&, guarded_plane&, guarded_plane&, guarded_plane&, guarded_plane&, int, int)> run;
};

// Each lambda narrows the common set of five planes to what its driver takes. To add a driver,
// push an entry whose source, output kind and matrix describe it; the sweep needs no other change.
std::vector<case_def> cases() {
    using P = guarded_plane;
    std::vector<case_def> c;
    c.push_back({"uyvy_to_bgra_bt709", source::uyvy, out_kind::bgra, 709, [](P& s, P&, P&, P&, P& d, int w, int h) {
                     convert_uyvy_to_bgra_bt709(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 }});
    // Filed under rgba because the fourth byte is expected to be 255, the same as for opaque RGBA.
    c.push_back({"uyvy_to_rgbx_601", source::uyvy, out_kind::rgba, 601, [](P& s, P&, P&, P&, P& d, int w, int h) {
                     convert_uyvy_to_rgbx(s.data(), s.stride(), d.data(), d.stride(), w, h, 601);
                 }});
    c.push_back({"uyva_to_rgba_bt709", source::uyva, out_kind::rgba, 709, [](P& s, P&, P&, P& a, P& d, int w, int h) {
                     convert_uyva_to_rgba_bt709(s.data(), s.stride(), a.data(), a.stride(), d.data(), d.stride(), w, h);
                 }});
    c.push_back({"uyva_to_bgra_601", source::uyva, out_kind::bgra, 601, [](P& s, P&, P&, P& a, P& d, int w, int h) {
                     convert_uyva_to_bgra(s.data(), s.stride(), a.data(), a.stride(), d.data(), d.stride(), w, h, 601);
                 }});
    // The second plane holds interleaved U and V here, and the third is left unused.
    c.push_back({"nv12_to_bgra_bt709", source::nv12, out_kind::bgra, 709, [](P& y, P& uv, P&, P&, P& d, int w, int h) {
                     convert_nv12_to_bgra_bt709(y.data(), y.stride(), uv.data(), uv.stride(), d.data(), d.stride(), w,
                                                h);
                 }});
    c.push_back({"nv12_to_rgba_601", source::nv12, out_kind::rgba, 601, [](P& y, P& uv, P&, P&, P& d, int w, int h) {
                     convert_nv12_to_rgba(y.data(), y.stride(), uv.data(), uv.stride(), d.data(), d.stride(), w, h,
                                          601);
                 }});
    c.push_back({"nv12_to_uyvy", source::nv12, out_kind::uyvy, 0, [](P& y, P& uv, P&, P&, P& d, int w, int h) {
                     convert_nv12_to_uyvy(y.data(), y.stride(), uv.data(), uv.stride(), d.data(), d.stride(), w, h);
                 }});
    c.push_back({"nv12_to_ayuv", source::nv12, out_kind::ayuv, 0, [](P& y, P& uv, P&, P&, P& d, int w, int h) {
                     convert_nv12_to_ayuv(y.data(), y.stride(), uv.data(), uv.stride(), d.data(), d.stride(), w, h);
                 }});
    c.push_back({"i420_to_bgra_601", source::i420, out_kind::bgra, 601, [](P& y, P& u, P& v, P&, P& d, int w, int h) {
                     convert_i420_to_bgra_bt601(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(),
                                                d.data(), d.stride(), w, h);
                 }});
    c.push_back({"i420_to_rgba_709", source::i420, out_kind::rgba, 709, [](P& y, P& u, P& v, P&, P& d, int w, int h) {
                     convert_i420_to_rgba(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(), d.data(),
                                          d.stride(), w, h, 709);
                 }});
    c.push_back({"i420_to_uyvy", source::i420, out_kind::uyvy, 0, [](P& y, P& u, P& v, P&, P& d, int w, int h) {
                     convert_i420_to_uyvy(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(), d.data(),
                                          d.stride(), w, h);
                 }});
    c.push_back({"i420_to_ayuv", source::i420, out_kind::ayuv, 0, [](P& y, P& u, P& v, P&, P& d, int w, int h) {
                     convert_i420_to_ayuv(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(), d.data(),
                                          d.stride(), w, h);
                 }});
    c.push_back({"i422_to_bgra_709", source::i422, out_kind::bgra, 709, [](P& y, P& u, P& v, P&, P& d, int w, int h) {
                     convert_i422_to_bgra_bt709(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(),
                                                d.data(), d.stride(), w, h);
                 }});
    c.push_back({"i422_to_rgba_601", source::i422, out_kind::rgba, 601, [](P& y, P& u, P& v, P&, P& d, int w, int h) {
                     convert_i422_to_rgba(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(), d.data(),
                                          d.stride(), w, h, 601);
                 }});
    c.push_back({"i422_to_uyvy", source::i422, out_kind::uyvy, 0, [](P& y, P& u, P& v, P&, P& d, int w, int h) {
                     convert_i422_to_uyvy(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(), d.data(),
                                          d.stride(), w, h);
                 }});
    c.push_back(
        {"yuva422_to_rgba_709", source::yuva422, out_kind::rgba, 709, [](P& y, P& u, P& v, P& a, P& d, int w, int h) {
             convert_yuva422_to_rgba_bt709(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(), a.data(),
                                           a.stride(), d.data(), d.stride(), w, h);
         }});
    c.push_back(
        {"yuva422_to_bgra_601", source::yuva422, out_kind::bgra, 601, [](P& y, P& u, P& v, P& a, P& d, int w, int h) {
             convert_yuva422_to_bgra(y.data(), y.stride(), u.data(), u.stride(), v.data(), v.stride(), a.data(),
                                     a.stride(), d.data(), d.stride(), w, h, 601);
         }});
    return c;
}

TEST(YuvToRgb, EveryGeometryGivesTheRowsAndWritesOnlyThePicture) {
    for (const auto& c : cases()) {
        for (const auto& g : geometries()) {
            // An odd last column is not converted: width 7 makes 3 pairs, so 6 pixels.
            const int w = g.width, h = g.height, pairs = w / 2;
            const bool is420 = c.src == source::nv12 || c.src == source::i420;
            const bool packed_uyvy = c.src == source::uyvy || c.src == source::uyva;
            // Rounded up, so height 5 has 3 chroma rows.
            const int chroma_rows = is420 ? (h + 1) / 2 : h;
            // Padded pictures pad every plane; the misalignment applies to the destination and luma.
            guarded_plane y(packed_uyvy ? 2 * w : w, h, g.pad, g.misalign, 11);
            guarded_plane u(c.src == source::nv12 ? w : (w + 1) / 2, chroma_rows, g.pad, 0, 12);
            // V has a fixed misalignment of 1 in every geometry.
            guarded_plane v((w + 1) / 2, chroma_rows, g.pad, 1, 13);
            guarded_plane a(w, h, g.pad, 0, 14);
            guarded_plane d(out_bytes_per_pixel(c.out) * w, h, g.pad, g.misalign, 15);
            c.run(y, u, v, a, d, w, h);
            const std::string where = c.name + " " + std::to_string(w) + "x" + std::to_string(h) + " pad " +
                                      std::to_string(g.pad) + " +" + std::to_string(g.misalign);
            // Bytes per row that the driver may write. For width 7 in BGRA that is 24 of 28, and
            // for widths 0 and 1 it is 0, so the destination must stay as it was.
            const int written = out_bytes_per_pixel(c.out) * pairs * 2;
            ASSERT_TRUE(d.untouched_outside(written)) << where;
            for (int r = 0; r < h; ++r) {
                int cr_row = is420 ? r / 2 : r;
                bool neutral = false;
                if (is420 && r == h - 1 && h % 2 == 1) {
                    // The last line of an odd-height 4:2:0 picture takes the chroma of the last
                    // complete pair of rows: at height 5, row 4 uses chroma row 1, not 2. At
                    // height 1 there is no such pair and the index would be -1, so neutral 128 is
                    // expected and no chroma row is read.
                    cr_row = h / 2 - 1;
                    neutral = h == 1;
                }
                for (int k = 0; k < pairs; ++k) {
                    int y0, y1, cb, crv, a0 = 255, a1 = 255;
                    if (packed_uyvy) {
                        const uint8_t* p = y.row(r) + 4 * k;
                        cb = p[0], y0 = p[1], crv = p[2], y1 = p[3];
                    } else {
                        y0 = y.row(r)[2 * k], y1 = y.row(r)[2 * k + 1];
                        if (neutral) {
                            cb = crv = 128;
                        } else if (c.src == source::nv12) {
                            // U and V alternate in one row, so pair k starts at byte 2 * k; in the
                            // planar formats it is byte k of each plane.
                            cb = u.row(cr_row)[2 * k], crv = u.row(cr_row)[2 * k + 1];
                        } else {
                            cb = u.row(cr_row)[k], crv = v.row(cr_row)[k];
                        }
                    }
                    // The other sources keep the 255 set above.
                    if (c.src == source::uyva || c.src == source::yuva422)
                        a0 = a.row(r)[2 * k], a1 = a.row(r)[2 * k + 1];
                    uint8_t want[8];
                    expect_pair(c.out, c.matrix, y0, y1, cb, crv, a0, a1, want);
                    // One pair takes 8 bytes, or 4 for UYVY, which is also the step between pairs
                    // in the destination row.
                    const int n = 2 * out_bytes_per_pixel(c.out);
                    ASSERT_EQ(0, std::memcmp(want, d.row(r) + n * k, n)) << where << " row " << r << " pair " << k;
                }
            }
        }
    }
}

TEST(YuvToRgb, PlaneUtilities) {
    for (int w : {5, 16, 40}) {
        guarded_plane g(w, 3, 7, 1), d(4 * w, 3, 5, 3);
        g.fill(77);
        convert_gray8_to_bgra(g.data(), g.stride(), d.data(), d.stride(), w, 3);
        // Gray has no chroma pairs, so an odd width such as 5 is converted to its last pixel.
        ASSERT_TRUE(d.untouched_outside(4 * w));
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < w; ++i)
                ASSERT_EQ(0, std::memcmp(d.row(r) + 4 * i, std::array<uint8_t, 4>{77, 77, 77, 255}.data(), 4));
    }
    guarded_plane zeros(100, 4, 3), ones(100, 4, 9);
    zeros.fill(0);
    ones.fill(255);
    EXPECT_EQ(0, sum_abs_diff_plane(ones.data(), ones.stride(), ones.data(), ones.stride(), 100, 4));
    EXPECT_EQ(255 * 400, sum_abs_diff_plane(zeros.data(), zeros.stride(), ones.data(), ones.stride(), 100, 4));
    // Beyond 2^32 / 255 bytes the sum needs 64 bits: 16.9 M bytes, read as one run of the same row.
    std::vector<uint8_t> a(1 << 12, 0), b(1 << 12, 255);
    // A stride of 0 reads the same 4096 bytes 5000 times. The total, 5,222,400,000, is above 2^32,
    // so a 32-bit sum would wrap to 927,432,704.
    EXPECT_EQ(int64_t{255} * (1 << 12) * 5000, sum_abs_diff_plane(a.data(), 0, b.data(), 0, 1 << 12, 5000));
}

TEST(YuvToRgb, PlanarRgbAndRgb24FollowTheirStrides) {
    guarded_plane s(2 * 9, 3, 4, 1);
    s.fill(-1);
    guarded_plane r(9, 3, 2), g(9, 3, 2), b(9, 3, 2);
    // The three planes share one stride: lay them out in one guarded buffer each with the same stride.
    convert_uyvy_to_planar_rgb_bt709(s.data(), s.stride(), r.data(), g.data(), b.data(), r.stride(), 9, 3);
    // Width 9 holds four whole pairs, so 8 bytes are written in each plane and the ninth column
    // must remain untouched.
    for (auto* p : {&r, &g, &b}) ASSERT_TRUE(p->untouched_outside(8));
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 8; ++i) {
            // Finds the 4-byte group of pixel i. Pixel 5 lies in the group at byte 8 and is its
            // second pixel, so its luma is q[3].
            const uint8_t* q = s.row(row) + 4 * (i / 2);
            const auto c = rgb6(q[1 + 2 * (i % 2)], q[0], q[2], 709);
            ASSERT_EQ(c[2], r.row(row)[i]);
            ASSERT_EQ(c[1], g.row(row)[i]);
            ASSERT_EQ(c[0], b.row(row)[i]);
        }
    // "RGB " at a 32-bit stride gets each row at its stride; packed, one call gives the same bytes.
    guarded_plane wide(3 * 8, 3, 8), packed(3 * 8, 3, 0);
    // The stride of 32 is the 24 bytes of a row plus the pad of 8 given to the buffer above; the
    // two must change together.
    convert_uyvy_to_rgb_bt601(s.data(), s.stride(), wide.data(), 4 * 8, 8, 3);
    ASSERT_TRUE(wide.untouched_outside(24));
    // Copies the first 16 bytes of each row, 8 pixels, so that source and destination strides
    // equal their row lengths and no gaps remain.
    guarded_plane s_packed(16, 3);
    for (int row = 0; row < 3; ++row) std::memcpy(s_packed.row(row), s.row(row), 16);
    convert_uyvy_to_rgb_bt601(s_packed.data(), 16, packed.data(), 24, 8, 3);
    for (int row = 0; row < 3; ++row) ASSERT_EQ(0, std::memcmp(wide.row(row), packed.row(row), 24));
}

}  // namespace
