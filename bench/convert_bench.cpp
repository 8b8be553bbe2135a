// fxlib converters on 1920x1080 pictures, each beside memcpy of the same number of bytes and,
// where it has the conversion, libswscale (single-threaded, BT.709, video-range YCbCr and
// full-range RGB) doing the same conversion in the same run. Bytes per second count everything
// read plus everything written; the memcpy reference copies half that many bytes, so it moves
// the same total. Colour kernels are also timed per instruction-set form.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "convert/audio_samples.h"
#include "convert/convert_kernels.h"
#include "convert/rgb_to_yuv.h"
#include "convert/yuv_rearrange.h"
#include "convert/yuv_to_rgb.h"

#ifdef QEL_BENCH_HAVE_SWSCALE
extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

// A static initializer registers everything before main: the picture conversions listed by
// families(), then the colour kernels of each instruction-set form, then the audio conversions. A
// registered benchmark only captures what it needs; the work happens when the library later calls
// it. The fxlib and kernel runs go through convert(), which hands a callable the shared input and
// output buffers, while memcpy_same() and swscale() use the same buffers for the reference
// figures. The input is filled once and then only read, so the order in which benchmarks run does
// not change their data.
constexpr int W = 1920, H = 1080;
constexpr size_t PX = size_t{W} * H;

// The largest picture in the table takes 4 * PX bytes (BGRA or P216), so 8 * PX holds any of them,
// planes included. A new family must stay within this size on both sides.
struct buffers {
    std::vector<uint8_t> in, out;
    buffers() : in(8 * PX + 64), out(8 * PX + 64) {
        std::mt19937 rng(3);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        // Opaque alpha in 32-bit sources, so that the all-opaque flag walks the whole picture.
        for (size_t i = 3; i < 4 * PX; i += 4) in[i] = 255;
    }
};
// Built on the first call, not during registration, and then shared by every benchmark in the
// process.
buffers& bufs() {
    static buffers b;
    return b;
}

void report(benchmark::State& state, size_t bytes_moved) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes_moved));
}

// One benchmark that runs `fn` on the shared buffers.
void convert(benchmark::State& state, size_t bytes_moved, const std::function<void(const uint8_t*, uint8_t*)>& fn) {
    // Fetched before the loop, so that filling the buffers on first use is not timed.
    auto& b = bufs();
    for (auto _ : state) {
        fn(b.in.data(), b.out.data());
        // Makes the compiler assume that the output is read, so no pass can be dropped or merged
        // with the next.
        benchmark::ClobberMemory();
    }
    report(state, bytes_moved);
}

// For uyvy_to_bgra, 2 * PX read plus 4 * PX written gives bytes_moved = 6 * PX; the copy is then 3
// * PX long, reading 3 * PX and writing 3 * PX.
void memcpy_same(benchmark::State& state, size_t bytes_moved) {
    auto& b = bufs();
    for (auto _ : state) {
        std::memcpy(b.out.data(), b.in.data(), bytes_moved / 2);
        benchmark::ClobberMemory();
    }
    report(state, bytes_moved);
}

#ifdef QEL_BENCH_HAVE_SWSCALE
void swscale(benchmark::State& state, size_t bytes_moved, AVPixelFormat from, AVPixelFormat to, bool yuv_in) {
    // The context is allocated empty and described through options, which have to be set before
    // sws_init_context reads them.
    SwsContext* ctx = sws_alloc_context();
    av_opt_set_int(ctx, "srcw", W, 0);
    av_opt_set_int(ctx, "srch", H, 0);
    av_opt_set_int(ctx, "src_format", from, 0);
    av_opt_set_int(ctx, "dstw", W, 0);
    av_opt_set_int(ctx, "dsth", H, 0);
    av_opt_set_int(ctx, "dst_format", to, 0);
    // Point sampling takes the nearest chroma sample, with no interpolation filter to pay for.
    av_opt_set_int(ctx, "sws_flags", SWS_POINT, 0);
    av_opt_set_int(ctx, "threads", 1, 0);
    if (sws_init_context(ctx, nullptr, nullptr) < 0) {
        state.SkipWithError("swscale refused the conversion");
        return;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // 1 << 16 is 1.0 in 16.16 fixed point: contrast and saturation stay as they are, and
    // brightness gets no offset.
    sws_setColorspaceDetails(ctx, bt709, yuv_in ? 0 : 1, bt709, yuv_in ? 1 : 0, 0, 1 << 16, 1 << 16);
    // Lays the planes out in the flat buffer exactly as the fxlib lambdas in families() do, so
    // both sides read the same bytes as the same samples. Changing an offset or stride here means
    // changing it there too.
    auto planes = [](AVPixelFormat f, uint8_t* base, uint8_t* p[4], int s[4]) {
        p[0] = base, p[1] = p[2] = p[3] = nullptr, s[0] = s[1] = s[2] = s[3] = 0;
        switch (f) {
            case AV_PIX_FMT_YUV420P:
                // U starts at byte PX = 2,073,600 and V a quarter picture later, at 2,592,000.
                s[0] = W, s[1] = s[2] = W / 2, p[1] = base + PX, p[2] = p[1] + PX / 4;
                break;
            case AV_PIX_FMT_NV12:
                s[0] = s[1] = W, p[1] = base + PX;
                break;
            case AV_PIX_FMT_P216LE:
                // Strides and offsets are in bytes: a row of 1920 16-bit samples takes 3840, and
                // chroma has as many rows as luma.
                s[0] = s[1] = 2 * W, p[1] = base + 2 * PX;
                break;
            case AV_PIX_FMT_BGRA:
                s[0] = 4 * W;
                break;
            default:
                s[0] = 2 * W;  // UYVY, YUY2
        }
    };
    auto& b = bufs();
    uint8_t *sp[4], *dp[4];
    int ss[4], ds[4];
    planes(from, b.in.data(), sp, ss);
    planes(to, b.out.data(), dp, ds);
    for (auto _ : state) {
        sws_scale(ctx, sp, ss, 0, H, dp, ds);
        benchmark::ClobberMemory();
    }
    report(state, bytes_moved);
    sws_freeContext(ctx);
}
#endif

// One row of the conversion table. in_bytes and out_bytes are what one call reads and writes;
// their sum becomes the byte count reported for each benchmark of the row.
struct family {
    const char* name;
    size_t in_bytes, out_bytes;
    std::function<void(const uint8_t*, uint8_t*)> ours;
#ifdef QEL_BENCH_HAVE_SWSCALE
    AVPixelFormat from, to;  // AV_PIX_FMT_NONE: no swscale counterpart
    bool yuv_in;
#endif
};

#ifdef QEL_BENCH_HAVE_SWSCALE
// The leading comma is part of the macro: with swscale a row gains three more initializers, and
// without it the macro expands to nothing, matching the shorter struct. This is why the rows have
// no comma before SWS or NO_SWS.
#define SWS(from, to, yuv_in) , AV_PIX_FMT_##from, AV_PIX_FMT_##to, yuv_in
#define NO_SWS , AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, false
#else
#define SWS(from, to, yuv_in)
#define NO_SWS
#endif

std::vector<family> families() {
    // In bytes: 4,147,200 for UYVY, 8,294,400 for BGRA and 3,110,400 for 4:2:0, where the two
    // chroma planes together add half of the luma size.
    const size_t uyvy = 2 * PX, bgra = 4 * PX, i420 = PX * 3 / 2;
    return {
        {"uyvy_to_bgra", uyvy, bgra,
         [](const uint8_t* s, uint8_t* d) { convert_uyvy_to_bgra_bt709(s, 2 * W, d, 4 * W, W, H); } SWS(UYVY422, BGRA,
                                                                                                        true)},
        {"uyva_to_bgra", uyvy + PX, bgra,
         [](const uint8_t* s, uint8_t* d) {
             // The 8-bit alpha plane, one byte per pixel, directly follows the 2 * PX bytes of
             // UYVY.
             convert_uyva_to_bgra_bt709(s, 2 * W, s + 2 * PX, W, d, 4 * W, W, H);
         } NO_SWS},
        {"bgra_to_uyva", bgra, uyvy + PX,
         [](const uint8_t* s, uint8_t* d) {
             bool opaque;
             convert_bgra_to_uyva(s, 4 * W, d, 2 * W, d + 2 * PX, W, W, H, &opaque);
             // Nothing else reads the flag; this keeps the compiler from treating it as unused.
             benchmark::DoNotOptimize(opaque);
         } SWS(BGRA, UYVY422, false)},
        {"bgrx_to_uyvy", bgra, uyvy,
         [](const uint8_t* s, uint8_t* d) { convert_bgrx_to_uyvy(s, 4 * W, d, 2 * W, W, H); } SWS(BGRA, UYVY422,
                                                                                                  false)},
        {"i420_to_uyvy", i420, uyvy,
         [](const uint8_t* s, uint8_t* d) {
             convert_i420_to_uyvy(s, W, s + PX, W / 2, s + PX + PX / 4, W / 2, d, 2 * W, W, H);
         } SWS(YUV420P, UYVY422, true)},
        {"nv12_to_uyvy", i420, uyvy,
         [](const uint8_t* s, uint8_t* d) { convert_nv12_to_uyvy(s, W, s + PX, W, d, 2 * W, W, H); } SWS(NV12, UYVY422,
                                                                                                         true)},
        {"uyvy_to_i420", uyvy, i420,
         [](const uint8_t* s, uint8_t* d) {
             convert_uyvy_to_i420(s, 2 * W, d, W, d + PX, W / 2, d + PX + PX / 4, W / 2, W, H);
         } SWS(UYVY422, YUV420P, true)},
        {"uyvy_to_nv12", uyvy, i420,
         [](const uint8_t* s, uint8_t* d) { convert_uyvy_to_nv12(s, 2 * W, d, W, d + PX, W, W, H); } SWS(UYVY422, NV12,
                                                                                                         true)},
        {"i420_to_bgra", i420, bgra,
         [](const uint8_t* s, uint8_t* d) {
             convert_i420_to_bgra_bt709(s, W, s + PX, W / 2, s + PX + PX / 4, W / 2, d, 4 * W, W, H);
         } SWS(YUV420P, BGRA, true)},
        {"nv12_to_bgra", i420, bgra,
         [](const uint8_t* s, uint8_t* d) { convert_nv12_to_bgra_bt709(s, W, s + PX, W, d, 4 * W, W, H); } SWS(
             NV12, BGRA, true)},
        {"yuy2_to_uyvy", uyvy, uyvy,
         [](const uint8_t* s, uint8_t* d) { convert_yuy2_to_uyvy(s, 2 * W, d, 2 * W, W, H); } SWS(YUYV422, UYVY422,
                                                                                                  true)},
        {"p216_to_uyvy", 2 * uyvy, uyvy,
         [](const uint8_t* s, uint8_t* d) {
             // The pointer counts samples while the strides count bytes: w + PX is 2 * PX bytes
             // on, where the chroma plane starts, and a row of W samples is 2 * W bytes.
             auto* w = reinterpret_cast<const uint16_t*>(s);
             convert_p216_to_uyvy(w, 2 * W, w + PX, 2 * W, d, 2 * W, W, H);
         } SWS(P216LE, UYVY422, true)},
        {"uyvy_to_p216", uyvy, 2 * uyvy,
         [](const uint8_t* s, uint8_t* d) {
             auto* w = reinterpret_cast<uint16_t*>(d);
             convert_uyvy_to_p216(s, 2 * W, w, 2 * W, w + PX, 2 * W, W, H);
         } SWS(UYVY422, P216LE, true)},
        {"alpha16_to_alpha8", 2 * PX, PX,
         [](const uint8_t* s, uint8_t* d) {
             convert_alpha16_to_alpha8(reinterpret_cast<const uint16_t*>(s), 2 * W, d, W, W, H);
         } NO_SWS},
        {"alpha8_to_alpha16", PX, 2 * PX,
         [](const uint8_t* s, uint8_t* d) {
             convert_alpha8_to_alpha16(s, W, reinterpret_cast<uint16_t*>(d), 2 * W, W, H);
         } NO_SWS},
    };
}

// Audio: one second of 48 kHz stereo, beside memcpy of the same bytes.
void register_audio() {
    constexpr int samples = 48000, channels = 2;
    struct audio {
        const char* name;
        size_t bytes;
        std::function<void(const uint8_t*, uint8_t*)> fn;
    };
    // The byte counts are per sample, input plus output: 2 + 4 = 6 for 16-bit to float (576,000
    // bytes in all) and 4 + 4 = 8 for float to float (768,000).
    const audio list[] = {
        {"audio_s16_to_planar_float", samples * channels * 6,
         [](const uint8_t* s, uint8_t* d) {
             convert_interleaved_s16_to_planar_float(reinterpret_cast<const int16_t*>(s), reinterpret_cast<float*>(d),
                                                     4 * samples, samples, channels, 1.0f);
         }},
        {"audio_float_to_planar_float", samples * channels * 8,
         [](const uint8_t*, uint8_t* d) {
             // Has its own source because the shared random bytes, read as floats, would include
             // NaNs and denormals, which can change the speed of the arithmetic.
             static std::vector<float> src(samples * channels, 0.25f);
             convert_interleaved_float_to_planar_float(src.data(), reinterpret_cast<float*>(d), 4 * samples, samples,
                                                       channels, 1.0f);
         }},
        {"audio_scale_planar_float", samples * channels * 8,
         [](const uint8_t*, uint8_t* d) {
             static std::vector<float> src(samples * channels, 0.25f);
             scale_planar_float(src.data(), 4 * samples, reinterpret_cast<float*>(d), 4 * samples, samples, channels,
                                0.5f);
         }},
    };
    for (const auto& a : list) {
        // Copied into locals for the lambdas to capture by value: list is gone by the time the
        // benchmarks run.
        const size_t bytes = a.bytes;
        auto fn = a.fn;
        benchmark::RegisterBenchmark((std::string(a.name) + "/fxlib").c_str(),
                                     [bytes, fn](benchmark::State& s) { convert(s, bytes, fn); });
        benchmark::RegisterBenchmark((std::string(a.name) + "/memcpy").c_str(),
                                     [bytes](benchmark::State& s) { memcpy_same(s, bytes); });
    }
}

// The colour kernels of every instruction-set form, over the whole packed picture in one call.
void register_variants() {
    const fxlib_kernel_set* sets[4];
    // The array has room for four forms and the call is told so; only the first n entries are
    // used.
    const int n = fxlib_kernel_variants(sets, 4);
    for (int i = 0; i < n; ++i) {
        // Only the pointer is captured, so the kernel set must still exist when the benchmark
        // runs.
        const fxlib_kernel_set* k = sets[i];
        benchmark::RegisterBenchmark((std::string("uyvy_to_bgra/kernel_") + k->name).c_str(), [k](benchmark::State& s) {
            convert(s, 6 * PX, [k](const uint8_t* src, uint8_t* d) {
                // The kernel counts pixel pairs, since four UYVY bytes hold two pixels: PX / 2 =
                // 1,036,800 pairs for the picture.
                k->uyvy_to_rgb32(src, nullptr, d, PX / 2, rows6_bt709, rgb32_order::bgra);
            });
        });
        benchmark::RegisterBenchmark((std::string("i420_to_bgra/kernel_") + k->name).c_str(), [k](benchmark::State& s) {
            convert(s, PX * 3 / 2 + 4 * PX, [k](const uint8_t* src, uint8_t* d) {
                // Goes row by row because two luma rows share one chroma row: r / 2 gives chroma
                // row 0 for rows 0 and 1, and chroma row 1 for rows 2 and 3.
                for (int r = 0; r < H; ++r)
                    k->planar_to_rgb32(src + size_t(r) * W, src + PX + size_t(r / 2) * W / 2,
                                       src + PX + PX / 4 + size_t(r / 2) * W / 2, 1, nullptr, d + size_t(r) * 4 * W,
                                       W / 2, rows6_bt709, rgb32_order::bgra);
            });
        });
        benchmark::RegisterBenchmark((std::string("bgra_to_uyva/kernel_") + k->name).c_str(), [k](benchmark::State& s) {
            // 4 * PX of BGRA read, plus 2 * PX of UYVY and PX of alpha written.
            convert(s, 7 * PX, [k](const uint8_t* src, uint8_t* d) {
                benchmark::DoNotOptimize(
                    k->rgb32_to_uyvy(src, d, d + 2 * PX, PX / 2, rows_rgb_bt709, rgb32_order::bgra));
            });
        });
    }
}

// The value itself carries no information; the variable exists so that its initializer runs before
// main, as the benchmarks must be registered before the library starts them.
const bool registered = [] {
    for (const auto& f : families()) {
        const size_t bytes = f.in_bytes + f.out_bytes;
        // The table is a temporary that dies with this loop, so the callable and the numbers are
        // copied into the lambdas. A reference to f would dangle when the benchmark runs.
        auto ours = f.ours;
        const std::string name = f.name;
        benchmark::RegisterBenchmark((name + "/fxlib").c_str(),
                                     [bytes, ours](benchmark::State& s) { convert(s, bytes, ours); });
        benchmark::RegisterBenchmark((name + "/memcpy").c_str(),
                                     [bytes](benchmark::State& s) { memcpy_same(s, bytes); });
#ifdef QEL_BENCH_HAVE_SWSCALE
        // Rows marked NO_SWS get only the fxlib and memcpy benchmarks.
        if (f.from != AV_PIX_FMT_NONE) {
            const auto from = f.from, to = f.to;
            const bool yuv_in = f.yuv_in;
            benchmark::RegisterBenchmark((name + "/swscale").c_str(),
                                         [=](benchmark::State& s) { swscale(s, bytes, from, to, yuv_in); });
        }
#endif
    }
    register_variants();
    register_audio();
    return true;
}();

}  // namespace
