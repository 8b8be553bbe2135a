// A host on the sender's segment that sends as the sender: from the sender's own address and port
// (a raw socket), datagrams of the stream's id numbered far ahead of the stream, in bursts. It
// watches the stream go by to learn the id, the number and where the datagrams go; every 100 ms
// it sends 8 datagrams in a row 12,000 numbers ahead of the newest it saw, valid in form. A burst
// of 8 in a row confirmed a jump there, and the stream came back only after 512 datagrams of its
// own: most pictures were lost until the receiver gave the transport up. The receiver keeps its
// transport and the pictures keep coming, by multicast and by UDP unicast alike.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "e2e/nft_machines.h"
#include "network/udp/udp_format.h"
#include "support/config_env.h"
#include "support/netns_child.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::two_machines;
namespace wire = QEL_multicast::udp;

// The stray host: a thread in the sender's machine that reads what leaves its link (a packet
// socket) and sends with a raw socket whatever source it likes. Bounded: it stops when told, or
// after `bound`.
class stray_sender {
  public:
    stray_sender(std::string netns, std::string device, std::string sender_address, int burst,
                 std::chrono::milliseconds every, std::chrono::seconds bound)
        : thread_([=, this] { run(netns, device, sender_address, burst, every, bound); }) {}
    ~stray_sender() {
        stop_ = true;
        thread_.join();
    }
    stray_sender(const stray_sender&) = delete;
    stray_sender& operator=(const stray_sender&) = delete;

    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    long bursts() const { return bursts_.load(); }

  private:
    // The newest datagram of one stream seen leaving the sender.
    struct seen {
        std::uint32_t id = 0;
        std::uint16_t sequence = 0;
        std::uint32_t source = 0, destination = 0;  // network order
        std::uint16_t source_port = 0, destination_port = 0;
        long count = 0;
    };

    void fail(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (failure_.empty()) failure_ = text;
    }

    void run(const std::string& netns, const std::string& device, const std::string& sender_address, int burst,
             std::chrono::milliseconds every, std::chrono::seconds bound) {
        if (!qel::test::enter_netns(netns)) return fail("could not enter " + netns);
        // Every protocol: a tap of one protocol does not see what the machine itself sends.
        const int tap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (tap < 0 || raw < 0) {
            if (tap >= 0) ::close(tap);
            if (raw >= 0) ::close(raw);
            return fail("no packet or raw socket");
        }
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
        if (link.sll_ifindex == 0 || ::bind(tap, reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) {
            ::close(tap);
            ::close(raw);
            return fail("cannot watch " + device);
        }
        in_addr sender{};
        ::inet_pton(AF_INET, sender_address.c_str(), &sender);
        std::map<std::uint32_t, seen> streams;
        std::mt19937 random(20270104);
        const auto end = std::chrono::steady_clock::now() + bound;
        auto next_burst = std::chrono::steady_clock::now() + every;
        std::uint8_t packet[2048];
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd wait{tap, POLLIN, 0};
            if (::poll(&wait, 1, 10) > 0) {
                for (int k = 0; k < 256; ++k) {
                    const ssize_t n = ::recv(tap, packet, sizeof packet, MSG_DONTWAIT);
                    if (n < 0) break;
                    note(packet, static_cast<std::size_t>(n), sender.s_addr, streams);
                }
            }
            if (std::chrono::steady_clock::now() < next_burst) continue;
            next_burst += every;
            // The video's stream: the one that sent the most.
            const seen* video = nullptr;
            for (const auto& entry : streams)
                if (video == nullptr || entry.second.count > video->count) video = &entry.second;
            if (video == nullptr) continue;
            const auto first = static_cast<std::uint16_t>(video->sequence + 12000);
            for (int k = 0; k < burst; ++k) send_stray(raw, *video, static_cast<std::uint16_t>(first + k), random);
            ++bursts_;
        }
        ::close(tap);
        ::close(raw);
    }

    // Notes a datagram of a stream the sender sends (an IPv4 UDP packet from its address with a
    // data datagram of the format, long as media datagrams are).
    static void note(const std::uint8_t* p, std::size_t n, std::uint32_t sender,
                     std::map<std::uint32_t, seen>& streams) {
        if (n < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return;
        const std::size_t header = (p[0] & 0x0F) * 4u;
        if (n < header + 8 + wire::header_size + 500) return;
        std::uint32_t source, destination;
        std::memcpy(&source, p + 12, 4);
        std::memcpy(&destination, p + 16, 4);
        if (source != sender) return;
        const std::uint8_t* udp = p + header;
        const std::uint8_t* datagram = udp + 8;
        if (datagram[2] >= wire::flag_hello) return;
        seen& s = streams[wire::read_stream_id(datagram)];
        s.id = wire::read_stream_id(datagram);
        s.sequence = wire::read_sequence(datagram);
        s.source = source;
        s.destination = destination;
        std::memcpy(&s.source_port, udp, 2);
        std::memcpy(&s.destination_port, udp + 2, 2);
        ++s.count;
    }

    // One datagram as the sender's: its addresses and ports, the stream's id, a full payload of
    // noise; the first flag where the position may carry it, as a message's first datagram would.
    static void send_stray(int raw, const seen& s, std::uint16_t sequence, std::mt19937& random) {
        std::uint8_t packet[20 + 8 + wire::max_datagram] = {};
        const std::size_t length = sizeof packet;
        packet[0] = 0x45;
        const auto total = htons(static_cast<std::uint16_t>(length));
        std::memcpy(packet + 2, &total, 2);
        packet[8] = 1;  // one hop, as the sender's multicast
        packet[9] = IPPROTO_UDP;
        std::memcpy(packet + 12, &s.source, 4);
        std::memcpy(packet + 16, &s.destination, 4);
        std::uint8_t* udp = packet + 20;
        std::memcpy(udp, &s.source_port, 2);
        std::memcpy(udp + 2, &s.destination_port, 2);
        const auto udp_length = htons(static_cast<std::uint16_t>(length - 20));
        std::memcpy(udp + 4, &udp_length, 2);  // checksum 0: none, which IPv4 allows
        const std::uint8_t flags = wire::group_position(sequence) == 0 ? wire::flag_first : 0;
        wire::write_header(udp + 8, {sequence, flags, s.id});
        for (std::size_t i = 8 + wire::header_size; i < length - 20; ++i) udp[i] = static_cast<std::uint8_t>(random());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = s.destination;
        ::sendto(raw, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> bursts_{0};
    mutable std::mutex mutex_;
    std::string failure_;
    std::thread thread_;
};

// Rewrites, on machine a's way out, the source of its UDP datagrams (its media; the control
// connection is TCP) from its address to `second` and back every `every` (a NAT whose pool of
// addresses takes a sender's flows now by one address, now by the other). Bounded like the stray.
class alternating_source {
  public:
    alternating_source(std::string netns, std::string first, std::string second, std::chrono::milliseconds every,
                       std::chrono::seconds bound)
        : thread_([=, this] { run(netns, first, second, every, bound); }) {}
    ~alternating_source() {
        stop_ = true;
        thread_.join();
    }
    alternating_source(const alternating_source&) = delete;
    alternating_source& operator=(const alternating_source&) = delete;

    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    long switches() const { return switches_.load(); }

  private:
    void run(const std::string& netns, const std::string& first, const std::string& second,
             std::chrono::milliseconds every, std::chrono::seconds bound) {
        const std::string nft = "ip netns exec " + netns + " nft ";
        const std::string rule =
            nft + "add rule inet qelpool out ip saddr " + first + " meta l4proto udp ip saddr set " + second;
        const std::string flush = nft + "flush chain inet qelpool out";
        for (const std::string& command :
             {nft + "add table inet qelpool",
              nft + "'add chain inet qelpool out { type filter hook output priority 0; }'"}) {
            std::fflush(nullptr);
            if (std::system(command.c_str()) != 0) {
                std::lock_guard lock(mutex_);
                failure_ = "command failed: " + command;
                return;
            }
        }
        const auto end = std::chrono::steady_clock::now() + bound;
        bool rewriting = false;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(every);
            std::fflush(nullptr);
            if (std::system((rewriting ? flush : rule).c_str()) != 0) {
                std::lock_guard lock(mutex_);
                failure_ = "command failed: " + (rewriting ? flush : rule);
                return;
            }
            rewriting = !rewriting;
            ++switches_;
        }
        std::system((nft + "delete table inet qelpool").c_str());
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> switches_{0};
    mutable std::mutex mutex_;
    std::string failure_;
    std::thread thread_;
};

struct run_result {
    std::string failure;
    std::string receiver_output;
    std::string logs;
    long bursts = 0;
};

std::string everything(const run_result& r) { return "\nreceiver:\n" + r.receiver_output + "\nlogs:\n" + r.logs; }

// qel-send on machine a, qel-recv by address on b for `seconds`, both with `settings`; once the
// receiver says it receives by `transport` and its first pictures came, the stray host on a sends
// its bursts until the capture ends; or, given `second_address`, the sender's datagrams leave by
// that address of its own every other 0.3 s instead.
run_result receive_beside_a_stray(const two_machines& m, const std::string& sender_address,
                                  const std::vector<std::string>& settings, const std::string& transport, int seconds,
                                  const std::string& second_address = {}) {
    run_result result;
    qel::test::temp_dir logs;
    std::vector<std::string> environment = {"qel.log.enable=true", "qel.log.level=info", "qel.log.dir=" + logs.path()};
    environment.insert(environment.end(), settings.begin(), settings.end());
    example_process sender(QEL_SEND_EXAMPLE, {qel::test::unique_source_name()}, environment, m.a);
    if (!sender.wait_for("listening\t5961\t", 30s)) {
        result.failure = "the sender did not start:\n" + sender.output();
        return result;
    }
    example_process receiver(QEL_RECV_EXAMPLE,
                             {"-t", std::to_string(seconds), "--status", "-a", sender_address + ":5961"}, environment,
                             m.b);
    // The library writes its log out every few seconds: the bound is wide.
    if (!qel::test::wait_logged(logs.path(), {"receiving via " + transport}, 60s) ||
        !qel::test::wait_for_status_frames(receiver, 10, 60s)) {
        result.failure = "the pictures never came by " + transport;
    } else if (second_address.empty()) {
        stray_sender stray(m.a.netns(), "qa", sender_address, 8, 100ms, std::chrono::seconds(seconds + 30));
        if (!receiver.finish(0, std::chrono::seconds(seconds + 90)))
            result.failure = "the receiver did not end cleanly, wait status " + std::to_string(receiver.status());
        if (result.failure.empty()) result.failure = stray.failure();
        result.bursts = stray.bursts();
    } else {
        alternating_source pool(m.a.netns(), sender_address, second_address, 300ms, std::chrono::seconds(seconds + 30));
        if (!receiver.finish(0, std::chrono::seconds(seconds + 90)))
            result.failure = "the receiver did not end cleanly, wait status " + std::to_string(receiver.status());
        if (result.failure.empty()) result.failure = pool.failure();
        // Counted as bursts: one switch every 0.3 s.
        result.bursts = pool.switches();
    }
    if (!sender.finish(SIGTERM, 30s) && result.failure.empty()) result.failure = "the sender did not end cleanly";
    result.receiver_output = receiver.output();
    result.logs = qel::test::read_logs(logs.path());
    return result;
}

// What the capture lost: at most 5 % of the pictures the sender numbered in it, a busy machine's
// own drops included; and the bursts (or switches) went out, at least `least_bursts`.
void expect_pictures_kept(const run_result& r, int seconds, long least_bursts) {
    ASSERT_EQ(r.failure, "") << everything(r);
    EXPECT_GE(r.bursts, least_bursts) << everything(r);
    qel::test::numbering n;
    ASSERT_TRUE(qel::test::parse_numbering(r.receiver_output, n)) << everything(r);
    const long sent = n.last - n.first + 1;
    EXPECT_GT(sent, 10L * seconds) << everything(r);
    EXPECT_LE(20 * n.missing, sent) << n.missing << " of " << sent << " pictures missing" << everything(r);
    std::fprintf(stderr, "%ld of %ld pictures missing beside %ld bursts or switches\n", n.missing, sent, r.bursts);
}

constexpr int capture_seconds = 20;

TEST(StraySenderNetns, BurstsAsTheSenderCostMulticastNoPictures) {
    QEL_SKIP_WITHOUT_NETNS();
    two_machines m{"qelstraym", "10.79.21"};
    ASSERT_EQ(m.failure, "");
    const run_result r = receive_beside_a_stray(m, "10.79.21.1",
                                                {"qel.multicast.send.enable=true", "qel.tcp.recv.enable=false",
                                                 "qel.unicast.recv.enable=false", "qel.rudp.recv.enable=false"},
                                                "UDP multicast", capture_seconds);
    // About ten bursts a second.
    expect_pictures_kept(r, capture_seconds, 5L * capture_seconds);
}

TEST(StraySenderNetns, BurstsAsTheSenderCostUdpUnicastNoPictures) {
    QEL_SKIP_WITHOUT_NETNS();
    two_machines m{"qelstrayu", "10.79.22"};
    ASSERT_EQ(m.failure, "");
    const run_result r = receive_beside_a_stray(m, "10.79.22.1",
                                                {"qel.unicast.send.enable=true", "qel.tcp.recv.enable=false",
                                                 "qel.rudp.recv.enable=false", "qel.multicast.recv.enable=false"},
                                                "UDP unicast", capture_seconds);
    // About ten bursts a second.
    expect_pictures_kept(r, capture_seconds, 5L * capture_seconds);
}

// A sender whose datagrams leave now by its address, now by another of its own, every 0.3 s, by
// multicast: those from the other address go on with its numbering, and are taken. At most 5 %
// of the pictures go missing.
TEST(StraySenderNetns, ASenderWhoseDatagramsLeaveByTwoAddressesInTurnLosesNoPictures) {
    QEL_SKIP_WITHOUT_NETNS();
    if (qel::test::nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelpool", "10.79.23"};
    ASSERT_EQ(m.failure, "");
    ASSERT_EQ(std::system(("ip -n " + m.a.netns() + " addr add 10.79.23.3/24 dev qa").c_str()), 0);
    const run_result r = receive_beside_a_stray(m, "10.79.23.1",
                                                {"qel.multicast.send.enable=true", "qel.tcp.recv.enable=false",
                                                 "qel.unicast.recv.enable=false", "qel.rudp.recv.enable=false"},
                                                "UDP multicast", capture_seconds, "10.79.23.3");
    // About three switches a second.
    expect_pictures_kept(r, capture_seconds, 2L * capture_seconds);
}

}  // namespace
