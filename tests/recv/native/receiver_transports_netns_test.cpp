// A receiver whose stream request offers UDP unicast, on the paths a user meets: behind a NAT
// (a router machine that masquerades the receiver's side, plainly or with random ports), where
// nothing the sender sends by UDP unicast ever arrives, and on clean paths where it must keep
// UDP unicast: a 600 ms round trip, and a sender that sends nothing for a while.
//
// Named namespaces stand for the machines. The receiver runs in a process forked before the
// sender exists, which enters the receiver's machine; the test's own process enters the
// sender's and streams until the receiver is done. The receiver tells its outcome through a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/native/stream_between_machines.h"
#include "recv/scripted_sender.h"
#include "send/log_file.h"
#include "send/sender_fixture.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/uyvy_frame.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;
using namespace machines;

constexpr const char* sender_address = "10.77.41.1";
// On a link of the two machines' own (a NAT's router puts the receiver on another).
constexpr const char* receiver_address = "10.77.41.2";

std::string run_all(const std::vector<std::string>& commands) {
    for (const std::string& command : commands)
        if (std::string failure = test::run_commands({command.c_str()}); !failure.empty()) return failure;
    return {};
}

// The log line that says the receiver gave UDP unicast up for the control connection.
constexpr const char* fallback_words = "the video moves to the control connection";

// What a receiver of `config` got from the sender at `port`: its first video, `more` video frames
// after it, with `again` as many after a connection of its own made anew, the messages by each
// transport and the log. Empty when video came.
struct reception {
    std::string failure;
    double first_s = -1;
    std::int64_t by_udp = 0;
    std::int64_t by_control = 0;
    std::string log;
};

reception receive_video(std::uint16_t port, const std::string& config, int more, int again = 0) {
    reception out;
    test::temp_dir logs;
    if (logs.path().empty()) {
        out.failure = "no log directory";
        return out;
    }
    test::log_to_directory(logs.path());
    auto context = test::make_recv_context(config);
    context->logger = get_logger("qelr|unicast");
    const auto start = clock_type::now();
    {
        receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
        // The bounds only end a run that never gets there: today's tree never gets video at all.
        if (!video_frames(r, 1, 30s)) {
            out.failure = "no video in 30 s";
        } else {
            out.first_s = seconds_since(start);
            if (!video_frames(r, more, 60s)) out.failure = "video stopped after the first frame";
        }
        if (out.failure.empty() && again > 0) {
            r.drop_connection();
            if (!video_frames(r, again, 60s)) out.failure = "no video after the receiver connected again";
        }
        out.by_udp = r.received_over(recv_transport_type::udp_unicast);
        out.by_control = r.received_over(recv_transport_type::single_tcp);
    }
    out.log = test::log_file_through(context->logger, logs.path());
    return out;
}

std::string figures_of(const reception& r) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "first video %.2f s after the receiver started; video and audio messages by UDP unicast %lld, by "
                  "the control connection %lld",
                  r.first_s, static_cast<long long>(r.by_udp), static_cast<long long>(r.by_control));
    return text;
}

// ---- behind a NAT ----

struct nat_case {
    const char* name;
    // "masquerade", or "masquerade random" (the receiver's ports are rewritten at random).
    const char* masquerade;
    std::string sender_config;
    std::string receiver_config;
};

void PrintTo(const nat_case& c, std::ostream* out) { *out << c.name << " (" << c.masquerade << ")"; }

// The sender at 10.77.41.1 (its test fixture turns QUIC off), a router at 10.77.41.2 and 10.77.42.1 that masquerades what leaves
// towards the sender, the receiver at 10.77.42.2 behind it. The receiver reaches the sender; what
// the sender sends to the receiver's UDP (or TCP) ports finds no mapping at the router.
std::string behind_a_nat(const nat_case& c, std::string& figures) {
    test::plain_machine sender_machine("nsnd"), router("nrtr"), receiver_machine("nrcv");
    for (const auto* m : {&sender_machine, &router, &receiver_machine})
        if (!m->failure().empty()) return m->failure();
    const std::string& s = sender_machine.netns();
    const std::string& r = router.netns();
    const std::string& v = receiver_machine.netns();
    if (std::string failure = run_all({
            "ip -n " + r + " link add rs type veth peer name qs netns " + s,
            "ip -n " + r + " link add rv type veth peer name qv netns " + v,
            "ip -n " + s + " addr add " + sender_address + "/24 dev qs",
            "ip -n " + r + " addr add 10.77.41.2/24 dev rs",
            "ip -n " + r + " addr add 10.77.42.1/24 dev rv",
            "ip -n " + v + " addr add 10.77.42.2/24 dev qv",
            "ip -n " + s + " link set qs up",
            "ip -n " + r + " link set rs up",
            "ip -n " + r + " link set rv up",
            "ip -n " + v + " link set qv up",
            "ip -n " + v + " route add default via 10.77.42.1",
            "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1",
            "ip netns exec " + r + " nft add table ip qelnat",
            "ip netns exec " + r + " nft 'add chain ip qelnat post { type nat hook postrouting priority 100; }'",
            "ip netns exec " + r + " nft add rule ip qelnat post oifname rs " + c.masquerade,
        });
        !failure.empty())
        return failure;
    return stream_to_receiver(
        sender_machine, receiver_machine, {c.sender_config, true}, [] { return std::string(); },
        [&](std::uint16_t port, std::string& measured) {
            const reception got = receive_video(port, c.receiver_config, 60, 30);
            measured = figures_of(got) + "\n" + got.log;
            if (!got.failure.empty()) return got.failure;
            // The goal is video within 6 s; the bound is wide for a crowded machine, far below what
            // a receiver waiting for nothing ever gets.
            if (got.first_s > 10) return std::string("the first video came only after 10 s");
            if (got.by_control == 0) return std::string("no video by the control connection");
            if (got.log.find("NAT") == std::string::npos || got.log.find("firewall") == std::string::npos)
                return std::string("the log names no NAT or firewall");
            // The next connection to the sender takes the control connection at once.
            const std::size_t first = got.log.find(fallback_words);
            if (first == std::string::npos || got.log.find(fallback_words, first + 1) != std::string::npos ||
                got.log.find("not asking for UDP unicast for ") == std::string::npos)
                return std::string("the connection made anew waited for UDP unicast again");
            return std::string();
        },
        figures);
}

class UnicastBehindNatNetns : public ::testing::TestWithParam<nat_case> {};

// Today no video ever comes, with no word of why. The receiver gives UDP unicast up for the
// control connection once the request went unanswered for its allowance, says that a NAT or a
// firewall most likely drops it, and the 1080p60 stream goes on by the control connection; a
// connection made anew to that sender takes the control connection without the wait.
TEST_P(UnicastBehindNatNetns, VideoComesByTheControlConnectionWithinSecondsAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    const nat_case& c = GetParam();
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = behind_a_nat(c, f);
        std::fprintf(stderr, "%s: %s\n", c.name, f.substr(0, f.find('\n')).c_str());
        if (!result.empty()) return result + "\n" + f;
        return result;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnicastBehindNatNetns,
    ::testing::Values(
        // The receiver takes UDP unicast only.
        nat_case{"ReceiverTakesUdpUnicastOnly", "masquerade", R"("qel.unicast.send.enable": true)",
                 R"("qel.tcp.recv.enable": false, "qel.rudp.recv.enable": false, "qel.multicast.recv.enable": false)"},
        // The sender offers UDP unicast only; the receiver offers everything.
        nat_case{"SenderOffersUdpUnicastOnly", "masquerade random",
                 R"("qel.unicast.send.enable": true, "qel.tcp.send.enable": false)",
                 R"("qel.multicast.recv.enable": false)"}),
    [](const ::testing::TestParamInfo<nat_case>& info) { return std::string(info.param.name); });

// ---- clean paths ----

// A sender that offers UDP unicast only, and a receiver that must take it: video by UDP unicast
// and never a fallback, on a path of `round_trip` (0: a plain link), from a sender that first
// stays `quiet` (it says hello all the same).
std::string keeps_udp_unicast(std::chrono::milliseconds round_trip, std::chrono::milliseconds quiet,
                              std::string& figures) {
    test::plain_machine sender_machine("csnd"), receiver_machine("crcv");
    if (!sender_machine.failure().empty()) return sender_machine.failure();
    if (!receiver_machine.failure().empty()) return receiver_machine.failure();
    delayed_link link;
    const auto make_link = [&]() -> std::string {
        if (round_trip == 0ms)
            return test::link_machines(sender_machine, std::string(sender_address) + "/24", receiver_machine,
                                       std::string(receiver_address) + "/24");
        return link.make(sender_machine, sender_address, receiver_machine, receiver_address, round_trip);
    };
    const sender_plan plan{R"("qel.unicast.send.enable": true, "qel.tcp.send.enable": false)", false, quiet};
    const std::string result = stream_to_receiver(
        sender_machine, receiver_machine, plan, make_link,
        [](std::uint16_t port, std::string& measured) {
            const reception r = receive_video(port, R"("qel.multicast.recv.enable": false)", 30);
            measured = figures_of(r) + "\n" + r.log;
            if (!r.failure.empty()) return r.failure;
            if (r.by_udp == 0 || r.by_control != 0) return std::string("the video did not come by UDP unicast");
            if (r.log.find(fallback_words) != std::string::npos) return std::string("UDP unicast was given up");
            return std::string();
        },
        figures);
    link.relay.reset();
    return result;
}

TEST(UnicastCleanPathNetns, A600MsRoundTripKeepsUdpUnicast) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = keeps_udp_unicast(600ms, 0ms, f);
        std::fprintf(stderr, "600 ms round trip: %s\n", f.substr(0, f.find('\n')).c_str());
        if (!result.empty()) return result + "\n" + f;
        return result;
    }));
}

// Quiet for longer than the allowance of a plain link: its UDP unicast said hello when it was
// asked for the stream, and that answers the request.
TEST(UnicastCleanPathNetns, ASenderQuietAtFirstKeepsUdpUnicast) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = keeps_udp_unicast(0ms, 5s, f);
        std::fprintf(stderr, "quiet sender: %s\n", f.substr(0, f.find('\n')).c_str());
        if (!result.empty()) return result + "\n" + f;
        return result;
    }));
}

// ---- UDP unicast blocked for a while ----

// A firewall opened late (or a NAT mapping made late): every UDP datagram into the receiver's
// machine is dropped for the first `blocked_for` of a capture of `capture`, on a path of
// `round_trip` where the control connection has no room for 1080p60 (the sender closes it when
// its queue for the receiver fills). The control connection taken while UDP unicast is blocked
// must not be taken again and again: the video comes by UDP unicast once it gets through.
std::string unicast_blocked_at_first(std::chrono::milliseconds round_trip, std::chrono::seconds blocked_for,
                                     std::chrono::seconds capture, std::string& figures) {
    test::plain_machine sender_machine("bsnd"), receiver_machine("brcv");
    if (!sender_machine.failure().empty()) return sender_machine.failure();
    if (!receiver_machine.failure().empty()) return receiver_machine.failure();
    delayed_link link;
    const auto make_link = [&] {
        return link.make(sender_machine, sender_address, receiver_machine, receiver_address, round_trip);
    };
    const sender_plan plan{R"("qel.unicast.send.enable": true, "qel.tcp.send.enable": false)", true};
    const std::string result = stream_to_receiver(
        sender_machine, receiver_machine, plan, make_link,
        [&](std::uint16_t port, std::string& measured) -> std::string {
            if (std::string failure =
                    run_all({"nft add table inet qel_block",
                             "nft 'add chain inet qel_block in { type filter hook input priority 0; }'",
                             "nft add rule inet qel_block in meta l4proto udp drop"});
                !failure.empty())
                return failure;
            test::temp_dir logs;
            if (logs.path().empty()) return "no log directory";
            test::log_to_directory(logs.path());
            auto context = test::make_recv_context(R"("qel.multicast.recv.enable": false)");
            context->logger = get_logger("qelr|blocked");
            int frames = 0;
            double first_s = -1;
            double first_udp_s = -1;
            bool blocked = true;
            std::string failure;
            // The messages by each path in the capture's last quarter, when the video has long had
            // the time to come by UDP unicast once it got through.
            std::int64_t udp_late = 0;
            std::int64_t control_late = 0;
            const auto count_connections = [](const std::string& log) {
                int connections = 0;
                for (std::size_t at = log.find("connected to "); at != std::string::npos;
                     at = log.find("connected to ", at + 1))
                    ++connections;
                return connections;
            };
            // Where the capture's last quarter begins in the log, when UDP unicast has long been
            // through.
            const std::string late_mark = "the capture's last quarter begins";
            {
                const auto start = clock_type::now();
                const auto late = start + capture * 3 / 4;
                receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context,
                           {});
                std::int64_t udp_at_late = -1;
                std::int64_t control_at_late = 0;
                while (clock_type::now() < start + capture) {
                    if (blocked && clock_type::now() >= start + blocked_for) {
                        failure = run_all({"nft delete table inet qel_block"});
                        blocked = false;
                    }
                    if (udp_at_late < 0 && clock_type::now() >= late) {
                        log_printf(context->logger, log_level::info, "%s", late_mark.c_str());
                        udp_at_late = r.received_over(recv_transport_type::udp_unicast);
                        control_at_late = r.received_over(recv_transport_type::single_tcp);
                    }
                    if (first_udp_s < 0 && r.received_over(recv_transport_type::udp_unicast) > 0)
                        first_udp_s = seconds_since(start);
                    QELlib_video_frame_v2_t video{};
                    if (r.capture_v3(&video, nullptr, nullptr, 50) != recv_frame_type_video) continue;
                    r.free_video(&video);
                    if (++frames == 1) first_s = seconds_since(start);
                }
                udp_late = r.received_over(recv_transport_type::udp_unicast) - std::max<std::int64_t>(udp_at_late, 0);
                control_late = r.received_over(recv_transport_type::single_tcp) - control_at_late;
            }
            if (blocked) (void)run_all({"nft delete table inet qel_block"});
            const std::string log = test::log_file_through(context->logger, logs.path());
            const int connections = count_connections(log);
            const std::size_t late_at = log.find(late_mark);
            const int connections_late = late_at == std::string::npos ? -1 : count_connections(log.substr(late_at));
            char text[260];
            std::snprintf(
                text, sizeof text,
                "%d frames in %lld s, the first at %.1f s, the first by UDP unicast at %.1f s; %d "
                "connections, %d in the last quarter; in the last quarter, messages by UDP unicast %lld, by the control "
                "connection %lld",
                frames, static_cast<long long>(capture.count()), first_s, first_udp_s, connections, connections_late,
                static_cast<long long>(udp_late), static_cast<long long>(control_late));
            measured = std::string(text) + "\n" + log;
            if (!failure.empty()) return failure;
            // UDP unicast carries the video by the last quarter. (A crowded machine may lose enough
            // of a trial's datagrams to put UDP unicast off once more: it comes later, not never.)
            if (udp_late == 0 || control_late * 4 > udp_late)
                return "the video did not come by UDP unicast once it got through";
            // While UDP is blocked, a control connection its sender closes for want of room after it
            // brought pictures is made again at once (it shows what the path carries), at most about
            // once a second of the block; once UDP unicast is through and carries the video, the
            // receiver connects no more.
            const auto blocked_s = static_cast<int>(blocked_for.count());
            if (connections > blocked_s + 4 || connections_late != 0)
                return "the receiver connected again and again";
            return {};
        },
        figures);
    link.relay.reset();
    return result;
}

// The fallback comes at once, and was remembered for good: the control connection carried the
// 1080p60 stream as well as a 100 ms path lets it (a few frames a second) for the receiver's life,
// or its sender closed it for want of room and every later connection asked for it alone again.
// Now the verdict runs out, UDP unicast is tried again and carries the video once it gets
// through, and the control connection is not taken again after that.
TEST(UnicastBlockedAtFirstNetns, ControlConnectionWithoutRoomIsNotTakenAgainAndAgainAt1080p60) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    EXPECT_TRUE(test::run_in_child([&] {
        std::string f;
        const std::string result = unicast_blocked_at_first(100ms, 10s, 45s, f);
        std::fprintf(stderr, "UDP blocked for 10 s, 100 ms round trip: %s\n", f.substr(0, f.find('\n')).c_str());
        if (!result.empty()) return result + "\n" + f;
        return result;
    }));
}

}  // namespace
}  // namespace qel::reference::recv
