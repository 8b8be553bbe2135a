// A sender stopped with Ctrl-C while a receiver by address was connected, and started again at
// once, comes back on the port that receiver looks at, and the receiver has video again within
// seconds. The stopped sender's end of the connection waits out TIME-WAIT on that port, which
// must not push the new sender to the next one. The send example's own 1080p60 stream, in a
// namespace of the test's own, so that 5961 is the first port of the search.
//
// A receiver by name whose sender is killed and started again, on its port or on another, has
// video as soon after the sender's return as one by address: found over mDNS, or through the
// discovery server of the sender's machine, on each transport a user may leave it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::plain_machine;
using qel::test::status_frames;
using qel::test::unique_source_name;
using qel::test::wait_for_status_frames;

// About 2 s on a quiet machine (the receiver's next connection attempt, and the new sender's
// first frames); over 10 s beside a full load of other work under the sanitizers. The bound only
// keeps a crowded machine from failing: a sender on another port never gives video at all.
constexpr auto video_again_bound = 30s;

// Frames beyond those the receiver had counted when the new sender saw it connect: more than the
// receiver could still hold of the stopped sender's stream.
constexpr long frames_again = 30;

TEST(SenderRestartNetns, AReceiverByAddressHasVideoAgainSoonAfterTheSenderRestarts) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"senderrestart"};
    ASSERT_EQ(machine.failure(), "");
    const std::string name = unique_source_name();
    example_process first(QEL_SEND_EXAMPLE, {name}, {}, machine);
    ASSERT_TRUE(first.wait_for("listening\t5961\t", 30s)) << first.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600", "--status"}, {}, machine);
    ASSERT_TRUE(first.wait_for("connections\t1\t", 60s)) << first.output() << receiver.output();
    ASSERT_TRUE(wait_for_status_frames(receiver, 60, 60s)) << receiver.output();

    EXPECT_TRUE(first.finish(SIGINT, 30s)) << exit_code(first.status()) << "\n" << first.output();
    const auto restarted = std::chrono::steady_clock::now();
    example_process second(QEL_SEND_EXAMPLE, {name}, {}, machine);
    ASSERT_TRUE(second.wait_for("listening\t", 30s)) << second.output();
    EXPECT_TRUE(second.wait_for("listening\t5961\t", 1s)) << second.output();

    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(restarted + video_again_bound -
                                                                     std::chrono::steady_clock::now());
    };
    const bool reconnected = second.wait_for("connections\t1\t", left());
    const long counted = status_frames(receiver.output());
    const bool video_again = reconnected && wait_for_status_frames(receiver, counted + frames_again, left());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    RecordProperty("seconds_to_video_again", std::to_string(took));
    EXPECT_TRUE(video_again) << "after " << took << " s: the new sender " << (reconnected ? "has" : "has not")
                             << " seen the receiver\nnew sender:\n"
                             << second.output() << "\nreceiver:\n"
                             << receiver.output();
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    EXPECT_TRUE(second.finish(SIGINT, 30s)) << second.output();
}

// How a receiver by name finds its sender, and whether the sender comes back on its port.
enum class finding { mdns, discovery_server };
enum class return_port { same, other };

struct by_name_case {
    const char* name;
    finding found_by;
    // The receivers' settings: the transports they offer.
    std::vector<std::string> receiver_settings;
    return_port port;
};

// Two machines linked, the sender on a (10.79.12.1) and the receivers on b, both routing
// multicast to the link; with Avahi daemons for mDNS, without for the discovery server.
struct restart_machines {
    explicit restart_machines(finding found_by) {
        if (found_by == finding::mdns) {
            mdns_a.emplace("qelrsta");
            mdns_b.emplace("qelrstb");
            failure = !mdns_a->failure().empty() ? mdns_a->failure() : mdns_b->failure();
            if (failure.empty()) failure = qel::test::link_machines(*mdns_a, "10.79.12.1/24", *mdns_b, "10.79.12.2/24");
            a_netns = mdns_a->netns(), b_netns = mdns_b->netns();
            a_bus = mdns_a->bus_address(), b_bus = mdns_b->bus_address();
        } else {
            plain_a.emplace("rsta");
            plain_b.emplace("rstb");
            failure = !plain_a->failure().empty() ? plain_a->failure() : plain_b->failure();
            if (failure.empty())
                failure = qel::test::link_machines(*plain_a, "10.79.12.1/24", *plain_b, "10.79.12.2/24");
            a_netns = plain_a->netns(), b_netns = plain_b->netns();
            a_bus = b_bus = plain_a->bus_address();
        }
        for (const auto& [netns, device] : {std::pair{a_netns, "qa"}, std::pair{b_netns, "qb"}}) {
            if (!failure.empty()) break;
            const std::string route = "ip -n " + netns + " route add 224.0.0.0/4 dev " + device;
            if (std::system(route.c_str()) != 0) failure = "command failed: " + route;
        }
    }
    std::optional<avahi_machine> mdns_a, mdns_b;
    std::optional<plain_machine> plain_a, plain_b;
    std::string a_netns, b_netns, a_bus, b_bus, failure;
};

// How long the killed sender stays away: long enough for every list of it to have dropped it,
// and for a finder's reconnections to its machine to have grown apart.
constexpr auto sender_away = 7500ms;

// How much later than the receiver by address the one by name may have video again: it learns of
// the sender from a list (its finder's, or that of the discovery server it asks every second)
// that it reads every half second, and the status lines that show the video come once a second.
// Before, a receiver by name through a discovery server took 9 s longer.
constexpr double by_name_lag_s = 3.0;

// One receiver whose video is waited for: the seconds from the start of the wait until its status
// lines counted frames_again more video frames than at the start; none when they did not in time.
struct video_watch {
    example_process* receiver;
    long frames = 0;
    std::optional<double> seconds;
};

// Reads what the receivers wrote so far, so that their counts are those of now.
void read_pending(std::vector<video_watch>& watches) {
    for (video_watch& w : watches)
        while (w.receiver->wait_for(" fps ", 20ms, w.receiver->output().size())) {}
}

// Several receivers are watched at once, each timed from `from`.
void watch_video(std::vector<video_watch>& watches, std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point deadline) {
    read_pending(watches);
    for (video_watch& w : watches) w.frames = std::max(0L, status_frames(w.receiver->output())) + frames_again;
    for (;;) {
        bool waiting = false;
        for (video_watch& w : watches) {
            if (w.seconds) continue;
            if (status_frames(w.receiver->output()) >= w.frames)
                w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
            else
                waiting = true;
        }
        if (!waiting || std::chrono::steady_clock::now() >= deadline) return;
        for (video_watch& w : watches)
            if (!w.seconds) w.receiver->wait_for(" fps ", 20ms, w.receiver->output().size());
    }
}

// A program that holds a TCP port of a machine, listening (none for port 0). It takes the port
// over the killed sender's connections in TIME-WAIT, as the sender itself would.
struct port_holder {
    int fd = -1;
    port_holder(const std::string& netns, std::uint16_t port) {
        if (port == 0) return;
        std::thread([&] {
            if (!qel::test::enter_netns(netns)) return;
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(port);
            if (fd >= 0 &&
                (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 16) != 0)) {
                ::close(fd);
                fd = -1;
            }
        }).join();
    }
    ~port_holder() {
        if (fd >= 0) ::close(fd);
    }
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;
};

class SenderRestartByNameNetns : public ::testing::TestWithParam<by_name_case> {};

// Beside the receiver by name, one by address at the port the sender comes back on: the time it
// takes is what the network and the transport cost, and the one by name may take little more.
TEST_P(SenderRestartByNameNetns, AReceiverByNameHasVideoAgainAsSoonAsOneByAddress) {
    const by_name_case& c = GetParam();
    if (c.found_by == finding::mdns) {
        QEL_SKIP_WITHOUT_AVAHI_NETNS();
    } else {
        QEL_SKIP_WITHOUT_NETNS();
    }
    restart_machines m(c.found_by);
    ASSERT_EQ(m.failure, "");
    qel::test::temp_dir logs;
    const std::vector<std::string> logging = {"qel.log.enable=true", "qel.log.level=info",
                                              "qel.log.dir=" + logs.path()};
    std::vector<std::string> sending = {"qel.multicast.send.enable=true"};
    sending.insert(sending.end(), logging.begin(), logging.end());
    const std::string name = unique_source_name();
    auto first = std::make_unique<example_process>(QEL_SEND_EXAMPLE, std::vector<std::string>{name}, sending, m.a_netns,
                                                   m.a_bus);
    const std::string full_name = qel::test::wait_for_published_name(*first);
    ASSERT_NE(full_name, "") << first->output();
    ASSERT_TRUE(first->wait_for("listening\t5961\t", 30s)) << first->output();
    std::vector<std::string> receiving = c.receiver_settings;
    receiving.insert(receiving.end(), logging.begin(), logging.end());
    std::vector<std::string> by_name_settings = receiving;
    if (c.found_by == finding::discovery_server) by_name_settings.push_back("qel.networks.ips=10.79.12.1");
    const std::string back_port = c.port == return_port::same ? "5961" : "5962";
    example_process by_name(QEL_RECV_EXAMPLE, {"-n", full_name, "-t", "600", "--status"}, by_name_settings, m.b_netns,
                            m.b_bus);
    example_process by_address(QEL_RECV_EXAMPLE, {"-a", "10.79.12.1:" + back_port, "-t", "600", "--status"}, receiving,
                               m.b_netns, m.b_bus);
    const std::string connected = c.port == return_port::same ? "connections\t2\t" : "connections\t1\t";
    ASSERT_TRUE(first->wait_for(connected, 60s)) << first->output() << by_name.output();
    ASSERT_TRUE(wait_for_status_frames(by_name, 60, 60s)) << by_name.output();

    ::kill(first->pid(), SIGKILL);
    first->finish(0, 10s);
    first.reset();
    std::this_thread::sleep_for(sender_away);
    // Another program takes the port first: the sender comes back on the next.
    port_holder holder(m.a_netns, c.port == return_port::other ? 5961 : 0);
    ASSERT_TRUE(c.port == return_port::same || holder.fd >= 0);
    example_process second(QEL_SEND_EXAMPLE, {name}, sending, m.a_netns, m.a_bus);
    ASSERT_TRUE(second.wait_for("listening\t" + back_port + "\t", 30s)) << second.output();
    const auto back = std::chrono::steady_clock::now();
    std::vector<video_watch> watches{{&by_name, 0, std::nullopt}, {&by_address, 0, std::nullopt}};
    watch_video(watches, back, back + video_again_bound);
    const std::optional<double> named = watches[0].seconds, addressed = watches[1].seconds;
    std::printf("[ timing   ] %s: video again by name %.2f s, by address %.2f s after the sender's return\n", c.name,
                named.value_or(-1), addressed.value_or(-1));
    RecordProperty("seconds_to_video_again_by_name", std::to_string(named.value_or(-1)));
    RecordProperty("seconds_to_video_again_by_address", std::to_string(addressed.value_or(-1)));
    const auto everything = [&] {
        return "\nnew sender:\n" + second.output() + "\nby name:\n" + by_name.output() + "\nby address:\n" +
               by_address.output() + "\nlogs:\n" + qel::test::read_logs(logs.path());
    };
    ASSERT_TRUE(addressed) << "no video again by address" << everything();
    ASSERT_TRUE(named) << "no video again by name" << everything();
    EXPECT_LE(*named, *addressed + by_name_lag_s) << everything();
    EXPECT_TRUE(by_name.finish(SIGINT, 30s)) << by_name.output();
    EXPECT_TRUE(by_address.finish(SIGINT, 30s)) << by_address.output();
    EXPECT_TRUE(second.finish(SIGINT, 30s)) << second.output();
}

const std::vector<std::string> multicast_only = {"qel.tcp.recv.enable=false", "qel.unicast.recv.enable=false",
                                                 "qel.rudp.recv.enable=false"};
const std::vector<std::string> quic_only = {"qel.tcp.recv.enable=false", "qel.unicast.recv.enable=false",
                                            "qel.multicast.recv.enable=false"};

INSTANTIATE_TEST_SUITE_P(, SenderRestartByNameNetns,
                         ::testing::Values(by_name_case{"DiscoveryServerMulticastSamePort", finding::discovery_server,
                                                        multicast_only, return_port::same},
                                           by_name_case{"DiscoveryServerQuicOtherPort", finding::discovery_server,
                                                        quic_only, return_port::other},
                                           by_name_case{"MdnsMulticastSamePort", finding::mdns, multicast_only,
                                                        return_port::same},
                                           by_name_case{"MdnsDefaultOtherPort", finding::mdns, {}, return_port::other}),
                         [](const ::testing::TestParamInfo<by_name_case>& info) { return info.param.name; });

}  // namespace
