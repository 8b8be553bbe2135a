// AAC made in-process through libavcodec's native encoder, for the FFmpeg audio decoder tests
// (which link libavcodec; the library itself opens FFmpeg at run time).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "codecs/ffmpeg/aac_decoder.h"
#include "ffmpeg_test_encoder.h"

namespace qel::test {

inline constexpr int sample_rate = 48000;
inline constexpr int channels = 2;
inline constexpr int frame_samples = 1024;

struct encoded_unit {
    int64_t pts;
    int64_t dts;
    bool key;
    std::vector<uint8_t> data;
};

struct encoded_stream {
    std::vector<uint8_t> extradata;
    std::vector<encoded_unit> units;
    std::vector<std::vector<float>> source;  // per channel
};

inline float source_sample(int channel, int i) {
    // A tone under a slow swell, so that one delay of the codec lines the two up best.
    const double hz = channel == 0 ? 440.0 : 1000.0;
    const double t = static_cast<double>(i) / sample_rate;
    return static_cast<float>(0.4 * std::sin(2.0 * M_PI * hz * t) * (0.6 + 0.4 * std::sin(2.0 * M_PI * 5.0 * t)));
}

// Sine tones through FFmpeg's native AAC encoder, with the AudioSpecificConfig as extradata.
inline encoded_stream encode_tones(int frames) {
    encoded_stream s;
    s.source.assign(channels, std::vector<float>(static_cast<size_t>(frames) * frame_samples));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames * frame_samples; ++i) s.source[c][i] = source_sample(c, i);

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return s;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = sample_rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = 192000;
    ctx->time_base = AVRational{1, sample_rate};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return s;
    }
    s.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    run_encoder(
        ctx, frames,
        [&](AVFrame& frame, int n) {
            frame.nb_samples = frame_samples;
            frame.format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_default(&frame.ch_layout, channels);
            frame.sample_rate = sample_rate;
            av_frame_get_buffer(&frame, 0);
            for (int c = 0; c < channels; ++c)
                std::copy_n(s.source[c].begin() + n * frame_samples, frame_samples,
                            reinterpret_cast<float*>(frame.data[c]));
            frame.pts = static_cast<int64_t>(n) * frame_samples;
        },
        [&](const AVPacket& packet) {
            s.units.push_back({packet.pts, packet.dts, (packet.flags & AV_PKT_FLAG_KEY) != 0,
                               std::vector<uint8_t>(packet.data, packet.data + packet.size)});
        });
    avcodec_free_context(&ctx);
    return s;
}

// The unit as the decoder takes it, with times the test can recognise.
inline Processing::QEL::Codecs::details::ffmpeg_aac_decoder::unit unit_of(const encoded_unit& e, int64_t timecode) {
    Processing::QEL::Codecs::details::ffmpeg_aac_decoder::unit u;
    u.pts = e.pts;
    u.dts = e.dts;
    u.key_frame = e.key;
    u.payload = e.data.data();
    u.payload_size = e.data.size();
    u.timecode = timecode;
    u.timestamp = timecode + 7;
    return u;
}

}  // namespace qel::test
