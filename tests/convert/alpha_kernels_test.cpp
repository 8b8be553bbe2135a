/*
 * Checks converters between packed 4:2:2 pictures (Cb, Y0, Cr, Y1 for two pixels), their alpha
 * planes and 4:4:4 pictures of four bytes per pixel. The first tests use hand-worked values,
 * in-place conversion and the all-opaque flag. The last one walks a table in which each entry
 * pairs a call to a whole-picture converter with a lambda giving the expected bytes of one pixel
 * pair, and runs both over many widths, heights and paddings. Entries that scale by alpha share
 * one scalar model, pm. A new converter joins the sweep as one more entry with its plane sizes.
 */
#include "convert/alpha_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "convert/guarded_plane.h"

namespace {

// Scales the distance from base (128 for chroma, 16 for luma) by (a + 1) / 256, so a = 255 returns
// s unchanged. The shift rounds down, not toward zero: with a = 0 a sample above base lands on
// base, but one below it lands on base - 1, as in (0 - 128) >> 8 = -1, giving 127.
int pm(int s, int base, int a) { return (((s - base) * (a + 1)) >> 8) + base; }

// Runs the row converter on a single pair; the final 2 counts pixels, which is why there are four
// picture bytes but only two alpha bytes.
std::array<uint8_t, 4> premultiplied_pair(std::array<uint8_t, 4> pair, uint8_t a0, uint8_t a1) {
    const uint8_t alpha[2] = {a0, a1};
    std::array<uint8_t, 4> out{};
    convert_uyva_to_uyvy_premultiplied_row(pair.data(), alpha, out.data(), 2);
    return out;
}

TEST(AlphaKernels, KnownValues) {
    EXPECT_EQ((std::array<uint8_t, 4>{200, 100, 50, 30}), premultiplied_pair({200, 100, 50, 30}, 255, 255));
    EXPECT_EQ((std::array<uint8_t, 4>{127, 15, 128, 16}), premultiplied_pair({0, 0, 255, 255}, 0, 0));
    EXPECT_EQ((std::array<uint8_t, 4>{128, 16, 127, 15}), premultiplied_pair({255, 255, 0, 0}, 0, 0));
    // Cb and Y0 use the first alpha, Cr and Y1 the second. Cb: 72 * 129 >> 8 = 36, plus 128 is
    // 164. Cr: -78 * 65 = -5070, shifted down to -20, giving 108; rounding toward zero would give
    // 109.
    EXPECT_EQ((std::array<uint8_t, 4>{164, 58, 108, 19}), premultiplied_pair({200, 100, 50, 30}, 128, 64));
    EXPECT_EQ((std::array<uint8_t, 4>{0, 0, 127, 15}), premultiplied_pair({0, 0, 0, 0}, 255, 0));

    // Luma to alpha: plain copy, or the key threshold at 17.
    const uint8_t uyvy[8] = {128, 16, 128, 17, 128, 18, 128, 255};
    uint8_t a[4];
    convert_uyvy_luma_to_alpha(uyvy, 8, a, 4, 4, 1, false);
    EXPECT_EQ((std::array<uint8_t, 4>{16, 17, 18, 255}), (std::array<uint8_t, 4>{a[0], a[1], a[2], a[3]}));
    // With the key on, the result is only 0 or 255: 17 still counts as transparent and 18 is the
    // first opaque luma.
    convert_uyvy_luma_to_alpha(uyvy, 8, a, 4, 4, 1, true);
    EXPECT_EQ((std::array<uint8_t, 4>{0, 0, 255, 255}), (std::array<uint8_t, 4>{a[0], a[1], a[2], a[3]}));

    // Alpha to limited luma and back through the expanding luma-alpha split.
    const uint8_t alpha[4] = {0, 128, 255, 255};
    uint8_t luma[8], ya[8], uv[4];
    convert_alpha8_to_uyvy_luma(alpha, 4, luma, 8, 4, 1, true);
    EXPECT_EQ(16, luma[1]);
    // Alpha 128 maps to 16 + 128 * 219 / 255 = 125.9, expected as 126. The chroma bytes are set to
    // the neutral 128.
    EXPECT_EQ(126, luma[3]);
    EXPECT_EQ(235, luma[5]);
    EXPECT_EQ(128, luma[0]);
    // Feeds the luma just produced back in as the alpha picture, so 16 must return to 0 and 235 to
    // 255. Alpha sits at the odd bytes of ya.
    convert_uyvy_alpha_luma_to_ya_uv(uyvy, 8, luma, 8, ya, 8, uv, 4, 4, 1, true);
    EXPECT_EQ(0, ya[1]);
    EXPECT_EQ(255, ya[5]);
    // The expand map: 17 and below 0, 18 gives 1, 233 gives 253, 234 and above 255.
    const uint8_t lumas[8] = {0, 17, 0, 18, 0, 233, 0, 234};
    convert_uyvy_alpha_luma_to_ya_uv_row(uyvy, lumas, ya, uv, 4);
    // These values pin the map's own rounding: a plain (x - 16) * 255 / 219 would turn 18 into 2,
    // not 1.
    EXPECT_EQ((std::array<uint8_t, 4>{0, 1, 253, 255}), (std::array<uint8_t, 4>{ya[1], ya[3], ya[5], ya[7]}));

    // 4:4:4 premultiplying.
    auto from_ayuv = [](std::array<uint8_t, 8> px) {
        std::array<uint8_t, 4> out{};
        // Input pixels are Y, Cb, Cr, A. Chroma comes from the first pixel alone, so the second
        // pixel's bytes 1 and 2 must have no effect on the output.
        convert_ayuv_to_uyvy_premultiplied_row(px.data(), out.data(), 2);
        return out;
    };
    EXPECT_EQ((std::array<uint8_t, 4>{127, 15, 128, 16}), from_ayuv({15, 127, 128, 0, 16, 0, 0, 0}));
    // Cr is scaled by the second pixel's alpha although its value comes from the first: -128 * 129
    // >> 8 = -65, giving 63. Y1 is -16 * 129 >> 8 = -9, giving 7.
    EXPECT_EQ((std::array<uint8_t, 4>{164, 126, 63, 7}), from_ayuv({235, 200, 0, 128, 0, 9, 9, 128}));
    // First pixel opaque, second transparent: Cb and Y0 stay, Cr and Y1 scale by 0.
    EXPECT_EQ((std::array<uint8_t, 4>{90, 200, 127, 16}), from_ayuv({200, 90, 60, 255, 100, 1, 2, 0}));
}

TEST(AlphaKernels, LumaToAlphaInPlaceMatchesOutOfPlace) {
    for (bool key : {false, true})
        for (int w : {2, 64, 70}) {
            const int h = 3, stride = 2 * w + 6;
            std::vector<uint8_t> pic(stride * h);
            for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t(i * 37 + 5);
            std::vector<uint8_t> out(w * h);
            // The separate output must be made first, because the next call overwrites the picture
            // it reads. In place, pixel i of row r is written at r * w + i and read from r * (2 *
            // w + 6) + 2 * i + 1, so a front-to-back pass never overwrites luma it still needs.
            convert_uyvy_luma_to_alpha(pic.data(), stride, out.data(), w, w, h, key);
            convert_uyvy_luma_to_alpha(pic.data(), stride, pic.data(), w, w, h, key);
            ASSERT_EQ(0, std::memcmp(out.data(), pic.data(), out.size())) << w << " key " << key;
        }
}

TEST(AlphaKernels, AllOpaqueFlagAndOrders) {
    const int w = 66, h = 2;
    guarded_plane src(4 * w, h, 4), dst(2 * w, h), alpha(w, h), dst2(2 * w, h), alpha2(w, h);
    src.fill(-1);
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < w; ++i) src.row(r)[4 * i + 3] = 255;
    // Starts false so that the true expected below has to come from the call.
    bool opaque = false;
    convert_ayuv_to_uyva(src.data(), src.stride(), dst.data(), dst.stride(), alpha.data(), alpha.stride(), w, h,
                         &opaque);
    EXPECT_TRUE(opaque);
    // One alpha of 254 is enough to clear the flag, wherever it sits: at the row's ends, on both
    // sides of pixel 32, or in the second row (w + 40 is row 1, column 40).
    for (int pos : {0, 1, 31, 32, 65, w + 40}) {
        src.row(pos / w)[4 * (pos % w) + 3] = 254;
        convert_ayuv_to_uyva(src.data(), src.stride(), dst.data(), dst.stride(), alpha.data(), alpha.stride(), w, h,
                             &opaque);
        EXPECT_FALSE(opaque) << pos;
        // Restores the pixel so that each position is tested alone and the source is fully opaque
        // again after the loop.
        src.row(pos / w)[4 * (pos % w) + 3] = 255;
    }
    // With height 0 there is no alpha to look at, and the flag must still be written, as true.
    opaque = false;
    convert_vuya_to_uyva(src.data(), src.stride(), dst.data(), dst.stride(), alpha.data(), alpha.stride(), w, 0,
                         &opaque);
    EXPECT_TRUE(opaque);
    // The same picture with bytes 0 and 2 swapped gives the same output through the VUYA member.
    guarded_plane swapped(4 * w, h, 4);
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < w; ++i) {
            const uint8_t* p = src.row(r) + 4 * i;
            uint8_t* q = swapped.row(r) + 4 * i;
            q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
        }
    // Passing nullptr for the flag is allowed; the planes are converted all the same.
    convert_ayuv_to_uyva(src.data(), src.stride(), dst.data(), dst.stride(), alpha.data(), alpha.stride(), w, h,
                         nullptr);
    convert_vuya_to_uyva(swapped.data(), swapped.stride(), dst2.data(), dst2.stride(), alpha2.data(), alpha2.stride(),
                         w, h, nullptr);
    for (int r = 0; r < h; ++r) {
        ASSERT_EQ(0, std::memcmp(dst.row(r), dst2.row(r), 2 * w));
        ASSERT_EQ(0, std::memcmp(alpha.row(r), alpha2.row(r), w));
    }
}

// Every driver against the rules written per pair, over packed, padded and odd geometries.
struct member {
    // Goes into the failure message, since one test body serves the whole table.
    std::string name;
    int src_bpp, dst_bpp;  // bytes per pixel of the picture read and of the first output plane
    int second_bpp;        // bytes per pixel of the second output plane (alpha, chroma), 0 = none
    int aux_bpp;           // bytes per pixel of the second source plane (alpha plane or alpha luma), 0 = none
    // Planes arrive as source, second source, first output, second output, then width and height
    // in pixels. Entries ignore the planes they have no use for.
    std::function<void(guarded_plane&, guarded_plane&, guarded_plane&, guarded_plane&, int, int)> run;
    // Expected bytes of pair k: source pair, aux pair -> first plane bytes, second plane bytes.
    std::function<void(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*)> expect;
};

// Builds the table. The expect lambdas index from the start of a pair, so for a 4-byte source
// s[0..3] is the first pixel and s[4..7] the second.
std::vector<member> members() {
    using P = guarded_plane;
    std::vector<member> m;
    m.push_back({"uyva_premultiplied", 2, 2, 0, 1,
                 [](P& s, P& a, P& d, P&, int w, int h) {
                     convert_uyva_to_uyvy_premultiplied(s.data(), s.stride(), a.data(), a.stride(), d.data(),
                                                        d.stride(), w, h);
                 },
                 [](const uint8_t* s, const uint8_t* a, uint8_t* d, uint8_t*) {
                     // The pair's chroma is split between the alphas: Cb follows a[0] together
                     // with Y0, Cr follows a[1] together with Y1.
                     d[0] = uint8_t(pm(s[0], 128, a[0])), d[1] = uint8_t(pm(s[1], 16, a[0]));
                     d[2] = uint8_t(pm(s[2], 128, a[1])), d[3] = uint8_t(pm(s[3], 16, a[1]));
                 }});
    m.push_back({"uyva_to_vuya", 2, 4, 0, 1,
                 [](P& s, P& a, P& d, P&, int w, int h) {
                     convert_uyva_to_vuya(s.data(), s.stride(), a.data(), a.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* s, const uint8_t* a, uint8_t* d, uint8_t*) {
                     // Going up to 4:4:4 repeats the pair's Cb and Cr in both pixels without
                     // interpolation; only luma and alpha differ between them.
                     const uint8_t want[8] = {s[2], s[0], s[1], a[0], s[2], s[0], s[3], a[1]};
                     std::memcpy(d, want, 8);
                 }});
    m.push_back({"uyvy_to_ayuv", 2, 4, 0, 0,
                 [](P& s, P&, P& d, P&, int w, int h) {
                     convert_uyvy_to_ayuv(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* s, const uint8_t*, uint8_t* d, uint8_t*) {
                     // The source has no alpha, so both pixels become opaque.
                     const uint8_t want[8] = {s[1], s[0], s[2], 255, s[3], s[0], s[2], 255};
                     std::memcpy(d, want, 8);
                 }});
    m.push_back({"uyva_to_ya_uv", 2, 2, 1, 1,
                 [](P& s, P& a, P& d, P& d2, int w, int h) {
                     convert_uyva_to_ya_uv(s.data(), s.stride(), a.data(), a.stride(), d.data(), d.stride(), d2.data(),
                                           d2.stride(), w, h);
                 },
                 [](const uint8_t* s, const uint8_t* a, uint8_t* d, uint8_t* d2) {
                     d[0] = s[1], d[1] = a[0], d[2] = s[3], d[3] = a[1], d2[0] = s[0], d2[1] = s[2];
                 }});
    m.push_back({"alpha_luma_to_ya_uv", 2, 2, 1, 2,
                 [](P& s, P& a, P& d, P& d2, int w, int h) {
                     convert_uyvy_alpha_luma_to_ya_uv(s.data(), s.stride(), a.data(), a.stride(), d.data(), d.stride(),
                                                      d2.data(), d2.stride(), w, h, false);
                 },
                 [](const uint8_t* s, const uint8_t* a, uint8_t* d, uint8_t* d2) {
                     // The alpha source is itself a 4:2:2 picture, so alpha is read from its luma
                     // bytes 1 and 3. The call passes false for expansion, hence a plain copy.
                     d[0] = s[1], d[1] = a[1], d[2] = s[3], d[3] = a[3], d2[0] = s[0], d2[1] = s[2];
                 }});
    m.push_back({"vuya_to_uyva", 4, 2, 1, 0,
                 [](P& s, P&, P& d, P& d2, int w, int h) {
                     bool o;
                     convert_vuya_to_uyva(s.data(), s.stride(), d.data(), d.stride(), d2.data(), d2.stride(), w, h, &o);
                 },
                 [](const uint8_t* s, const uint8_t*, uint8_t* d, uint8_t* d2) {
                     // Going down to 4:2:2 keeps the first pixel's chroma and drops the second's,
                     // s[4] and s[5], with no averaging.
                     d[0] = s[1], d[1] = s[2], d[2] = s[0], d[3] = s[6], d2[0] = s[3], d2[1] = s[7];
                 }});
    m.push_back({"ayuv_to_uyvy", 4, 2, 0, 0,
                 [](P& s, P&, P& d, P&, int w, int h) {
                     convert_ayuv_to_uyvy(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* s, const uint8_t*, uint8_t* d, uint8_t*) {
                     d[0] = s[1], d[1] = s[0], d[2] = s[2], d[3] = s[4];
                 }});
    m.push_back({"vuya_to_uyvy_premultiplied", 4, 2, 0, 0,
                 [](P& s, P&, P& d, P&, int w, int h) {
                     convert_vuya_to_uyvy_premultiplied(s.data(), s.stride(), d.data(), d.stride(), w, h);
                 },
                 [](const uint8_t* s, const uint8_t*, uint8_t* d, uint8_t*) {
                     d[0] = uint8_t(pm(s[1], 128, s[3])), d[1] = uint8_t(pm(s[2], 16, s[3]));
                     d[2] = uint8_t(pm(s[0], 128, s[7])), d[3] = uint8_t(pm(s[6], 16, s[7]));
                 }});
    return m;
}

// Odd widths convert whole pairs only: at width 7 there are 3 pairs, and the seventh pixel of the
// output must stay untouched, just like the padding.
TEST(AlphaKernels, EveryGeometryGivesThePairsAndWritesOnlyThePicture) {
    for (const auto& m : members())
        for (int w : {0, 1, 2, 7, 32, 33, 64, 66, 129})
            for (int h : {0, 1, 3})
                for (int pad : {0, 10})
                    for (int mis : {0, 3}) {
                        // A plane the entry does not use still gets one byte per pixel, so that
                        // run can be handed four planes in each case.
                        guarded_plane s(m.src_bpp * w, h, pad, mis, 1), a(std::max(m.aux_bpp, 1) * w, h, pad, 1, 2);
                        guarded_plane d(m.dst_bpp * w, h, pad, mis, 3), d2(std::max(m.second_bpp, 1) * w, h, pad, 2, 4);
                        s.fill(-1, uint32_t(w * 5 + h));
                        a.fill(-1, uint32_t(w * 9 + h));
                        m.run(s, a, d, d2, w, h);
                        const std::string where = m.name + " " + std::to_string(w) + "x" + std::to_string(h) + " pad " +
                                                  std::to_string(pad) + " +" + std::to_string(mis);
                        const int pairs = w / 2;
                        ASSERT_TRUE(d.untouched_outside(2 * m.dst_bpp * pairs)) << where;
                        // When second_bpp is 0 the limit is 0 too, so the whole spare plane must
                        // be left alone.
                        ASSERT_TRUE(d2.untouched_outside(2 * m.second_bpp * pairs)) << where;
                        for (int r = 0; r < h; ++r)
                            for (int k = 0; k < pairs; ++k) {
                                // Room for the largest pair: two pixels of 4 bytes in the first
                                // plane and two bytes in the second.
                                uint8_t want[8], want2[2];
                                // With aux_bpp 0 the offset stays 0 and the lambda does not read
                                // the pointer.
                                m.expect(s.row(r) + 2 * m.src_bpp * k, a.row(r) + 2 * m.aux_bpp * k, want, want2);
                                ASSERT_EQ(0, std::memcmp(want, d.row(r) + 2 * m.dst_bpp * k, 2 * m.dst_bpp))
                                    << where << " " << r << "/" << k;
                                // Entries without a second plane leave want2 unset, so it must not
                                // be compared. The fixed 2 bytes rely on second_bpp being 1
                                // wherever it is not 0.
                                if (m.second_bpp) {
                                    ASSERT_EQ(0, std::memcmp(want2, d2.row(r) + 2 * k, 2))
                                        << where << " " << r << "/" << k;
                                }
                            }
                    }
}

}  // namespace
