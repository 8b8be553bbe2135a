// Compressed video made in-process through libavcodec's own encoders, for the FFmpeg decoder tests
// and benchmark (which link libavcodec; the library itself opens FFmpeg at run time).
//
// Pictures are planar 4:2:0 with moving content, so that inter prediction has work to do. Each
// encoded unit can be wrapped in the 44-byte compressed packet header the decoders read.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compressed_unit.h"
#include "ffmpeg_test_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace qel::test {

struct i420_picture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed; chroma (width+1)/2 by (height+1)/2
    int chroma_width() const { return (width + 1) / 2; }
    int chroma_height() const { return (height + 1) / 2; }
};

// Ramps, a box moving with `index` and hashed noise: different in every picture and every pixel.
inline i420_picture make_i420_picture(int width, int height, int index) {
    i420_picture p;
    p.width = width;
    p.height = height;
    p.y.resize(size_t(width) * height);
    p.u.resize(size_t(p.chroma_width()) * p.chroma_height());
    p.v.resize(p.u.size());
    const int box_x = (index * 7) % (width > 16 ? width - 16 : 1),
              box_y = (index * 3) % (height > 16 ? height - 16 : 1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            uint32_t h = uint32_t(r) * 73856093u ^ uint32_t(c) * 19349663u ^ uint32_t(index) * 83492791u;
            h = (h ^ (h >> 13)) * 0x5bd1e995u;
            int value = 16 + (r * 2 + c) % 200 + int((h >> 24) & 15);
            if (r >= box_y && r < box_y + 16 && c >= box_x && c < box_x + 16) value = 235 - (index % 20);
            p.y[size_t(r) * width + c] = uint8_t(value);
        }
    for (int r = 0; r < p.chroma_height(); ++r)
        for (int c = 0; c < p.chroma_width(); ++c) {
            p.u[size_t(r) * p.chroma_width() + c] = uint8_t(64 + (c * 3 + index) % 128);
            p.v[size_t(r) * p.chroma_width() + c] = uint8_t(64 + (r * 5 + 2 * index) % 128);
        }
    return p;
}

struct encoded_video_unit {
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
    std::vector<uint8_t> payload;
};

struct encoded_video {
    std::string error;  // empty when every picture went through the encoder
    std::vector<uint8_t> extradata;
    std::vector<encoded_video_unit> units;  // in decode order
};

struct video_encoder_setup {
    const char* encoder = "libx264";
    // Encoder options ("qp" "0" for lossless x264 and so on), name and value in turn.
    std::vector<std::pair<std::string, std::string>> options;
    bool global_header = true;  // parameter sets as extradata, not in the units
    int gop = 12;
};

inline video_encoder_setup lossless_x264() { return {"libx264", {{"qp", "0"}, {"preset", "ultrafast"}}}; }
inline video_encoder_setup lossless_x265_with_b_frames() {
    return {"libx265", {{"x265-params", "lossless=1:bframes=3:log-level=none"}}};
}
inline video_encoder_setup lossless_vp9() {
    return {"libvpx-vp9", {{"lossless", "1"}, {"deadline", "realtime"}, {"cpu-used", "8"}}};
}

// Encodes the pictures in order (the k-th gets pts k) and drains the encoder.
inline encoded_video encode_video(const video_encoder_setup& setup, const std::vector<i420_picture>& pictures) {
    encoded_video out;
    if (pictures.empty()) return out;
    const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoder);
    if (codec == nullptr) {
        out.error = std::string("no encoder ") + setup.encoder;
        return out;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = pictures[0].width;
    ctx->height = pictures[0].height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    ctx->gop_size = setup.gop;
    ctx->thread_count = 1;
    if (setup.global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    for (const auto& [name, value] : setup.options) av_dict_set(&options, name.c_str(), value.c_str(), 0);
    av_log_set_level(AV_LOG_ERROR);
    const int opened = avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        avcodec_free_context(&ctx);
        out.error = std::string("cannot open ") + setup.encoder;
        return out;
    }
    if (ctx->extradata_size > 0) out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    const bool all_taken = run_encoder(
        ctx, int(pictures.size()),
        [&](AVFrame& frame, int k) {
            const i420_picture& p = pictures[size_t(k)];
            frame.width = p.width;
            frame.height = p.height;
            frame.format = AV_PIX_FMT_YUV420P;
            av_frame_get_buffer(&frame, 0);
            for (int r = 0; r < p.height; ++r)
                std::memcpy(frame.data[0] + r * frame.linesize[0], &p.y[size_t(r) * p.width], p.width);
            for (int r = 0; r < p.chroma_height(); ++r) {
                std::memcpy(frame.data[1] + r * frame.linesize[1], &p.u[size_t(r) * p.chroma_width()],
                            p.chroma_width());
                std::memcpy(frame.data[2] + r * frame.linesize[2], &p.v[size_t(r) * p.chroma_width()],
                            p.chroma_width());
            }
            frame.pts = int64_t(k);
        },
        [&](const AVPacket& packet) {
            out.units.push_back({packet.pts, packet.dts, (packet.flags & AV_PKT_FLAG_KEY) != 0,
                                 std::vector<uint8_t>(packet.data, packet.data + packet.size)});
        });
    if (!all_taken) out.error = "the encoder refused a picture";
    avcodec_free_context(&ctx);
    return out;
}

inline std::vector<uint8_t> wrap_video_unit(uint32_t fourcc, const encoded_video_unit& unit,
                                            const std::vector<uint8_t>& extradata, uint16_t sequence = 0) {
    return wrap_compressed_unit(fourcc, unit.pts, unit.dts, unit.key, unit.payload, extradata, sequence);
}

}  // namespace qel::test
