#include "codecs/h264_hevc_alpha.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib_structs.h"
#include "codecs/codec_factory.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"
#include "support/ffmpeg_test_video.h"

namespace {

using namespace Processing::QEL::Codecs;
using details::video_codec_impl::codec_h264_hevc_alpha;
using qel::test::i420_picture;

constexpr int W = 96, H = 32;

struct alpha_source {
    i420_picture colour;
    std::vector<uint8_t> alpha;
    i420_picture coded;  // twice as tall: the colour picture above, alpha as luma below
};

alpha_source make_alpha_source(int index) {
    alpha_source s;
    s.colour = qel::test::make_i420_picture(W, H, index);
    s.alpha.resize(size_t(W) * H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) s.alpha[size_t(r) * W + c] = uint8_t((r * 37 + c * 11 + index * 29) % 256);
    s.coded = s.colour;
    s.coded.height = 2 * H;
    s.coded.y.insert(s.coded.y.end(), s.alpha.begin(), s.alpha.end());
    s.coded.u.resize(s.coded.u.size() * 2, 128);
    s.coded.v.resize(s.coded.v.size() * 2, 128);
    return s;
}

struct alpha_stream {
    std::vector<alpha_source> sources;
    std::vector<std::vector<uint8_t>> units;
    std::vector<video_frame_desc> descs;
};

alpha_stream make_stream(const qel::test::video_encoder_setup& setup, uint32_t outer, uint32_t inner, int count) {
    alpha_stream s;
    std::vector<i420_picture> coded;
    for (int k = 0; k < count; ++k) {
        s.sources.push_back(make_alpha_source(k));
        coded.push_back(s.sources.back().coded);
    }
    const qel::test::encoded_video v = qel::test::encode_video(setup, coded);
    EXPECT_TRUE(v.error.empty()) << v.error;
    for (size_t i = 0; i < v.units.size(); ++i) {
        s.units.push_back(
            qel::test::wrap_video_unit(inner, v.units[i], i == 0 ? v.extradata : std::vector<uint8_t>{}, uint16_t(i)));
        video_frame_desc d;
        d.fourcc = outer;
        d.width = W;
        d.height = H;
        d.timecode = 100 * v.units[i].pts;
        d.aspect_ratio = 1.5f + 0.1f * float(i);
        s.descs.push_back(d);
    }
    return s;
}

// The picture in the wanted layout as the library's converters make it from the exact source.
std::vector<uint8_t> expected_picture(const alpha_source& s, uint32_t layout, int stride) {
    std::vector<uint8_t> uyvy(size_t(2) * W * H);
    convert_i420_to_uyvy(s.colour.y.data(), W, s.colour.u.data(), W / 2, s.colour.v.data(), W / 2, uyvy.data(), 2 * W,
                         W, H);
    std::vector<uint8_t> out(size_t(stride) * H * 2, 0xee);
    switch (layout) {
        case QELlib_FourCC_UYVA:
            for (int r = 0; r < H; ++r) {
                std::copy_n(&uyvy[size_t(r) * 2 * W], 2 * W, &out[size_t(r) * stride]);
                std::copy_n(&s.alpha[size_t(r) * W], W, &out[size_t(stride) * H + size_t(r) * (stride / 2)]);
            }
            break;
        case QELlib_FourCC_NV12:
            convert_uyvy_to_nv12(uyvy.data(), 2 * W, out.data(), stride, out.data() + stride * H, stride, W, H);
            break;
        case QELlib_FourCC_BGRA:
            convert_uyva_to_bgra_bt709(uyvy.data(), 2 * W, s.alpha.data(), W, out.data(), stride, W, H);
            break;
        default:
            convert_uyva_to_rgba_bt709(uyvy.data(), 2 * W, s.alpha.data(), W, out.data(), stride, W, H);
            break;
    }
    return out;
}

int stride_for(uint32_t layout) {
    return layout == QELlib_FourCC_NV12 ? W + 8 : layout == QELlib_FourCC_UYVA ? 2 * W + 16 : 4 * W;
}

TEST(H264HevcAlpha, AlphaStreamsDecodeToTheExactPictureAndAlpha) {
    struct Case {
        const char* what;
        qel::test::video_encoder_setup setup;
        uint32_t outer, inner;
        bool in_order;  // pictures come back in the order of their units
    };
    for (const Case& c : {Case{"A264", qel::test::lossless_x264(), QELlib_FourCC_A264, QELlib_FourCC_H264, true},
                          Case{"AEVC with B-frames", qel::test::lossless_x265_with_b_frames(), QELlib_FourCC_AEVC,
                               QELlib_FourCC_HEVC, false},
                          Case{"A264 whose header names HEVC", qel::test::lossless_x265_with_b_frames(),
                               QELlib_FourCC_A264, QELlib_FourCC_HEVC, false}}) {
        SCOPED_TRACE(c.what);
        const alpha_stream s = make_stream(c.setup, c.outer, c.inner, 10);
        ASSERT_FALSE(s.units.empty());
        auto codec = make_video_codec(&s.descs[0], s.units[0].data(), int64_t(s.units[0].size()), codec_flag_ffmpeg);
        ASSERT_NE(dynamic_cast<codec_h264_hevc_alpha*>(codec.get()), nullptr);

        const uint32_t layouts[] = {QELlib_FourCC_UYVA, QELlib_FourCC_BGRA, QELlib_FourCC_NV12, QELlib_FourCC_RGBX};
        size_t k = 0;
        for (size_t i = 0; i < s.units.size(); ++i) {
            video_frame_desc out;
            ASSERT_TRUE(codec->set_input(&out, &s.descs[i], s.units[i].data(), int64_t(s.units[i].size())));
            while (out.width != 0) {
                SCOPED_TRACE(k);
                ASSERT_LT(k, s.sources.size());
                EXPECT_EQ(out.fourcc, QELlib_FourCC_UYVA);
                EXPECT_TRUE(out.has_alpha);
                EXPECT_EQ(out.width, W);
                EXPECT_EQ(out.height, H);
                EXPECT_EQ(out.timecode, 100 * int64_t(k));
                // Aspect ratios go to the pictures in the order of the units.
                if (c.in_order) {
                    EXPECT_FLOAT_EQ(out.aspect_ratio, 1.5f + 0.1f * float(k));
                }
                const uint32_t layout = layouts[k % 4];
                const int stride = stride_for(layout);
                std::vector<uint8_t> picture(size_t(stride) * H * 2, 0xee);
                video_frame_desc wanted = out;
                wanted.fourcc = layout;
                ASSERT_TRUE(codec->get_output(&out, &wanted, picture.data(), stride));
                const std::vector<uint8_t> expected = expected_picture(s.sources[k], layout, stride);
                const auto differ = std::mismatch(picture.begin(), picture.end(), expected.begin());
                EXPECT_TRUE(differ.first == picture.end())
                    << "layout " << k % 4 << " first difference at byte " << differ.first - picture.begin() << " (row "
                    << (differ.first - picture.begin()) / stride << ")";
                ++k;
            }
        }
        EXPECT_GE(k, s.sources.size() - 4);
    }
}

TEST(H264HevcAlpha, WhatItDoesNotTakeIsRefused) {
    const alpha_stream s = make_stream(qel::test::lossless_x264(), QELlib_FourCC_A264, QELlib_FourCC_H264, 2);
    ASSERT_EQ(s.units.size(), 2u);
    const int64_t n = int64_t(s.units[0].size());

    video_frame_desc h264 = s.descs[0];
    h264.fourcc = QELlib_FourCC_H264;
    EXPECT_TRUE(codec_h264_hevc_alpha(&h264, s.units[0].data(), n, codec_flag_ffmpeg).failed);

    codec_h264_hevc_alpha codec(&s.descs[0], s.units[0].data(), n, codec_flag_ffmpeg);
    ASSERT_FALSE(codec.failed);
    video_frame_desc out;
    // An inner code other than H.264 or HEVC (this very class among them) and sizes whose double
    // height is out of range.
    for (uint32_t inner :
         {uint32_t(QELlib_FourCC_A264), uint32_t(QELlib_FourCC_AEVC), make_fourcc("VP90"), fourcc_zpn2}) {
        std::vector<uint8_t> unit = s.units[0];
        for (int b = 0; b < 4; ++b) unit[4 + b] = uint8_t(inner >> (8 * b));
        EXPECT_FALSE(codec.set_input(&out, &s.descs[0], unit.data(), n));
        EXPECT_EQ(out.fourcc, 0u);
    }
    for (int height : {0, -2, 8193}) {
        video_frame_desc d = s.descs[0];
        d.height = height;
        EXPECT_FALSE(codec.set_input(&out, &d, s.units[0].data(), n)) << height;
    }
    EXPECT_FALSE(codec.set_input(&out, &s.descs[0], s.units[0].data(), 40));

    ASSERT_TRUE(codec.set_input(&out, &s.descs[0], s.units[0].data(), n));
    ASSERT_EQ(out.height, H);
    std::vector<uint8_t> picture(size_t(2) * W * H * 2, 0xee);
    video_frame_desc wanted = out, after;
    wanted.fourcc = make_fourcc("P216");
    EXPECT_FALSE(codec.get_output(&after, &wanted, picture.data(), 4 * W));
    wanted.fourcc = QELlib_FourCC_UYVA;
    EXPECT_FALSE(codec.get_output(&after, &wanted, picture.data(), 2 * W - 1));
    // The refusals took nothing: the picture is still there.
    EXPECT_TRUE(codec.get_output(&after, &wanted, picture.data(), 2 * W));
    EXPECT_EQ(picture, expected_picture(s.sources[0], QELlib_FourCC_UYVA, 2 * W));
}

}  // namespace
