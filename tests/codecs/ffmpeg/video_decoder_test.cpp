#include "codecs/ffmpeg/video_decoder.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib_structs.h"
#include "codecs/codec_factory.h"
#include "codecs/h264_hevc_alpha.h"
#include "codecs/zephrin_decompress_port.h"
#include "convert/yuv_to_rgb.h"
#include "support/ffmpeg_test_video.h"

// x265 keeps a few allocations for the life of the process, which a leak check would count.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

using namespace Processing::QEL::Codecs;
using details::video_codec_impl::ffmpeg;
using qel::test::encoded_video;
using qel::test::i420_picture;

std::vector<i420_picture> pictures(int width, int height, int count, int first_index = 0) {
    std::vector<i420_picture> p;
    for (int k = 0; k < count; ++k) p.push_back(qel::test::make_i420_picture(width, height, first_index + k));
    return p;
}

video_frame_desc describe(uint32_t fourcc, int width, int height) {
    video_frame_desc d;
    d.fourcc = fourcc;
    d.width = width;
    d.height = height;
    return d;
}

// A unit's times name the picture it codes, so every decoded picture can be checked against them.
int64_t timecode_of(int64_t pts) { return 1'000'000 + pts * 400'000; }
int64_t timestamp_of(int64_t pts) { return 7 + pts; }

struct stream_units {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<video_frame_desc> descs;
};

stream_units wrap(const encoded_video& v, uint32_t fourcc, int width, int height) {
    stream_units s;
    for (size_t i = 0; i < v.units.size(); ++i) {
        // Parameter sets travel with the first unit only, as a first unit makes the decoder.
        s.bytes.push_back(
            qel::test::wrap_video_unit(fourcc, v.units[i], i == 0 ? v.extradata : std::vector<uint8_t>{}, uint16_t(i)));
        video_frame_desc d = describe(fourcc, width, height);
        d.timecode = timecode_of(v.units[i].pts);
        d.timestamp = timestamp_of(v.units[i].pts);
        d.opaque = 0x5151;
        s.descs.push_back(d);
    }
    return s;
}

int64_t stride_for(uint32_t layout, int width) {
    return layout == QELlib_FourCC_NV12 ? width : layout == QELlib_FourCC_BGRA ? 4 * width : 2 * width;
}

struct decoded {
    video_frame_desc desc;
    uint32_t layout;
    int64_t stride;
    std::vector<uint8_t> bytes;
};

// Takes every described picture, in the layouts of `layouts` in turn; returns what came out.
std::vector<decoded> take_pictures(codec_interface::video& codec, video_frame_desc out,
                                   const std::vector<uint32_t>& layouts, size_t& taken) {
    std::vector<decoded> pictures;
    while (out.width != 0 && out.height != 0) {
        decoded d{out, layouts[taken++ % layouts.size()], 0, {}};
        d.stride = stride_for(d.layout, out.width);
        d.bytes.assign(size_t(d.stride) * (size_t(out.height) * 2 + 1), 0xee);
        video_frame_desc wanted = out;
        wanted.fourcc = d.layout;
        EXPECT_TRUE(codec.get_output(&out, &wanted, d.bytes.data(), d.stride));
        pictures.push_back(std::move(d));
    }
    return pictures;
}

std::vector<decoded> decode_all(codec_interface::video& codec, const stream_units& s,
                                const std::vector<uint32_t>& layouts) {
    std::vector<decoded> all;
    size_t taken = 0;
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        video_frame_desc out;
        EXPECT_TRUE(codec.set_input(&out, &s.descs[i], s.bytes[i].data(), int64_t(s.bytes[i].size()))) << "unit " << i;
        for (decoded& d : take_pictures(codec, out, layouts, taken)) all.push_back(std::move(d));
    }
    return all;
}

// The decoded picture equals the source exactly: luma and chroma planes for NV12, the library's
// own planar-to-UYVY rearrangement of the source for UYVY.
::testing::AssertionResult equals_source(const decoded& d, const i420_picture& p) {
    const int w = p.width, h = p.height;
    if (d.desc.width != w || d.desc.height != h)
        return ::testing::AssertionFailure() << "size " << d.desc.width << "x" << d.desc.height;
    if (d.layout == QELlib_FourCC_NV12) {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (d.bytes[size_t(r) * d.stride + c] != p.y[size_t(r) * w + c])
                    return ::testing::AssertionFailure() << "luma at " << c << "," << r;
        const uint8_t* uv = d.bytes.data() + d.stride * h;
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c)
                if (uv[size_t(r) * d.stride + 2 * c] != p.u[size_t(r) * p.chroma_width() + c] ||
                    uv[size_t(r) * d.stride + 2 * c + 1] != p.v[size_t(r) * p.chroma_width() + c])
                    return ::testing::AssertionFailure() << "chroma at " << c << "," << r;
        return ::testing::AssertionSuccess();
    }
    std::vector<uint8_t> expected(d.bytes.size(), 0xee);
    const auto convert = d.layout == QELlib_FourCC_BGRA ? convert_i420_to_bgra_bt709 : convert_i420_to_uyvy;
    convert(p.y.data(), w, p.u.data(), p.chroma_width(), p.v.data(), p.chroma_width(), expected.data(), int(d.stride),
            w, h);
    const auto differ = std::mismatch(expected.begin(), expected.begin() + d.stride * h, d.bytes.begin());
    if (differ.first != expected.begin() + d.stride * h)
        return ::testing::AssertionFailure() << "differs at byte " << differ.first - expected.begin();
    return ::testing::AssertionSuccess();
}

std::shared_ptr<codec_interface::video> open_codec(const stream_units& s, uint64_t flags = codec_flag_ffmpeg) {
    return make_video_codec(&s.descs[0], s.bytes[0].data(), int64_t(s.bytes[0].size()), flags);
}

TEST(FfmpegVideoDecoder, LosslessStreamsDecodeToTheSourcePicturesInOrderWithTheirTimes) {
    struct Case {
        const char* what;
        qel::test::video_encoder_setup setup;
        uint32_t fourcc;
        int width, height;
        bool reordered;  // B-frames: units arrive in another order than their pictures
    };
    const Case cases[] = {
        {"H.264", qel::test::lossless_x264(), QELlib_FourCC_H264, 96, 64, false},
        {"HEVC with B-frames", qel::test::lossless_x265_with_b_frames(), QELlib_FourCC_HEVC, 96, 64, true},
        {"VP9 of odd size", qel::test::lossless_vp9(), make_fourcc("VP90"), 33, 17, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<i420_picture> source = pictures(c.width, c.height, 12);
        const encoded_video v = qel::test::encode_video(c.setup, source);
        ASSERT_TRUE(v.error.empty()) << v.error;
        bool out_of_order = false;
        for (size_t i = 1; i < v.units.size(); ++i) out_of_order |= v.units[i].pts < v.units[i - 1].pts;
        EXPECT_EQ(out_of_order, c.reordered);

        const stream_units s = wrap(v, c.fourcc, c.width, c.height);
        auto codec = open_codec(s);
        ASSERT_NE(dynamic_cast<ffmpeg*>(codec.get()), nullptr);
        const std::vector<decoded> out =
            decode_all(*codec, s, {QELlib_FourCC_NV12, QELlib_FourCC_UYVY, QELlib_FourCC_BGRA});
        // The decoder keeps its last pictures until more units come: there is no end of stream.
        ASSERT_GE(out.size(), source.size() - 4);
        ASSERT_LE(out.size(), source.size());
        for (size_t k = 0; k < out.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(out[k].desc.fourcc, QELlib_FourCC_UYVY);
            EXPECT_FALSE(out[k].desc.has_alpha);
            EXPECT_EQ(out[k].desc.timecode, timecode_of(int64_t(k)));
            EXPECT_EQ(out[k].desc.timestamp, timestamp_of(int64_t(k)));
            EXPECT_EQ(out[k].desc.opaque, 0x5151);
            EXPECT_TRUE(equals_source(out[k], source[k]));
        }
        EXPECT_LE(dynamic_cast<ffmpeg*>(codec.get())->pending_times(), 4u);
    }
}

TEST(FfmpegVideoDecoder, APictureSizeChangeMidStreamIsDeliveredAtTheNewSize) {
    // Parameter sets inside the units, as a sender that changes size mid-stream sends them.
    qel::test::video_encoder_setup setup = qel::test::lossless_x264();
    setup.global_header = false;
    const std::vector<i420_picture> small = pictures(64, 48, 4), large = pictures(96, 64, 4, 4);
    const encoded_video a = qel::test::encode_video(setup, small), b = qel::test::encode_video(setup, large);
    ASSERT_TRUE(a.error.empty() && b.error.empty());
    stream_units s = wrap(a, QELlib_FourCC_H264, 64, 48);
    const stream_units tail = wrap(b, QELlib_FourCC_H264, 64, 48);
    s.bytes.insert(s.bytes.end(), tail.bytes.begin(), tail.bytes.end());
    s.descs.insert(s.descs.end(), tail.descs.begin(), tail.descs.end());

    auto codec = open_codec(s);
    ASSERT_NE(codec, nullptr);
    std::vector<decoded> out;
    size_t taken = 0;
    bool refused_old_size = false;
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        video_frame_desc next;
        ASSERT_TRUE(codec->set_input(&next, &s.descs[i], s.bytes[i].data(), int64_t(s.bytes[i].size())));
        if (next.width == 96 && !refused_old_size) {
            // A picture is written only at its own size; the refusal leaves it ready.
            std::vector<uint8_t> buffer(64 * 2 * 48);
            video_frame_desc wanted = next, after;
            wanted.width = 64;
            wanted.height = 48;
            EXPECT_FALSE(codec->get_output(&after, &wanted, buffer.data(), 128));
            EXPECT_EQ(after.width, 0);
            refused_old_size = true;
        }
        for (decoded& d : take_pictures(*codec, next, {QELlib_FourCC_NV12}, taken)) out.push_back(std::move(d));
    }
    EXPECT_TRUE(refused_old_size);
    ASSERT_EQ(out.size(), 8u);
    for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(equals_source(out[k], k < 4 ? small[k] : large[k - 4])) << k;
}

TEST(FfmpegVideoDecoder, StreamsAndSetUpsItDoesNotTakeAreRefused) {
    const encoded_video v = qel::test::encode_video(qel::test::lossless_x264(), pictures(64, 48, 2));
    ASSERT_TRUE(v.error.empty());
    const std::vector<uint8_t> unit = qel::test::wrap_video_unit(QELlib_FourCC_H264, v.units[0], v.extradata);
    struct Case {
        const char* what;
        video_frame_desc desc;
        int64_t size;
        uint64_t flags;
        bool accepted;
    };
    const int64_t n = int64_t(unit.size());
    const Case cases[] = {
        {"H.264 with FFmpeg allowed", describe(QELlib_FourCC_H264, 64, 48), n, codec_flag_ffmpeg, true},
        {"with preferences as well", describe(QELlib_FourCC_H264, 64, 48), n, 7, true},
        {"FFmpeg not allowed", describe(QELlib_FourCC_H264, 64, 48), n, codec_flag_software, false},
        {"negative size", describe(QELlib_FourCC_H264, 64, 48), -1, codec_flag_ffmpeg, false},
        {"Zephrin (its own port decodes it)", describe(fourcc_zpn2, 64, 48), n, codec_flag_ffmpeg, false},
        {"lower-case code", describe(make_fourcc("h264"), 64, 48), n, codec_flag_ffmpeg, false},
        {"a code no decoder takes", describe(make_fourcc("M2V1"), 64, 48), n, codec_flag_ffmpeg, false},
        {"no width", describe(QELlib_FourCC_H264, 0, 48), n, codec_flag_ffmpeg, false},
        {"too tall", describe(QELlib_FourCC_H264, 64, 16385), n, codec_flag_ffmpeg, false},
        {"widest size", describe(QELlib_FourCC_H264, 16384, 16), n, codec_flag_ffmpeg, true},
    };
    for (const Case& c : cases) {
        ffmpeg port(&c.desc, unit.data(), c.size, c.flags);
        EXPECT_EQ(!port.failed, c.accepted) << c.what;
    }

    // The factory: FFmpeg only with its flag (the retry drops the preferences, not the flag);
    // Zephrin always goes to its own port.
    const video_frame_desc h264 = describe(QELlib_FourCC_H264, 64, 48);
    EXPECT_EQ(make_video_codec(&h264, unit.data(), n, codec_flag_software), nullptr);
    EXPECT_NE(
        dynamic_cast<ffmpeg*>(make_video_codec(&h264, unit.data(), n, codec_flag_software | codec_flag_ffmpeg).get()),
        nullptr);
    const video_frame_desc zpn2 = describe(fourcc_zpn2, 64, 48);
    EXPECT_NE(dynamic_cast<details::video_codec_impl::zephrin::decompress_port*>(
                  make_video_codec(&zpn2, unit.data(), n, codec_flag_ffmpeg).get()),
              nullptr);
    const video_frame_desc a264 = describe(QELlib_FourCC_A264, 64, 24);
    EXPECT_NE(dynamic_cast<details::video_codec_impl::codec_h264_hevc_alpha*>(
                  make_video_codec(&a264, unit.data(), n, codec_flag_ffmpeg).get()),
              nullptr);
}

TEST(FfmpegVideoDecoder, BadUnitsAndRequestsAreRefusedAndTheStreamGoesOn) {
    const std::vector<i420_picture> source = pictures(64, 48, 3);
    const encoded_video v = qel::test::encode_video(qel::test::lossless_x264(), source);
    ASSERT_TRUE(v.error.empty());
    const stream_units s = wrap(v, QELlib_FourCC_H264, 64, 48);
    ffmpeg port(&s.descs[0], s.bytes[0].data(), int64_t(s.bytes[0].size()), codec_flag_ffmpeg);
    ASSERT_FALSE(port.failed);
    video_frame_desc out;

    // An empty payload would end the stream inside FFmpeg; a header that claims more bytes than
    // the unit has, or no header at all, points outside the unit.
    qel::test::encoded_video_unit empty = v.units[0];
    empty.payload.clear();
    const std::vector<uint8_t> empty_unit = qel::test::wrap_video_unit(QELlib_FourCC_H264, empty, {});
    EXPECT_FALSE(port.set_input(&out, &s.descs[0], empty_unit.data(), int64_t(empty_unit.size())));
    EXPECT_EQ(out.fourcc, 0u);
    EXPECT_FALSE(port.set_input(&out, &s.descs[0], s.bytes[0].data(), int64_t(s.bytes[0].size()) - 1));
    EXPECT_FALSE(port.set_input(&out, &s.descs[0], s.bytes[0].data(), 43));
    EXPECT_FALSE(port.set_input(&out, &s.descs[0], nullptr, 0));
    EXPECT_FALSE(port.get_output(&out, &s.descs[0], nullptr, 0)) << "no picture yet";

    ASSERT_TRUE(port.set_input(&out, &s.descs[0], s.bytes[0].data(), int64_t(s.bytes[0].size())));
    ASSERT_EQ(out.width, 64);
    std::vector<uint8_t> buffer(4 * 64 * 48 * 2);
    struct Request {
        const char* what;
        uint32_t fourcc;
        int width, height;
        int64_t stride;
        bool null_destination;
    };
    for (const Request& r : {Request{"one line short", QELlib_FourCC_UYVY, 64, 47, 128, false},
                             Request{"a layout no conversion writes", make_fourcc("P216"), 64, 48, 256, false},
                             Request{"a stride below one line", QELlib_FourCC_BGRA, 64, 48, 255, false},
                             Request{"a stride past 32 bits", QELlib_FourCC_UYVY, 64, 48, int64_t(1) << 32, false},
                             Request{"no destination", QELlib_FourCC_UYVY, 64, 48, 128, true}}) {
        video_frame_desc wanted = out, after;
        wanted.fourcc = r.fourcc;
        wanted.width = r.width;
        wanted.height = r.height;
        EXPECT_FALSE(port.get_output(&after, &wanted, r.null_destination ? nullptr : buffer.data(), r.stride))
            << r.what;
        EXPECT_EQ(after.width, 0) << r.what;
    }
    // Every refusal left the picture ready.
    size_t taken = 0;
    std::vector<decoded> first = take_pictures(port, out, {QELlib_FourCC_NV12}, taken);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(equals_source(first[0], source[0]));
    for (size_t i = 1; i < s.bytes.size(); ++i) {
        ASSERT_TRUE(port.set_input(&out, &s.descs[i], s.bytes[i].data(), int64_t(s.bytes[i].size())));
        std::vector<decoded> next = take_pictures(port, out, {QELlib_FourCC_NV12}, taken);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_TRUE(equals_source(next[0], source[i]));
    }
}

TEST(FfmpegVideoDecoder, ThePendingTimesAreCapped) {
    const encoded_video v = qel::test::encode_video(qel::test::lossless_x265_with_b_frames(), pictures(64, 48, 2));
    ASSERT_TRUE(v.error.empty()) << v.error;
    const stream_units s = wrap(v, QELlib_FourCC_HEVC, 64, 48);
    ffmpeg port(&s.descs[0], s.bytes[0].data(), int64_t(s.bytes[0].size()), codec_flag_ffmpeg);
    ASSERT_FALSE(port.failed);
    // Units of parameter sets alone: FFmpeg takes them and never gives a picture that would take
    // their times away.
    qel::test::encoded_video_unit parameters;
    parameters.payload = v.extradata;
    for (int i = 0; i < 100; ++i) {
        parameters.pts = parameters.dts = i;
        const std::vector<uint8_t> unit = qel::test::wrap_video_unit(QELlib_FourCC_HEVC, parameters, {});
        video_frame_desc out;
        EXPECT_TRUE(port.set_input(&out, &s.descs[0], unit.data(), int64_t(unit.size())));
        EXPECT_EQ(out.width, 0);
    }
    EXPECT_EQ(port.pending_times(), ffmpeg::max_pending_times);
}

TEST(FfmpegVideoDecoder, DamagedUnitsNeverCrash) {
    struct Case {
        qel::test::video_encoder_setup setup;
        uint32_t fourcc;
    };
    std::mt19937 random(23);
    for (const Case& c : {Case{qel::test::lossless_x264(), QELlib_FourCC_H264},
                          Case{qel::test::lossless_x265_with_b_frames(), QELlib_FourCC_HEVC},
                          Case{qel::test::lossless_vp9(), make_fourcc("VP90")}}) {
        const encoded_video v = qel::test::encode_video(c.setup, pictures(48, 32, 8));
        ASSERT_TRUE(v.error.empty()) << v.error;
        const stream_units s = wrap(v, c.fourcc, 48, 32);
        ffmpeg port(&s.descs[0], s.bytes[0].data(), int64_t(s.bytes[0].size()), codec_flag_ffmpeg);
        ASSERT_FALSE(port.failed);
        std::vector<uint8_t> picture;
        for (int round = 0; round < 240; ++round) {
            const size_t i = size_t(round) % v.units.size();
            qel::test::encoded_video_unit u = v.units[i];
            std::vector<uint8_t> extradata = i == 0 ? v.extradata : std::vector<uint8_t>{};
            std::vector<uint8_t>& target = round % 5 == 4 && !extradata.empty() ? extradata : u.payload;
            switch (random() % 5) {
                case 0:  // cut short
                    target.resize(random() % (target.size() + 1));
                    break;
                case 1:  // a few bits flipped
                    for (int flips = 0; flips < 3 && !target.empty(); ++flips)
                        target[random() % target.size()] ^= uint8_t(1u << (random() % 8));
                    break;
                case 2:  // noise
                    for (uint8_t& b : target) b = uint8_t(random());
                    break;
                default:  // intact, so that the decoder also sees pictures it can decode
                    break;
            }
            std::vector<uint8_t> unit = qel::test::wrap_video_unit(c.fourcc, u, extradata);
            if (round % 7 == 6) unit[36 + random() % 8] ^= uint8_t(random());  // sizes in the header
            video_frame_desc out;
            port.set_input(&out, &s.descs[i], unit.data(), int64_t(unit.size()));
            for (int taken = 0; out.width != 0 && taken < 4; ++taken) {
                ASSERT_LE(out.width, codec_max_dimension);
                ASSERT_LE(out.height, codec_max_dimension);
                // A damaged size is taken out of the decoder without writing it anywhere large.
                const int width = out.width <= 1024 && out.height <= 1024 ? out.width : 8;
                video_frame_desc wanted = out;
                wanted.width = width;
                wanted.fourcc = taken % 2 ? QELlib_FourCC_BGRA : QELlib_FourCC_UYVA;
                picture.assign(size_t(4) * width * size_t(out.height) * 2, 0);
                if (!port.get_output(&out, &wanted, picture.data(), 4 * width)) break;
            }
        }
    }
}

}  // namespace
