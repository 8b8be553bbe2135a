// A host on the sender's segment that sends as the sender: from the sender's own address and port
// (a raw socket), datagrams of the stream's id numbered far ahead of the stream, in bursts. It
// watches the stream go by to learn the id, the number and where the datagrams go; every 100 ms
// it sends 8 datagrams in a row 12,000 numbers ahead of the newest it saw, valid in form. A burst
// of 8 in a row confirmed a jump there, and the stream came back only after 512 datagrams of its
// own: most pictures were lost until the receiver gave the transport up. The receiver keeps its
// transport and the pictures keep coming, by multicast and by UDP unicast alike. And a sender
// whose datagrams leave by two of its addresses in turn (a NAT with a pool of addresses) loses
// none to the receiver's filter of its sources.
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
#include "support/command_output.h"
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
    // Last: it starts once everything it uses is made.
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
// its bursts until the capture ends; or, given `second_address`, the sender's UDP datagrams leave
// by that address of its own a thousand at a time, by the other the next thousand (about 0.3 s
// of the stream each), as a NAT with a pool of addresses may send a flow: a rule on a's way out
// rewrites their source, and `bursts` counts the datagrams it rewrote.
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
        result.failure =
            qel::test::add_firewall(m.a, "output",
                                    "meta l4proto udp ip saddr " + sender_address +
                                        " numgen inc mod 2000 < 1000 counter ip saddr set " + second_address);
        if (!receiver.finish(0, std::chrono::seconds(seconds + 90)) && result.failure.empty())
            result.failure = "the receiver did not end cleanly, wait status " + std::to_string(receiver.status());
        for (const std::string& line :
             qel::test::lines_of("ip netns exec " + m.a.netns() + " nft list chain inet qelfw filter")) {
            const std::size_t counter = line.find("counter packets ");
            if (counter != std::string::npos) result.bursts = std::atol(line.c_str() + counter + 16);
        }
    }
    if (!sender.finish(SIGTERM, 30s) && result.failure.empty()) result.failure = "the sender did not end cleanly";
    result.receiver_output = receiver.output();
    result.logs = qel::test::read_logs(logs.path());
    return result;
}

// What the capture lost: at most 5 % of the pictures the sender numbered in it, a busy machine's
// own drops included; and the bursts (or datagrams rewritten) went out, at least `least_bursts`.
void expect_pictures_kept(const run_result& r, long least_bursts) {
    ASSERT_EQ(r.failure, "") << everything(r);
    EXPECT_GE(r.bursts, least_bursts) << everything(r);
    qel::test::numbering n;
    ASSERT_TRUE(qel::test::parse_numbering(r.receiver_output, n)) << everything(r);
    const long sent = n.last - n.first + 1;
    EXPECT_GT(sent, 0) << everything(r);
    EXPECT_LE(20 * n.missing, sent) << n.missing << " of " << sent << " pictures missing" << everything(r);
    std::fprintf(stderr, "%ld of %ld pictures missing beside %ld bursts (or datagrams rewritten)\n", n.missing, sent,
                 r.bursts);
}

constexpr int capture_seconds = 20;

struct stray_case {
    const char* transport;
    const char* machines;
    const char* subnet;
    std::vector<std::string> settings;
};

class StraySenderTransportNetns : public ::testing::TestWithParam<stray_case> {};

TEST_P(StraySenderTransportNetns, BurstsAsTheSenderCostNoPictures) {
    QEL_SKIP_WITHOUT_NETNS();
    const stray_case& c = GetParam();
    two_machines m{c.machines, c.subnet};
    ASSERT_EQ(m.failure, "");
    const run_result r =
        receive_beside_a_stray(m, std::string(c.subnet) + ".1", c.settings, c.transport, capture_seconds);
    // About ten bursts a second.
    expect_pictures_kept(r, 5L * capture_seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, StraySenderTransportNetns,
    ::testing::Values(stray_case{"UDP multicast",
                                 "qelstraym",
                                 "10.79.21",
                                 {"qel.multicast.send.enable=true", "qel.tcp.recv.enable=false",
                                  "qel.unicast.recv.enable=false", "qel.rudp.recv.enable=false"}},
                      stray_case{"UDP unicast",
                                 "qelstrayu",
                                 "10.79.22",
                                 {"qel.unicast.send.enable=true", "qel.tcp.recv.enable=false",
                                  "qel.rudp.recv.enable=false", "qel.multicast.recv.enable=false"}}),
    [](const ::testing::TestParamInfo<stray_case>& info) {
        return std::string(info.param.transport).find("multicast") != std::string::npos ? "Multicast" : "UdpUnicast";
    });

// A sender whose datagrams leave now by its address, now by another of its own, about every 0.3 s,
// by multicast: those from the other address go on with its numbering, and are taken. At most 5 %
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
    // Both addresses in turn, several times over.
    expect_pictures_kept(r, 4000);
}

}  // namespace
