// The UDP transport on loopback against the plain kernel path: messages of
// 1 MiB and of 100 bytes through sender and receiver, the same datagrams
// blasted with bare sendmmsg to a bare recvmmsg reader, and the cost of
// rebuilding a group from parity in the reassembly window.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/receive_sink.h"
#include "network/udp/udp_receive.h"
#include "network/udp/udp_send.h"
#include "network/udp/udp_window.h"

namespace {

using namespace std::chrono_literals;
using QEL_multicast::receive;
using QEL_multicast::send;
namespace wire = QEL_multicast::udp;

// Stands in for the receiving application and copies nothing, so runs measure delivery without a
// final memcpy. The receiver drives begin, data and end, while the benchmark thread reads the two
// counters and waits on the condition variable.
class counting_sink final : public QEL_multicast::buffer_destination_t {
  public:
    bool begin(std::size_t total) override {
        total_ = total;
        return true;
    }
    std::size_t data(const void*, std::size_t n) override { return n; }
    void end() override {
        // Bytes are added before the message count is released, so a thread that sees a message
        // counted also sees its bytes.
        bytes.fetch_add(total_, std::memory_order_relaxed);
        {
            // The count changes under the mutex that settle() holds while testing it. Otherwise a
            // message could land between that test and the sleep, and its wake-up would be missed.
            std::lock_guard lock(mutex);
            messages.fetch_add(1, std::memory_order_release);
        }
        arrived.notify_one();
    }
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex mutex;
    std::condition_variable arrived;

  private:
    // Carries the announced size from begin() to end(), so bytes are counted only for messages
    // that finish.
    std::size_t total_ = 0;
};

// Messages of `size` bytes, at most `in_flight` of them unconfirmed. A message
// that does not arrive within 200 ms is written off as lost.
void transport(benchmark::State& state, std::size_t size, std::uint64_t in_flight) {
    // Declared before the receiver, so it is destroyed after it and the pointer handed over stays
    // valid for the receiver's whole life.
    counting_sink sink;
    receive receiver(receive::config_unicast_type{asio::ip::address_v4::any(), 0, 0xB0B, {}}, &sink);
    // The receiver asks for port 0 and must exist first, since the sender's port is read back from
    // it.
    send sender(send::config_unicast_type{asio::ip::address_v4::loopback(), receiver.local_port(), 0xB0B, {}});
    if (receiver.failed() || sender.failed()) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    std::vector<std::uint8_t> bytes(size, 0x5A);
    send::packetize cut;
    // Cut once and sent again in every iteration, so the cost of packetizing stays out of the
    // timed loop. The source offers one range and answers every other index with null.
    const std::shared_ptr<send::packetize::send_message_t> message =
        cut([&](std::uint64_t item, std::uint64_t range) {
            return item == 0 && range == 0 ? std::pair<const void*, std::uint64_t>(bytes.data(), bytes.size())
                                           : std::pair<const void*, std::uint64_t>(nullptr, 0);
        }).front();
    const std::uint64_t datagrams = message->group_count * wire::data_per_group;

    std::uint64_t sent = 0, written_off = 0;
    // Sleeps rather than spins, leaving the processors to the transport.
    auto settle = [&](std::uint64_t limit) {
        std::unique_lock lock(sink.mutex);
        // Waits until at most `limit` messages are unaccounted for. With sent 5, counted 3 and
        // none written off, 2 are open: a limit of 1 waits, a limit of 2 returns at once.
        while (sent - sink.messages.load() - written_off > limit) {
            const std::uint64_t seen = sink.messages.load();
            // Any arrival ends the wait and the next round starts a fresh 200 ms, so one message
            // is written off per 200 ms without arrivals, not per message age.
            if (!sink.arrived.wait_for(lock, 200ms, [&] { return sink.messages.load() != seen; })) ++written_off;
        }
    };
    for (auto _ : state) {
        // Leaves room for the message about to be sent. `in_flight` must be at least 1, because 0
        // - 1 wraps to the largest value and would remove the limit.
        settle(in_flight - 1);
        // The completion callback is ignored; only the sink's count confirms a message.
        sender(message, {1, 0}, [](bool) {});
        ++sent;
    }
    settle(0);
    const std::uint64_t delivered = sink.messages.load();
    // Rates are built from what the sink received, so lost messages lower them.
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes.load()));
    state.counters["Gbit/s"] =
        benchmark::Counter(static_cast<double>(sink.bytes.load()) * 8 / 1e9, benchmark::Counter::kIsRate);
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(delivered * datagrams), benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(sent - delivered);
}

// The argument is how many messages may be unconfirmed at once.
void BM_UdpTransport1MiB(benchmark::State& state) {
    transport(state, 1 << 20, static_cast<std::uint64_t>(state.range(0)));
}
void BM_UdpTransport100B(benchmark::State& state) { transport(state, 100, static_cast<std::uint64_t>(state.range(0))); }

// The same datagrams (header and payload lengths) as the transport sends for
// one message, sent with one sendmmsg per 15 to a reader doing recvmmsg, with
// no flow control: the physical reference.
void blaster(benchmark::State& state, std::size_t size) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 2 * 1024 * 1024;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // A 100 ms receive timeout lets the reader return to its `stop` test when nothing arrives;
    // without it, join() could hang on an idle socket.
    timeval timeout{0, 100000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(tx, reinterpret_cast<sockaddr*>(&address), sizeof address);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        std::vector<std::vector<std::uint8_t>> buffers(32, std::vector<std::uint8_t>(wire::max_parity_datagram));
        std::vector<iovec> vectors(32);
        std::vector<mmsghdr> headers(32);
        while (!stop.load(std::memory_order_relaxed)) {
            // The headers are reset before each call because recvmmsg writes its results into
            // them.
            for (int i = 0; i < 32; ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            // Blocks for the first datagram only, then takes whatever else is queued, up to 32. A
            // timeout returns -1 and adds nothing to the count.
            const int n = ::recvmmsg(rx, headers.data(), 32, MSG_WAITFORONE, nullptr);
            if (n > 0) received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
    });

    const wire::message_cut cut(size);
    std::vector<std::uint8_t> payload(wire::max_datagram, 0x5A);
    std::vector<iovec> vectors;
    std::vector<mmsghdr> headers;
    std::vector<std::vector<mmsghdr>> groups;
    std::vector<std::vector<iovec>> group_vectors;
    for (std::uint64_t g = 0; g < cut.groups; ++g) {
        // The headers keep pointers into these inner vectors. Growing the outer vector moves the
        // inner ones without relocating their elements, so the pointers hold.
        group_vectors.emplace_back(15);
        groups.emplace_back(15);
        for (std::uint64_t j = 0; j < 15; ++j) {
            // All datagrams share one payload buffer; only their lengths differ.
            group_vectors[g][j] = {payload.data(),
                                   wire::header_size + wire::datagram_length(cut.group_bytes(size, g), j)};
            groups[g][j] = {};
            groups[g][j].msg_hdr.msg_iov = &group_vectors[g][j];
            groups[g][j].msg_hdr.msg_iovlen = 1;
        }
    }
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (auto& group : groups) {
            int done = 0;
            while (done < 15) {
                // sendmmsg may accept fewer than asked, so the next call resumes after the `done`
                // already sent.
                const int n = ::sendmmsg(tx, group.data() + done, static_cast<unsigned>(15 - done), 0);
                if (n <= 0) break;
                done += n;
            }
            sent += 15;
        }
    }
    // Let the reader take what is still queued.
    std::uint64_t last = ~0ull;
    // The queue counts as drained once 20 ms pass with no new datagram. The all-ones start value
    // differs from any real count, which forces at least one such pause.
    while (received.load() != last) {
        last = received.load();
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    reader.join();
    ::close(rx);
    ::close(tx);
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(received.load()), benchmark::Counter::kIsRate);
    state.counters["sent datagrams/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["lost %"] =
        sent ? 100.0 * static_cast<double>(sent - received.load()) / static_cast<double>(sent) : 0;
}

void BM_SendmmsgBlaster1MiB(benchmark::State& state) { blaster(state, 1 << 20); }
void BM_SendmmsgBlaster100B(benchmark::State& state) { blaster(state, 100); }

// One group of 15 full datagrams per iteration through the window; with
// `lost` one data datagram is missing and rebuilt from the parity datagram.
// The difference between the two is the cost of the rebuild.
void BM_WindowGroup(benchmark::State& state) {
    const bool lost = state.range(0) != 0;
    counting_sink sink;
    QEL_multicast::details::udp_window window(&sink);
    std::uint8_t templates[16][wire::max_parity_datagram] = {};
    std::uint32_t lengths[16];
    for (int j = 0; j < 15; ++j) {
        // Each group is a whole message: datagram 0 opens it and datagram 14 closes it.
        std::uint8_t flags = (j == 0 ? wire::flag_first : 0) | (j == 14 ? wire::flag_last : 0);
        wire::write_header(templates[j], {static_cast<std::uint16_t>(j), flags, 1});
        for (std::size_t i = 0; i < wire::max_payload; ++i)
            templates[j][wire::header_size + i] = static_cast<std::uint8_t>(i * 7 + j);
        // Lengths leave out the header, which the copy below adds back.
        lengths[j] = wire::max_payload;
    }
    // Parity: header, XOR of the 15 datagrams, payload total.
    wire::write_header(templates[15], {15, wire::flag_first | wire::flag_last, 1});
    // The XOR starts at byte 0 of each datagram, so the parity covers headers as well as payloads.
    for (int j = 0; j < 15; ++j)
        for (std::size_t i = 0; i < wire::max_datagram; ++i) templates[15][wire::header_size + i] ^= templates[j][i];
    const std::uint32_t total = 15 * wire::max_payload;
    std::memcpy(templates[15] + wire::header_size + wire::max_datagram, &total, 4);
    lengths[15] = wire::max_datagram + 4;
    // Bytes 7 and 8 must be the first two after the parity's own header, where the XOR of the
    // sequence numbers lies.
    const std::uint8_t parity_low = templates[15][7], parity_high = templates[15][8];

    std::uint16_t base = 0;
    const int missing = 7;
    for (auto _ : state) {
        for (int j = 0; j < 16; ++j) {
            // Either way exactly one of the 16 is held back, the parity or datagram 7, so both
            // variants feed the window 15 packets.
            if (lost ? j == missing : j == 15) continue;
            auto* p = QEL_multicast::details::udp_packet_alloc();
            std::memcpy(p->data, templates[j], wire::header_size + lengths[j]);
            p->length = lengths[j];
            const auto sequence = static_cast<std::uint16_t>(base + j);
            p->data[0] = static_cast<std::uint8_t>(sequence);
            p->data[1] = static_cast<std::uint8_t>(sequence >> 8);
            // An odd number of sequence numbers share the base, so it survives their XOR once. For
            // base 0x0130, the offsets 0 to 14 XOR to 0x0F, giving 0x3F in the low byte and 0x01
            // in the high byte.
            if (j == 15) {
                // The XOR of the headers follows the group's base.
                p->data[7] = static_cast<std::uint8_t>(parity_low ^ (base & 0xF0));
                p->data[8] = static_cast<std::uint8_t>(parity_high ^ (base >> 8));
            }
            window.add_packet(p);
        }
        // The base stays a multiple of 16 even when it wraps, since 65536 is 4096 groups of 16.
        base = static_cast<std::uint16_t>(base + 16);
    }
    // Checked without waiting, so this relies on add_packet delivering a completed group before it
    // returns.
    if (sink.messages.load() != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("groups not delivered");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Real time is used because much of the work happens off the benchmark thread, whose CPU time
// would miss it.
BENCHMARK(BM_UdpTransport1MiB)->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SendmmsgBlaster1MiB)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UdpTransport100B)->Arg(16)->Arg(48)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SendmmsgBlaster100B)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WindowGroup)->Arg(0)->Arg(1);
