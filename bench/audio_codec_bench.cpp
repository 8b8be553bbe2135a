// The audio decoders. "fowt" to planar float for 2 and 16 channels of 1024 samples (items are
// blocks). Opus: one 20 ms stereo packet per item through the port (decode plus de-interleave
// into planes), beside libopus's multistream decoder called directly on the same packets in the
// same run; the difference is what the port adds.
#include <benchmark/benchmark.h>
#include <opus_multistream.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "codecs/native_audio.h"
#include "codecs/opus_decoder_port.h"

namespace {

using namespace Processing::QEL::Codecs;

// Each benchmark prepares its input before the timed loop from fixed random seeds, so repeated
// runs measure the same signal. The port's codecs are driven in a fixed order: set_input takes the
// compressed block and fills a descriptor, and get_output takes that descriptor and writes the
// planes. Both Opus benchmarks call stereo_packets, which encodes a short signal once per call,
// and then cycle through the result with one decoder that keeps its state from packet to packet.
constexpr int fowt_samples = 1024;
constexpr int opus_frame = 960;
// At 48 kHz, 50 packets of 960 samples make exactly one second. Both tones have whole-number
// frequencies, so they stay in phase when the packet index wraps from 49 to 0.
constexpr int opus_packets = 50;

void FowtToPlanarFloat(benchmark::State& state) {
    const int channels = int(state.range(0));
    std::mt19937 rng(104);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> planes(size_t(channels) * fowt_samples);
    // Channel gains differ: with 2 channels they are 0.5 and 1.0, with 16 they rise from 1/16 to
    // 1.
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < fowt_samples; ++j)
            planes[size_t(c * fowt_samples + j)] =
                float(c + 1) / float(channels) * std::sin(0.01f * float(j)) + noise(rng);
    // Sized for the largest possible payload first, then cut to the length the writer returns, so
    // the decoder is given only bytes that were written.
    std::vector<uint8_t> payload(size_t(native_audio_capacity(channels, fowt_samples)));
    payload.resize(size_t(write_native_audio(planes.data(), 4 * fowt_samples, channels, fowt_samples, payload.data(),
                                             int64_t(payload.size()))));

    audio_frame_desc in;
    in.fourcc = fourcc_fowt;
    in.channel_count = channels;
    in.sample_count = fowt_samples;
    details::audio_codec_impl::qel_audio codec(&in, nullptr, 0, 0);
    std::vector<float> out(planes.size());
    for (auto _ : state) {
        audio_frame_desc ready, next;
        codec.set_input(&ready, &in, payload.data(), int64_t(payload.size()));
        // The stride is in bytes: 4 * 1024 = 4096 from one channel's plane to the next.
        codec.get_output(&next, &ready, reinterpret_cast<uint8_t*>(out.data()), 4 * fowt_samples);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(FowtToPlanarFloat)->Arg(2)->Arg(16);

// Music-like stereo: two tones and some noise, so that the decoder does its usual work.
std::vector<std::vector<uint8_t>> stereo_packets() {
    // One coupled stream carries both channels: its left output is channel 0 and its right output
    // channel 1.
    const unsigned char mapping[2] = {0, 1};
    int error = 0;
    OpusMSEncoder* enc = opus_multistream_encoder_create(48000, 2, 1, 1, mapping, OPUS_APPLICATION_AUDIO, &error);
    opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
    std::mt19937 rng(105);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<float> pcm(2 * opus_frame);
    for (int p = 0; p < opus_packets; ++p) {
        for (int j = 0; j < opus_frame; ++j) {
            // Time runs on across packets (packet 1 starts at 0.02 s), so the tones have no jump
            // at packet borders.
            const double t = double(p * opus_frame + j) / 48000.0;
            pcm[size_t(2 * j)] = 0.4f * float(std::sin(2 * std::numbers::pi * 997.0 * t)) + noise(rng);
            pcm[size_t(2 * j + 1)] = 0.3f * float(std::sin(2 * std::numbers::pi * 440.0 * t)) + noise(rng);
        }
        // 4000 bytes is the encoder's limit; at 128 kbit/s a 20 ms packet averages about 320
        // bytes.
        std::vector<uint8_t> packet(4000);
        packet.resize(size_t(opus_multistream_encode_float(enc, pcm.data(), opus_frame, packet.data(), 4000)));
        packets.push_back(std::move(packet));
    }
    opus_multistream_encoder_destroy(enc);
    return packets;
}

void OpusStereoPort(benchmark::State& state) {
    const auto packets = stereo_packets();
    audio_frame_desc in;
    in.fourcc = fourcc_opus;
    in.channel_count = 2;
    in.sample_count = opus_frame;
    details::audio_codec_impl::opus codec(&in, nullptr, 0, 0);
    std::vector<float> planes(2 * opus_frame);
    size_t i = 0;
    for (auto _ : state) {
        const auto& packet = packets[i++ % packets.size()];
        audio_frame_desc ready, next;
        if (!codec.set_input(&ready, &in, packet.data(), int64_t(packet.size()))) state.SkipWithError("refused");
        codec.get_output(&next, &ready, reinterpret_cast<uint8_t*>(planes.data()), 4 * opus_frame);
        benchmark::DoNotOptimize(planes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(OpusStereoPort);

void OpusStereoLibopusDirect(benchmark::State& state) {
    const auto packets = stereo_packets();
    const unsigned char mapping[2] = {0, 1};
    int error = 0;
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, 2, 1, 1, mapping, &error);
    // 5760 samples per channel is 120 ms at 48 kHz, the longest an Opus packet can last.
    std::vector<float> pcm(2 * 5760);
    size_t i = 0;
    for (auto _ : state) {
        const auto& packet = packets[i++ % packets.size()];
        // The result is the sample count per channel, and the samples stay interleaved here.
        const int d = opus_multistream_decode_float(dec, packet.data(), opus_int32(packet.size()), pcm.data(), 5760, 0);
        if (d != opus_frame) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pcm.data());
        benchmark::ClobberMemory();
    }
    opus_multistream_decoder_destroy(dec);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(OpusStereoLibopusDirect);

}  // namespace
