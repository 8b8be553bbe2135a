// 1920x1080 H.264 through the library's FFmpeg port, decoded and converted to UYVY and to BGRA, in
// frames per second, beside FFmpeg's own decode of the same units alone and followed by
// libswscale's conversion; and the conversions on their own (the library's against libswscale's)
// on one decoded picture. Everything runs on the calling thread (the port sets no thread count,
// so FFmpeg decodes on one thread; the direct decoder is set up alike).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../tests/support/ffmpeg_test_video.h"
#include "QELlib_structs.h"
#include "codecs/ffmpeg/video_decoder.h"
#include "convert/yuv_to_rgb.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

using namespace Processing::QEL::Codecs;

namespace {

// The test stream is encoded once, on first use, and shared by the two decoding benchmarks. The
// port receives it as wrapped units from units(), while the direct decoder gets the raw payloads,
// with the codec's extradata set on its context. Both keep one decoder open and loop over the
// units, counting the pictures that come out rather than the units that go in, because the two
// need not match in an iteration. The conversion benchmark needs no codec and works on a generated
// picture.
constexpr int kWidth = 1920, kHeight = 1080, kPictures = 30;

// A broadcast-like stream: moving content, one key frame per second, no B-frames (the port
// asks FFmpeg for low delay), at about 8 Mbit/s.
const qel::test::encoded_video& stream() {
    // The encode runs inside a static's initializer, so it happens once per process. A failure is
    // kept in the error field, which each decoding benchmark checks before it touches the units.
    static const qel::test::encoded_video v = [] {
        std::vector<qel::test::i420_picture> pictures;
        for (int k = 0; k < kPictures; ++k) pictures.push_back(qel::test::make_i420_picture(kWidth, kHeight, k));
        qel::test::video_encoder_setup setup{
            "libx264", {{"preset", "veryfast"}, {"tune", "zerolatency"}, {"crf", "23"}}, true, 25};
        return qel::test::encode_video(setup, pictures);
    }();
    return v;
}

const std::vector<std::vector<uint8_t>>& units() {
    static const std::vector<std::vector<uint8_t>> u = [] {
        std::vector<std::vector<uint8_t>> all;
        const auto& v = stream();
        // Only the first unit carries the extradata, the decoder parameters that H.264 needs
        // before its first picture; the others are wrapped with an empty vector.
        for (size_t i = 0; i < v.units.size(); ++i)
            all.push_back(qel::test::wrap_video_unit(QELlib_FourCC_H264, v.units[i],
                                                     i == 0 ? v.extradata : std::vector<uint8_t>{}));
        return all;
    }();
    return u;
}

video_frame_desc h264_desc() {
    video_frame_desc d;
    d.fourcc = QELlib_FourCC_H264;
    d.width = kWidth;
    d.height = kHeight;
    return d;
}

// Args: 0 = UYVY, 1 = BGRA.
void BM_PortDecodeAndConvert(benchmark::State& state) {
    // Must come first: units()[0] below would read past the end of an empty stream.
    if (!stream().error.empty() || stream().units.empty()) return state.SkipWithError("encoding failed");
    const uint32_t layout = state.range(0) == 0 ? QELlib_FourCC_UYVY : QELlib_FourCC_BGRA;
    // UYVY takes 2 bytes per pixel and BGRA 4, so a row is 3840 or 7680 bytes.
    const int stride = layout == QELlib_FourCC_UYVY ? 2 * kWidth : 4 * kWidth;
    std::vector<uint8_t> picture(size_t(stride) * kHeight);
    const video_frame_desc in = h264_desc();
    // The constructor is shown the first unit, the one with the extradata, to set up the decoder.
    // The loop then submits that same unit again as input.
    details::video_codec_impl::ffmpeg port(&in, units()[0].data(), int64_t(units()[0].size()), codec_flag_ffmpeg);
    if (port.failed) return state.SkipWithError("the port refused the stream (FFmpeg missing?)");
    size_t next = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const auto& unit = units()[next];
        // After the last unit the loop returns to unit 0, which holds a key frame, so the open
        // decoder can carry on without a reset.
        next = (next + 1) % units().size();
        video_frame_desc out;
        if (!port.set_input(&out, &in, unit.data(), int64_t(unit.size()))) return state.SkipWithError("refused");
        // A width of 0 means that no picture is waiting. get_output overwrites out with the state
        // after the picture it delivers, so the loop ends once the decoder is drained; a unit that
        // yields no picture skips it.
        while (out.width != 0) {
            // A copy, because the call reads the request and writes out at the same time; only the
            // pixel layout differs from what the decoder offered.
            video_frame_desc wanted = out;
            wanted.fourcc = layout;
            if (!port.get_output(&out, &wanted, picture.data(), stride)) return state.SkipWithError("no picture");
            ++frames;
        }
        benchmark::DoNotOptimize(picture.data());
    }
    // kIsRate divides the count by the measured time: 300 pictures in 2 s show as 150.
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PortDecodeAndConvert)->Arg(0)->Arg(1)->ArgNames({"bgra"})->Unit(benchmark::kMillisecond);

// FFmpeg used directly, linked: the same units decoded (arg 0: no conversion) and converted by
// libswscale (1: UYVY, 2: BGRA).
void BM_FfmpegDecode(benchmark::State& state) {
    if (!stream().error.empty() || stream().units.empty()) return state.SkipWithError("encoding failed");
    const int mode = int(state.range(0));
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const auto& v = stream();
    // Allocated with FFmpeg's allocator because avcodec_free_context frees it together with the
    // context. It has to be in place before avcodec_open2, and the zeroed padding is required
    // since FFmpeg's readers may run past the end of the data.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(v.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, v.extradata.data(), v.extradata.size());
    ctx->extradata_size = int(v.extradata.size());
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return state.SkipWithError("cannot open the decoder");
    const AVPixelFormat target = mode == 1 ? AV_PIX_FMT_UYVY422 : AV_PIX_FMT_BGRA;
    const int stride = mode == 1 ? 2 * kWidth : 4 * kWidth;
    std::vector<uint8_t> picture(size_t(stride) * kHeight);
    SwsContext* sws = nullptr;
    // In mode 0 the scaler stays null, which also switches off the conversion in the loop; target
    // and picture then have no effect on the result.
    if (mode != 0)
        sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, target, SWS_POINT, nullptr, nullptr,
                             nullptr);
    // Padded copies, as the port makes them.
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& u : v.units) {
        payloads.push_back(u.payload);
        // The zero bytes are only padding: packet->size below still gives the true payload length.
        payloads.back().resize(u.payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    size_t next = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const auto& u = v.units[next];
        // The packet only borrows the payload and holds no buffer reference, so the payloads
        // vector keeps ownership and av_packet_free leaves the data alone.
        packet->data = payloads[next].data();
        packet->size = int(u.payload.size());
        packet->pts = u.pts;
        packet->dts = u.dts;
        packet->flags = u.key ? AV_PKT_FLAG_KEY : 0;
        next = (next + 1) % v.units.size();
        if (avcodec_send_packet(ctx, packet) < 0) return state.SkipWithError("refused");
        // Takes out each finished picture before the next packet goes in. The call returns a
        // negative code when the decoder wants more input, which ends the loop, and it releases
        // the frame's previous contents itself.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (sws != nullptr) {
                uint8_t* dst[4] = {picture.data()};
                int dst_stride[4] = {stride};
                sws_scale(sws, frame->data, frame->linesize, 0, kHeight, dst, dst_stride);
            }
            ++frames;
        }
        benchmark::DoNotOptimize(picture.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // Accepts null, as in mode 0.
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegDecode)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"swscale"})->Unit(benchmark::kMillisecond);

// The conversion alone from one decoded 4:2:0 picture. Args: layout (0 UYVY, 1 BGRA), converter
// (0 the library's, 1 libswscale).
void BM_ConvertDecodedPicture(benchmark::State& state) {
    const qel::test::i420_picture p = qel::test::make_i420_picture(kWidth, kHeight, 0);
    const bool bgra = state.range(0) == 1, swscale = state.range(1) == 1;
    const int stride = bgra ? 4 * kWidth : 2 * kWidth;
    std::vector<uint8_t> picture(size_t(stride) * kHeight);
    // Created outside the timing and for both converters, although only the libswscale case uses
    // it.
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight,
                                     bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_UYVY422, SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* src[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
    // In 4:2:0 each chroma plane is half as wide as luma, 960 bytes per row, and the fourth plane
    // is unused.
    const int src_stride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    uint8_t* dst[4] = {picture.data()};
    const int dst_stride[4] = {stride};
    for (auto _ : state) {
        if (swscale)
            sws_scale(sws, src, src_stride, 0, kHeight, dst, dst_stride);
        else if (bgra)
            convert_i420_to_bgra_bt709(src[0], src_stride[0], src[1], src_stride[1], src[2], src_stride[2], dst[0],
                                       stride, kWidth, kHeight);
        else
            convert_i420_to_uyvy(src[0], src_stride[0], src[1], src_stride[1], src[2], src_stride[2], dst[0], stride,
                                 kWidth, kHeight);
        benchmark::DoNotOptimize(picture.data());
    }
    // Each iteration converts exactly one picture, so the iteration count is the picture count.
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    sws_freeContext(sws);
}
// The four pairs cover both layouts with both converters; {1, 0}, for example, is BGRA by the
// library's own code.
BENCHMARK(BM_ConvertDecodedPicture)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"bgra", "swscale"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
