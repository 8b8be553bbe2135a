// The stream adapter rebuilding received messages (goal: 2 GB/s for 1 MB
// messages, 500,000 metadata messages a second), beside the copy of the same
// bytes into a buffer that already exists, which no rebuild can beat.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "network/buffer_item.h"
#include "recv/native/tcp_udp_stream.h"

namespace {

using qel::reference::buffer_item;
using qel::reference::recv::recv_transport_type;

class counting_owner final : public qel::reference::recv::stream_owner {
  public:
    void on_message(buffer_item* message, recv_transport_type) override {
        benchmark::DoNotOptimize(message->payload_data(0));
        ++delivered;
    }
    std::shared_ptr<Processing::QEL::Config::logger> stream_logger() override { return nullptr; }
    std::string source_name() override { return {}; }
    std::size_t delivered = 0;
};

std::vector<std::uint8_t> wire_message(std::uint16_t type, std::uint32_t payload_size) {
    buffer_item* m = buffer_item::make(type, 0, 0, payload_size, 0, true);
    std::mt19937 random(1);
    std::uint8_t* payload = m->reserve_payload(payload_size);
    for (std::uint32_t i = 0; i < payload_size; ++i) payload[i] = static_cast<std::uint8_t>(random());
    m->finalize_header();
    // Sized once and filled in place: growing a 12-byte vector trips g++ 12's
    // bounds warning at -O3.
    std::vector<std::uint8_t> wire(12 + m->info_size() + payload_size);
    m->header().to_bytes(wire.data());
    std::memcpy(wire.data() + 12, m->info_data(), m->info_size());
    std::memcpy(wire.data() + 12 + m->info_size(), m->payload_data(0), payload_size);
    m->release();
    return wire;
}

// Arguments: payload bytes, bytes per data call (what one datagram or chunk
// of the transport carries), message type.
void BM_AdapterRebuild(benchmark::State& state) {
    const auto wire =
        wire_message(static_cast<std::uint16_t>(state.range(2)), static_cast<std::uint32_t>(state.range(0)));
    const auto chunk = static_cast<std::size_t>(state.range(1));
    counting_owner owner;
    qel::reference::recv::tcp_udp_stream adapter(recv_transport_type::multi_tcp, &owner, 32);
    for (auto _ : state) {
        adapter.begin(wire.size());
        for (std::size_t at = 0; at < wire.size();)
            at += adapter.data(wire.data() + at, std::min(chunk, wire.size() - at));
        adapter.end();
    }
    if (owner.delivered != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("messages were not delivered");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AdapterRebuild)
    ->ArgNames({"payload", "chunk", "type"})
    ->Args({1 << 20, 1 << 20, 0})
    ->Args({1 << 20, 16384, 0})
    ->Args({1 << 20, 1400, 0})
    ->Args({200, 1 << 20, 2});

// The reference: the same bytes into a buffer allocated once.
void BM_CopyReference(benchmark::State& state) {
    const auto wire = wire_message(0, static_cast<std::uint32_t>(state.range(0)));
    std::vector<std::uint8_t> target(wire.size());
    for (auto _ : state) {
        std::memcpy(target.data(), wire.data(), wire.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_CopyReference)->ArgName("payload")->Arg(1 << 20);

}  // namespace
