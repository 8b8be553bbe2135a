// A receiver whose path changes under it while its sender answers, at the stream size a user
// sends (qel-send's 1080p60 picture), as the tools show it: a path that stops is left within
// seconds for one that works, and said so; trials of a transport on a second connection cost the
// picture nothing; a sender that is stopped takes no verdict and costs the receiver no CPU; a
// path with too little room is said, with reconnections further and further apart; a path that
// comes back slower is connected to again.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "e2e/nft_machines.h"
#include "network/udp/tun_relay.h"
#include "support/config_env.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::add_firewall;
using qel::test::example_process;
using qel::test::nft_missing;
using qel::test::plain_machine;
using qel::test::two_machines;
using qel::test::unique_source_name;

// The lines of the output that hold `part`.
std::vector<std::string> lines_holding(const std::string& output, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

// The time "qel-recv: at T s" of a line of the example's; -1 when it has none.
double said_at(const std::string& line) {
    double when = -1;
    return std::sscanf(line.c_str(), "qel-recv: at %lf s", &when) == 1 ? when : -1;
}

// The CPU time a process took so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command's name, which may hold blanks, closed by its ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoll(field);
        if (i == 15) system = std::stoll(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string everything(const example_process& receiver, const example_process& sender) {
    return "\nreceiver:\n" + receiver.output() + "\nsender:\n" + sender.output();
}

// ---- a path that stops while the sender answers ----

struct stop_case {
    const char* name;
    std::vector<std::string> sender_settings;
    const char* rule;  // on the receiver's input, once the video flows
    const char* path;  // as the receiver names it
    double longest_gap_s;
};

class PathStopsNetns : public ::testing::TestWithParam<stop_case> {};

// The path stops 3 s into the stream (a firewall rule added later, a NAT mapping that expired)
// while the control connection goes on: the video is back within the bound, by the
// control connection and then whatever the firewall lets through; the receiver says that the
// path stopped while the sender still sends, before the video is back, and never that the
// sender no longer answers.
TEST_P(PathStopsNetns, TheVideoIsBackWithinSecondsAndThePathIsNamed) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    const stop_case& c = GetParam();
    two_machines m{"qelps", "10.79.31"};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()}, c.sender_settings, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.31.1:5961", "-t", "600", "--status"}, {}, m.b);
    // Three seconds of video first (a wide bound: the first frame comes in well under a second).
    ASSERT_TRUE(qel::test::wait_for_status_frames(receiver, 180, 60s)) << everything(receiver, sender);
    ASSERT_EQ(add_firewall(m.b, "input", c.rule), "");
    const std::size_t blocked = receiver.output().size();
    // The video comes back (a bound only a receiver that never leaves the path reaches), and runs
    // a few seconds more: a trial of the next transport, or a second one, costs nothing.
    const bool back = receiver.wait_for("video back after", 60s, blocked);
    if (back) {
        const std::size_t after = receiver.output().size();
        qel::test::wait_for_status_frames(receiver, qel::test::status_frames(receiver.output()) + 300, 60s);
        EXPECT_EQ(receiver.output().find("video back after", after), std::string::npos)
            << "the video stopped again" << everything(receiver, sender);
    }
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    ASSERT_TRUE(back) << everything(receiver, sender);
    const std::string output = receiver.output().substr(blocked);
    const std::vector<std::string> said =
        lines_holding(output, std::string(c.path) + " stopped while the sender still sends");
    ASSERT_EQ(said.size(), 1u) << everything(receiver, sender);
    const std::vector<std::string> backs = lines_holding(output, "video back after");
    ASSERT_FALSE(backs.empty());
    // The cause is on the screen before the video back. (Its time may be a frame or two after
    // the video's own: the sender may take the control connection itself as the path stops,
    // and its first frames come before the receiver sees the transport change.)
    EXPECT_LT(output.find(said[0]), output.find(backs[0]))
        << "the cause came after the video" << everything(receiver, sender);
    EXPECT_LE(said_at(said[0]), said_at(backs[0]) + 0.3) << everything(receiver, sender);
    double without = -1;
    ASSERT_EQ(std::sscanf(backs[0].c_str() + backs[0].find("video back after"), "video back after %lf s", &without), 1);
    std::printf("[ figures  ] %s: %.1f s without video\n", c.name, without);
    EXPECT_LE(without, c.longest_gap_s) << everything(receiver, sender);
    EXPECT_EQ(output.find("no longer answers"), std::string::npos) << everything(receiver, sender);
    EXPECT_NE(receiver.output().find("\treconnections 0"), std::string::npos) << everything(receiver, sender);
    // Each picture shown once and in order, across the moves from one connection to another.
    EXPECT_NE(receiver.output().find("\trestarts 0\t"), std::string::npos) << everything(receiver, sender);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathStopsNetns,
    ::testing::Values(
        stop_case{"UdpUnicast",
                  {"qel.unicast.send.enable=true", "qel.rudp.send.enable=false", "qel.tcp.send.enable=false"},
                  "meta l4proto udp drop",
                  "UDP unicast",
                  4.0},
        stop_case{"Quic", {}, "meta l4proto udp drop", "QUIC", 4.0},
        stop_case{"Multicast", {"qel.multicast.send.enable=true"}, "ip daddr 224.0.0.0/4 drop", "multicast", 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- make before break ----

// Multicast blocked for good from 3 s in: after the first verdict the groups are tried again on a
// second connection (10 s later, then 20 s) while QUIC carries the picture, and no trial blanks it.
TEST(PathTrialsNetns, GroupsBlockedForGoodAreTriedWithoutALossOfVideo) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelpt", "10.79.32"};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()}, {"qel.multicast.send.enable=true"}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    qel::test::temp_dir logs;
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.32.1:5961", "-t", "600", "--status"},
                             {"qel.log.enable=true", "qel.log.level=info", "qel.log.dir=" + logs.path()}, m.b);
    ASSERT_TRUE(qel::test::wait_for_status_frames(receiver, 180, 60s)) << everything(receiver, sender);
    ASSERT_EQ(add_firewall(m.b, "input", "ip daddr 224.0.0.0/4 drop"), "");
    const std::size_t blocked = receiver.output().size();
    ASSERT_TRUE(receiver.wait_for("video back after", 60s, blocked)) << everything(receiver, sender);
    const std::size_t back = receiver.output().size();
    // Two trials of the groups: 10 s after the verdict, then 20 s after the first (a bound only a
    // receiver that never tries them again reaches).
    const auto trials = [&] {
        const std::string log = qel::test::read_logs(logs.path());
        std::size_t count = 0;
        for (auto at = log.find("multicast, tried on a second connection"); at != std::string::npos;
             at = log.find("multicast, tried on a second connection", at + 1))
            ++count;
        return count;
    };
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (trials() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    EXPECT_GE(trials(), 2u) << everything(receiver, sender) << qel::test::read_logs(logs.path());
    EXPECT_EQ(receiver.output().find("video back after", back), std::string::npos)
        << "a trial cost the video" << everything(receiver, sender);
    EXPECT_EQ(receiver.output().find("no video for", back), std::string::npos) << everything(receiver, sender);
    EXPECT_NE(receiver.output().find("\trestarts 0\t"), std::string::npos) << everything(receiver, sender);
}

// ---- a sender that is stopped ----

// Multicast given up, then the sender's process stopped (SIGSTOP) for 20 s, through the verdict's
// expiry: its kernel still answers, so the receiver keeps the connection, takes no verdict of any
// path, and waits without using the CPU; the video is back when the sender goes on.
TEST(PathPausedSenderNetns, AStoppedSenderCostsNoCpuAndTakesNoVerdict) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelpp", "10.79.33"};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()}, {"qel.multicast.send.enable=true"}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.33.1:5961", "-t", "600", "--status"}, {}, m.b);
    ASSERT_TRUE(qel::test::wait_for_status_frames(receiver, 120, 60s)) << everything(receiver, sender);
    ASSERT_EQ(add_firewall(m.b, "input", "ip daddr 224.0.0.0/4 drop"), "");
    const std::size_t blocked = receiver.output().size();
    ASSERT_TRUE(receiver.wait_for("video back after", 60s, blocked)) << everything(receiver, sender);
    // Now on the next transport, with the groups' verdict running (10 s): the sender stops for 20 s.
    qel::test::wait_for_status_frames(receiver, qel::test::status_frames(receiver.output()) + 60, 30s);
    const std::size_t stopped_at = receiver.output().size();
    ASSERT_EQ(::kill(sender.pid(), SIGSTOP), 0);
    const double cpu_before = cpu_seconds(receiver.pid());
    std::this_thread::sleep_for(20s);
    const double cpu = cpu_seconds(receiver.pid()) - cpu_before;
    ::kill(sender.pid(), SIGCONT);
    const bool back = receiver.wait_for("video back after", 60s, stopped_at);
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    std::printf("[ figures  ] the receiver took %.2f s of CPU in the 20 s its sender was stopped\n", cpu);
    // Its status line once a second and its keep-alive; a spinning thread takes the whole 20 s.
    EXPECT_LT(cpu, 4.0) << everything(receiver, sender);
    EXPECT_TRUE(back) << everything(receiver, sender);
    const std::string during = receiver.output().substr(stopped_at);
    for (const char* verdict :
         {"stopped while the sender still sends", "nothing came by", "lost ", "no longer answers"})
        EXPECT_EQ(during.find(verdict), std::string::npos) << verdict << everything(receiver, sender);
    EXPECT_NE(receiver.output().find("\treconnections 0"), std::string::npos) << everything(receiver, sender);
}

// ---- a path with too little room ----

// The sender's link limited to 12 Mbit/s, well below the stream (and below what a sanitized
// sender on a crowded machine still sends), which the control connection alone carries: the
// sender closes the connection as its queue fills. The receiver says once that the path carries
// less than the stream needs, and how much, and makes the connection again at once each time:
// the picture shows what the link carries, with no pause of seconds.
TEST(PathNoRoomNetns, AConnectionClosedForWantOfRoomIsSaidOnceAndMadeAgainAtOnce) {
    QEL_SKIP_WITHOUT_NETNS();
    two_machines m{"qelpr", "10.79.34"};
    ASSERT_EQ(m.failure, "");
    const std::string limit =
        "ip netns exec " + m.a.netns() + " tc qdisc add dev qa root tbf rate 12mbit burst 64kbit latency 400ms";
    std::fflush(nullptr);
    if (std::system(limit.c_str()) != 0) GTEST_SKIP() << "no tbf queueing discipline here";
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()},
                           {"qel.rudp.send.enable=false", "qel.tcp.send.enable=false"}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.34.1:5961", "-t", "40"}, {}, m.b);
    receiver.finish(0, 120s);
    sender.finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    std::size_t said = 0;
    for (std::size_t at = output.find("the path carries less than the stream needs"); at != std::string::npos;
         at = output.find("the path carries less than the stream needs", at + 1))
        ++said;
    const double reconnections = qel::test::summary_number(output, "reconnections");
    const double gap = qel::test::summary_number(output, "gap");
    std::printf("[ figures  ] longest time without video %.2f s, %.0f reconnections in 40 s\n", gap, reconnections);
    // The sender closed connections as its queue filled (a sender too slow to fill even this
    // link closes none, and nothing is to be said).
    if (reconnections >= 2) {
        EXPECT_EQ(said, 1u) << everything(receiver, sender);
    } else {
        EXPECT_LE(said, 1u) << everything(receiver, sender);
    }
    // Each connection made again at once costs a moment; pauses that grow (1, 2, 4, 8, 16 s) cost
    // the picture seconds at a time. A crowded machine stretches a moment, not to seconds.
    EXPECT_GE(gap, 0.0) << everything(receiver, sender);
    EXPECT_LT(gap, 4.0) << everything(receiver, sender);
}

// ---- paths with a delay ----

// Two machines joined by a relay that delays every packet (and can drop all of them), made in the
// sender's machine with one end moved to the receiver's.
struct relayed_machines {
    plain_machine a;
    plain_machine b;
    std::unique_ptr<qel::test::udp::tun_relay> relay;
    std::string failure;
    // With `multicast`, both machines route the groups to the relay.
    relayed_machines(const std::string& name, const std::string& subnet, std::chrono::microseconds delay,
                     bool multicast = false)
        : a{name + "a"}, b{name + "b"} {
        failure = !a.failure().empty() ? a.failure() : b.failure();
        if (!failure.empty()) return;
        const std::string near = name + "0", far = name + "1";
        std::thread([&] {
            if (qel::test::enter_netns(a.netns()))
                relay = std::make_unique<qel::test::udp::tun_relay>(near.c_str(), far.c_str(), delay);
        }).join();
        if (!relay) {
            failure = "no relay";
            return;
        }
        if (!relay->failure().empty()) {
            failure = relay->failure();
            return;
        }
        for (const std::string& command :
             {"ip -n " + a.netns() + " link set " + far + " netns " + b.netns(),
              "ip -n " + a.netns() + " addr add " + subnet + ".1/24 dev " + near,
              "ip -n " + a.netns() + " link set " + near + " txqueuelen 20000 up",
              "ip -n " + b.netns() + " addr add " + subnet + ".2/24 dev " + far,
              "ip -n " + b.netns() + " link set " + far + " txqueuelen 20000 up",
              multicast ? "ip -n " + a.netns() + " route add 224.0.0.0/4 dev " + near : "",
              multicast ? "ip -n " + b.netns() + " route add 224.0.0.0/4 dev " + far : ""}) {
            if (command.empty()) continue;
            std::fflush(nullptr);
            if (std::system(command.c_str()) != 0) {
                failure = "command failed: " + command;
                return;
            }
        }
    }
};

// UDP into the receiver dropped for the first 10 s of a path of 300 ms each way, the sender
// offering UDP unicast and the control connection: the control connection cannot carry the
// stream that far, and the video comes by UDP unicast once it is let in; from the first frame on
// the picture runs without a gap of more than a moment.
TEST(PathLongNetns, UdpBlockedAtFirstOnALongPathLeavesNoGapOnceTheVideoCame) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    relayed_machines m{"qpl", "10.79.35", 300ms};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()},
                           {"qel.unicast.send.enable=true", "qel.rudp.send.enable=false", "qel.tcp.send.enable=false"},
                           m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    ASSERT_EQ(add_firewall(m.b, "input", "meta l4proto udp drop"), "");
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.35.1:5961", "-t", "30"}, {}, m.b);
    std::this_thread::sleep_for(10s);
    std::fflush(nullptr);
    ASSERT_EQ(std::system(("ip netns exec " + m.b.netns() + " nft delete table inet qelfw").c_str()), 0);
    receiver.finish(0, 120s);
    sender.finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    const double gap = qel::test::summary_number(output, "gap");
    const double first = qel::test::summary_number(output, "first");
    std::printf("[ figures  ] first frame at %.1f s, longest gap %.2f s after it\n", first, gap);
    ASSERT_GT(first, 0) << everything(receiver, sender);
    EXPECT_LE(gap, 1.5) << everything(receiver, sender);
}

// Multicast through a relay whose delay goes from nothing to 1.2 s each way for 4 s and back,
// three times (a queue that fills and drains, a radio hop): each time the delay falls, the newer
// datagrams overtake the 1.2 s of the stream still held. The late pictures are not shown after
// the newer ones (the numbering never goes back), no more of them go missing than the 1.2 s the
// path held back each time (about 72 pictures a swing; the bound leaves a busy machine room for
// its own drops), and being late is not taken for a loss of the groups.
TEST(PathDelaySwingNetns, PicturesStayInOrderAndTheGroupsAreKeptThroughSwingsOfDelay) {
    QEL_SKIP_WITHOUT_NETNS();
    relayed_machines m{"qds", "10.79.37", 0us, true};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()}, {"qel.multicast.send.enable=true"}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    qel::test::temp_dir logs;
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.37.1:5961", "-t", "600", "--status"},
                             {"qel.log.enable=true", "qel.log.level=info", "qel.log.dir=" + logs.path()}, m.b);
    // The library writes its log out every few seconds: the bound is wide.
    ASSERT_TRUE(qel::test::wait_logged(logs.path(), {"receiving via UDP multicast"}, 60s))
        << everything(receiver, sender);
    ASSERT_TRUE(qel::test::wait_for_status_frames(receiver, 60, 60s)) << everything(receiver, sender);
    for (int swing = 0; swing < 3; ++swing) {
        m.relay->set_delay(1200ms);
        std::this_thread::sleep_for(4s);
        m.relay->set_delay(0us);
        // The held second drains, then the stream runs on time for a while.
        std::this_thread::sleep_for(4s);
    }
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    const std::string log = qel::test::read_logs(logs.path());
    qel::test::numbering n;
    ASSERT_TRUE(qel::test::parse_numbering(receiver.output(), n)) << everything(receiver, sender);
    std::printf("[ figures  ] restarts %ld, %ld of %ld pictures missing, %s\n", n.restarts, n.missing,
                n.last - n.first + 1,
                log.find("multicast lost") == std::string::npos ? "no loss verdict" : "a loss verdict");
    EXPECT_EQ(n.restarts, 0) << everything(receiver, sender);
    EXPECT_LE(n.missing, 500) << everything(receiver, sender);
    EXPECT_EQ(log.find("multicast lost"), std::string::npos) << log;
    EXPECT_EQ(receiver.output().find("multicast lost"), std::string::npos) << everything(receiver, sender);
}

// A receiver by address on a 2 ms path, which goes down for 15 s (the connection is lost) and
// comes back at 300 ms each way (a failover to a slower link): connect attempts that time out
// lengthen, and the video is back within seconds of the path's return.
TEST(PathLongNetns, APathThatComesBackSlowerIsConnectedToAgain) {
    QEL_SKIP_WITHOUT_NETNS();
    relayed_machines m{"qpg", "10.79.36", 1ms};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()}, {}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.36.1:5961", "-t", "600", "--status"}, {}, m.b);
    ASSERT_TRUE(qel::test::wait_for_status_frames(receiver, 120, 60s)) << everything(receiver, sender);
    m.relay->set_down(true);
    // Long enough that the connection is given up (the one limit of a silent peer, 10 s).
    ASSERT_TRUE(receiver.wait_for("no sender at 10.79.36.1:5961", 60s)) << everything(receiver, sender);
    EXPECT_NE(receiver.output().find("connects to it time out"), std::string::npos) << everything(receiver, sender);
    std::this_thread::sleep_for(5s);
    const std::size_t down = receiver.output().size();
    m.relay->set_delay(300ms);
    m.relay->set_down(false);
    const auto returned = std::chrono::steady_clock::now();
    const bool back = receiver.wait_for("video back after", 60s, down);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count();
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    std::printf("[ figures  ] video back %.1f s after the path came back at 300 ms each way\n", after);
    ASSERT_TRUE(back) << everything(receiver, sender);
    // A few attempts of up to 4 s, the greeting and the QUIC handshake over a 600 ms round trip.
    EXPECT_LE(after, 12.0) << everything(receiver, sender);
}

}  // namespace
