// End-to-end message throughput over the QUIC send and receive transports on loopback, side by
// side with the multi-TCP transport: the receiver runs in a process of its own with a sink that
// copies every byte out as a real one does; the sender runs here. An iteration ends when the
// receiver's sink has every message of the batch.
//
// QUIC keeps at most 20 messages unacknowledged (its own limit). Multi-TCP keeps its messages on
// their way short of the receiver's overload mark (2 large or 48 small), as a stream paced by its
// frame rate does; "dropped" counts any it dropped all the same.
//
// The QUIC server's port search from 5960 is fixed, so the benchmark moves into a network
// namespace of its own when the system allows it (the label says which).
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/trace.h"
#include "network/quic/quic_receive.h"
#include "network/quic/quic_send.h"
#include "network/receive_sink.h"
#include "network/tcp/receive.h"
#include "network/tcp/send.h"

namespace {

using namespace std::chrono_literals;

// Moves the process into a network namespace with only loopback, once; true when it did.
bool private_network() {
    static const bool isolated = ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    return isolated;
}

// What the receiving process tells the sending one, in memory both share.
struct shared_state {
    std::atomic<uint16_t> port{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> dropped{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

shared_state* shared() {
    static auto* state = [] {
        void* p = ::mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : new (p) shared_state;
    }();
    return state;
}

// Copies every byte of a message into a buffer of its own and counts whole messages.
class copying_sink {
  public:
    bool begin(std::size_t total) {
        at_ = 0;
        return total <= buffer_.size();
    }
    std::size_t data(const void* bytes, std::size_t n) {
        std::memcpy(buffer_.data() + at_, bytes, n);
        at_ += n;
        return n;
    }
    void ended() { shared()->delivered.fetch_add(1, std::memory_order_release); }

  private:
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(2u << 20);
    std::size_t at_ = 0;
};

struct quic_sink final : QEL_quic::buffer_destination_type {
    copying_sink sink;
    bool begin(std::size_t total) override { return sink.begin(total); }
    std::size_t data(const void* bytes, std::size_t n) override { return sink.data(bytes, n); }
    void end(bool complete) override {
        if (complete) sink.ended();
    }
};

struct tcp_sink final : QEL_multicast::buffer_destination_t {
    copying_sink sink;
    bool begin(std::size_t total) override { return sink.begin(total); }
    std::size_t data(const void* bytes, std::size_t n) override { return sink.data(bytes, n); }
    void end() override { sink.ended(); }
};

// The receiving process: runs `serve` (which publishes its port and returns once told to stop).
// Forked while this process has no threads of its own, so the child starts clean.
class receiver_process {
  public:
    explicit receiver_process(const std::function<void(shared_state&)>& serve) {
        shared_state& s = *shared();
        s.port = 0;
        s.ready = false;
        s.failed = false;
        s.stop = false;
        s.delivered = 0;
        s.dropped = 0;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            serve(s);
            ::_exit(0);
        }
        for (int i = 0; i < 10000 && !s.ready.load(); ++i) std::this_thread::sleep_for(1ms);
    }
    ~receiver_process() {
        shared()->stop = true;
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 5000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(1ms);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    bool ready() const { return pid_ > 0 && shared()->ready.load() && !shared()->failed.load(); }
    uint16_t port() const { return shared()->port.load(); }

  private:
    pid_t pid_ = -1;
};

void wait_until_stopped(shared_state& s) {
    while (!s.stop.load()) std::this_thread::sleep_for(1ms);
}

// Waits until the receiver has `count` messages (or has dropped the rest); false after 30 s.
bool wait_delivered(uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shared()->delivered.load(std::memory_order_acquire) + shared()->dropped.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void report(benchmark::State& state, std::size_t size, uint64_t batch) {
    const auto bytes = static_cast<double>(state.iterations() * batch * size);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["Gbit/s"] = benchmark::Counter(bytes * 8 / 1e9, benchmark::Counter::kIsRate);
}

// Messages on their way, with a bound.
struct window {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    void enter(int limit) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return in_flight < limit; });
        ++in_flight;
    }
    void leave() {
        std::lock_guard lock(mutex);
        --in_flight;
        changed.notify_all();
    }
    void drain() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return in_flight == 0; });
    }
};

constexpr uint32_t bench_stream_id = 0xBE4C;

void quic_messages(benchmark::State& state) {
    state.SetLabel(private_network() ? "own network namespace" : "host loopback");
    char dir[] = "/tmp/qel-quic-bench-XXXXXX";
    const std::string lock_dir = ::mkdtemp(dir) ? dir : "";
    if (!lock_dir.empty()) ::setenv("TMPDIR", lock_dir.c_str(), 1);
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<uint64_t>(state.range(1));
    std::vector<uint8_t> payload(size, 0x42);
    {
        receiver_process receiver([](shared_state& s) {
            quic_sink sink;
            QEL_quic::receive_type::config_type config;
            config.key = make_quic_stream_key(bench_stream_id);
            QEL_quic::receive_type transport(config, &sink);
            s.failed = transport.failed();
            s.port = transport.port();
            s.ready = true;
            wait_until_stopped(s);
        });
        window flight;  // outlives the sender, whose completions use it
        std::atomic<int> failures{0};
        QEL_quic::send_type::config_unicast_type target;
        target.address = asio::ip::make_address("127.0.0.1");
        target.port = receiver.port();
        target.key = make_quic_stream_key(bench_stream_id);
        QEL_quic::send_type sender(target);
        if (!receiver.ready() || sender.failed()) {
            state.SkipWithError("the QUIC transports could not be set up");
        } else {
            uint64_t expected = 0;
            for (auto _ : state) {
                for (uint64_t i = 0; i < batch; ++i) {
                    flight.enter(QEL_quic::send_type::max_in_flight);
                    QEL_quic::send_type::packetize_type packetizer;
                    packetizer([&](std::size_t m, std::size_t piece) -> std::pair<const void*, std::size_t> {
                        if (m > 0 || piece > 0) return {nullptr, 0};
                        return {payload.data(), payload.size()};
                    });
                    sender(packetizer[0], {0, 0}, [&](bool ok) {
                        if (!ok) ++failures;
                        flight.leave();
                    });
                }
                expected += batch;
                if (!wait_delivered(expected) || failures.load() != 0) {
                    state.SkipWithError("messages were lost or failed");
                    break;
                }
            }
            report(state, size, batch);
        }
        flight.drain();
    }
    std::error_code ignored;
    if (!lock_dir.empty()) std::filesystem::remove_all(lock_dir, ignored);
}

void multi_tcp_messages(benchmark::State& state) {
    state.SetLabel(private_network() ? "own network namespace" : "host loopback");
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<uint64_t>(state.range(1));
    const uint64_t limit = size >= 65536 ? 2 : 48;
    std::vector<uint8_t> payload(size, 0x42);
    receiver_process receiver([](shared_state& s) {
        trace_set_handler([](const char* text) {
            if (std::strstr(text, "Message dropped")) shared()->dropped.fetch_add(1);
        });
        tcp_sink sink;
        QEL_tcp::receive transport(QEL_tcp::receive::config_type{}, &sink);
        s.failed = transport.failed();
        s.port = transport.local_endpoint();
        s.ready = true;
        wait_until_stopped(s);
    });
    QEL_tcp::send::config_unicast_type config;
    config.address = asio::ip::make_address("127.0.0.1");
    config.port = receiver.port();
    auto sender = std::make_unique<QEL_tcp::send>(config);
    if (!receiver.ready() || sender->failed()) {
        state.SkipWithError("the multi-TCP transports could not be set up");
        return;
    }
    for (int i = 0; i < 1000 && sender->connection_count() < 2; ++i) std::this_thread::sleep_for(1ms);
    QEL_tcp::send::packetize packetizer(sender.get());
    const auto source = [&](uint64_t m, uint64_t r) -> QEL_tcp::send::packetize::range {
        if (m != 0 || r != 0) return {nullptr, 0};
        return {payload.data(), payload.size()};
    };
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < batch; ++i) {
            while (sent - shared()->delivered.load(std::memory_order_acquire) - shared()->dropped.load() >= limit)
                std::this_thread::yield();
            packetizer(source);
            (*sender)(packetizer.messages().front(), {0, 0}, [](bool) {});
            ++sent;
        }
        if (!wait_delivered(sent)) {
            state.SkipWithError("messages were lost");
            break;
        }
    }
    report(state, size, batch);
    state.counters["dropped"] = static_cast<double>(shared()->dropped.load());
    sender.reset();
}

#define QEL_MESSAGE_SIZES(bench)       \
    BENCHMARK(bench)                   \
        ->ArgNames({"bytes", "batch"}) \
        ->Args({100, 4000})            \
        ->Args({4096, 2000})           \
        ->Args({65536, 400})           \
        ->Args({1 << 20, 64})          \
        ->UseRealTime()                \
        ->Unit(benchmark::kMillisecond)

QEL_MESSAGE_SIZES(quic_messages);
QEL_MESSAGE_SIZES(multi_tcp_messages);

}  // namespace
