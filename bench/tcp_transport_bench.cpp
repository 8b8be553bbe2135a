// Loopback throughput of the multi-TCP transport beside one plain TCP socket
// carrying the same bytes, for 1 MiB and 100-byte messages.
//
// The multi-TCP runs keep the messages on their way short of the receiver's
// overload mark (as a stream paced by its frame rate does), so every message
// is delivered; "dropped" counts any that were not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/trace.h"
#include "network/receive_sink.h"
#include "network/tcp/receive.h"
#include "network/tcp/send.h"

namespace {

class counting_sink final : public QEL_multicast::buffer_destination_t {
  public:
    bool begin(std::size_t total) override {
        at_ = 0;
        return total <= buffer_.size();
    }
    std::size_t data(const void* bytes, std::size_t n) override {
        // The copy a real sink makes into its message.
        std::memcpy(buffer_.data() + at_, bytes, n);
        at_ += n;
        return n;
    }
    void end() override { delivered.fetch_add(1, std::memory_order_release); }

    std::atomic<std::uint64_t> delivered{0};

  private:
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(2u << 20);
    std::size_t at_ = 0;
};

std::atomic<std::uint64_t> dropped{0};

void multi_tcp(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Messages and bytes that may be on their way at once.
    const std::uint64_t window_messages = size >= 65536 ? 2 : 48;
    std::vector<std::uint8_t> payload(size, 0x5a);

    trace_set_handler([](const char* text) {
        if (std::strstr(text, "Message dropped")) dropped.fetch_add(1, std::memory_order_relaxed);
    });
    dropped = 0;
    counting_sink sink;
    auto receiver = std::make_unique<QEL_tcp::receive>(QEL_tcp::receive::config_type{}, &sink);
    QEL_tcp::send::config_unicast_type config;
    config.address = asio::ip::make_address("127.0.0.1");
    config.port = receiver->local_endpoint();
    auto sender = std::make_unique<QEL_tcp::send>(config);
    if (receiver->failed() || sender->failed()) {
        state.SkipWithError("transport failed to start");
        return;
    }
    for (int i = 0; i < 1000 && sender->connection_count() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QEL_tcp::send::packetize packetizer(sender.get());
    const auto source = [&](std::uint64_t m, std::uint64_t r) -> QEL_tcp::send::packetize::range {
        if (m != 0 || r != 0) return {nullptr, 0};
        return {payload.data(), payload.size()};
    };

    std::uint64_t sent = 0;
    std::atomic<std::uint64_t> completed{0};
    for (auto _ : state) {
        while (sent - sink.delivered.load(std::memory_order_acquire) - dropped.load(std::memory_order_relaxed) >=
               window_messages) {
            std::this_thread::yield();
        }
        packetizer(source);
        (*sender)(packetizer.messages().front(), {0, 0},
                  [&](bool) { completed.fetch_add(1, std::memory_order_relaxed); });
        ++sent;
    }
    while (sink.delivered.load(std::memory_order_acquire) + dropped.load(std::memory_order_relaxed) < sent) {
        std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
    state.counters["dropped"] = static_cast<double>(dropped.load());
    state.counters["connections"] = static_cast<double>(sender->connection_count());
    sender.reset();
    receiver.reset();
    trace_set_handler(nullptr);
}

// One plain TCP connection, default options; the reading side copies
// everything out in 64 KiB reads. The second argument is the most bytes one
// send call writes (0: the whole message at once); 16384 shows what the
// chunk size alone costs.
void single_socket(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto piece_limit = static_cast<std::size_t>(state.range(1));
    std::vector<std::uint8_t> payload(size, 0x5a);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const int reader = ::accept(listener, nullptr, nullptr);
    ::close(listener);

    const std::uint64_t expected = static_cast<std::uint64_t>(state.max_iterations) * size;
    std::thread reading([&] {
        std::vector<std::uint8_t> buffer(65536);
        std::uint64_t received = 0;
        while (received < expected) {
            const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::uint64_t>(n);
        }
    });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        std::size_t at = 0;
        while (at < size) {
            const std::size_t piece = piece_limit != 0 ? std::min(size - at, piece_limit) : size - at;
            const ssize_t n = ::send(writer, payload.data() + at, piece, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ++sent;
    }
    reading.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
    ::close(writer);
    ::close(reader);
}

BENCHMARK(multi_tcp)->Arg(1 << 20)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK(single_socket)->Args({1 << 20, 0})->Args({1 << 20, 16384})->Args({100, 0})->UseRealTime()->MinTime(1.0);

}  // namespace
