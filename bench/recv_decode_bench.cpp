// Receive-side video costs: a 1920x1080 "ZPN2" message through the whole video decode stage
// (gate, codec on its four slice workers, allocator, emit) beside the codec alone; a warm frame
// allocation and free beside the heap, with the heap calls counted; and the vertical blend
// beside a plain copy of the same picture.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/support/zephrin_test_card.h"
#include "codecs/zephrin/encoder.h"
#include "codecs/zephrin_decompress_port.h"
#include "network/buffer_item.h"
#include "network/info_header.h"
#include "recv/pipeline/frame_allocators.h"
#include "recv/pipeline/vertical_blend.h"
#include "recv/pipeline/video_decode_stage.h"

namespace {

std::atomic<uint64_t> heap_calls{0};

}  // namespace

// Every heap allocation of the process goes through here (operator new too), so a benchmark can
// show that its warm path makes none.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t n) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

namespace {

using namespace Processing::QEL::Codecs;
using namespace qel::reference;

constexpr int kWidth = 1920, kHeight = 1080;

const std::vector<uint8_t>& hd_picture() {
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        zephrin_init_tables_once();
        zephrin_encoder e{};
        if (zephrin_encoder_init(&e, 2, kWidth, kHeight, 96, false, true, true)) {
            bytes.resize(static_cast<size_t>(kWidth) * kHeight * 4);
            bytes.resize(zephrin_encode_progressive(&e, bytes.data(), bytes.size(),
                                                    qel::test::hd_test_card().uyvy.data(), nullptr, 2 * kWidth));
            zephrin_encoder_destroy(&e);
        }
    }
    return bytes;
}

buffer_item* hd_message() {
    const auto& picture = hd_picture();
    buffer_item* m = buffer_item::make(message_video, 5, video_info_size(0), uint32_t(picture.size()), 0, true);
    video_info info;
    info.fourcc = fourcc_zpn2;
    info.width = kWidth;
    info.height = kHeight;
    info.frame_rate_n = 60000;
    info.frame_rate_d = 1001;
    info.quality = 1;
    write_video_info(m->info_data(), m->info_size(), 5, info);
    m->append_payload(picture.data(), uint32_t(picture.size()));
    return m;
}

// Arg: the colour code (0 UYVY, 1 BGRA).
void BM_VideoStage(benchmark::State& state) {
    if (hd_picture().empty()) {
        state.SkipWithError("encoding failed");
        return;
    }
    buffer_item* m = hd_message();
    recv::recv_video_allocator allocator;
    recv::recv_video_decode_stage stage(allocator, int32_t(state.range(0)), int32_t(state.range(0)), false, 0);
    for (auto _ : state) {
        QELlib_video_frame_v2_t f{};
        if (!stage.decode(*m, f)) {
            state.SkipWithError("no frame");
            break;
        }
        benchmark::DoNotOptimize(f.data);
        stage.free_frame(f);
    }
    m->release();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoStage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same picture through the codec alone into a buffer that stays.
void BM_CodecAlone(benchmark::State& state) {
    const auto& picture = hd_picture();
    video_frame_desc in;
    in.fourcc = fourcc_zpn2;
    in.width = kWidth;
    in.height = kHeight;
    details::video_codec_impl::zephrin::decompress_port port(&in, picture.data(), int64_t(picture.size()), 4);
    const uint32_t wanted_fourcc = state.range(0) == 0 ? make_fourcc("UYVY") : make_fourcc("BGRX");
    const int stride = state.range(0) == 0 ? 2 * kWidth : 4 * kWidth;
    std::vector<uint8_t> out(size_t(stride) * kHeight);
    for (auto _ : state) {
        video_frame_desc desc, next;
        port.set_input(&desc, &in, picture.data(), int64_t(picture.size()));
        desc.fourcc = wanted_fourcc;
        if (!port.get_output(&next, &desc, out.data(), stride)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CodecAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AllocateFreeWarm(benchmark::State& state) {
    recv::recv_video_allocator allocator;
    QELlib_video_frame_v2_t f{};
    f.fourcc = make_fourcc("UYVY");
    f.width = kWidth;
    f.height = kHeight;
    allocator.allocate(f);
    allocator.free(f);
    const uint64_t before = heap_calls.load();
    for (auto _ : state) {
        f.data = nullptr;
        allocator.allocate(f);
        benchmark::DoNotOptimize(f.data);
        allocator.free(f);
    }
    state.counters["heap_calls"] = double(heap_calls.load() - before);
}
BENCHMARK(BM_AllocateFreeWarm);

// The reference: the heap's own allocation and free of the same 4 MB.
void BM_HeapAllocateFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(size_t(2) * kWidth * kHeight);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_HeapAllocateFree);

void BM_VerticalBlend(benchmark::State& state) {
    std::vector<uint8_t> picture = qel::test::hd_test_card().uyvy;
    for (auto _ : state) {
        recv::vertical_blend_121(picture.data(), 2 * kWidth, 2 * kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.size()));
}
BENCHMARK(BM_VerticalBlend);

// The reference: copying the same picture once.
void BM_PictureCopy(benchmark::State& state) {
    const std::vector<uint8_t>& source = qel::test::hd_test_card().uyvy;
    std::vector<uint8_t> picture(source.size());
    for (auto _ : state) {
        std::memcpy(picture.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(BM_PictureCopy);

}  // namespace
