#include "codecs/native_audio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "codecs/codec_factory.h"
#include "convert/audio_samples.h"

namespace Processing::QEL::Codecs {
namespace {

using details::audio_codec_impl::qel_audio;

constexpr uint32_t fltp = make_fourcc("FLTp");
constexpr float denorm_min = std::numeric_limits<float>::denorm_min();

audio_frame_desc desc(uint32_t fourcc, int32_t channels, int32_t samples) {
    audio_frame_desc d;
    d.fourcc = fourcc;
    d.channel_count = channels;
    d.sample_count = samples;
    return d;
}

// Planes packed end to end.
std::vector<uint8_t> encode(const std::vector<std::vector<float>>& planes) {
    const int32_t c = int32_t(planes.size());
    const int32_t n = int32_t(planes[0].size());
    std::vector<float> packed;
    for (const auto& p : planes) packed.insert(packed.end(), p.begin(), p.end());
    std::vector<uint8_t> payload(size_t(native_audio_capacity(c, n)));
    const int64_t used =
        write_native_audio(packed.data(), 4 * int64_t(n), c, n, payload.data(), int64_t(payload.size()));
    payload.resize(size_t(used));
    return payload;
}

float scale_at(const std::vector<uint8_t>& payload, int32_t c) {
    uint32_t u = 0;
    for (int b = 3; b >= 0; --b) u = u << 8 | payload[size_t(4 * c + b)];
    return std::bit_cast<float>(u);
}
int16_t stored_at(const std::vector<uint8_t>& payload, int32_t channels, size_t index) {
    const size_t at = size_t(4 * channels) + 2 * index;
    return int16_t(uint16_t(payload[at] | payload[at + 1] << 8));
}

void put_f32(std::vector<uint8_t>& b, float f) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(u >> (8 * i)));
}
void put_s16(std::vector<uint8_t>& b, int16_t v) {
    b.push_back(uint8_t(uint16_t(v)));
    b.push_back(uint8_t(uint16_t(v) >> 8));
}

// Runs one unit through a fresh decoder; planes are `samples` floats apart. Empty on refusal.
std::vector<float> decode(uint32_t fourcc, int32_t channels, int32_t samples, const std::vector<uint8_t>& payload) {
    audio_frame_desc in = desc(fourcc, channels, samples);
    qel_audio codec(&in, nullptr, 0, 0);
    audio_frame_desc out;
    if (!codec.set_input(&out, &in, payload.data(), int64_t(payload.size()))) return {};
    std::vector<float> planes(size_t(channels) * size_t(samples), -7.0f);
    audio_frame_desc next;
    if (!codec.get_output(&next, &out, reinterpret_cast<uint8_t*>(planes.data()), 4 * int64_t(samples))) return {};
    return planes;
}

TEST(NativeAudio, ExampleValuesEncodeAndDecodeExactly) {
    const std::vector<uint8_t> payload = encode({{0.5f, -0.25f, 0.0f, -0.5f}, {0, 0, 0, 0}});
    ASSERT_EQ(payload.size(), 8u + 8u) << "the silent channel carries only its scale";
    EXPECT_EQ(scale_at(payload, 0), 0.5f);
    EXPECT_EQ(scale_at(payload, 1), 0.0f);
    const int16_t stored[] = {32767, -16383, 0, -32766};
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(stored_at(payload, 2, j), stored[j]) << j;

    const std::vector<float> planes = decode(fourcc_fowt, 2, 4, payload);
    ASSERT_EQ(planes.size(), 8u);
    const float g = 0.5f / 32767.0f;
    const float expected[] = {32767 * g, -16383 * g, 0.0f, -32766 * g, 0, 0, 0, 0};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(planes[i], expected[i]) << i;
}

// Scales a writer never produces but a peer may send.
TEST(NativeAudio, NegativeZeroScaleIsSilentAndCarriesNoSamples) {
    std::vector<uint8_t> payload;
    put_f32(payload, -0.0f);
    put_f32(payload, 2.0f);
    put_f32(payload, -0.0f);
    for (int v : {32767, -32767}) put_s16(payload, int16_t(v));
    const std::vector<float> planes = decode(fourcc_fowt, 3, 2, payload);
    EXPECT_EQ(planes, (std::vector<float>{0, 0, 32767 * (2.0f / 32767), -32767 * (2.0f / 32767), 0, 0}));
    payload.pop_back();
    EXPECT_TRUE(decode(fourcc_fowt, 3, 2, payload).empty());
}

TEST(NativeAudio, TableOfScalesEncodesAndDecodesExactly) {
    struct row {
        const char* name;
        std::vector<std::vector<float>> planes;
        std::vector<float> scales;
        std::vector<int16_t> stored;  // interleaved sample part
        std::vector<float> decoded;   // planes end to end
    };
    const float one = 1.0f / 32767.0f;
    const row rows[] = {
        {"full scale", {{1.0f, -1.0f, 0.5f}}, {1.0f}, {32767, -32766, 16384}, {32767 * one, -32766 * one, 16384 * one}},
        {"all silent", {{0, 0}, {-0.0f, 0}, {0, 0}}, {0, 0, 0}, {}, {0, 0, 0, 0, 0, 0}},
        {"interleaved order skips the silent channel",
         {{0.25f, -0.25f}, {0, 0}, {2.0f, 1.0f}},
         {0.25f, 0, 2.0f},
         {32767, 32767, -32766, 16384},
         {32767 * (0.25f / 32767), -32766 * (0.25f / 32767), 0, 0, 32767 * (2.0f / 32767), 16384 * (2.0f / 32767)}},
        // 32767 / denorm_min overflows to infinity: the peak saturates, and the decoder's factor
        // denorm_min / 32767 rounds to zero.
        {"smallest non-zero scale", {{denorm_min, 0.0f}}, {denorm_min}, {32767, 0}, {0, 0}},
        // FLT_MIN / 32767 is 2^-141 exactly after rounding.
        {"smallest normal scale",
         {{std::numeric_limits<float>::min(), 0.0f}},
         {std::numeric_limits<float>::min()},
         {32767, 0},
         {std::ldexp(32767.0f, -141), 0}},
        {"NaN never becomes the scale",
         {{std::nanf(""), 0.5f, -0.25f}},
         {0.5f},
         {0, 32767, -16383},
         {0, 32767 * (0.5f / 32767), -16383 * (0.5f / 32767)}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int32_t c = int32_t(r.planes.size());
        const int32_t n = int32_t(r.planes[0].size());
        const std::vector<uint8_t> payload = encode(r.planes);
        ASSERT_EQ(payload.size(), 4 * r.scales.size() + 2 * r.stored.size());
        for (int32_t i = 0; i < c; ++i) EXPECT_EQ(scale_at(payload, i), r.scales[size_t(i)]) << i;
        for (size_t i = 0; i < r.stored.size(); ++i) EXPECT_EQ(stored_at(payload, c, i), r.stored[i]) << i;
        const std::vector<float> planes = decode(fourcc_fowt, c, n, payload);
        ASSERT_EQ(planes.size(), r.decoded.size());
        for (size_t i = 0; i < planes.size(); ++i) EXPECT_EQ(planes[i], r.decoded[i]) << i;
    }
}

// Counts from one to the largest channel count, each with a scale of its own, against the
// stored samples read back independently. Adding 0.5 before truncating toward zero rounds
// positive values to nearest but moves negative ones up to 1.5 steps: the format's own error (plus float rounding).
TEST(NativeAudio, RoundTripKeepsEachChannelWithinTheFormatsStep) {
    struct shape {
        int32_t channels, samples;
    };
    std::mt19937 rng(22);
    for (const shape s : {shape{1, 1}, shape{2, 1024}, shape{3, 7}, shape{16, 1024}, shape{1024, 3}}) {
        SCOPED_TRACE(std::to_string(s.channels) + " x " + std::to_string(s.samples));
        std::vector<std::vector<float>> planes(size_t(s.channels), std::vector<float>(size_t(s.samples)));
        for (int32_t c = 0; c < s.channels; ++c) {
            if (c % 5 == 4) continue;  // silent
            const float level = std::ldexp(1.0f, c % 40 - 20);
            std::uniform_real_distribution<float> d(-level, level);
            for (float& x : planes[size_t(c)]) x = d(rng);
        }
        const std::vector<uint8_t> payload = encode(planes);
        const std::vector<float> out = decode(fourcc_fowt, s.channels, s.samples, payload);
        ASSERT_EQ(out.size(), size_t(s.channels) * size_t(s.samples));
        int32_t k = 0;
        const int32_t sounding = s.channels - s.channels / 5;
        for (int32_t c = 0; c < s.channels; ++c) {
            const float scale = scale_at(payload, c);
            for (int32_t j = 0; j < s.samples; ++j) {
                const float x = planes[size_t(c)][size_t(j)];
                const float y = out[size_t(c) * size_t(s.samples) + size_t(j)];
                ASSERT_LE(std::fabs(double(y) - x), double(scale) / 32767 * 1.51) << c << " " << j;
                if (scale != 0) {
                    const int16_t v = stored_at(payload, s.channels, size_t(j) * size_t(sounding) + size_t(k));
                    ASSERT_EQ(y, float(v) * (scale / 32767.0f));
                }
            }
            k += scale != 0;
        }
        EXPECT_EQ(k, sounding);
    }
}

TEST(NativeAudio, ShortPayloadsAndUnusableCountsAreRefused) {
    // Every truncation of a real payload, each in a buffer of exactly its own size so that a read
    // past the end trips the address sanitizer.
    const std::vector<uint8_t> full = encode({{0.5f, -0.5f, 0.25f}, {0, 0, 0}, {1.0f, 0.0f, -1.0f}});
    ASSERT_EQ(full.size(), 12u + 12u);
    for (size_t len = 0; len < full.size(); ++len) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + ptrdiff_t(len));
        EXPECT_TRUE(decode(fourcc_fowt, 3, 3, cut).empty()) << len;
    }
    EXPECT_FALSE(decode(fourcc_fowt, 3, 3, full).empty());
    std::vector<uint8_t> longer = full;
    longer.push_back(0);
    EXPECT_FALSE(decode(fourcc_fowt, 3, 3, longer).empty()) << "trailing bytes are not read";

    std::vector<uint8_t> sowt;
    for (int v : {1, -1, 2, -2, 3, -3}) put_s16(sowt, int16_t(v));
    EXPECT_FALSE(decode(fourcc_sowt, 2, 3, sowt).empty());
    sowt.pop_back();
    EXPECT_TRUE(decode(fourcc_sowt, 2, 3, sowt).empty());

    // A payload whose scales announce 2 x 2^20 x 1024 bytes of samples (more than 2^31) while
    // only the scales are there: the length is computed in 64 bits and refused.
    std::vector<uint8_t> scales_only;
    for (int c = 0; c < native_audio_max_channels; ++c) put_f32(scales_only, 1.0f);
    EXPECT_TRUE(decode(fourcc_fowt, native_audio_max_channels, native_audio_max_samples, scales_only).empty());

    struct counts {
        int32_t channels, samples;
        bool usable;
    };
    const counts table[] = {
        {0, 4, false},
        {-1, 4, false},
        {native_audio_max_channels + 1, 1, false},
        {1, 0, false},
        {1, -4, false},
        {1, native_audio_max_samples + 1, false},
        {INT32_MIN, INT32_MIN, false},
        {native_audio_max_channels, 1, true},
        {1, native_audio_max_samples, true},
    };
    for (const counts& t : table) {
        SCOPED_TRACE(std::to_string(t.channels) + " x " + std::to_string(t.samples));
        // All scales silent, so a usable count needs only the scales.
        const std::vector<uint8_t> silent(t.channels > 0 ? 4 * size_t(std::min(t.channels, 2000)) : 64, 0);
        EXPECT_EQ(!decode(fourcc_fowt, t.channels, t.samples, silent).empty(), t.usable);
        EXPECT_EQ(native_audio_capacity(t.channels, t.samples) > 0, t.usable);
    }
}

TEST(NativeAudio, InterleavedS16MatchesTheSampleKernelAtAnyAlignment) {
    const int32_t c = 3, n = 5;
    std::vector<int16_t> src;
    for (int i = 0; i < c * n; ++i) src.push_back(int16_t(i * 4111 - 32768));
    std::vector<float> reference(size_t(c * n));
    convert_interleaved_s16_to_planar_float(src.data(), reference.data(), 4 * n, n, c, 1.0f);
    for (size_t offset : {0u, 1u}) {
        std::vector<uint8_t> bytes(offset);
        for (int16_t v : src) put_s16(bytes, v);
        audio_frame_desc in = desc(fourcc_sowt, c, n);
        qel_audio codec(&in, nullptr, 0, 0);
        audio_frame_desc out;
        ASSERT_TRUE(codec.set_input(&out, &in, bytes.data() + offset, int64_t(bytes.size() - offset)));
        std::vector<float> planes(size_t(c * n));
        EXPECT_FALSE(codec.get_output(&out, &in, reinterpret_cast<uint8_t*>(planes.data()), 4 * n))
            << "wanted must say FLTp";
        audio_frame_desc wanted = in;
        wanted.fourcc = fltp;
        ASSERT_TRUE(codec.get_output(&out, &wanted, reinterpret_cast<uint8_t*>(planes.data()), 4 * n));
        EXPECT_EQ(planes, reference) << "offset " << offset;
    }
}

TEST(NativeAudio, CodecFollowsTheCallingOrder) {
    const std::vector<uint8_t> first = encode({{0.5f, 0.25f, -0.5f, 0.0f}});
    const std::vector<uint8_t> second = encode({{1.0f, 1.0f, 1.0f, -1.0f}});
    audio_frame_desc in = desc(fourcc_fowt, 1, 4);
    in.sample_rate = 44100;
    in.timecode = 1234;
    in.timestamp = 5678;
    in.metadata = "<m/>";
    in.data_size = uint32_t(first.size());
    qel_audio codec(&in, first.data(), int64_t(first.size()), codec_flag_ffmpeg);
    ASSERT_FALSE(codec.failed);

    audio_frame_desc out;
    ASSERT_TRUE(codec.set_input(&out, &in, first.data(), int64_t(first.size())));
    audio_frame_desc expected_out = in;
    expected_out.fourcc = fltp;
    EXPECT_EQ(std::memcmp(&out, &expected_out, sizeof out), 0) << "the input's description with FLTp";
    ASSERT_TRUE(codec.set_input(&out, &in, second.data(), int64_t(second.size()))) << "replaces the first";

    std::vector<float> planes(4, -7.0f);
    auto* dst = reinterpret_cast<uint8_t*>(planes.data());
    audio_frame_desc wanted = out;
    wanted.sample_count = 3;
    audio_frame_desc next;
    EXPECT_FALSE(codec.get_output(&next, &wanted, dst, 16)) << "one sample short";
    wanted = out;
    wanted.channel_count = 2;
    EXPECT_FALSE(codec.get_output(&next, &wanted, dst, 16));
    EXPECT_EQ(planes[0], -7.0f);
    wanted = out;
    wanted.sample_rate = 8000;  // not compared
    ASSERT_TRUE(codec.get_output(&next, &wanted, dst, 16));
    EXPECT_EQ(planes, (std::vector<float>{1.0f, 1.0f, 1.0f, -32766 / 32767.0f}));
    const audio_frame_desc nothing = zero_desc<audio_frame_desc>();
    EXPECT_EQ(std::memcmp(&next, &nothing, sizeof next), 0) << "never a further output";

    planes.assign(4, -7.0f);
    EXPECT_TRUE(codec.get_output(&next, &wanted, dst, 16)) << "nothing pending";
    EXPECT_EQ(planes[0], -7.0f);

    // A refused unit also drops what was pending before it.
    ASSERT_TRUE(codec.set_input(&out, &in, first.data(), int64_t(first.size())));
    audio_frame_desc other = in;
    other.fourcc = make_fourcc("twos");
    EXPECT_FALSE(codec.set_input(&out, &other, first.data(), int64_t(first.size())));
    EXPECT_EQ(out.fourcc, 0u);
    EXPECT_TRUE(codec.get_output(&next, &wanted, dst, 16));
    EXPECT_EQ(planes[0], -7.0f);
}

TEST(NativeAudio, RandomPayloadsNeverReadOutside) {
    std::mt19937 rng(2205);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        const int32_t channels = int32_t(rng() % 20) - 2;
        const int32_t samples = int32_t(rng() % 70) - 2;
        std::vector<uint8_t> payload(rng() % 300);
        for (uint8_t& b : payload) b = uint8_t(rng());
        // Silent scales are rare in random bytes: make some.
        for (size_t i = 0; i + 4 <= payload.size() && i < 80; i += 4)
            if (rng() % 2) std::memset(&payload[i], 0, 4);
        const std::vector<float> planes = decode(rng() % 4 ? fourcc_fowt : fourcc_sowt, channels, samples, payload);
        if (planes.empty()) continue;
        ++accepted;
        for (float x : planes) ASSERT_NE(x, -7.0f) << "every sample is written";
    }
    EXPECT_GT(accepted, 100);
}

TEST(NativeAudio, FactoryChoosesTheNativeDecoderForFowtOnly) {
    for (int32_t channels : {1, 2, 300}) {
        audio_frame_desc in = desc(fourcc_fowt, channels, 1024);
        in.sample_rate = 11025;
        for (uint64_t flags : {uint64_t(0), codec_flag_ffmpeg, codec_flag_software | codec_flag_ffmpeg})
            EXPECT_NE(dynamic_cast<qel_audio*>(make_audio_codec(&in, nullptr, 0, flags).get()), nullptr);
    }
    for (uint32_t other : {fourcc_sowt, make_fourcc("FOWT"), make_fourcc("twos")}) {
        audio_frame_desc in = desc(other, 2, 1024);
        EXPECT_EQ(make_audio_codec(&in, nullptr, 0, codec_flag_ffmpeg), nullptr) << other;
    }
    EXPECT_EQ(make_audio_codec(nullptr, nullptr, 0, 0), nullptr);
}

}  // namespace
}  // namespace Processing::QEL::Codecs
