/*
 * Encodes test tones to AAC, wraps every packet as a compressed unit and checks the codec class
 * that puts FFmpeg's decoder behind the library's audio codec interface. The first test feeds the
 * same packets to a codec from the factory and to a directly driven decoder, then compares samples
 * and times. The second one goes through refusals at construction, input and output, and shows
 * that the codec still works afterwards. Control follows one pattern: set_input describes the
 * ready frame in its out argument, then get_output writes that frame and describes the next one.
 */
#include "codecs/ffmpeg/aac_codec.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/codec_factory.h"
#include "support/compressed_unit.h"
#include "support/ffmpeg_test_audio.h"

namespace {

using namespace Processing::QEL::Codecs;
using details::ffmpeg_aac_decoder;
using qel::test::channels;
using qel::test::frame_samples;
using qel::test::sample_rate;

// Bytes from one channel's plane to the next. The 16 spare floats keep the stride different from
// the frame's own size, so the two can't be confused unnoticed.
constexpr int64_t plane_stride = (frame_samples + 16) * sizeof(float);

// Index i means the same packet in encoded.units, units and descs, so the three must stay equally
// long and in the same order.
struct aac_stream {
    qel::test::encoded_stream encoded;
    std::vector<std::vector<uint8_t>> units;
    std::vector<audio_frame_desc> descs;
};

// The timecode has another scale and offset than the timestamp, so swapping them shows: dts 1024
// gives timecode 9'010'240, while make_stream sets timestamp 1027.
int64_t timecode_of(int64_t dts) { return 9'000'000 + dts * 10; }

aac_stream make_stream(int frames) {
    aac_stream s;
    s.encoded = qel::test::encode_tones(frames);
    for (size_t i = 0; i < s.encoded.units.size(); ++i) {
        const qel::test::encoded_unit& e = s.encoded.units[i];
        // Only the first unit carries the extradata, and both tests construct their codecs from
        // that unit.
        s.units.push_back(qel::test::wrap_compressed_unit(fourcc_aac, e.pts, e.dts, e.key, e.data,
                                                          i == 0 ? s.encoded.extradata : std::vector<uint8_t>{}));
        audio_frame_desc d;
        d.fourcc = fourcc_aac;
        d.sample_rate = sample_rate;
        d.channel_count = channels;
        // This is the size of the whole wrapped unit, not of the AAC payload inside it.
        d.data_size = uint32_t(s.units.back().size());
        d.timecode = timecode_of(e.dts);
        d.timestamp = e.dts + 3;
        s.descs.push_back(d);
    }
    return s;
}

TEST(FfmpegAacCodec, UnitsDecodeThroughTheInterfaceAsTheDecoderGivesThem) {
    const aac_stream s = make_stream(20);
    ASSERT_GE(s.units.size(), 10u) << "FFmpeg's aac encoder is missing";
    auto codec = make_audio_codec(&s.descs[0], s.units[0].data(), int64_t(s.units[0].size()), codec_flag_ffmpeg);
    // The cast gives null both for a null codec and for one of another class, so this line covers
    // both failures.
    ASSERT_NE(dynamic_cast<details::audio_codec_impl::ffmpeg*>(codec.get()), nullptr);
    // The same decoder driven directly gives the reference samples.
    ffmpeg_aac_decoder reference(sample_rate, channels, s.encoded.extradata.data(), s.encoded.extradata.size());
    ASSERT_FALSE(reference.failed());

    std::vector<float> planes(size_t(channels) * plane_stride / sizeof(float));
    std::vector<float> expected(planes.size());
    int frames = 0;
    for (size_t i = 0; i < s.units.size(); ++i) {
        const qel::test::encoded_unit& e = s.encoded.units[i];
        audio_frame_desc out;
        ASSERT_TRUE(codec->set_input(&out, &s.descs[i], s.units[i].data(), int64_t(s.units[i].size())));
        // The reference takes the bare payload without the wrapper. Its timecode can be 0 because
        // only its samples and sample count are compared.
        ASSERT_TRUE(reference.send(qel::test::unit_of(e, 0)));
        // A sample_count of 0 means that no frame is ready. The get_output call at the end of the
        // body refreshes out, which is what ends the loop.
        while (out.sample_count != 0) {
            SCOPED_TRACE(frames);
            ffmpeg_aac_decoder::frame_info info;
            ASSERT_EQ(reference.receive(info, 0, 0), ffmpeg_aac_decoder::receive_result::frame);
            EXPECT_EQ(out.fourcc, make_fourcc("FLTp"));
            EXPECT_EQ(out.sample_count, info.sample_count);
            EXPECT_EQ(out.channel_count, channels);
            EXPECT_EQ(out.sample_rate, sample_rate);
            // The frame description repeats the compressed size of its input unit; it doesn't give
            // the size of the decoded samples.
            EXPECT_EQ(out.data_size, s.descs[i].data_size);
            // Under low delay each unit gives its own frame straight away.
            EXPECT_EQ(out.timecode, timecode_of(e.dts));
            EXPECT_EQ(out.timestamp, e.dts + 3);
            ASSERT_TRUE(reference.write_planar_float(info.sample_count, channels,
                                                     reinterpret_cast<uint8_t*>(expected.data()), plane_stride));
            // get_output overwrites out with the next frame's description, so this copy keeps the
            // sample count that the comparison below still needs.
            audio_frame_desc wanted = out;
            ASSERT_TRUE(codec->get_output(&out, &wanted, reinterpret_cast<uint8_t*>(planes.data()), plane_stride));
            // Planes start plane_stride / 4 floats apart. Exact equality is right here, since both
            // sides decode the same payloads with the same decoder class.
            for (int c = 0; c < channels; ++c)
                for (int n = 0; n < wanted.sample_count; ++n)
                    ASSERT_EQ(planes[c * plane_stride / 4 + n], expected[c * plane_stride / 4 + n]) << c << " " << n;
            ++frames;
        }
    }
    // Two units may pass without a frame: 20 units need at least 18.
    EXPECT_GE(frames, int(s.units.size()) - 2);
}

TEST(FfmpegAacCodec, StreamsUnitsAndRequestsItDoesNotTakeAreRefused) {
    const aac_stream s = make_stream(4);
    ASSERT_GE(s.units.size(), 3u);
    const int64_t n = int64_t(s.units[0].size());
    struct Case {
        const char* what;
        uint32_t fourcc;
        int rate, count;
        bool accepted;
    };
    // Each refused row differs from the accepted first row in one value, so a failure points at
    // the check for that value.
    for (const Case& c : {Case{"AAC", fourcc_aac, 48000, 2, true}, Case{"Opus", make_fourcc("Opus"), 48000, 2, false},
                          Case{"no channels", fourcc_aac, 48000, 0, false}, Case{"no rate", fourcc_aac, 0, 2, false}}) {
        audio_frame_desc d = s.descs[0];
        d.fourcc = c.fourcc;
        d.sample_rate = c.rate;
        d.channel_count = c.count;
        // The factory may hand another FourCC to another class ("Opus" to the Opus port): what
        // matters here is whether the AAC class took it.
        const auto codec = make_audio_codec(&d, s.units[0].data(), n, codec_flag_ffmpeg);
        EXPECT_EQ(dynamic_cast<details::audio_codec_impl::ffmpeg*>(codec.get()) != nullptr, c.accepted) << c.what;
    }

    // Constructing the class directly, with flags 0, leaves the factory out of the checks that
    // follow.
    details::audio_codec_impl::ffmpeg codec(&s.descs[0], s.units[0].data(), n, 0);
    ASSERT_FALSE(codec.failed);
    audio_frame_desc out;
    const qel::test::encoded_unit& e = s.encoded.units[0];
    const std::vector<uint8_t> empty = qel::test::wrap_compressed_unit(fourcc_aac, e.pts, e.dts, true, {}, {});
    EXPECT_FALSE(codec.set_input(&out, &s.descs[0], empty.data(), int64_t(empty.size())));
    // The buffer is whole here and in the next call; only the length passed is too short, so the
    // codec has to judge by that length.
    EXPECT_FALSE(codec.set_input(&out, &s.descs[0], s.units[0].data(), n - 1));
    EXPECT_FALSE(codec.set_input(&out, &s.descs[0], s.units[0].data(), 20));
    EXPECT_EQ(out.sample_count, 0);

    // The very unit that was refused when cut short is accepted now, so a refused input must not
    // spoil the codec.
    ASSERT_TRUE(codec.set_input(&out, &s.descs[0], s.units[0].data(), n));
    ASSERT_EQ(out.sample_count, frame_samples);
    std::vector<float> planes(size_t(channels) * plane_stride / sizeof(float));
    auto* dst = reinterpret_cast<uint8_t*>(planes.data());
    struct Request {
        const char* what;
        uint32_t fourcc;
        int samples, count;
        int64_t stride;
    };
    // Each request spoils one value of a valid one. The last stride, 4000 bytes, has room for 1000
    // floats, fewer than a frame holds.
    for (const Request& r :
         {Request{"one sample short", make_fourcc("FLTp"), frame_samples - 1, channels, plane_stride},
          Request{"another channel count", make_fourcc("FLTp"), frame_samples, 1, plane_stride},
          Request{"not planar float", make_fourcc("sowt"), frame_samples, channels, plane_stride},
          Request{"overlapping planes", make_fourcc("FLTp"), frame_samples, channels, 4000}}) {
        // The separate after keeps out intact, as later rounds and the final valid request are
        // built from it.
        audio_frame_desc wanted = out, after;
        wanted.fourcc = r.fourcc;
        wanted.sample_count = r.samples;
        wanted.channel_count = r.count;
        EXPECT_FALSE(codec.get_output(&after, &wanted, dst, r.stride)) << r.what;
        EXPECT_EQ(after.sample_count, 0) << r.what;
    }
    // The refusals left the frame ready, and the stream goes on.
    audio_frame_desc wanted = out;
    EXPECT_TRUE(codec.get_output(&out, &wanted, dst, plane_stride));
    EXPECT_TRUE(codec.set_input(&out, &s.descs[1], s.units[1].data(), int64_t(s.units[1].size())));
}

}  // namespace
