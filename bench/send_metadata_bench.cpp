// Export-to-socket latency of a 200-byte metadata text: from the call of
// QELlib_send_send_metadata until a raw receiver on a loopback control
// connection has read the whole message, beside the same bytes written to a
// plain loopback socket and read back in the same run (the floor: one write,
// one wake-up, one read). Reported per iteration and as p50 and p99 in µs.

// GCC 12 reports the vector insert inside text_message as out of bounds once it
// is inlined here (a false positive of the library's own code, not of this file).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "QELlib.h"
#include "network/buffer_item_header.h"
#include "send/exports/send_context.h"
#include "send_bench_support.h"

namespace {

using namespace qel::reference;
using clock_type = std::chrono::steady_clock;

// 200 bytes with its NUL.
std::string bench_text() {
    const std::string head = "<bench t=\"";
    const std::string tail = "\"/>";
    return head + std::string(200 - 1 - head.size() - tail.size(), '7') + tail;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads whole messages until one of `type` has arrived.
bool read_message_of(int fd, std::uint16_t type, std::vector<std::uint8_t>& scratch) {
    for (;;) {
        std::uint8_t h[12];
        if (!read_exact(fd, h, sizeof h)) return false;
        const buffer_item_header header = buffer_item_header::from_bytes(h);
        scratch.resize(header.total_size() - 12);
        if (!read_exact(fd, scratch.data(), scratch.size())) return false;
        if (header.type == type) return true;
    }
}

// Discards what the sender greets a receiver with.
void drain_quietly(int fd) {
    std::vector<std::uint8_t> buffer(1 << 16);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && ::recv(fd, buffer.data(), buffer.size(), 0) > 0) {}
}

// Times each round from `write` until a whole metadata message has been read
// from `fd`; reports the iteration times and their p50 and p99 in µs.
template <class Write>
void time_rounds(benchmark::State& state, int fd, Write write) {
    std::vector<std::uint8_t> scratch;
    std::vector<double> samples_us;
    for (auto _ : state) {
        const auto start = clock_type::now();
        write();
        if (!read_message_of(fd, message_metadata, scratch)) {
            state.SkipWithError("the connection ended");
            return;
        }
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(seconds);
        samples_us.push_back(seconds * 1e6);
    }
    if (samples_us.empty()) return;
    std::sort(samples_us.begin(), samples_us.end());
    state.counters["p50_us"] = samples_us[samples_us.size() / 2];
    state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

void metadata_export_to_socket(benchmark::State& state) {
    const send_create_settings settings{"Metadata bench", nullptr, false, false};
    qellib_send_context::create_options options;
    options.engine.server_options.system_port = true;
    options.discovery = [] { return nullptr; };
    // Announced to a discovery server that is not there: nothing goes out over mDNS.
    std::unique_ptr<qellib_send_context> context(qellib_send_context::create(
        &settings, "{\"qel.networks.discovery\": \"127.0.0.1:9\", \"qel.rudp.send.enable\": false}", false, options));
    if (!context) {
        state.SkipWithError("no sender");
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(context->sender->port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        state.SkipWithError("no connection");
        return;
    }
    const auto version = text_message("<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>");
    ::send(fd, version.data(), version.size(), MSG_NOSIGNAL);
    if (context->get_no_connections(5000) < 1) {
        ::close(fd);
        state.SkipWithError("the receiver was not counted");
        return;
    }
    drain_quietly(fd);

    const std::string text = bench_text();
    const metadata_frame frame{static_cast<std::int32_t>(text.size() + 1), 0, const_cast<char*>(text.c_str())};
    time_rounds(state, fd, [&] { QELlib_send_send_metadata(context.get(), &frame); });
    ::close(fd);
}
BENCHMARK(metadata_export_to_socket)->UseManualTime()->Iterations(5000);

// The reference: the same message bytes through a plain loopback connection.
void plain_socket_round(benchmark::State& state) {
    auto [writer, reader] = tcp_pair();
    const auto bytes = text_message(bench_text().c_str());
    time_rounds(state, reader, [&] { ::send(writer, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    ::close(writer);
    ::close(reader);
}
BENCHMARK(plain_socket_round)->UseManualTime()->Iterations(5000);

}  // namespace
