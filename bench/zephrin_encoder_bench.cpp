// Zephrin encoder speed on a deterministic 1920x1080 test card (gradients, edges, noise):
// whole pictures on one core (slices inline) and on four slice workers, the forward transform
// with quantiser per 8x8 block for each kernel, and, when libavcodec is available, its
// single-threaded "mjpeg" encoder on the same picture at 4:2:2 as a peer doing the same kind
// of work (8x8 DCT and variable-length codes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../tests/support/zephrin_test_card.h"
#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin/fdct.h"

#ifdef QEL_BENCH_HAVE_LIBAVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#endif

using namespace Processing::QEL::Codecs;

namespace {

constexpr int width = 1920, height = 1080;

const qel::test::test_card& card() { return qel::test::hd_test_card(); }

size_t caller_capacity(bool alpha) {
    return ((size_t(width) + 16) * (size_t(height) + 16) * (alpha ? 6 : 4) + 15) & ~size_t{15};
}

// args: type digit, quality, workers (0 = slices inline on the calling thread, 4 = slice workers).
void BM_ZephrinEncode(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const int quality = static_cast<int>(state.range(1));
    const bool workers = state.range(2) != 0;
    const bool alpha = type == 7;
    zephrin_init_tables_once();
    zephrin_encoder e{};
    if (!zephrin_encoder_init(&e, type, width, height, quality, false, true, workers)) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<uint8_t> out(caller_capacity(alpha));
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = zephrin_encode_progressive(&e, out.data(), out.size(), card().uyvy.data(),
                                           alpha ? card().alpha.data() : nullptr, 2 * width);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["quality"] = e.quality;
    zephrin_encoder_destroy(&e);
}
BENCHMARK(BM_ZephrinEncode)
    ->ArgNames({"type", "q", "workers"})
    ->ArgsProduct({{2, 7}, {96, 98}, {0, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Blocks taken from the test card, so the levels are those of a real picture.
std::vector<int16_t> card_blocks(size_t count) {
    std::vector<int16_t> blocks(count * 64);
    const auto& uyvy = card().uyvy;
    for (size_t b = 0; b < count; ++b) {
        const size_t bx = (b * 8) % width, by = ((b * 8) / width * 8) % (height - 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                blocks[b * 64 + 8 * y + x] = static_cast<int16_t>(8 * uyvy[2 * ((by + y) * width + bx + x) + 1]);
    }
    return blocks;
}

// args: kernel index (scalar, ssse3, avx2, avx512bw where the processor has them), blocks per
// call (0 = one, 1 = two, 2 = four: the encoder takes the widest the kernel has).
void BM_ZephrinForwardTransform(benchmark::State& state) {
    zephrin_fdct_variant variants[8];
    const int n = zephrin_fdct_variants(variants, 8);
    const int which = static_cast<int>(state.range(0));
    const bool pairs = state.range(1) == 1;
    const bool quads = state.range(1) == 2;
    if (which >= n || (quads && variants[which].quad == nullptr)) {
        state.SkipWithError("kernel not supported on this processor");
        return;
    }
    state.SetLabel(variants[which].name);
    zephrin_encoder e{};
    zephrin_encoder_set_quality(&e, 98);
    constexpr size_t count = 4096;
    const std::vector<int16_t> source = card_blocks(count);
    alignas(32) static int16_t work[count * 64];
    const zephrin_fdct_variant v = variants[which];
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work, source.data(), sizeof work);
        state.ResumeTiming();
        uint64_t acc = 0;
        if (quads) {
            uint64_t masks[4];
            for (size_t b = 0; b < count; b += 4) {
                int16_t* const four[4] = {work + b * 64, work + (b + 1) * 64, work + (b + 2) * 64, work + (b + 3) * 64};
                v.quad(four, e.q15_factors, masks);
                acc += masks[0] + masks[1] + masks[2] + masks[3];
            }
        } else if (pairs) {
            uint64_t masks[2];
            for (size_t b = 0; b < count; b += 2) {
                v.pair(work + b * 64, work + (b + 1) * 64, e.q15_factors, masks);
                acc += masks[0] + masks[1];
            }
        } else {
            for (size_t b = 0; b < count; ++b) acc += v.kernel(work + b * 64, e.q15_factors);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ZephrinForwardTransform)->ArgNames({"kernel", "blocks"})->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}});

#ifdef QEL_BENCH_HAVE_LIBAVCODEC
// args: qscale (2 = the finest useful quantiser, near Zephrin's 96..98 in bytes per frame).
void BM_LibavcodecMjpeg422(benchmark::State& state) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr) {
        state.SkipWithError("no mjpeg encoder");
        return;
    }
    const int qscale = static_cast<int>(state.range(0));
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
    ctx->time_base = AVRational{1, 30};
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->qmin = 1;
    ctx->global_quality = FF_QP2LAMBDA * qscale;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        state.SkipWithError("mjpeg open failed");
        return;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 32);
    // The planar copy of the card is made once, outside the timing: the peer gets its native
    // layout for free while Zephrin's figure includes reading UYVY.
    const auto& uyvy = card().uyvy;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &uyvy[size_t(2) * (size_t(y) * width + x)];
            frame->data[0][y * frame->linesize[0] + x] = p[1];
            if ((x & 1) == 0) {
                frame->data[1][y * frame->linesize[1] + x / 2] = p[0];
                frame->data[2][y * frame->linesize[2] + x / 2] = p[2];
            }
        }
    AVPacket* packet = av_packet_alloc();
    size_t bytes = 0;
    int64_t pts = 0;
    for (auto _ : state) {
        frame->pts = pts++;
        frame->quality = ctx->global_quality;
        avcodec_send_frame(ctx, frame);
        while (avcodec_receive_packet(ctx, packet) == 0) {
            bytes = static_cast<size_t>(packet->size);
            av_packet_unref(packet);
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_LibavcodecMjpeg422)
    ->ArgName("qscale")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace
