// The server's fan-out of 1080p Zephrin frames.
//
// control_fanout/N: one `server::send` of a coded 1080p picture to N receivers
// taking high-quality video on their control connections (1, 4, 16). The time
// of the call alone is measured and reported per receiver, as elapsed time
// ("us_per_receiver") and as the calling thread's CPU time ("cpu_us_per_receiver",
// which a loaded machine does not inflate);
// each receiver's socket is drained by a reader of its own, and the next frame
// waits until every receiver has at most one frame on its way, so no
// connection drops frames or falls behind.
// plain_socket_fanout/N, the reference in the same run: the same message bytes
// written by the caller with one sendmsg per receiver socket, as a fan-out
// without queues would do.
// multicast_fanout/N: N receivers all taking video by multicast; the process
// CPU time per frame should not grow with N (one copy per group). It runs in
// a network namespace of its own whose loopback carries the group, so nothing
// leaves the machine; it is skipped where namespaces cannot be made.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/info_header.h"
#include "send/engine/zpn_settings.h"
#include "send/server/server.h"
#include "send_bench_support.h"

namespace {

using namespace qel::reference;
using namespace qel::reference::send;
using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: what the call costs whatever else the machine runs.
double thread_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

buffer_item* zephrin_message(std::int32_t quality) {
    const auto& picture = coded_hd_picture();
    video_info info;
    info.fourcc = fourcc_zpn2;
    info.width = 1920;
    info.height = 1080;
    info.frame_rate_n = 60000;
    info.frame_rate_d = 1001;
    info.aspect_ratio = 16.0f / 9.0f;
    info.quality = quality;
    const auto size = static_cast<std::uint32_t>(picture.size());
    buffer_item* m = buffer_item::make(message_video, 0, video_info_size(0), size, 0, true);
    if (m == nullptr) return nullptr;
    write_video_info(m->info_data(), m->info_size(), m->header().version, info);
    std::memcpy(m->set_payload_size(size), picture.data(), size);
    m->transport_hint() = {1001, 60000};
    return m;
}

class bench_owner final : public callbacks {
  public:
    void on_stream_connections(std::int32_t low, std::int32_t high, std::int32_t) override {
        video_receivers.store(low + high);
    }
    server::settings settings() const {
        server::settings s;
        s.transports = transports;
        s.multicast_groups = groups;
        return s;
    }

    send_transports transports;
    std::array<multicast_stream_info, 3> groups;
    std::atomic<std::int32_t> video_receivers{0};
};

// Writes a control text on a receiver's connection.
bool say(const drain& r, const char* text) {
    const auto wire = text_message(text);
    return ::send(r.fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// N receivers of high-quality video, by multicast or on the control connection.
std::vector<std::unique_ptr<drain>> connect_receivers(server& s, bench_owner& owner, int n, bool multicast) {
    std::vector<std::unique_ptr<drain>> out;
    for (int i = 0; i < n; ++i) {
        const int fd = connect_loopback(s.port());
        if (fd < 0) return {};
        out.push_back(std::make_unique<drain>(fd));
        say(*out.back(), "<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>");
        say(*out.back(), "<qel_video quality=\"high\"/>");
        say(*out.back(), multicast ? "<qel_enabled_streams video=\"true\" video_multicast_v2=\"true\"/>"
                                   : "<qel_enabled_streams video=\"true\"/>");
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (owner.video_receivers.load() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (owner.video_receivers.load() < n) return {};
    return out;
}

// Waits until every receiver has at most `ahead` bytes still on their way.
bool wait_drained(const std::vector<std::unique_ptr<drain>>& receivers, std::uint64_t sent, std::uint64_t ahead) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (const auto& r : receivers) {
        while (r->bytes.load(std::memory_order_acquire) + ahead < sent) {
            if (Clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    }
    return true;
}

void control_fanout(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (coded_hd_picture().empty()) return state.SkipWithError("the test card could not be coded");
    bench_owner owner;
    server s(nullptr, &owner, owner.settings(), false, "BENCH (Fan-out)", server::options{true, nullptr});
    auto receivers = connect_receivers(s, owner, n, false);
    if (receivers.empty()) return state.SkipWithError("receivers did not connect");
    buffer_pack pack(message_video);
    pack.items[0] = message_ref::adopt(zephrin_message(1));
    // What each receiver has been sent so far, greeting included.
    const std::uint64_t frame_bytes = pack.items[0]->header().total_size();
    std::vector<std::uint64_t> greeting(receivers.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < receivers.size(); ++i) greeting[i] = receivers[i]->bytes.load();
    std::uint64_t frames = 0;
    double total_us = 0, cpu_us = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_us();
        const auto start = Clock::now();
        s.send(pack, nullptr);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpu_us += thread_cpu_us() - cpu_start;
        state.SetIterationTime(seconds);
        total_us += seconds * 1e6;
        ++frames;
        for (std::size_t i = 0; i < receivers.size(); ++i) {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (receivers[i]->bytes.load(std::memory_order_acquire) + frame_bytes <
                       greeting[i] + frames * frame_bytes &&
                   Clock::now() < deadline)
                std::this_thread::yield();
        }
    }
    state.counters["us_per_receiver"] = frames > 0 ? total_us / static_cast<double>(frames) / n : 0;
    state.counters["cpu_us_per_receiver"] = frames > 0 ? cpu_us / static_cast<double>(frames) / n : 0;
    state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame_bytes * static_cast<std::uint64_t>(n)));
}
BENCHMARK(control_fanout)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

void plain_socket_fanout(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (coded_hd_picture().empty()) return state.SkipWithError("the test card could not be coded");
    buffer_item* m = zephrin_message(1);
    m->finalize_header();
    std::vector<std::uint8_t> head(12);
    m->header().to_bytes(head.data());
    std::vector<int> writers;
    std::vector<std::unique_ptr<drain>> receivers;
    for (int i = 0; i < n; ++i) {
        const auto [writer, reader] = tcp_pair();
        writers.push_back(writer);
        receivers.push_back(std::make_unique<drain>(reader));
    }
    iovec pieces[3] = {{head.data(), head.size()},
                       {m->info_data(), m->info_size()},
                       {const_cast<std::uint8_t*>(m->payload_data(0)), m->payload_size(0)}};
    const std::uint64_t frame_bytes = m->header().total_size();
    std::uint64_t frames = 0;
    double total_us = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int fd : writers) {
            iovec left[3] = {pieces[0], pieces[1], pieces[2]};
            int first = 0;
            while (first < 3) {
                msghdr message{};
                message.msg_iov = left + first;
                message.msg_iovlen = static_cast<std::size_t>(3 - first);
                ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
                if (sent <= 0) break;
                while (first < 3 && static_cast<std::size_t>(sent) >= left[first].iov_len) {
                    sent -= static_cast<ssize_t>(left[first].iov_len);
                    ++first;
                }
                if (first < 3) {
                    left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + sent;
                    left[first].iov_len -= static_cast<std::size_t>(sent);
                }
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total_us += seconds * 1e6;
        ++frames;
        wait_drained(receivers, frames * frame_bytes, frame_bytes);
    }
    state.counters["us_per_receiver"] = frames > 0 ? total_us / static_cast<double>(frames) / n : 0;
    for (int fd : writers) ::close(fd);
    receivers.clear();
    m->release();
}
BENCHMARK(plain_socket_fanout)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

// This thread (and the server threads it starts) in a namespace whose loopback
// carries multicast; false where namespaces cannot be made.
bool enter_private_network() {
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        return std::system(
                   "ip link set lo up && ip link set lo multicast on && "
                   "ip route add 224.0.0.0/4 dev lo") == 0;
    }();
    return entered;
}

void multicast_fanout(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (coded_hd_picture().empty()) return state.SkipWithError("the test card could not be coded");
    if (!enter_private_network()) return state.SkipWithError("no private network namespace");
    bench_owner owner;
    owner.transports.multicast = true;
    for (std::size_t i = 0; i < 3; ++i)
        owner.groups[i] = parse_multicast_stream_info_string("239.255.70." + std::to_string(i + 1) + ":7960",
                                                             static_cast<std::uint32_t>(0x700 + i));
    server s(nullptr, &owner, owner.settings(), false, "BENCH (Multicast)", server::options{true, nullptr});
    auto receivers = connect_receivers(s, owner, n, true);
    if (receivers.empty()) return state.SkipWithError("receivers did not connect");
    buffer_pack pack(message_video);
    pack.items[0] = message_ref::adopt(zephrin_message(1));
    for (auto _ : state) s.send(pack, nullptr);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pack.items[0]->header().total_size());
}
BENCHMARK(multicast_fanout)->Arg(1)->Arg(4)->Arg(16)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
