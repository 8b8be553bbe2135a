#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "QELlib.h"

namespace {

// Where the four samples (Cb, Y0, Cr, Y1) of pair k sit in a V210 line: byte offset of the word and
// the field's shift, straight from the group layout (word 0: Cb0 Y0 Cr0, 1: Y1 Cb1 Y2, 2: Cr1 Y3
// Cb2, 3: Y4 Cr2 Y5).
struct field {
    size_t word_byte;
    int shift;
};
field v210_field(int pair, int which) {
    static const int table[3][4][2] = {
        {{0, 0}, {0, 10}, {0, 20}, {1, 0}}, {{1, 10}, {1, 20}, {2, 0}, {2, 10}}, {{2, 20}, {3, 0}, {3, 10}, {3, 20}}};
    const auto& t = table[pair % 3][which];
    return {static_cast<size_t>(16 * (pair / 3) + 4 * t[0]), t[1]};
}
uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
uint16_t word16_at(const uint8_t* p) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

// Random V210 lines through P216 and back, for widths that end inside a group, on a group edge,
// and on odd pixels. Rows are stored with padding so that the strides are honoured, also an odd
// stride from an odd address: the P216 words are then read and written where the caller put them.
TEST(UtilVideo, V210ToP216AndBackForEveryWidth) {
    std::vector<int> widths;
    for (int w = 1; w <= 13; ++w) widths.push_back(w);
    widths.push_back(1280);
    widths.push_back(1920);
    std::mt19937 rng(31);
    for (int odd : {0, 1})
    for (int width : widths) {
        SCOPED_TRACE(odd ? "odd P216 stride and address" : "even P216 stride");
        const int height = 3;
        const int groups = (width + 5) / 6;
        const int v210_stride = groups * 16 + 16;
        const int p216_stride = width * 2 + 6 + odd;
        std::vector<uint8_t> v210(static_cast<size_t>(v210_stride) * height);
        for (auto& b : v210) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> p216_bytes(static_cast<size_t>(p216_stride) * height * 2 + 1, 0xEE);
        uint8_t* const p216 = p216_bytes.data() + odd;
        QELlib_video_frame_v2_t src{width, height, QELlib_FourCC_V210, 30000,       1001,   1.5f,
                                    3,     42,     v210.data(),        v210_stride, "meta", 99};
        QELlib_video_frame_v2_t mid{};
        mid.data = p216;
        mid.stride_or_size = p216_stride;
        QELlib_util_V210_to_P216(&src, &mid);
        EXPECT_EQ(mid.fourcc, static_cast<uint32_t>(QELlib_FourCC_P216));
        EXPECT_EQ(mid.width, width);
        EXPECT_EQ(mid.frame_format, 3);
        EXPECT_EQ(mid.timestamp, 99);
        EXPECT_EQ(mid.stride_or_size, p216_stride);

        const int pairs = width / 2;
        for (int y = 0; y < height; ++y) {
            const uint8_t* line = v210.data() + static_cast<size_t>(y) * v210_stride;
            const uint8_t* luma = p216 + static_cast<size_t>(y) * p216_stride;
            const uint8_t* chroma = p216 + static_cast<size_t>(height + y) * p216_stride;
            auto sample = [&](int k, int which) {
                field f = v210_field(k, which);
                return static_cast<uint16_t>(((word_at(line + f.word_byte) >> f.shift) & 0x3FF) << 6);
            };
            for (int k = 0; k < pairs; ++k) {
                ASSERT_EQ(word16_at(chroma + 4 * k), sample(k, 0)) << width << " pair " << k;
                ASSERT_EQ(word16_at(luma + 4 * k), sample(k, 1)) << width << " pair " << k;
                ASSERT_EQ(word16_at(chroma + 4 * k + 2), sample(k, 2)) << width << " pair " << k;
                ASSERT_EQ(word16_at(luma + 4 * k + 2), sample(k, 3)) << width << " pair " << k;
            }
            // Nothing beyond the last pair, not even an odd last pixel.
            for (int b = 4 * pairs; b < p216_stride; ++b) ASSERT_EQ(luma[b], 0xEE) << width;
        }

        std::vector<uint8_t> back(v210.size(), 0xAA);
        QELlib_video_frame_v2_t out{};
        out.data = back.data();
        out.stride_or_size = v210_stride;
        QELlib_util_P216_to_V210(&mid, &out);
        EXPECT_EQ(out.fourcc, static_cast<uint32_t>(QELlib_FourCC_V210));
        for (int y = 0; y < height; ++y) {
            const uint8_t* orig = v210.data() + static_cast<size_t>(y) * v210_stride;
            const uint8_t* line = back.data() + static_cast<size_t>(y) * v210_stride;
            // Expected: 0xAA everywhere except the converted fields, which hold the original values.
            std::vector<uint32_t> expect(static_cast<size_t>(v210_stride) / 4, 0xAAAAAAAAu);
            for (int k = 0; k < pairs; ++k)
                for (int which = 0; which < 4; ++which) {
                    field f = v210_field(k, which);
                    uint32_t& w = expect[f.word_byte / 4];
                    w = (w & ~(0x3FFu << f.shift)) | (word_at(orig + f.word_byte) & (0x3FFu << f.shift));
                }
            for (size_t i = 0; i < expect.size(); ++i)
                ASSERT_EQ(word_at(line + 4 * i), expect[i]) << "width " << width << " word " << i;
        }
    }
}

TEST(UtilVideo, DestinationWithoutDataGetsOnlyTheDescription) {
    uint8_t group[16] = {};
    QELlib_video_frame_v2_t src{6, 1, QELlib_FourCC_V210, 25, 1, 0.0f, 1, 5, group, 16, nullptr, 8};
    QELlib_video_frame_v2_t dst{};
    dst.stride_or_size = 12;
    QELlib_util_V210_to_P216(&src, &dst);
    EXPECT_EQ(dst.width, 6);
    EXPECT_EQ(dst.frame_rate_num, 25);
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_EQ(dst.stride_or_size, 12);
    src.height = -4;
    dst.data = group;
    QELlib_util_P216_to_V210(&src, &dst);
    EXPECT_EQ(dst.height, -4);
    QELlib_util_P216_to_V210(nullptr, &dst);
    QELlib_util_V210_to_P216(&src, nullptr);
}

}  // namespace
