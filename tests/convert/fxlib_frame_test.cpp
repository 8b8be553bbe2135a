/*
 * Checks the plane fill and copy helpers and the alignment predicates on small pictures.
 * Destinations start filled with a marker byte, the helper runs, and most tests then work out for
 * each position whether it belongs to the picture or to a gap. The cases centre on strides wider
 * than the row, single rows whose stride is too short for them, and empty pictures.
 */
#include "convert/fxlib_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
constexpr uint8_t kGap = 0xA5;
// The values repeat only after 256 bytes, and kGap first appears at index 206, so no source byte
// in these tests can be mistaken for a gap.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}
}  // namespace

TEST(FxlibFrame, FillsLeaveTheGapsAlone) {
    // Packed and padded strides, height 1 with any stride, empty pictures.
    struct {
        int width, height, stride;
    } cases[] = {{4, 3, 4}, {4, 3, 9}, {5, 1, 2}, {0, 3, 8}, {4, 0, 8}, {3, -1, 8}};
    for (const auto& c : cases) {
        std::vector<uint8_t> plane(64, kGap);
        // Passes more than eight bits: only the low byte, 0xFF, may reach the plane.
        fill_plane_u8(plane.data(), c.stride, c.width, c.height, 0x1FF);
        for (int i = 0; i < 64; ++i) {
            // A single row ignores its stride. For 5x1 with stride 2, bytes 0-4 are inside, while
            // the division form would accept only bytes 0 and 1.
            const bool inside =
                c.height == 1 ? i < c.width : c.height > 0 && i / c.stride < c.height && i % c.stride < c.width;
            ASSERT_EQ(plane[i], inside ? 0xFF : kGap) << c.width << "x" << c.height << " at " << i;
        }
    }
    std::vector<uint8_t> pair(6, kGap);
    fill_uyvy_black(pair.data(), 4, 2, 1);
    EXPECT_EQ(pair, (std::vector<uint8_t>{0x80, 0x10, 0x80, 0x10, kGap, kGap}));
    std::vector<uint8_t> rows(20, kGap);
    // Odd width 3 fills 6 bytes per row and ends on a 0x80 0x10 pair. The even stride lets the
    // parity of i stand for the column's.
    fill_uyvy_black(rows.data(), 10, 3, 2);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rows[i], i % 10 >= 6 ? kGap : (i % 2 ? 0x10 : 0x80)) << i;
}

TEST(FxlibFrame, CopiesRowByRowOrInOneGo) {
    const auto src = pattern(200);
    struct {
        int src_stride, dst_stride, row_bytes, height;
    } cases[] = {{10, 10, 10, 5}, {12, 10, 10, 5}, {10, 15, 10, 5}, {3, 40, 30, 1}, {10, 10, 0, 5}, {10, 10, 10, 0}};
    for (const auto& c : cases) {
        std::vector<uint8_t> dst(200, kGap);
        copy_plane(src.data(), c.src_stride, dst.data(), c.dst_stride, c.row_bytes, c.height);
        for (int i = 0; i < 200; ++i) {
            const int y = i / c.dst_stride, x = i % c.dst_stride;
            const bool inside = y < c.height && x < c.row_bytes && (c.height > 1 || i < c.row_bytes);
            const uint8_t want = inside ? src[static_cast<size_t>(c.height == 1 ? i : y * c.src_stride + x)] : kGap;
            ASSERT_EQ(dst[i], want) << i;
        }
    }
}

TEST(FxlibFrame, CopyNv12TakesEvenWidthAndHalfHeightChroma) {
    const auto y = pattern(7 * 5), uv = pattern(8 * 3);
    std::vector<uint8_t> dy(7 * 5, kGap), duv(8 * 3, kGap);
    copy_nv12(y.data(), 7, uv.data(), 8, dy.data(), 7, duv.data(), 8, 7, 5);
    EXPECT_EQ(dy, y);
    // 7x5 luma takes chroma of 6 bytes by 2 rows: the last two columns and the third row stay as
    // they were.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(duv[i], i < 16 && i % 8 < 6 ? uv[i] : kGap) << i;
}

TEST(FxlibFrame, CopyPixels32ReportsOpacity) {
    std::vector<uint8_t> src(4 * 6 * 2);
    for (size_t i = 0; i < src.size(); ++i) src[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i);
    struct {
        int poke;  // pixel whose byte 3 becomes 254, or -1 (pixel 11 lies in the stride gap)
        // At stride 24 pixel 10 is the last one copied; at stride 20 that is pixel 9.
        int src_stride;
        bool opaque;
    } cases[] = {{-1, 24, true}, {0, 24, false}, {10, 24, false}, {11, 24, true}, {-1, 20, true}, {9, 20, false}};
    for (const auto& c : cases) {
        auto s = src;
        if (c.poke >= 0) s[4 * c.poke + 3] = 254;
        std::vector<uint8_t> dst(s.size(), kGap);
        // Starts at the opposite of the expected result, so the helper has to store the flag
        // itself.
        bool opaque = !c.opaque;
        copy_pixels32_opaque(s.data(), c.src_stride, dst.data(), 24, 5, 2, &opaque);
        EXPECT_EQ(opaque, c.opaque) << c.poke << " " << c.src_stride;
        for (int row = 0; row < 2; ++row)
            EXPECT_EQ(0, std::memcmp(&dst[row * 24], &s[static_cast<size_t>(row * c.src_stride)], 20));
    }
    bool empty = false;
    // Width 0 copies nothing, so a null destination is accepted and the flag becomes true.
    copy_pixels32_opaque(src.data(), 24, nullptr, 24, 0, 2, &empty);
    EXPECT_TRUE(empty);
    std::vector<uint8_t> dst(src.size(), kGap);
    copy_pixels32_opaque(src.data(), 24, dst.data(), 24, 6, 2, nullptr);
    EXPECT_EQ(dst, src);
}

TEST(FxlibFrame, AlignmentTests) {
    EXPECT_TRUE(aligned16(32, 16));
    EXPECT_FALSE(aligned16(32, 8));
    alignas(16) uint8_t buf[32];
    EXPECT_TRUE(aligned16_4(buf, 16, buf + 16, 48));
    EXPECT_FALSE(aligned16_4(buf + 1, 16, buf, 16));
    EXPECT_FALSE(aligned16_4(buf, -1, buf, 16));
    uint8_t a[4] = {}, b[4] = {};
    const uint8_t s[4] = {1, 2, 3, 4};
    // Copies 3 of the 4 bytes; the zero left in a[3] shows that the count is kept.
    copy_row_to_two(s, a, b, 3);
    EXPECT_EQ(a[2], 3);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(a[3], 0);
}
