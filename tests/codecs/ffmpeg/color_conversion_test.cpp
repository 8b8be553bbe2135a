/*
 * Converts small pictures of random samples from four decoder layouts to packed, RGB and NV12
 * outputs and compares the result byte by byte with the source planes. test_frame builds the
 * picture, convert picks the operation for its layout, and chroma computes which source samples a
 * pixel should get. Most tests use the library's own converter from make_color_conversion_fxlib;
 * the last one uses the swscale class and counts the contexts it makes. Buffers are filled with a
 * marker value or sized exactly, so that writes outside the picture are noticed.
 */
#include "codecs/ffmpeg/color_conversion.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib_structs.h"

namespace {

using namespace Processing::QEL::Codecs::details;
using color_conversion_impl::color_conversion_swscale;

// The order matters for reading failures, because traces print the number: 0 is i420, 1 i422, 2
// yuva422 and 3 nv12.
enum class source_kind { i420, i422, yuva422, nv12 };

// A decoded picture as FFmpeg hands it over, each plane in its own exactly sized allocation so
// that AddressSanitizer sees any read past it.
struct test_frame {
    // Owns the sample memory, while frame only holds raw pointers into it. The arrays stay where
    // they are when this vector grows, so pointers stored earlier remain valid.
    std::vector<std::unique_ptr<uint8_t[]>> planes;
    AVFrame frame{};

    test_frame(source_kind kind, int width, int height, uint32_t seed) {
        // Rounded up, so an odd last column has its own chroma sample: width 7 gives 4.
        const int cw = (width + 1) / 2;
        // The 4:2:0 kinds halve the rows, rounding up, so height 5 gives 3 chroma rows; the 4:2:2
        // kinds keep all rows.
        const int ch = kind == source_kind::i420 || kind == source_kind::nv12 ? (height + 1) / 2 : height;
        std::mt19937 random(seed);
        // Appends a plane and enters it in the frame at the same index, so the order of the calls
        // below decides the plane numbers.
        auto add = [&](int row_bytes, int rows) {
            // Line sizes wider than the rows, as decoders give them.
            const int line = row_bytes + 3;
            planes.push_back(std::make_unique<uint8_t[]>(static_cast<size_t>(line) * rows));
            // The padding gets random bytes too, so code that steps by the width instead of the
            // line size reads wrong samples.
            for (int i = 0; i < line * rows; ++i) planes.back()[i] = static_cast<uint8_t>(random());
            const size_t index = planes.size() - 1;
            frame.data[index] = planes.back().get();
            frame.linesize[index] = line;
        };
        add(width, height);
        if (kind == source_kind::nv12) {
            // Cb and Cr share this plane in turn, so a row takes two bytes per chroma sample:
            // width 7 gives 8 bytes.
            add(2 * cw, ch);
        } else {
            add(cw, ch);
            add(cw, ch);
        }
        // Has to come after the three colour planes so that alpha lands at index 3.
        if (kind == source_kind::yuva422) add(width, height);
        frame.width = width;
        frame.height = height;
    }
    uint8_t at(int plane, int x, int y) const { return frame.data[plane][y * frame.linesize[plane] + x]; }
};

// Calls the operation that belongs to the source kind and asks for the picture's own size, so no
// test here scales. The result is the converter's own: false means refused.
bool convert(color_conversion& c, source_kind kind, const test_frame& f, uint32_t fourcc, uint8_t* dst, int stride) {
    const conversion_target wanted{fourcc, f.frame.width, f.frame.height};
    switch (kind) {
        case source_kind::i420:
            return c.convert_from_i420(f.frame, wanted, dst, stride);
        case source_kind::i422:
            return c.convert_from_i422(f.frame, wanted, dst, stride);
        case source_kind::yuva422:
            return c.convert_from_yuva422(f.frame, wanted, dst, stride);
        case source_kind::nv12:
            return c.convert_from_nv12(f.frame, wanted, dst, stride);
    }
    return false;
}

// The Cb, Cr of pixel (x, y) as the source holds them.
std::pair<uint8_t, uint8_t> chroma(source_kind kind, const test_frame& f, int x, int y) {
    const bool half_height = kind == source_kind::i420 || kind == source_kind::nv12;
    // An odd last row of a 4:2:0 picture takes the chroma row above it (neutral for one row).
    const bool odd_last_row = half_height && f.frame.height % 2 == 1 && y == f.frame.height - 1;
    // A single row has no chroma row above it; the formula below would give 1 / 2 - 1 = -1.
    if (odd_last_row && f.frame.height == 1) return {128, 128};
    // For height 5, row 4 takes chroma row 5 / 2 - 1 = 1, the one rows 2 and 3 use, although y / 2
    // would give 2.
    const int cy = odd_last_row ? f.frame.height / 2 - 1 : half_height ? y / 2 : y;
    // x / 2 * 2 finds the start of the pair: pixels 2 and 3 both read bytes 2 and 3.
    if (kind == source_kind::nv12) return {f.at(1, 2 * (x / 2), cy), f.at(1, 2 * (x / 2) + 1, cy)};
    return {f.at(1, x / 2, cy), f.at(2, x / 2, cy)};
}

// Marks bytes that a conversion must leave alone.
constexpr uint8_t untouched = 0xA5;
const source_kind all_kinds[] = {source_kind::i420, source_kind::i422, source_kind::yuva422, source_kind::nv12};

TEST(ColorConversion, UyvyAndUyvaCarryTheSourceSamplesAndTheAlphaPlane) {
    // Even and odd heights: a 4:2:0 picture of odd height gives its last row the chroma row above.
    for (const int height : {4, 5}) {
        for (const source_kind kind : all_kinds) {
            SCOPED_TRACE(::testing::Message() << "height " << height << " kind " << int(kind));
            const int width = 6;
            const test_frame f(kind, width, height, 7u + height);
            // Rows padded beyond the picture: the gaps must stay as they were.
            const int stride = 2 * width + 4;
            // The UYVA picture is followed by its alpha plane with rows half as far apart. Here
            // stride is 16, so height 4 needs 64 + 32 = 96 bytes.
            const size_t size = static_cast<size_t>(stride) * height + static_cast<size_t>(stride / 2) * height;
            std::vector<uint8_t> out(size, untouched);
            auto conversion = make_color_conversion_fxlib();
            ASSERT_TRUE(convert(*conversion, kind, f, QELlib_FourCC_UYVA, out.data(), stride));

            for (int y = 0; y < height; ++y) {
                const uint8_t* row = out.data() + y * stride;
                for (int x = 0; x < width; x += 2) {
                    // Two pixels share one Cb, Cr pair, so the loop steps by 2 and reads the
                    // chroma once for both.
                    const auto [cb, cr] = chroma(kind, f, x, y);
                    EXPECT_EQ(row[2 * x + 0], cb);
                    EXPECT_EQ(row[2 * x + 1], f.at(0, x, y));
                    EXPECT_EQ(row[2 * x + 2], cr);
                    EXPECT_EQ(row[2 * x + 3], f.at(0, x + 1, y));
                }
                for (int g = 2 * width; g < stride; ++g) EXPECT_EQ(row[g], untouched);
                // Alpha row y starts after all packed rows: for height 4, row 1 is at 64 + 8 = 72.
                const uint8_t* alpha = out.data() + stride * height + y * (stride / 2);
                // Sources without an alpha plane must come out fully opaque, as 255.
                for (int x = 0; x < width; ++x)
                    EXPECT_EQ(alpha[x], kind == source_kind::yuva422 ? f.at(3, x, y) : 255) << x << "," << y;
                for (int g = width; g < stride / 2; ++g) EXPECT_EQ(alpha[g], untouched);
            }

            // Asked as UYVY, the same picture and nothing after it (alpha dropped).
            std::vector<uint8_t> plain(size, untouched);
            ASSERT_TRUE(convert(*conversion, kind, f, QELlib_FourCC_UYVY, plain.data(), stride));
            // The comparison takes in the gaps between rows too, which hold the marker in both
            // buffers.
            EXPECT_EQ(0, std::memcmp(plain.data(), out.data(), static_cast<size_t>(stride) * height));
            for (size_t i = static_cast<size_t>(stride) * height; i < size; ++i) ASSERT_EQ(plain[i], untouched);
        }
    }
}

TEST(ColorConversion, RgbOutputsKeepAlphaOnlyFromTheAlphaPlane) {
    const int width = 8, height = 4, stride = 4 * width;
    for (const source_kind kind : all_kinds) {
        SCOPED_TRACE(int(kind));
        const test_frame f(kind, width, height, 11);
        auto conversion = make_color_conversion_fxlib();
        std::vector<uint8_t> rgba(stride * height), rgbx(stride * height), bgra(stride * height), bgrx(stride * height);
        ASSERT_TRUE(convert(*conversion, kind, f, QELlib_FourCC_RGBA, rgba.data(), stride));
        ASSERT_TRUE(convert(*conversion, kind, f, QELlib_FourCC_RGBX, rgbx.data(), stride));
        ASSERT_TRUE(convert(*conversion, kind, f, QELlib_FourCC_BGRA, bgra.data(), stride));
        ASSERT_TRUE(convert(*conversion, kind, f, QELlib_FourCC_BGRX, bgrx.data(), stride));
        // The X layouts must equal the A layouts in every byte, so for yuva422 their fourth byte
        // holds the alpha as well.
        EXPECT_EQ(rgba, rgbx);
        EXPECT_EQ(bgra, bgrx);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const size_t p = static_cast<size_t>(y) * stride + 4 * x;
                EXPECT_EQ(bgra[p + 3], kind == source_kind::yuva422 ? f.at(3, x, y) : 255);
                // The two orders hold the same colour.
                EXPECT_EQ(bgra[p + 0], rgba[p + 2]);
                EXPECT_EQ(bgra[p + 2], rgba[p + 0]);
                EXPECT_EQ(bgra[p + 1], rgba[p + 1]);
            }
        }
    }

    // A grey video-range pixel has a known value: Y 126, neutral chroma -> 128 in each channel.
    test_frame grey(source_kind::nv12, 2, 2, 1);
    // The line size is 2 + 3 = 5, so this fills both luma rows with their padding.
    std::memset(grey.planes[0].get(), 126, 2 * grey.frame.linesize[0]);
    std::memset(grey.planes[1].get(), 128, grey.frame.linesize[1]);
    uint8_t out[16];
    // Video range puts black at 16 and white at 235, so (126 - 16) * 255 / 219 is about 128.1.
    ASSERT_TRUE(make_color_conversion_fxlib()->convert_from_nv12(grey.frame, {QELlib_FourCC_BGRA, 2, 2}, out, 8));
    // Colours may be off by 1 from rounding, but every fourth byte, the alpha, must be exactly
    // 255.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[i], i % 4 == 3 ? 255 : 128, i % 4 == 3 ? 0 : 1) << i;
}

TEST(ColorConversion, Nv12OutputCopiesOrInterleavesTheChromaRows) {
    const int width = 6, height = 5, stride = 8;
    for (const source_kind kind : {source_kind::nv12, source_kind::i420}) {
        SCOPED_TRACE(int(kind));
        const test_frame f(kind, width, height, 3);
        // Room for three chroma rows: only height / 2 = 2 are written.
        std::vector<uint8_t> out(static_cast<size_t>(stride) * (height + 3), untouched);
        ASSERT_TRUE(convert(*make_color_conversion_fxlib(), kind, f, QELlib_FourCC_NV12, out.data(), stride));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) EXPECT_EQ(out[y * stride + x], f.at(0, x, y));
        // Chroma rows use the same stride as luma and start right after it, at 8 * 5 = 40.
        const uint8_t* uv = out.data() + stride * height;
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width; x += 2) {
                // Output chroma row y belongs to luma row 2 * y. With two chroma rows only luma
                // rows 0 and 2 are asked for, so the rule for an odd last row isn't involved.
                const auto [cb, cr] = chroma(kind, f, x, 2 * y);
                EXPECT_EQ(uv[y * stride + x], cb);
                EXPECT_EQ(uv[y * stride + x + 1], cr);
            }
        }
        // The third chroma row, bytes 56 to 63, must keep the marker over the whole stride.
        for (int x = 0; x < stride; ++x) EXPECT_EQ(uv[2 * stride + x], untouched);
    }
}

TEST(ColorConversion, LayoutsAnOperationDoesNotProduceAreRefusedUntouched) {
    struct Case {
        source_kind kind;
        uint32_t fourcc;
    };
    // Some of these layouts are valid for another source kind: NV12 is refused from the 4:2:2
    // sources here but produced from 4:2:0 in the test above.
    const Case cases[] = {
        {source_kind::i422, QELlib_FourCC_NV12},
        {source_kind::yuva422, QELlib_FourCC_NV12},
        {source_kind::i420, QELlib_FourCC_P216},
        {source_kind::nv12, QELlib_FourCC_PA16},
        {source_kind::i422, QELLIB_FOURCC('R', 'G', 'B', ' ')},
        {source_kind::yuva422, QELlib_FourCC_I420},
        {source_kind::i420, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.kind) << " " << std::hex << c.fourcc);
        const test_frame f(c.kind, 4, 4, 5);
        std::vector<uint8_t> out(256, untouched);
        // The layout has to be checked before the first write, since the next line expects not one
        // byte to have changed.
        EXPECT_FALSE(convert(*make_color_conversion_fxlib(), c.kind, f, c.fourcc, out.data(), 16));
        EXPECT_EQ(out, std::vector<uint8_t>(256, untouched));
    }
}

TEST(ColorConversion, OddSizesStayInsideExactlySizedBuffers) {
    // Every operation and layout at sizes whose last column and row are odd; ASan checks the bounds.
    const uint32_t layouts[] = {QELlib_FourCC_UYVY, QELlib_FourCC_UYVA, QELlib_FourCC_BGRA, QELlib_FourCC_RGBX,
                                QELlib_FourCC_NV12};
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{7, 5}, std::pair{33, 17}, std::pair{2, 3}}) {
        for (const source_kind kind : all_kinds) {
            const test_frame f(kind, width, height, 9);
            for (const uint32_t fourcc : layouts) {
                const bool packed32 = fourcc == QELlib_FourCC_BGRA || fourcc == QELlib_FourCC_RGBX;
                // Strides have no padding. At width 7 a UYVY row has 14 bytes, while four full
                // pixel pairs would take 16, so the last pair must be cut short.
                const int stride = fourcc == QELlib_FourCC_NV12 ? width : packed32 ? 4 * width : 2 * width;
                size_t size = static_cast<size_t>(stride) * height;
                if (fourcc == QELlib_FourCC_UYVA) size += static_cast<size_t>(stride / 2) * height;
                // The chroma rows round down: 7 by 5 gives 35 + 7 * 2 = 49 bytes, and a picture of
                // one row has none.
                if (fourcc == QELlib_FourCC_NV12) size += static_cast<size_t>(stride) * (height / 2);
                auto out = std::make_unique<uint8_t[]>(size);
                // The result is ignored because some pairs, such as i422 to NV12, are refused;
                // only the memory accesses matter.
                convert(*make_color_conversion_fxlib(), kind, f, fourcc, out.get(), stride);
            }
        }
    }
}

TEST(ColorConversion, SwscaleReusesItsContextUntilSomethingChanges) {
    color_conversion_swscale swscale;
    ASSERT_FALSE(swscale.failed());
    const int width = 8, height = 4, stride = 4 * width;
    // One picture serves both 4:2:2 operations, as its first three planes are laid out like plain
    // i422.
    const test_frame f(source_kind::yuva422, width, height, 13);
    // Twice the packed size, 256 bytes, which covers the 128 + 64 bytes that UYVA needs at this
    // stride.
    std::vector<uint8_t> out(static_cast<size_t>(stride) * height * 2, untouched);
    const conversion_target uyvy{QELlib_FourCC_UYVY, width, height};
    EXPECT_TRUE(swscale.convert_from_i422(f.frame, uyvy, out.data(), stride));
    EXPECT_TRUE(swscale.convert_from_i422(f.frame, uyvy, out.data(), stride));
    EXPECT_EQ(swscale.contexts_made(), 1);
    EXPECT_TRUE(swscale.convert_from_i422(f.frame, {QELlib_FourCC_RGBA, width, height}, out.data(), stride));
    EXPECT_EQ(swscale.contexts_made(), 2);
    // A 4:2:2 picture with alpha asked as UYVA is scaled as plain 4:2:2: the same context.
    EXPECT_TRUE(swscale.convert_from_i422(f.frame, uyvy, out.data(), stride));
    EXPECT_TRUE(swscale.convert_from_yuva422(f.frame, {QELlib_FourCC_UYVA, width, height}, out.data(), stride));
    // Going back to UYVY after RGBA made the third context, so only the latest one is kept; the
    // UYVA call then added none.
    EXPECT_EQ(swscale.contexts_made(), 3);
    // Unlike the library's own converter, this class refuses NV12 from i420. The refusal must
    // leave out as it is, because the checks below read the UYVA result from it.
    EXPECT_FALSE(swscale.convert_from_i420(f.frame, {QELlib_FourCC_NV12, width, height}, out.data(), stride));

    // The UYVA alpha plane is the source's, rows stride / 2 apart.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) EXPECT_EQ(out[stride * height + y * (stride / 2) + x], f.at(3, x, y));
    // Luma is carried unchanged into the packed picture.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) EXPECT_EQ(out[y * stride + 2 * x + 1], f.at(0, x, y));
}

}  // namespace
