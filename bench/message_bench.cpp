// Costs of the message path that every frame pays: scrambling a video info
// header for the wire and restoring it on receipt, and making and releasing a
// pooled message once the pools are warm (with the heap calls it still makes).
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "lib/recycle_pool.h"
#include "network/buffer_item.h"
#include "network/info_header.h"

namespace {

std::atomic<std::uint64_t> heap_allocations{0};

}  // namespace

// Every heap allocation of the process goes through here (operator new too),
// so the benchmark can tell how many a warm message still costs.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t n) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

namespace {

using namespace qel::reference;

void fill_video_info(buffer_item* m) {
    video_info v;
    v.fourcc = 0x324E505A;
    v.width = 1920;
    v.height = 1080;
    v.frame_rate_n = 60000;
    v.frame_rate_d = 1001;
    v.aspect_ratio = 16.0f / 9.0f;
    v.quality = 1;
    v.timecode = 1234567;
    v.timestamp = 7654321;
    write_video_info(m->info_data(), m->info_size(), m->header().version_number(), v);
}

// Scramble + unscramble of a video message's 57-byte info header; the
// argument is the header version (5: key and chain, 3: word keystream).
void BM_ScrambleVideoHeader(benchmark::State& state) {
    const auto version = static_cast<std::uint16_t>(state.range(0));
    buffer_item* m = buffer_item::make(message_video, version, 57, 0, 0, true);
    fill_video_info(m);
    for (auto _ : state) {
        m->finalize_header();
        benchmark::DoNotOptimize(m->info_data()[0]);
        m->unscramble();
        benchmark::ClobberMemory();
    }
    m->release();
}
BENCHMARK(BM_ScrambleVideoHeader)->Arg(5)->Arg(3);

recycle_pool payload_pool;

buffer_item* make_frame_message(std::uint32_t payload_size) {
    buffer_item* m = buffer_item::make_pooled(message_video, 0, 0, payload_size, 32, &payload_pool, false, true, true);
    fill_video_info(m);
    m->reserve_payload(payload_size);
    return m;
}

// A video message with a pooled payload made, filled in its header and
// released, as the send engine does per frame.
void BM_PooledMessage(benchmark::State& state) {
    const auto payload_size = static_cast<std::uint32_t>(state.range(0));
    for (int i = 0; i < 1000; ++i) make_frame_message(payload_size)->release();
    const std::uint64_t before = heap_allocations.load();
    for (auto _ : state) {
        buffer_item* m = make_frame_message(payload_size);
        benchmark::DoNotOptimize(m);
        m->release();
    }
    state.counters["heap_allocs_per_msg"] =
        benchmark::Counter(static_cast<double>(heap_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PooledMessage)->Arg(1024)->Arg(256 * 1024);

}  // namespace
