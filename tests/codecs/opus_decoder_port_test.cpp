#include "codecs/opus_decoder_port.h"

#include <gtest/gtest.h>
#include <opus_multistream.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "codecs/codec_factory.h"

namespace Processing::QEL::Codecs {
namespace {

using details::audio_codec_impl::opus;

constexpr uint32_t fltp = make_fourcc("FLTp");
constexpr int frame = 960;  // 20 ms at 48 kHz
// A 997 Hz tone through libopus at 64 kbit/s per channel comes back at about 41 dB; a lost,
// swapped or misaligned channel falls far below it.
constexpr double snr_floor_db = 30.0;

audio_frame_desc desc(int32_t channels, int32_t samples = frame, int32_t rate = 48000) {
    audio_frame_desc d;
    d.fourcc = fourcc_opus;
    d.channel_count = channels;
    d.sample_count = samples;
    d.sample_rate = rate;
    return d;
}

// A tone of its own level and phase on every channel, so that channels cannot stand in for each
// other, encoded by libopus with the same multistream layout the decoder expects.
struct tone_stream {
    int channels = 0;
    int delay = 0;                           // the encoder's look-ahead, in samples
    std::vector<std::vector<float>> source;  // per channel
    std::vector<std::vector<uint8_t>> packets;
};

float tone(int c, size_t j) {
    return (0.5f - 0.05f * float(c)) * float(std::sin(2 * std::numbers::pi * 997.0 * double(j) / 48000.0 + 0.7 * c));
}

tone_stream encode_tone(int channels, int packet_count) {
    tone_stream s;
    s.channels = channels;
    unsigned char mapping[255];
    std::iota(mapping, mapping + channels, 0);
    int error = 0;
    OpusMSEncoder* enc = opus_multistream_encoder_create(48000, channels, (channels + 1) / 2, channels / 2, mapping,
                                                         OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    if (!enc) return s;
    opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(64000 * channels));
    opus_int32 lookahead = 0;
    opus_multistream_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    s.delay = int(lookahead);
    s.source.assign(size_t(channels), {});
    std::vector<float> pcm(size_t(frame * channels));
    for (int p = 0; p < packet_count; ++p) {
        for (int j = 0; j < frame; ++j)
            for (int c = 0; c < channels; ++c) {
                const float x = tone(c, size_t(p * frame + j));
                pcm[size_t(j * channels + c)] = x;
                s.source[size_t(c)].push_back(x);
            }
        std::vector<uint8_t> packet(4000);
        const int n = opus_multistream_encode_float(enc, pcm.data(), frame, packet.data(), int(packet.size()));
        EXPECT_GT(n, 0);
        packet.resize(size_t(std::max(n, 0)));
        s.packets.push_back(std::move(packet));
    }
    opus_multistream_encoder_destroy(enc);
    return s;
}

// One unit through the port; appends its planes to `decoded` and returns its description.
audio_frame_desc feed(opus& codec, const audio_frame_desc& in, const std::vector<uint8_t>& packet,
                      std::vector<std::vector<float>>& decoded) {
    audio_frame_desc out;
    if (!codec.set_input(&out, &in, packet.data(), int64_t(packet.size()))) return out;
    std::vector<float> planes(size_t(out.sample_count) * size_t(out.channel_count));
    audio_frame_desc wanted = out;
    audio_frame_desc next;
    EXPECT_TRUE(codec.get_output(&next, &wanted, reinterpret_cast<uint8_t*>(planes.data()), 4 * out.sample_count));
    EXPECT_EQ(next.channel_count, 0);
    decoded.resize(size_t(out.channel_count));
    for (size_t c = 0; c < decoded.size(); ++c)
        decoded[c].insert(decoded[c].end(), planes.begin() + ptrdiff_t(c * size_t(out.sample_count)),
                          planes.begin() + ptrdiff_t((c + 1) * size_t(out.sample_count)));
    return out;
}

// The worst channel's SNR over source samples [from, to), the decoded signal being `delay` late.
double worst_snr_db(const tone_stream& s, const std::vector<std::vector<float>>& decoded, size_t from, size_t to) {
    double worst = 1e9;
    for (int c = 0; c < s.channels; ++c) {
        double signal = 0, noise = 0;
        for (size_t j = from; j < to; ++j) {
            const double x = s.source[size_t(c)][j];
            const double e = decoded[size_t(c)][j + size_t(s.delay)] - x;
            signal += x * x;
            noise += e * e;
        }
        worst = std::min(worst, 10 * std::log10(signal / std::max(noise, 1e-30)));
    }
    return worst;
}

TEST(OpusDecoderPort, ToneRoundTripsForOneTwoThreeAndSixChannels) {
    for (int channels : {1, 2, 3, 6}) {
        SCOPED_TRACE(channels);
        const tone_stream s = encode_tone(channels, 25);
        ASSERT_EQ(s.packets.size(), 25u);
        audio_frame_desc in = desc(channels);
        opus codec(&in, nullptr, 0, codec_flag_ffmpeg);
        ASSERT_FALSE(codec.failed);
        std::vector<std::vector<float>> decoded;
        for (size_t p = 0; p < s.packets.size(); ++p) {
            in.timecode = int64_t(p) * 200000;
            const audio_frame_desc out = feed(codec, in, s.packets[p], decoded);
            ASSERT_EQ(out.sample_count, frame) << p;
            EXPECT_EQ(out.channel_count, channels);
            EXPECT_EQ(out.data_size, uint32_t(channels * 4 * frame));
            EXPECT_EQ(out.timecode, in.timecode);
        }
        const double snr = worst_snr_db(s, decoded, 2 * frame, 25 * frame - size_t(s.delay));
        EXPECT_GE(snr, snr_floor_db);
        RecordProperty("snr_db_" + std::to_string(channels), std::to_string(snr));
    }
}

TEST(OpusDecoderPort, StereoPacketDescribesItsOutput) {
    const tone_stream s = encode_tone(2, 1);
    audio_frame_desc in = desc(2);
    in.timecode = 11;
    in.timestamp = 22;
    in.metadata = "<m/>";
    in.data_size = uint32_t(s.packets[0].size());
    opus codec(&in, nullptr, 0, 0);
    audio_frame_desc out;
    ASSERT_TRUE(codec.set_input(&out, &in, s.packets[0].data(), int64_t(s.packets[0].size())));
    EXPECT_EQ(out.struct_size, 48u);
    EXPECT_EQ(out.data_size, 7680u);
    EXPECT_EQ(out.fourcc, fltp);
    EXPECT_EQ(out.sample_count, 960);
    EXPECT_EQ(out.channel_count, 2);
    EXPECT_EQ(out.sample_rate, 48000);
    EXPECT_EQ(out.timecode, 11);
    EXPECT_EQ(out.timestamp, 22);
    EXPECT_STREQ(out.metadata, "<m/>");
}

TEST(OpusDecoderPort, HoldsOnePacketUntilItIsTaken) {
    const tone_stream s = encode_tone(2, 3);
    audio_frame_desc in = desc(2);
    opus codec(&in, nullptr, 0, 0);
    audio_frame_desc out;
    const auto set = [&](const audio_frame_desc& d, size_t p) {
        return codec.set_input(&out, &d, s.packets[p].data(), int64_t(s.packets[p].size()));
    };
    ASSERT_TRUE(set(in, 0));
    const audio_frame_desc ready = out;
    EXPECT_FALSE(set(in, 1)) << "the first output was not taken";
    EXPECT_EQ(out.sample_count, 0) << "a refusal clears out";

    std::vector<float> planes(2 * frame, -7.0f);
    auto* dst = reinterpret_cast<uint8_t*>(planes.data());
    audio_frame_desc next;
    audio_frame_desc wanted = ready;
    wanted.sample_count = 480;
    EXPECT_FALSE(codec.get_output(&next, &wanted, dst, 4 * frame));
    wanted = ready;
    wanted.sample_rate = 24000;
    EXPECT_FALSE(codec.get_output(&next, &wanted, dst, 4 * frame));
    wanted = ready;
    wanted.fourcc = fourcc_opus;
    EXPECT_FALSE(codec.get_output(&next, &wanted, dst, 4 * frame));
    EXPECT_EQ(planes[0], -7.0f);
    ASSERT_TRUE(codec.get_output(&next, &ready, dst, 4 * frame)) << "the first packet is still there";
    EXPECT_NE(planes[frame - 1], -7.0f);
    EXPECT_NE(planes[2 * frame - 1], -7.0f);

    // A unit of another rate or channel count belongs to another stream.
    audio_frame_desc other = in;
    other.sample_rate = 24000;
    EXPECT_FALSE(set(other, 1));
    other = in;
    other.channel_count = 1;
    EXPECT_FALSE(set(other, 1));
    other = in;
    other.fourcc = make_fourcc("opus");
    EXPECT_FALSE(set(other, 1));
    EXPECT_TRUE(set(in, 1));
}

TEST(OpusDecoderPort, UnusablePacketSizesAreRefusedBeforeLibopus) {
    const tone_stream s = encode_tone(2, 2);
    audio_frame_desc in = desc(2);
    opus codec(&in, nullptr, 0, 0);
    audio_frame_desc out;
    const uint8_t* p = s.packets[0].data();
    // Sizes past INT32_MAX would be cut to a small 32-bit length; the buffer is never read.
    for (int64_t size : {int64_t(0), int64_t(-1), int64_t(INT32_MIN), int64_t(INT32_MAX) + 1, INT64_MAX})
        EXPECT_FALSE(codec.set_input(&out, &in, p, size)) << size;
    EXPECT_FALSE(codec.set_input(&out, &in, nullptr, 10)) << "a null packet is not a request for concealment";
    EXPECT_TRUE(codec.set_input(&out, &in, p, int64_t(s.packets[0].size())));
}

TEST(OpusDecoderPort, CorruptPacketIsConcealedAndTheNextOneDecodes) {
    const int count = 30, bad = 12;
    const tone_stream s = encode_tone(2, count);
    audio_frame_desc in = desc(2);
    opus codec(&in, nullptr, 0, 0);
    std::vector<std::vector<float>> decoded;
    for (int p = 0; p < count; ++p) {
        std::vector<uint8_t> packet = s.packets[size_t(p)];
        if (p == bad) {
            // A code-3 packet that announces no frames: libopus refuses it as invalid.
            packet[0] |= 3;
            packet[1] = 0;
        }
        const audio_frame_desc out = feed(codec, in, packet, decoded);
        ASSERT_EQ(out.sample_count, frame) << "packet " << p << " keeps the stream's timing";
    }
    for (const auto& channel : decoded)
        for (size_t j = size_t(bad) * frame; j < size_t(bad + 1) * frame; ++j)
            ASSERT_TRUE(std::isfinite(channel[j]) && std::fabs(channel[j]) <= 1.0f) << j;
    // From the next packet on the tone is back (the decoded signal runs `delay` samples late).
    EXPECT_GE(worst_snr_db(s, decoded, size_t(bad + 1) * frame, size_t(count) * frame - size_t(s.delay)), snr_floor_db);

    // When the unit's sample count is no Opus duration there is no span to conceal: the unit is
    // refused and the stream still goes on.
    opus other(&in, nullptr, 0, 0);
    std::vector<uint8_t> corrupt = s.packets[0];
    corrupt[0] |= 3;
    corrupt[1] = 0;
    audio_frame_desc odd = in;
    for (int32_t samples : {1000, 0, -960, 5761, 48000}) {
        odd.sample_count = samples;
        audio_frame_desc out;
        EXPECT_FALSE(other.set_input(&out, &odd, corrupt.data(), int64_t(corrupt.size()))) << samples;
    }
    decoded.clear();
    EXPECT_EQ(feed(other, in, s.packets[1], decoded).sample_count, frame);
}

TEST(OpusDecoderPort, ConstructionFollowsTheMultistreamLimits) {
    struct row {
        uint32_t fourcc;
        int32_t channels, rate;
        bool accepted;
    };
    const row rows[] = {
        {fourcc_opus, 1, 48000, true},          {fourcc_opus, 3, 48000, true},    {fourcc_opus, 255, 48000, true},
        {fourcc_opus, 6, 8000, true},           {fourcc_opus, 256, 48000, false}, {fourcc_opus, 0, 48000, false},
        {fourcc_opus, -2, 48000, false},        {fourcc_opus, 2, 44100, false},   {fourcc_opus, 2, 0, false},
        {make_fourcc("opus"), 2, 48000, false}, {fourcc_aac, 2, 48000, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.channels) + " channels at " + std::to_string(r.rate));
        audio_frame_desc in = desc(r.channels, frame, r.rate);
        in.fourcc = r.fourcc;
        EXPECT_EQ(!opus(&in, nullptr, 0, 0).failed, r.accepted);
        for (uint64_t flags : {codec_flag_ffmpeg, codec_flag_software | codec_flag_ffmpeg}) {
            const auto codec = make_audio_codec(&in, nullptr, 0, flags);
            EXPECT_EQ(dynamic_cast<opus*>(codec.get()) != nullptr, r.accepted);
            // An AAC description is the FFmpeg class's to take or refuse.
            if (r.fourcc != fourcc_aac) {
                EXPECT_EQ(codec != nullptr, r.accepted);
            }
        }
    }
}

TEST(OpusDecoderPort, RandomPacketsNeverBreakTheDecoder) {
    std::mt19937 rng(5105);
    for (int channels : {1, 2, 3, 6}) {
        SCOPED_TRACE(channels);
        const tone_stream s = encode_tone(channels, 8);
        audio_frame_desc in = desc(channels);
        opus codec(&in, nullptr, 0, 0);
        for (int round = 0; round < 600; ++round) {
            std::vector<uint8_t> packet;
            switch (rng() % 3) {
                case 0:  // noise
                    packet.resize(1 + rng() % 700);
                    for (uint8_t& b : packet) b = uint8_t(rng());
                    break;
                case 1:  // a real packet with a few bits flipped
                    packet = s.packets[rng() % s.packets.size()];
                    for (int f = 0; f < 1 + int(rng() % 4); ++f)
                        packet[rng() % packet.size()] ^= uint8_t(1 << rng() % 8);
                    break;
                default:  // a real packet cut short
                    packet = s.packets[rng() % s.packets.size()];
                    packet.resize(1 + rng() % packet.size());
                    break;
            }
            // Exactly the packet's bytes, so that a read past them trips the address sanitizer.
            std::vector<uint8_t> exact(packet);
            exact.shrink_to_fit();
            in.sample_count = rng() % 2 ? frame : int32_t(rng() % 7000);
            audio_frame_desc out;
            if (!codec.set_input(&out, &in, exact.data(), int64_t(exact.size()))) {
                EXPECT_EQ(out.sample_count, 0);
                continue;
            }
            ASSERT_GT(out.sample_count, 0);
            ASSERT_LE(out.sample_count, 5760);
            std::vector<float> planes(size_t(out.sample_count) * size_t(channels));
            audio_frame_desc next;
            ASSERT_TRUE(codec.get_output(&next, &out, reinterpret_cast<uint8_t*>(planes.data()), 4 * out.sample_count));
        }
        // The decoder still decodes a clean stream afterwards.
        std::vector<std::vector<float>> decoded;
        in.sample_count = frame;
        for (const auto& packet : s.packets) EXPECT_EQ(feed(codec, in, packet, decoded).sample_count, frame);
    }
}

}  // namespace
}  // namespace Processing::QEL::Codecs
