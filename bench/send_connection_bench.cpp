// The per-receiver work of the send connection and its control-connection
// send path.
//
// queue_pack: choosing a receiver's message, copying and adapting its headers
// and scrambling them (what the fan-out does once per receiver per frame).
// send path: 1 MiB video (second argument 1) or audio messages through a
// connection onto a loopback TCP socket that a reader drains, beside a plain
// socket writing the same bytes from one thread in the same run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/info_header.h"
#include "send/server/connection.h"
#include "send/server/selection.h"
#include "send_bench_support.h"

namespace {

using namespace qel::reference;
using namespace qel::reference::send;

buffer_item* make_video(std::uint32_t payload) {
    video_info info;
    info.fourcc = 0x324E505A;  // "ZPN2"
    info.width = 1920;
    info.height = 1080;
    info.metadata = "<frame index=\"1\" source=\"bench\"/>";
    buffer_item* m = buffer_item::make(message_video, 5, video_info_size(info.metadata.size()), payload, 0, true);
    write_video_info(m->info_data(), m->info_size(), 5, info);
    std::memset(m->set_payload_size(payload), 0x5a, payload);
    return m;
}

buffer_item* make_audio(std::uint32_t payload) {
    audio_info info;
    info.fourcc = 0x74776F66;  // "fowt"
    info.samples = 1024;
    info.channels = 2;
    info.sample_rate = 48000;
    buffer_item* m = buffer_item::make(message_audio, 4, audio_info_size(0), payload, 0, true);
    write_audio_info(m->info_data(), m->info_size(), 4, info);
    std::memset(m->set_payload_size(payload), 0x5a, payload);
    return m;
}

void queue_pack_video(benchmark::State& state) {
    buffer_pack pack(message_video);
    pack.items[0] = message_ref::adopt(make_video(200000));
    receiver_state receiver;
    receiver.video_enabled = true;
    receiver.video_version = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        item_ptr item = prepare_item(select_message(pack, receiver, {}, false, {}));
        benchmark::DoNotOptimize(item.get());
    }
}
BENCHMARK(queue_pack_video)->Arg(5)->Arg(3);

void queue_pack_metadata(benchmark::State& state) {
    buffer_pack pack(message_metadata);
    const std::string text = "<application_text value=\"" + std::string(150, 'x') + "\"/>";
    buffer_item* m = buffer_item::make(message_metadata, 3, 0, static_cast<std::uint32_t>(text.size() + 1), 0, true);
    std::memcpy(m->set_payload_size(static_cast<std::uint32_t>(text.size() + 1)), text.c_str(), text.size() + 1);
    pack.items[0] = message_ref::adopt(m);
    receiver_state receiver;
    for (auto _ : state) {
        item_ptr item = prepare_item(select_message(pack, receiver, {}, false, {}));
        benchmark::DoNotOptimize(item.get());
    }
}
BENCHMARK(queue_pack_metadata);

// A server that only lets the connection end.
class bench_host final : public connection_host {
  public:
    send_transports transport_settings() const override { return {}; }
    bool tcp_congestion_control() const override { return false; }
    bool unicast_congestion_control() const override { return false; }
    std::vector<subnet_entry> allowed_adapters() const override { return {}; }
    message_ref make_placeholder_frame(bool) override { return {}; }
    void forward_metadata(buffer_item&) override {}
    void update_receiver_versions() override {}
    void request_resend(connection&, std::int32_t) override {}
    void forward_keyframe_request() override {}
    void add_tally(std::int32_t, std::int32_t) override {}
    void send_tally_echo(connection*) override {}
    void add_stream_counts(const std::array<std::int32_t, 6>&) override {}
    // Called from one of the connection's own threads, which it joins when it
    // is destroyed: the benchmark deletes it once this has been called.
    void remove_connection(connection&) override { removed.store(true); }
    std::atomic<bool> removed{false};
};

void connection_send_path(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    auto [server_fd, client_fd] = tcp_pair();
    bench_host host;
    auto* c = new connection(host, server_fd);
    // Its threads start apart from its making, as the server starts them.
    if (!c->start()) {
        delete c;
        state.SkipWithError("the connection's threads did not start");
        return;
    }
    for (const char* text : {"<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>",
                             "<qel_enabled_streams video=\"true\" audio=\"true\"/>"}) {
        const auto bytes = text_message(text);
        ::send(client_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    while (!c->state().audio_enabled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Video: at most two messages on their way, as a connection drops video
    // while more than about 1.5 wait in its queue. Audio: up to 8, which it
    // never drops; the bytes on the socket are the same.
    const bool video = state.range(1) != 0;
    buffer_pack pack(video ? message_video : message_audio);
    pack.items[0] = message_ref::adopt(video ? make_video(size) : make_audio(size));
    const std::uint64_t message_bytes = pack.items[0]->header().total_size();
    drain reader(client_fd);
    const std::uint64_t window = (video ? 2 : 8) * message_bytes;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        while (sent - reader.bytes.load(std::memory_order_acquire) >= window) std::this_thread::yield();
        c->queue_pack(pack, false);
        sent += message_bytes;
    }
    while (reader.bytes.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    state.SetBytesProcessed(static_cast<std::int64_t>(sent));
    c->close_socket();
    while (!host.removed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete c;
}
BENCHMARK(connection_send_path)->Args({1 << 20, 1})->Args({1 << 20, 0})->UseRealTime();

void plain_socket(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto [server_fd, client_fd] = tcp_pair();
    std::vector<std::uint8_t> bytes(size + 12 + 90, 0x5a);
    drain reader(client_fd);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::uint8_t* p = bytes.data();
        for (std::size_t left = bytes.size(); left > 0;) {
            const ssize_t n = ::send(server_fd, p, left, MSG_NOSIGNAL);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        sent += bytes.size();
    }
    while (reader.bytes.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    state.SetBytesProcessed(static_cast<std::int64_t>(sent));
    ::close(server_fd);
}
BENCHMARK(plain_socket)->Arg(1 << 20)->UseRealTime();

}  // namespace
