// Sender to capture on loopback, 1920 x 1080 UYVY through the sender's video
// path (the Zephrin encode included) to native receivers in this process.
//
// latency/<transport>: one receiver. Frame n's send time is taken just before
// `sender::send_video`; its latency is the steady-clock time at which
// `receiver::capture_v3` hands it over, less that. Frames go at 60000/1001
// fps; the first warm_up_frames (while the sender moves the stream from the
// control connection to the transport it chose) are not counted. Counters:
// "p50_ms", "p99_ms", "max_ms" over the counted frames, "lost" (counted frames
// never captured). Goal: p50 <= 16 ms, p99 <= 33 ms.
//
// four_receivers/<transport>: one sender, four receivers, the same pacing for
// counted_frames (about 5 s). Counters: "dropped" (counted frames any receiver
// did not capture, summed over the receivers, plus the drops the receivers
// report themselves), "p50_ms" and "p99_ms" over every receiver's frames.
// Goal: nothing dropped.
//
// Each run checks that the receivers took the stream over the transport it
// names, and fails otherwise. Multicast is left out: it needs a network
// namespace with a route for the groups, which the end-to-end tests make.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/support/external_discovery_server.h"
#include "../tests/support/uyvy_frame.h"
#include "../tests/support/zephrin_test_card.h"
#include "lib/config_store.h"
#include "recv/shared/recv_context.h"
#include "recv/native/receiver.h"
#include "send/engine/sender.h"

namespace {

using namespace qel::reference;
using clock_type = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int warm_up_frames = 60;
constexpr int counted_frames = 300;
constexpr auto frame_interval = std::chrono::nanoseconds(1'000'000'000LL * 1001 / 60000);

struct transport_row {
    const char* name;
    const char* sender_json;
    const char* receiver_json;
    recv::recv_transport_type kind;
};

const transport_row rows[] = {
    {"control connection", R"("qel.rudp.send.enable": false)", "", recv::recv_transport_type::single_tcp},
    {"multi-TCP", R"("qel.rudp.send.enable": false)", R"("qel.tcp.recv.loopback": true, "qel.rudp.recv.enable": false)",
     recv::recv_transport_type::multi_tcp},
    {"UDP unicast", R"("qel.rudp.send.enable": false, "qel.unicast.send.enable": true)",
     R"("qel.unicast.recv.loopback": true, "qel.rudp.recv.enable": false)", recv::recv_transport_type::udp_unicast},
    {"QUIC", R"("qel.rudp.send.enable": true)", R"("qel.rudp.recv.loopback": true)", recv::recv_transport_type::quic},
};

class counting_owner final : public send::callbacks {
  public:
    void on_connection_count(std::int32_t count) override { connections = count; }
    std::atomic<std::int32_t> connections{0};
};

// Moving pictures, made once: the test card rolled left by a few pixels each.
const std::vector<std::vector<std::uint8_t>>& pictures() {
    static const std::vector<std::vector<std::uint8_t>> all = [] {
        const auto& card = qel::test::hd_test_card();
        std::vector<std::vector<std::uint8_t>> out;
        const int row_bytes = 2 * width;
        for (int k = 0; k < 8; ++k) {
            std::vector<std::uint8_t> picture(card.uyvy.size());
            const int shift = 16 * k;
            for (int y = 0; y < height; ++y) {
                const std::uint8_t* in = card.uyvy.data() + static_cast<std::size_t>(y) * row_bytes;
                std::uint8_t* o = picture.data() + static_cast<std::size_t>(y) * row_bytes;
                std::copy(in + shift, in + row_bytes, o);
                std::copy(in, in + shift, o + row_bytes - shift);
            }
            out.push_back(std::move(picture));
        }
        return out;
    }();
    return all;
}

// One receiver and the thread that captures from it, noting when each frame
// (by its timecode, which is the frame's number) arrived.
class timed_receiver {
  public:
    timed_receiver(const transport_row& row, std::int32_t port, int frames)
        : capture_ns_(static_cast<std::size_t>(frames)) {
        for (auto& t : capture_ns_) t.store(-1, std::memory_order_relaxed);
        const std::string text = std::string("{") + row.receiver_json + "}";
        context_.config = config_store::from_json_text(text.c_str());
        recv::recv_settings settings;
        settings.url_address = "127.0.0.1:" + std::to_string(port);
        receiver_ = std::make_unique<recv::receiver>(settings, "", context_, recv::stream_choices{});
        thread_ = std::thread([this] { run(); });
    }
    ~timed_receiver() {
        stop_ = true;
        thread_.join();
    }
    timed_receiver(const timed_receiver&) = delete;
    timed_receiver& operator=(const timed_receiver&) = delete;

    bool connected() const { return receiver_->is_connected(); }
    std::int64_t capture_ns(std::size_t n) const { return capture_ns_[n].load(std::memory_order_acquire); }
    std::int64_t received_over(recv::recv_transport_type kind) const { return receiver_->received_over(kind); }
    std::int64_t dropped_by_receiver() {
        recv::recv_performance total{}, dropped{};
        receiver_->get_performance(&total, &dropped);
        return dropped.video_frames;
    }

  private:
    void run() {
        while (!stop_) {
            QELlib_video_frame_v2_t video{};
            if (receiver_->capture_v3(&video, nullptr, nullptr, 20) != recv_frame_type_video) continue;
            const std::int64_t now = clock_type::now().time_since_epoch().count();
            if (video.timecode >= 0 && video.timecode < static_cast<std::int64_t>(capture_ns_.size()))
                capture_ns_[static_cast<std::size_t>(video.timecode)].store(now, std::memory_order_release);
            receiver_->free_video(&video);
        }
    }

    recv::recv_context context_;
    std::unique_ptr<recv::receiver> receiver_;
    std::vector<std::atomic<std::int64_t>> capture_ns_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct run_result {
    std::string failure;
    std::vector<double> latencies_ms;
    std::int64_t lost = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

// Sends warm_up_frames + counted_frames paced at 60 fps to `receivers`
// receivers over `row`'s transport.
run_result send_and_capture(const transport_row& row, int receivers) {
    run_result result;
    const int frames = warm_up_frames + counted_frames;
    qel::test::fake_discovery_server discovery;
    const std::string text =
        "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery.port()) + "\", " + row.sender_json + "}";
    const auto store = config_store::from_json_text(text.c_str());
    counting_owner owner;
    send::sender::create_options options;
    options.server_options.system_port = true;
    std::unique_ptr<send::sender> engine(
        send::sender::create(store.get(), nullptr, "Bench", &owner, 0, nullptr, true, false, options));
    if (!engine) {
        result.failure = "the sender did not start";
        return result;
    }
    std::vector<std::unique_ptr<timed_receiver>> rx;
    for (int i = 0; i < receivers; ++i) rx.push_back(std::make_unique<timed_receiver>(row, engine->port(), frames));
    const auto connect_by = clock_type::now() + std::chrono::seconds(10);
    auto all_connected = [&] {
        return owner.connections.load() >= receivers &&
               std::all_of(rx.begin(), rx.end(), [](const auto& r) { return r->connected(); });
    };
    while (!all_connected() && clock_type::now() < connect_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!all_connected()) {
        result.failure = "the receivers did not connect";
        return result;
    }

    std::vector<std::int64_t> sent_ns(static_cast<std::size_t>(frames));
    const auto& all = pictures();
    const auto start = clock_type::now();
    for (int n = 0; n < frames; ++n) {
        std::this_thread::sleep_until(start + n * frame_interval);
        const auto f = qel::test::uyvy_frame(all[static_cast<std::size_t>(n) % all.size()], width, height, n);
        sent_ns[static_cast<std::size_t>(n)] = clock_type::now().time_since_epoch().count();
        engine->send_video(f, colorspace_type::uyvy, nullptr);
    }
    // The last frames still on their way: bounded, a lost frame never comes.
    const auto settle_by = clock_type::now() + std::chrono::seconds(2);
    auto all_captured = [&] {
        return std::all_of(rx.begin(), rx.end(), [&](const auto& r) { return r->capture_ns(frames - 1) >= 0; });
    };
    while (!all_captured() && clock_type::now() < settle_by) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    for (const auto& r : rx) {
        for (int n = warm_up_frames; n < frames; ++n) {
            const std::int64_t captured = r->capture_ns(static_cast<std::size_t>(n));
            if (captured < 0)
                ++result.lost;
            else
                result.latencies_ms.push_back(double(captured - sent_ns[static_cast<std::size_t>(n)]) / 1e6);
        }
        result.lost += r->dropped_by_receiver();
        if (r->received_over(row.kind) < counted_frames / 2)
            result.failure = std::string("not received via ") + row.name;
    }
    rx.clear();
    engine.reset();
    return result;
}

void report(benchmark::State& state, const transport_row& row, const run_result& r, const char* lost_name) {
    if (!r.failure.empty()) {
        state.SkipWithError(r.failure.c_str());
        return;
    }
    state.counters["p50_ms"] = percentile(r.latencies_ms, 0.50);
    state.counters["p99_ms"] = percentile(r.latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(r.latencies_ms, 1.0);
    state.counters[lost_name] = static_cast<double>(r.lost);
    state.SetLabel(row.name);
}

bool usable(benchmark::State& state, const transport_row& row) {
    if (row.kind == recv::recv_transport_type::quic && !config_key_usable("qel.rudp.recv.enable")) {
        state.SkipWithError("QUIC not usable on this kernel");
        return false;
    }
    return true;
}

// range(0): the transport's row; range(1): the number of receivers.
void BM_SendToCapture(benchmark::State& state) {
    const transport_row& row = rows[state.range(0)];
    const int receivers = static_cast<int>(state.range(1));
    if (!usable(state, row)) return;
    run_result r;
    for (auto _ : state) r = send_and_capture(row, receivers);
    report(state, row, r, receivers == 1 ? "lost" : "dropped");
}

// "latency/<row>/1" and "four_receivers/<row>/4".
const bool registered = [] {
    for (const auto& [name, receivers] : {std::pair{"latency", 1}, std::pair{"four_receivers", 4}})
        benchmark::RegisterBenchmark(name, BM_SendToCapture)
            ->ArgsProduct({{0, 1, 2, 3}, {receivers}})
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
