// End-to-end message throughput over the QUIC send and receive transports on loopback: a sender
// and a receiver in one process, one connection, one stream, at most 20 messages unacknowledged
// (the transport's own limit). An iteration ends when the receiver's sink has every message.
//
// The server's port search from 5960 is fixed, so the benchmark moves into a network namespace
// of its own when the system allows it (and says so in its context).
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/quic/quic_receive.h"
#include "network/quic/quic_send.h"

namespace {

using namespace std::chrono_literals;

class counting_sink final : public QEL_quic::buffer_destination_type {
public:
    bool begin(std::size_t) override { return true; }
    std::size_t data(const void*, std::size_t n) override { return n; }
    void end(bool complete) override {
        std::lock_guard lock(mutex);
        ended += complete ? 1 : 0;
        changed.notify_all();
    }
    bool wait_for(uint64_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return ended >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t ended = 0;
};

struct rig {
    bool isolated = false;
    std::string lock_dir;
    counting_sink sink;
    std::unique_ptr<QEL_quic::receive_type> receiver;
    std::unique_ptr<QEL_quic::send_type> sender;
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    std::atomic<int> failures{0};

    rig() {
        if (::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) isolated = true;
        char dir[] = "/tmp/qel-quic-bench-XXXXXX";
        if (::mkdtemp(dir)) {
            lock_dir = dir;
            ::setenv("TMPDIR", dir, 1);
        }
        QEL_quic::receive_type::config_type config;
        config.key = make_quic_stream_key(0xBE4C);
        receiver = std::make_unique<QEL_quic::receive_type>(config, &sink);
        if (receiver->failed()) return;
        QEL_quic::send_type::config_unicast_type target;
        target.address = asio::ip::make_address("127.0.0.1");
        target.port = receiver->port();
        target.key = config.key;
        sender = std::make_unique<QEL_quic::send_type>(target);
    }
    ~rig() {
        sender.reset();
        receiver.reset();
        std::error_code ignored;
        if (!lock_dir.empty()) std::filesystem::remove_all(lock_dir, ignored);
    }
    bool ready() const { return receiver && !receiver->failed() && sender && !sender->failed(); }

    static rig& get() {
        static rig instance;
        return instance;
    }
};

void quic_messages(benchmark::State& state) {
    rig& r = rig::get();
    state.SetLabel(r.isolated ? "own network namespace" : "host loopback");
    if (!r.ready()) {
        state.SkipWithError("the QUIC transports could not be set up");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<uint64_t>(state.range(1));
    std::vector<uint8_t> payload(size, 0x42);
    uint64_t expected = 0;
    {
        std::lock_guard lock(r.sink.mutex);
        expected = r.sink.ended;
    }
    for (auto _ : state) {
        for (uint64_t i = 0; i < batch; ++i) {
            {
                std::unique_lock lock(r.mutex);
                r.changed.wait(lock, [&] { return r.in_flight < QEL_quic::send_type::max_in_flight; });
                ++r.in_flight;
            }
            QEL_quic::send_type::packetize_type packetizer;
            packetizer([&](std::size_t m, std::size_t piece) -> std::pair<const void*, std::size_t> {
                if (m > 0 || piece > 0) return {nullptr, 0};
                return {payload.data(), payload.size()};
            });
            (*r.sender)(packetizer[0], {0, 0}, [&r](bool ok) {
                if (!ok) ++r.failures;
                std::lock_guard lock(r.mutex);
                --r.in_flight;
                r.changed.notify_all();
            });
        }
        expected += batch;
        if (!r.sink.wait_for(expected) || r.failures.load() != 0) {
            state.SkipWithError("messages were lost or failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
    state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch * size) * 8 / 1e9,
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(quic_messages)
    ->ArgNames({"bytes", "batch"})
    ->Args({100, 4000})
    ->Args({4096, 2000})
    ->Args({65536, 400})
    ->Args({1 << 20, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
