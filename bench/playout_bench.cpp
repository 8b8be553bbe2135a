// Playout costs: the frame synchroniser's two audio paths (one 1600-sample stereo block in,
// one 1600-sample request out) and the V210 to P216 conversion of a 1080p picture beside a plain
// copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "QELlib.h"
#include "helpers/frame_sync.h"

namespace {

// A receiver that never delivers: the benchmark feeds the synchroniser itself.
recv_frame_type no_capture_v2(QELlib_recv_instance_t, QELlib_video_frame_v2_t*, audio_frame_v2*, metadata_frame*,
                              uint32_t) {
    // No frame ever comes from here, so the only audio the synchroniser gets is what a benchmark
    // passes to on_audio.
    return recv_frame_type_none;
}
recv_frame_type no_capture_v3(QELlib_recv_instance_t, QELlib_video_frame_v2_t*, audio_frame_v3*, metadata_frame*,
                              uint32_t) {
    return recv_frame_type_none;
}
void no_free_video(QELlib_recv_instance_t, const QELlib_video_frame_v2_t*) {}
void no_free_audio_v2(QELlib_recv_instance_t, const audio_frame_v2*) {}
void no_free_audio_v3(QELlib_recv_instance_t, const audio_frame_v3*) {}
QELlib_recv_instance_t no_create(const qel::helpers::recv_create_settings_v3*, const char*) { return nullptr; }
bool no_streams(QELlib_recv_instance_t, bool, bool, bool) { return false; }
void no_connect(QELlib_recv_instance_t, const source*) {}
void no_destroy(QELlib_recv_instance_t) {}
void no_send(QELlib_send_instance_t, const audio_frame_v2*) {}
constexpr qel::helpers::receive_calls idle_receiver{no_capture_v2,    no_capture_v3, no_free_video, no_free_audio_v2,
                                                    no_free_audio_v3, no_create,     no_streams,    no_connect,
                                                    no_destroy,       no_send};

// 1600 samples at 48000 Hz last 1/30 s.
constexpr int block = 1600;

// Makes a continuous 997 Hz tone: position carries over between blocks, so the second one starts
// at sample 1600 and the phase does not jump. Channels are planar, with sample 5 of channel 1 at
// index 1605.
struct stereo_tone {
    std::vector<float> samples = std::vector<float>(2 * block);
    int64_t position = 0;
    // The frame points into samples, which the next call overwrites, so it must be consumed before
    // then.
    audio_frame_v2 next() {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                samples[size_t(c * block + i)] =
                    float(0.5 * std::sin(2 * std::numbers::pi * 997.0 * double(position + i) / 48000.0));
        position += block;
        // The channel stride is in bytes: 1600 floats of 4 bytes make 6400.
        return audio_frame_v2{48000, 2, block, 0, samples.data(), block * 4, nullptr, 0};
    }
};

void take(frame_sync_impl& sync) {
    audio_frame_v2 out;
    sync.capture_audio(out, 48000, 2, block);
    sync.free_audio(out);
}

// A block arriving from the sender: drift control, resampling of two channels and the
// FIFO append.
void BM_FrameSyncOnAudio(benchmark::State& state) {
    frame_sync_impl sync(reinterpret_cast<QELlib_recv_instance_t>(1), idle_receiver, false);
    // A request goes in before the first block, so the synchroniser has been told the output rate
    // and channel count by the time audio arrives.
    take(sync);
    stereo_tone tone;
    for (auto _ : state) {
        audio_frame_v2 f = tone.next();
        sync.on_audio(f);
        // Draining is untimed and starts above 4800 queued samples, which keeps the FIFO from
        // growing with the number of iterations.
        state.PauseTiming();
        while (sync.audio_queue_depth() > 3 * block) take(sync);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FrameSyncOnAudio)->Unit(benchmark::kMicrosecond);

// The application's request: 1600 stereo samples out of the FIFO.
void BM_FrameSyncCaptureAudio(benchmark::State& state) {
    frame_sync_impl sync(reinterpret_cast<QELlib_recv_instance_t>(1), idle_receiver, false);
    take(sync);
    stereo_tone tone;
    for (auto _ : state) {
        state.PauseTiming();
        // Refilled to at least 3200 samples off the clock, so the timed request for 1600 finds
        // enough queued.
        while (sync.audio_queue_depth() < 2 * block) {
            audio_frame_v2 f = tone.next();
            sync.on_audio(f);
        }
        state.ResumeTiming();
        take(sync);
    }
}
BENCHMARK(BM_FrameSyncCaptureAudio)->Unit(benchmark::kMicrosecond);

constexpr int width = 1920, height = 1080;
// V210 packs 6 pixels into 16 bytes, and a partial group takes a whole one: 1920 pixels make 320
// groups, or 5120 bytes.
constexpr int v210_stride = (width + 5) / 6 * 16;
constexpr int p216_stride = width * 2;

void BM_V210ToP216_1080p(benchmark::State& state) {
    std::vector<uint8_t> src(size_t(v210_stride) * height);
    // Takes bits 24 to 31 of the product as a cheap, repeatable byte pattern: i = 1 gives 0x9E, i
    // = 2 gives 0x3C.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 2654435761u >> 24);
    // P216 has a 16-bit luma plane followed by an interleaved chroma plane of equal size, hence
    // twice 3840 * 1080 bytes.
    std::vector<uint8_t> dst(size_t(p216_stride) * height * 2);
    QELlib_video_frame_v2_t in{width, height, QELlib_FourCC_V210, 30000,       1001,    0,
                               1,     0,      src.data(),         v210_stride, nullptr, 0};
    QELlib_video_frame_v2_t out{};
    out.data = dst.data();
    out.stride_or_size = p216_stride;
    for (auto _ : state) {
        QELlib_util_V210_to_P216(&in, &out);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Counts the V210 bytes read, not the larger P216 output, so the rate compares directly with
    // the memcpy below.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_V210ToP216_1080p)->Unit(benchmark::kMicrosecond);

// The reference: copying the V210 picture's bytes.
void BM_Memcpy_V210_1080p(benchmark::State& state) {
    std::vector<uint8_t> src(size_t(v210_stride) * height, 1);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy_V210_1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
