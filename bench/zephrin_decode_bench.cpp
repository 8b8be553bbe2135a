// Zephrin decoding speed: whole 1920x1080 pictures of the test card on one
// core and on the four slice workers and, when libavcodec is available, the
// same picture through its single-threaded "mjpeg" decoder for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/zephrin_test_card.h"
#include "codecs/zephrin/decoder.h"
#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin_decompress_port.h"
#include "convert/yuv_to_rgb.h"

#ifdef QEL_BENCH_HAVE_LIBAVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}
#endif

using namespace Processing::QEL::Codecs;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

const qel::test::test_card& card() { return qel::test::hd_test_card(); }

const std::vector<uint8_t>& picture(int type, int quality) {
    static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
    auto& bytes = cache[{type, quality}];
    if (bytes.empty()) {
        zephrin_init_tables_once();
        zephrin_encoder e{};
        if (zephrin_encoder_init(&e, type, kWidth, kHeight, quality, false, true, true)) {
            bytes.resize(static_cast<size_t>(kWidth) * kHeight * 12);
            bytes.resize(zephrin_encode_progressive(&e, bytes.data(), bytes.size(), card().uyvy.data(),
                                                    type == 7 ? card().alpha.data() : nullptr, 2 * kWidth));
            zephrin_encoder_destroy(&e);
        }
    }
    return bytes;
}

// Decodes `bytes` (a 1080p picture of the layout `type`) in a loop, on one core or on the four
// slice workers.
void decode_loop(benchmark::State& state, const std::vector<uint8_t>& bytes, int type, bool workers) {
    zephrin_decoder d{};
    zephrin_decoder_init_default(&d, type, kWidth, kHeight, false, true);
    d.use_workers = workers;
    std::vector<uint8_t> out(static_cast<size_t>(2 * kWidth) * kHeight), alpha(static_cast<size_t>(kWidth) * kHeight);
    for (auto _ : state) {
        zephrin_decode_frame(&d, bytes.data(), bytes.size(), out.data(), type == 7 ? alpha.data() : nullptr,
                             2 * kWidth);
        benchmark::DoNotOptimize(out.data());
    }
    zephrin_decoder_destroy(&d);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

// Args: type digit, quality, workers (0 = one core, 1 = four slice workers).
void BM_ZephrinDecode(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0)), quality = static_cast<int>(state.range(1));
    const auto& bytes = picture(type, quality);
    if (bytes.empty()) {
        state.SkipWithError("encoding failed");
        return;
    }
    decode_loop(state, bytes, type, state.range(2) != 0);
}
BENCHMARK(BM_ZephrinDecode)
    ->ArgNames({"type", "q", "workers"})
    ->Args({0, 96, 0})
    ->Args({0, 96, 1})
    ->Args({0, 98, 0})
    ->Args({0, 98, 1})
    ->Args({2, 96, 0})
    ->Args({2, 96, 1})
    ->Args({2, 98, 0})
    ->Args({2, 98, 1})
    ->Args({7, 96, 0})
    ->Args({7, 96, 1})
    ->Args({7, 98, 0})
    ->Args({7, 98, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The first picture of the card bench/compare_ffmpeg.sh sends (1920x1080 UYVY, ffmpeg's testsrc2:
// large flat areas, hard edges, little noise), from the file it keeps ($QEL_BENCH_CARD, else
// $TMPDIR/qel-bench/card-1080p60.uyvy), coded at quality 98: about 203 KB a picture, the
// 99 Mbit/s at 60 pictures a second that script's sender sends with its default settings.
// Skipped without the file.
const std::vector<uint8_t>& send_card_picture(int type) {
    static std::map<int, std::vector<uint8_t>> cache;
    auto& bytes = cache[type];
    if (!bytes.empty()) return bytes;
    std::string path;
    if (const char* e = std::getenv("QEL_BENCH_CARD"))
        path = e;
    else
        path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/qel-bench/card-1080p60.uyvy";
    std::vector<uint8_t> uyvy(static_cast<size_t>(2 * kWidth) * kHeight);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    const bool whole = std::fread(uyvy.data(), 1, uyvy.size(), f) == uyvy.size();
    std::fclose(f);
    if (!whole) return bytes;
    zephrin_init_tables_once();
    zephrin_encoder e{};
    if (zephrin_encoder_init(&e, type, kWidth, kHeight, 98, false, true, true)) {
        bytes.resize(static_cast<size_t>(kWidth) * kHeight * 12);
        bytes.resize(zephrin_encode_progressive(&e, bytes.data(), bytes.size(), uyvy.data(), nullptr, 2 * kWidth));
        zephrin_encoder_destroy(&e);
    }
    return bytes;
}

// Args: type digit, workers (0 = one core, 1 = four slice workers).
void BM_ZephrinDecodeSendCard(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const auto& bytes = send_card_picture(type);
    if (bytes.empty()) {
        state.SkipWithError("no card file (run bench/compare_ffmpeg.sh once, or set QEL_BENCH_CARD)");
        return;
    }
    decode_loop(state, bytes, type, state.range(1) != 0);
}
BENCHMARK(BM_ZephrinDecodeSendCard)
    ->ArgNames({"type", "workers"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({7, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#ifdef QEL_BENCH_HAVE_LIBAVCODEC
// The decompress port on the same picture: straight into the caller's UYVY buffer, or through
// its scratch picture and the BGRA converter.
// Args: output (0 UYVY, 1 BGRA), quality, workers (0 = one core, 1 = four slice workers).
void BM_DecompressPort(benchmark::State& state) {
    const bool bgra = state.range(0) != 0;
    const auto& bytes = picture(2, static_cast<int>(state.range(1)));
    video_frame_desc in;
    in.fourcc = make_fourcc("ZPN2");
    in.width = kWidth;
    in.height = kHeight;
    in.data_size = static_cast<uint32_t>(bytes.size());
    details::video_codec_impl::zephrin::decompress_port port(&in, bytes.data(), int64_t(bytes.size()), 0);
    port.set_slice_workers(state.range(2) != 0);
    const int stride = (bgra ? 4 : 2) * kWidth;
    std::vector<uint8_t> out(static_cast<size_t>(stride) * kHeight);
    video_frame_desc announced, next;
    bool ok = !bytes.empty() && !port.failed;
    for (auto _ : state) {
        ok = ok && port.set_input(&announced, &in, bytes.data(), int64_t(bytes.size()));
        announced.fourcc = make_fourcc(bgra ? "BGRA" : "UYVY");
        ok = ok && port.get_output(&next, &announced, out.data(), stride);
        benchmark::DoNotOptimize(out.data());
    }
    if (!ok) state.SkipWithError("decompress port refused the picture");
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecompressPort)
    ->ArgNames({"bgra", "q", "workers"})
    ->Args({0, 96, 0})
    ->Args({0, 96, 1})
    ->Args({1, 96, 0})
    ->Args({1, 96, 1})
    // The quality whose picture comes closest in bytes to the mjpeg reference at qscale 2.
    ->Args({0, 94, 0})
    ->Args({0, 94, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The conversion the BGRA path adds, alone, for comparison with the two paths above.
void BM_UyvyToBgraAlone(benchmark::State& state) {
    std::vector<uint8_t> out(static_cast<size_t>(4 * kWidth) * kHeight);
    for (auto _ : state) {
        convert_uyvy_to_bgra(card().uyvy.data(), 2 * kWidth, out.data(), 4 * kWidth, kWidth, kHeight, 709);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_UyvyToBgraAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same picture as 4:2:2 JPEG (best quality scale), decoded on one thread.
void BM_MjpegDecode(benchmark::State& state) {
    const AVCodec* enc_codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    const AVCodec* dec_codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!enc_codec || !dec_codec) {
        state.SkipWithError("no mjpeg codec");
        return;
    }
    AVCodecContext* enc = avcodec_alloc_context3(enc_codec);
    enc->width = kWidth;
    enc->height = kHeight;
    enc->pix_fmt = AV_PIX_FMT_YUVJ422P;
    enc->time_base = AVRational{1, 25};
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = static_cast<int>(state.range(0)) * FF_QP2LAMBDA;
    enc->thread_count = 1;
    AVFrame* frame = av_frame_alloc();
    frame->format = enc->pix_fmt;
    frame->width = kWidth;
    frame->height = kHeight;
    AVPacket* packet = av_packet_alloc();
    bool ok = avcodec_open2(enc, enc_codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0;
    if (ok) {
        const auto& c = card();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; x += 2) {
                const uint8_t* p = &c.uyvy[static_cast<size_t>(y) * 2 * kWidth + 2 * x];
                frame->data[0][y * frame->linesize[0] + x] = p[1];
                frame->data[0][y * frame->linesize[0] + x + 1] = p[3];
                frame->data[1][y * frame->linesize[1] + x / 2] = p[0];
                frame->data[2][y * frame->linesize[2] + x / 2] = p[2];
            }
        frame->quality = enc->global_quality;
        frame->pts = 0;
        ok = avcodec_send_frame(enc, frame) == 0 && avcodec_receive_packet(enc, packet) == 0;
    }
    AVCodecContext* dec = avcodec_alloc_context3(dec_codec);
    dec->thread_count = 1;
    AVFrame* out = av_frame_alloc();
    ok = ok && avcodec_open2(dec, dec_codec, nullptr) == 0;
    if (!ok) {
        state.SkipWithError("mjpeg set-up failed");
    } else {
        for (auto _ : state) {
            avcodec_send_packet(dec, packet);
            avcodec_receive_frame(dec, out);
            av_frame_unref(out);
        }
        state.counters["fps"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["bytes"] = packet->size;
    }
    av_frame_free(&out);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
}
BENCHMARK(BM_MjpegDecode)->ArgName("qscale")->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
