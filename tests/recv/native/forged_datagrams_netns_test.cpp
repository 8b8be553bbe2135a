// A multicast stream's datagrams carry its id in clear: a host on the sender's segment that sees
// them can send datagrams of the stream. Here, while a 1080p60 stream comes by multicast, hosts
// that learnt the stream's id and its sequence numbers from the traffic send one datagram of it
// per group, every 0.9 s or every 0.25 s:
//
//   - one at the sender's own address (from the sender's machine, as a host that spoofs the
//     sender's address would), numbered about 12,000 ahead of the stream: the receive window must
//     not move for it (it used to shift, dropping the real datagrams behind the new base as late
//     until the stream caught up: nearly every frame while the forger sent);
//   - one at an address of its own (the receiver's machine), as far ahead, and one just ahead of
//     the stream, where the window would take it into the next pictures: the receiver knows its
//     sender's address and drops both.
//
// The forgers cost the receiver at most 5 % of the pictures the sender sent meanwhile, counted as
// messages that came by multicast against the frames the sender sent, beyond what a stretch of
// the stream without forgers loses (a crowded machine drops some of its own).
//
// Two named namespaces, the sender's and the receiver's machines on one link. The receiver runs in
// a process forked before the sender exists, which enters the receiver's machine; its forgers are
// a thread of its own that watches the link there and sends from both machines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "network/udp/udp_format.h"
#include "recv/native/receiver.h"
#include "recv/native/stream_between_machines.h"
#include "recv/scripted_sender.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;
using namespace machines;
namespace udp = QEL_multicast::udp;

constexpr const char* sender_address = "10.77.47.1";
constexpr const char* receiver_address = "10.77.47.2";

// What a forged datagram carries after its header: 64 bytes no sender writes, so that the
// forgers never take their own datagrams for the stream's.
constexpr std::size_t forged_payload = 64;
constexpr std::uint8_t forged_byte = 0xF0;

// The forgers: a thread that reads every multicast datagram the sender sends on the receiver's
// link, and every `period` sends, for each stream it saw in the last second, one datagram from
// the sender's address, 12,000 ahead of the stream's newest sequence number, and two from the
// receiver's machine: as far ahead, and two groups ahead.
class forgers {
  public:
    forgers(std::string sender_netns, std::chrono::milliseconds period)
        : sender_netns_(std::move(sender_netns)), period_(period), thread_([this] { run(); }) {}
    ~forgers() {
        stop_.store(true);
        thread_.join();
    }
    forgers(const forgers&) = delete;
    forgers& operator=(const forgers&) = delete;

    // Rounds sent, one datagram of each forger per stream seen; and why the forgers stopped, if
    // they did.
    int rounds() const { return rounds_.load(); }
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    struct seen {
        std::uint16_t newest = 0;
        std::chrono::steady_clock::time_point when;
    };
    // A stream: its group, port and id.
    using stream_key = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>;

    void fail(const std::string& why) {
        std::lock_guard lock(mutex_);
        failure_ = why;
    }

    // Takes the stream's newest sequence number from an IPv4 packet of the sender's, if it is one.
    void read_packet(const std::uint8_t* ip, std::size_t length) {
        if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) return;
        const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
        std::uint32_t source, group;
        std::memcpy(&source, ip + 12, 4);
        std::memcpy(&group, ip + 16, 4);
        if (source != sender_ || !IN_MULTICAST(ntohl(group)) || length < header + 8 + udp::header_size) return;
        const std::uint8_t* datagram = ip + header;
        const auto port = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
        const std::uint8_t* payload = datagram + 8;
        const std::size_t payload_length = length - header - 8;
        if (payload_length == udp::header_size + forged_payload && payload[udp::header_size] == forged_byte) return;
        const udp::datagram_header h = udp::read_header(payload);
        if (h.flags >= udp::flag_hello) return;
        seen& s = streams_[{group, port, h.stream_id}];
        const auto when = std::chrono::steady_clock::now();
        if (when - s.when > 1s || static_cast<std::int16_t>(static_cast<std::uint16_t>(h.sequence - s.newest)) > 0)
            s.newest = h.sequence;
        s.when = when;
    }

    static void send_forged(int fd, std::uint32_t group, std::uint16_t port, std::uint32_t id, std::uint16_t sequence) {
        std::uint8_t d[udp::header_size + forged_payload];
        std::memset(d, forged_byte, sizeof d);
        udp::write_header(d, {sequence, 0, id});
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = group;
        to.sin_port = htons(port);
        (void)::sendto(fd, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void run() {
        ::inet_pton(AF_INET, sender_address, &sender_);
        // Made in the receiver's machine, where this thread starts.
        const int sniffer = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sniffer < 0 || stranger < 0) return fail("no packet socket (needs CAP_NET_RAW)");
        if (!test::enter_netns(sender_netns_)) return fail("cannot enter the sender's machine");
        const int spoofer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = sender_;
        if (spoofer < 0 || ::bind(spoofer, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            return fail("no socket at the sender's address");
        auto next = std::chrono::steady_clock::now() + period_;
        std::uint8_t packet[2048];
        while (!stop_.load()) {
            pollfd p{sniffer, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                for (int n = 0; n < 256; ++n) {
                    const ssize_t got = ::recv(sniffer, packet, sizeof packet, MSG_DONTWAIT);
                    if (got <= 0) break;
                    read_packet(packet, static_cast<std::size_t>(got));
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now < next) continue;
            next += period_;
            bool any = false;
            for (const auto& [key, s] : streams_) {
                if (now - s.when > 1s) continue;
                const auto& [group, port, id] = key;
                send_forged(spoofer, group, port, id, static_cast<std::uint16_t>(s.newest + 12000));
                send_forged(stranger, group, port, id, static_cast<std::uint16_t>(s.newest + 12000));
                send_forged(stranger, group, port, id, static_cast<std::uint16_t>(s.newest + 32));
                any = true;
            }
            if (any) rounds_.fetch_add(1);
        }
        for (int fd : {sniffer, stranger, spoofer}) ::close(fd);
    }

    const std::string sender_netns_;
    const std::chrono::milliseconds period_;
    std::uint32_t sender_ = 0;
    std::map<stream_key, seen> streams_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::mutex mutex_;
    std::string failure_;
    std::thread thread_;
};

// What came by multicast of the frames the sender sent over a stretch.
struct stretch {
    std::int64_t sent = 0;
    std::int64_t came = 0;
    // A frame sent just before the stretch may come in it.
    std::int64_t lost() const { return std::max<std::int64_t>(0, sent - came); }
    double lost_percent() const {
        return sent > 0 ? 100.0 * static_cast<double>(lost()) / static_cast<double>(sent) : 100.0;
    }
};

// The receiving process: video by multicast; 300 frames of the sender's without forgers, then
// 600 with them at work, and what of each came. The stretch without forgers shows the loss of a
// crowded machine's own, which the forgers may not raise by more than 5 % of the frames.
std::string receive_among_forgers(std::uint16_t port, const std::string& sender_netns,
                                  std::chrono::milliseconds period, std::string& figures) {
    auto context = test::make_recv_context(
        R"("qel.tcp.recv.enable": false, "qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false)");
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
    const auto step = [&] {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 50) == recv_frame_type_video) r.free_video(&video);
    };
    const auto by_groups = [&] { return r.received_over(recv_transport_type::udp_multicast); };
    const auto measure = [&](std::int64_t frames) {
        stretch s{frames_sent->load(), by_groups()};
        for (const auto end = clock_type::now() + 180s;
             frames_sent->load() - s.sent < frames && clock_type::now() < end;)
            step();
        s.sent = frames_sent->load() - s.sent;
        s.came = by_groups() - s.came;
        return s;
    };
    for (const auto end = clock_type::now() + 60s; by_groups() < 60 && clock_type::now() < end;) step();
    if (by_groups() < 60) return "no video by multicast before the forgers";
    const stretch alone = measure(300);

    forgers forging(sender_netns, period);
    for (const auto end = clock_type::now() + 30s; forging.rounds() < 1 && clock_type::now() < end;) step();
    if (forging.rounds() < 1) return "the forgers sent nothing: " + forging.failure();
    const auto start = clock_type::now();
    const stretch forged = measure(600);
    const double took = seconds_since(start);
    char text[300];
    std::snprintf(text, sizeof text,
                  "forged every %lld ms: %lld of %lld frames lost (%.1f %%); without forgers %lld of %lld "
                  "(%.1f %%); %d forger rounds in %.1f s",
                  static_cast<long long>(period.count()), static_cast<long long>(forged.lost()),
                  static_cast<long long>(forged.sent), forged.lost_percent(), static_cast<long long>(alone.lost()),
                  static_cast<long long>(alone.sent),
                  alone.lost_percent(), forging.rounds(), took);
    figures = text;
    if (forged.sent < 600) return "the sender's frames did not come: " + figures;
    if (forged.lost_percent() > alone.lost_percent() + 5) return "the forgers cost more than 5 % of the frames: " + figures;
    // The forgers were at work throughout (a crowded machine may make a round late).
    if (forging.rounds() < static_cast<int>(took * 1000 / static_cast<double>(period.count()) / 2))
        return "the forgers fell behind: " + figures;
    return {};
}

TEST(RecvForgedDatagramsNetns, ADatagramPerGroupFarAheadCostsAtMost5PercentOfTheFrames) {
    QEL_SKIP_WITHOUT_NETNS();
    for (const auto period : {900ms, 250ms}) {
        EXPECT_TRUE(test::run_in_child([period] {
            std::string figures;
            const std::string result = stream_on_one_link(
                sender_address, receiver_address, {R"("qel.multicast.send.enable": true)", true},
                [&](std::uint16_t port, const test::plain_machine& sender_machine, std::string& measured) {
                    return receive_among_forgers(port, sender_machine.netns(), period, measured);
                },
                figures);
            std::fprintf(stderr, "%s\n", figures.c_str());
            return result;
        })) << "forged every " << period.count() << " ms";
    }
}

}  // namespace
}  // namespace qel::reference::recv
