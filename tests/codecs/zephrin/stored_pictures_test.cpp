// The stored pictures as their users take them: through the decompress port, as a "ZPN2"
// progressive picture of the stored size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "codecs/zephrin/stored_picture_cards.h"
#include "codecs/zephrin/stored_pictures.h"
#include "codecs/zephrin_decompress_port.h"

namespace Processing::QEL::Codecs {
namespace {

using details::video_codec_impl::zephrin::decompress_port;

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t first) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = first; i < a.size(); i += 2, ++n)
        sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

TEST(ZephrinStoredPictures, DecodeThroughThePortToTheirCards) {
    const struct {
        stored_picture which;
        int width, height;
    } cases[] = {
        {stored_picture::default_picture, 1920, 1080},
        {stored_picture::placeholder_high, 1920, 1080},
        {stored_picture::placeholder_low, 640, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.which));
        const stored_picture_info info = get_stored_picture(c.which);
        ASSERT_EQ(info.width, c.width);
        ASSERT_EQ(info.height, c.height);
        ASSERT_GT(info.bytes.size(), 8u);
        // Quality byte, then a progressive picture's second-field offset of 4.
        EXPECT_EQ(info.bytes[0], 96);
        EXPECT_EQ(info.bytes[1], 4);
        EXPECT_EQ(info.bytes[2], 0);
        EXPECT_EQ(info.bytes[3], 0);

        video_frame_desc in;
        in.fourcc = make_fourcc("ZPN2");
        in.width = info.width;
        in.height = info.height;
        in.format_type = codec_frame_format::progressive;
        in.data_size = uint32_t(info.bytes.size());
        decompress_port port(&in, info.bytes.data(), int64_t(info.bytes.size()), 0);
        ASSERT_FALSE(port.failed);
        video_frame_desc out;
        ASSERT_TRUE(port.set_input(&out, &in, info.bytes.data(), int64_t(info.bytes.size())));
        EXPECT_EQ(out.fourcc, make_fourcc("UYVY"));
        std::vector<uint8_t> picture(size_t(2) * size_t(info.width) * size_t(info.height), 0);
        video_frame_desc done;
        ASSERT_TRUE(port.get_output(&done, &out, picture.data(), 2 * info.width));

        const std::vector<uint8_t> card = make_stored_picture_card(c.which);
        ASSERT_EQ(card.size(), picture.size());
        const double luma = psnr(card, picture, 1), chroma = psnr(card, picture, 0);
        std::printf("%dx%d: %zu bytes, luma %.2f dB, chroma %.2f dB\n", info.width, info.height, info.bytes.size(),
                    luma, chroma);
        // The cards are flat fields with straight edges: at their quality they come back all but
        // exact (measured 72.5 dB luma on the default picture, identical samples elsewhere), so a
        // misplaced slice or a picture of the wrong card falls far below this floor.
        EXPECT_GE(luma, 60.0);
        EXPECT_GE(chroma, 60.0);
    }
}

TEST(ZephrinStoredPictures, UnknownChoiceIsEmpty) {
    const stored_picture_info info = get_stored_picture(static_cast<stored_picture>(7));
    EXPECT_TRUE(info.bytes.empty());
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
}

}  // namespace
}  // namespace Processing::QEL::Codecs
