// The receive example's line when no video came, where the cause is at the sender's end:
// a sender that closes the connection before it greets, a port where nothing greets, each
// listing of a name and what answers there, and, once a sender greeted, the transports the
// video can have come by, each with the setting that turns it off, or, where audio came, a
// slow start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "e2e/discovery_relay.h"
#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "e2e/scripted_listener.h"
#include "support/fork_child.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/test_receiver.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::first_line;
using qel::test::verdict_line;
using qel::test::enter_netns;
using qel::test::plain_machine;
using qel::test::relay_settings;
using qel::test::scripted_listener;
using qel::test::unique_source_name;

sockaddr_in ipv4_endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr);
    return endpoint;
}

// A TCP connection made from a machine (on a thread that enters its namespace); -1 when it fails.
int connect_in(const std::string& netns, const std::string& address, std::uint16_t port) {
    int connected = -1;
    std::thread([&] {
        if (!enter_netns(netns)) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = ipv4_endpoint(address, port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            connected = fd;
        else if (fd >= 0)
            ::close(fd);
    }).join();
    return connected;
}

// The line when the sender there closed the connection before it greeted, and what to do.
const std::string closed_before_greeting = " closed the connection before greeting";
const std::string close_the_others = "; close other receivers here (see ";

struct not_greeted_case {
    const char* name;
    scripted_listener::answer answer;
    std::string found;   // what follows the address on the line
    std::string remedy;  // what to do, further on
};

class RecvNotGreetedNetns : public ::testing::TestWithParam<not_greeted_case> {};

// A port that takes the connection but never greets: the line says what came on a connection
// of the example's own, rather than that no sender answered.
TEST_P(RecvNotGreetedNetns, SaysWhatCameInsteadOfAGreeting) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"notgreeted"};
    ASSERT_EQ(machine.failure(), "");
    scripted_listener listener(machine.netns(), "127.0.0.1", GetParam().answer);
    ASSERT_NE(listener.port(), 0);
    // Long enough for the example's own look (from 1 s on) to wait its full second for bytes,
    // also on a crowded machine.
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", listener.endpoint(), "-t", "4"}, {}, machine);
    receiver.finish(0, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 1) << receiver.output();
    EXPECT_EQ(first_line(receiver.output(), "video ").rfind("video 0 ", 0), 0u) << receiver.output();
    const std::string line = verdict_line(receiver.output());
    EXPECT_EQ(line.rfind("qel-recv: " + listener.endpoint() + GetParam().found, 0), 0u) << receiver.output();
    EXPECT_NE(line.find(GetParam().remedy), std::string::npos) << receiver.output();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RecvNotGreetedNetns,
    ::testing::Values(
        not_greeted_case{"Closed", scripted_listener::answer::close, closed_before_greeting, close_the_others},
        not_greeted_case{"Reset", scripted_listener::answer::reset, closed_before_greeting, close_the_others},
        not_greeted_case{"Silent", scripted_listener::answer::silence, " accepts connections but sent nothing in 1.0 s",
                         "; check the address and the firewall (see "},
        not_greeted_case{"NoSender", scripted_listener::answer::junk,
                         " takes connections and writes, but no sender greets there",
                         "; check the address and the firewall (see "}),
    [](const ::testing::TestParamInfo<not_greeted_case>& info) { return info.param.name; });

// A sender that already holds all the connections it takes from one address resets the
// receiver's as it accepts them: the receiver is never greeted, and the line says why, not
// that the connection carried no video.
TEST(RecvNotGreetedNetns, ASenderHoldingItsShareOfConnectionsFromThisAddressIsNamed) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"share"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()},
                           {"qel.send.max_connections_per_address=1"}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    const int fd = connect_in(machine.netns(), "127.0.0.1", 5961);
    ASSERT_GE(fd, 0);
    qel::test::raw_receiver held(fd);
    // Greeted: the sender holds it.
    pollfd greeting{held.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&greeting, 1, 30000), 1);
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "2"}, {}, machine);
    receiver.finish(0, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 1) << receiver.output();
    EXPECT_EQ(first_line(receiver.output(), "video ").rfind("video 0 ", 0), 0u) << receiver.output();
    const std::string line = verdict_line(receiver.output());
    EXPECT_EQ(line.rfind("qel-recv: 127.0.0.1:5961" + closed_before_greeting, 0), 0u) << receiver.output();
    EXPECT_NE(line.find(close_the_others), std::string::npos) << receiver.output();
    sender.finish(SIGTERM, 30s);
}

// A name listed at several addresses, none of which takes the receiver: two out of date (the
// senders there name themselves otherwise), one whose sender closes the connection before it
// greets, one where nothing listens. Each is tried, and the line says first where another sender
// answers, then what each did, as far as it has room.
TEST(RecvNoVideoNetns, EveryListingOfTheNameIsTriedAndNamed) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
        qel::test::fake_discovery_server relay(true);
        QEL_CHILD_CHECK(relay.port() != 0);
        const std::vector<std::string> settings = relay_settings(relay);
        example_process first(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, settings);
        example_process second(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, settings);
        std::pair<int, std::string> others[2] = {{0, qel::test::wait_for_published_name(first)},
                                                 {0, qel::test::wait_for_published_name(second)}};
        for (auto& [port, name] : others) {
            QEL_CHILD_CHECK(!name.empty());
            port = qel::test::announced_port(relay, name);
            QEL_CHILD_CHECK(port != 0);
        }
        std::sort(std::begin(others), std::end(others));
        scripted_listener closer("", "127.0.0.1", scripted_listener::answer::close);
        QEL_CHILD_CHECK(closer.port() != 0);
        const int nobody = 5999;
        const std::string gone = "GONE (" + unique_source_name() + ")";
        std::vector<std::unique_ptr<qel::test::announcement>> stale;
        for (const int port : {others[0].first, others[1].first, static_cast<int>(closer.port()), nobody}) {
            stale.push_back(std::make_unique<qel::test::announcement>(
                relay.port(), qel::test::source_xml(gone, "127.0.0.1", port, {"public"})));
            QEL_CHILD_CHECK(stale.back()->sent());
        }
        // The example looks at the listings from 2.5 s on, while the capture runs: the rest of it
        // gives the look's receivers the time to be greeted on a crowded machine.
        example_process receiver(QEL_RECV_EXAMPLE, {"-n", gone, "-t", "7"}, settings);
        receiver.finish(0, 60s);
        first.finish(SIGTERM, 30s);
        second.finish(SIGTERM, 30s);
        const std::string at[2] = {"127.0.0.1:" + std::to_string(others[0].first),
                                   "127.0.0.1:" + std::to_string(others[1].first)};
        const std::string line = verdict_line(receiver.output());
        // Each listing in a word or two, as far as the line has room (a long name leaves little), then
        // what to do, whole: where another sender answers.
        const std::string advice = "; -a " + at[0] + " takes another sender (see ";
        const std::size_t advice_at = line.find(advice);
        const bool said = line.rfind("qel-recv: no listing of \"", 0) == 0 && advice_at != std::string::npos &&
                          (line.find("\" took the receiver: listed at 127.0.0.1:") < advice_at ||
                           line.compare(advice_at - 3, 3, "...") == 0);
        if (exit_code(receiver.status()) != 1 || first_line(receiver.output(), "video ").rfind("video 0 ", 0) != 0 ||
            !said)
            return "receiver:\n" + receiver.output();
        return std::string();
    }));
}

// The name answers at one of its listings, but the receiver was never greeted there in its
// time (its sender holds the receiver's connections without a word, and greets only the
// example's own look): the line names the listing out of date and where the name answers.
TEST(RecvNoVideoNetns, TheLineSaysWhereTheNameAnswers) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
        qel::test::fake_discovery_server relay(true);
        QEL_CHILD_CHECK(relay.port() != 0);
        const std::string name = "HERE (" + unique_source_name() + ")", other = "OTHER (" + unique_source_name() + ")";
        // A receiver takes a name's listings in the order of their ports. The listing out of date
        // comes first: the receiver is refused there, reaches the silent one a second later, gives
        // up on it 3 s after that, and is back there only after the other one again, well after
        // the look's receivers came. (Were the silent one first, the receiver would be back there
        // within half a second of them.) The ports are below those the system hands out.
        scripted_listener elsewhere("", "127.0.0.1", scripted_listener::answer::greet, other, 20001);
        scripted_listener here("", "127.0.0.1", scripted_listener::answer::greet_the_look, name, 20002);
        QEL_CHILD_CHECK(elsewhere.port() != 0 && here.port() != 0);
        const std::pair<std::string, int> listed[] = {
            {other, elsewhere.port()}, {name, elsewhere.port()}, {name, here.port()}};
        std::vector<std::unique_ptr<qel::test::announcement>> announced;
        for (const auto& [listed_name, port] : listed) {
            announced.push_back(std::make_unique<qel::test::announcement>(
                relay.port(), qel::test::source_xml(listed_name, "127.0.0.1", port, {"public"})));
            QEL_CHILD_CHECK(announced.back()->sent());
        }
        // The look comes at 2.5 s, its connection at the silent listing closes a second later,
        // and its receivers settle within a second after that.
        example_process receiver(QEL_RECV_EXAMPLE, {"-n", name, "-t", "6"}, relay_settings(relay));
        receiver.finish(0, 60s);
        const std::string line = verdict_line(receiver.output());
        const bool said =
            line.rfind("qel-recv: \"" + name + "\" answers at " + here.endpoint() + ", where the receiver never connected in ",
                       0) == 0 &&
            line.find("; use -a " + here.endpoint() + " (see ") != std::string::npos;
        if (exit_code(receiver.status()) != 1 || !said)
            return "receiver:\n" + receiver.output();
        return std::string();
    }));
}

// Where the sender is, and the receiver's own settings, decide which transports the video can
// have come by once a sender greeted: the line names those, in the order the sender takes
// them, each with the setting that turns it off, and advises nothing about a transport that
// cannot have been used. The receiver's machine reaches the other one on a shared subnet
// (10.77.1.0/24) and, through it, a subnet of its own (10.99.0.0/24).
struct connected_case {
    const char* name;
    bool on_receiver_machine;  // where the greeting listener runs
    const char* address;       // and at which of that machine's addresses
    std::vector<std::string> settings;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
};

class RecvConnectedNoVideoNetns : public ::testing::TestWithParam<connected_case> {};

TEST_P(RecvConnectedNoVideoNetns, NamesTheTransportsThatCanHaveBeenTried) {
    QEL_SKIP_WITHOUT_NETNS();
    const connected_case& c = GetParam();
    plain_machine far{"far"}, near{"near"};
    ASSERT_EQ(far.failure(), "");
    ASSERT_EQ(near.failure(), "");
    ASSERT_EQ(qel::test::link_machines(far, "10.77.1.1/24", near, "10.77.1.2/24"), "");
    for (const std::string& command : {"ip -n " + far.netns() + " addr add 10.99.0.1/32 dev lo",
                                       "ip -n " + near.netns() + " route add 10.99.0.0/24 via 10.77.1.1"})
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    scripted_listener sender(c.on_receiver_machine ? near.netns() : far.netns(), c.address,
                             scripted_listener::answer::greet, "FAR (sender)");
    ASSERT_NE(sender.port(), 0);
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", sender.endpoint(), "-t", "3"}, c.settings, near);
    receiver.finish(0, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 1) << receiver.output();
    const std::string line = verdict_line(receiver.output());
    EXPECT_EQ(line.rfind("qel-recv: connected to " + sender.endpoint() + ", no video in ", 0), 0u)
        << receiver.output();
    for (const std::string& part : c.said) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    for (const std::string& part : c.not_said) EXPECT_EQ(line.find(part), std::string::npos) << part << "\n" << line;
}

const std::string only_the_control_connection = " by the control connection, the only one to this machine (see ";
const std::string multicast_offered = " by multicast, ";
const std::string the_rest = "multi-TCP, UDP unicast; turn off the one that fails (see ";

INSTANTIATE_TEST_SUITE_P(
    Places, RecvConnectedNoVideoNetns,
    ::testing::Values(
        connected_case{"ThisMachine", true, "127.0.0.1", {}, {only_the_control_connection}, {"multicast"}},
        connected_case{
            "ThisMachineAtItsNetworkAddress", true, "10.77.1.2", {}, {only_the_control_connection}, {"multicast"}},
        connected_case{"ThisMachineWithMultiTcpOverLoopback",
                       true,
                       "127.0.0.1",
                       {"qel.tcp.recv.loopback=true"},
                       {" by multi-TCP; turn off the one that fails (see "},
                       {"multicast"}},
        connected_case{"OnASharedSubnet",
                       false,
                       "10.77.1.1",
                       {},
                       {multicast_offered, the_rest},
                       {"this machine"}},
        connected_case{"OnASharedSubnetWithoutMulticast",
                       false,
                       "10.77.1.1",
                       {"qel.multicast.recv.enable=false"},
                       {the_rest},
                       {"multicast"}},
        connected_case{"BeyondARouter", false, "10.99.0.1", {}, {the_rest}, {"multicast"}},
        connected_case{"BeyondARouterInAMulticastSubnet",
                       false,
                       "10.99.0.1",
                       {"qel.multicast.recv.subnets=10.98.0.0/16,10.99.0.0/24"},
                       {multicast_offered, the_rest},
                       {}},
        connected_case{"EveryOtherTransportOff",
                       false,
                       "10.77.1.1",
                       {"qel.multicast.recv.enable=false", "qel.rudp.recv.enable=false", "qel.tcp.recv.enable=false",
                        "qel.unicast.recv.enable=false"},
                       {" by the control connection, every other one is off (see "},
                       {"multicast", "QUIC", "multi-TCP"}}),
    [](const ::testing::TestParamInfo<connected_case>& info) { return info.param.name; });

// A sender whose audio comes and whose video does not in the capture's time, as over a long
// path where the video's first frame comes seconds after the audio (here: a sender that sends
// audio only). The path carries the stream: the line says when the connection and the audio
// came and asks for a longer capture, and names no transport to turn off.
TEST(RecvConnectedNoVideoNetns, AudioWithoutVideoAsksForALongerCaptureNotAnotherTransport) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
        const std::string name = unique_source_name();
        const send_create_settings settings = {name.c_str(), nullptr, true, true};
        QELlib_send_instance_t sender = QELlib_send_create(&settings);
        QEL_CHILD_CHECK(sender != nullptr);
        std::atomic<bool> stop{false};
        std::thread audio([&] {
            std::vector<float> silence(2 * 960, 0.0f);
            audio_frame_v3 frame{};
            frame.sample_rate = 48000;
            frame.channel_count = 2;
            frame.sample_count = 960;
            frame.timecode = QELlib_send_timecode_synthesize;
            frame.fourcc = QELlib_FourCC_FLTp;
            frame.data = reinterpret_cast<uint8_t*>(silence.data());
            frame.channel_stride_or_size = static_cast<int32_t>(960 * sizeof(float));
            while (!stop) {
                QELlib_send_send_audio_v3(sender, &frame);
                std::this_thread::sleep_for(20ms);
            }
        });
        example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "4"}, {});
        receiver.finish(0, 60s);
        stop = true;
        audio.join();
        QELlib_send_destroy(sender);
        const std::string line = verdict_line(receiver.output());
        QEL_CHILD_CHECK(exit_code(receiver.status()) == 1);
        if (line.rfind("qel-recv: connected to 127.0.0.1:5961 at ", 0) != 0 ||
            line.find(" audio frames from ") == std::string::npos ||
            line.find(" (a slow path?); try -t ") == std::string::npos || line.find("qel.") != std::string::npos)
            return "the line: " + line + "\nreceiver:\n" + receiver.output();
        return std::string();
    }));
}

// Given by name, the sender's place is that of the name's listings.
TEST(RecvConnectedNoVideoNetns, ByNameThePlaceIsThatOfTheListing) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
        qel::test::fake_discovery_server relay(true);
        QEL_CHILD_CHECK(relay.port() != 0);
        const std::string name = "HERE (" + unique_source_name() + ")";
        scripted_listener sender("", "127.0.0.1", scripted_listener::answer::greet, name);
        QEL_CHILD_CHECK(sender.port() != 0);
        qel::test::announcement listed(relay.port(),
                                       qel::test::source_xml(name, "127.0.0.1", sender.port(), {"public"}));
        QEL_CHILD_CHECK(listed.sent());
        example_process receiver(QEL_RECV_EXAMPLE, {"-n", name, "-t", "4"}, relay_settings(relay));
        receiver.finish(0, 60s);
        const std::string line = verdict_line(receiver.output());
        const std::string start = "qel-recv: connected to " + name + ", no video in ";
        if (exit_code(receiver.status()) != 1 || line.rfind(start, 0) != 0 ||
            line.find(" s" + only_the_control_connection, start.size()) == std::string::npos)
            return "receiver:\n" + receiver.output();
        return std::string();
    }));
}

}  // namespace
