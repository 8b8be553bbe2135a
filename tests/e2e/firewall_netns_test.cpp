// A sender and a receiver on two machines, one of which has a firewall (nftables) that drops a
// kind of traffic, at the stream size a user sends (qel-send's 1080p60 picture): the receiver's
// choice of transport must cost seconds, not end in silence or in a closed connection.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "e2e/nft_machines.h"
#include "lib/config_store.h"
#include "send/engine/sender.h"
#include "support/config_env.h"
#include "support/external_discovery_server.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/uyvy_frame.h"

namespace {

using namespace std::chrono_literals;
using qel::test::add_firewall;
using qel::test::example_process;
using qel::test::nft_missing;
using qel::test::plain_machine;
using qel::test::received;
using qel::test::two_machines;

struct firewall_case {
    const char* name;
    bool on_sender;    // else on the receiver's machine
    const char* hook;  // "input" or "output"
    const char* rule;
};

std::string case_name(const ::testing::TestParamInfo<firewall_case>& info) { return info.param.name; }
void PrintTo(const firewall_case& c, std::ostream* out) {
    *out << c.hook << " of the " << (c.on_sender ? "sender" : "receiver") << ": " << c.rule;
}

// What one run of the examples left: both outputs and both logs.
struct run_result {
    std::string failure;
    std::string sender_output;
    std::string receiver_output;
    std::string logs;
};

// Runs qel-send on a with the given settings, then qel-recv by address on b until it captured
// `frames` video frames (or ran into the wide bound that keeps a fault finite).
// `while_receiving` looks at the sender while the receiver runs (empty text: fine).
run_result send_and_receive(const two_machines& m, const std::string& sender_address,
                            const std::vector<std::string>& sender_settings, long frames,
                            const std::function<std::string(example_process& sender)>& while_receiving = {}) {
    run_result result;
    qel::test::temp_dir logs;
    const std::vector<std::string> logging = {"qel.log.enable=true", "qel.log.level=info",
                                              "qel.log.dir=" + logs.path()};
    std::vector<std::string> settings = sender_settings;
    settings.insert(settings.end(), logging.begin(), logging.end());
    example_process sender(QEL_SEND_EXAMPLE, {qel::test::unique_source_name()}, settings, m.a);
    if (!sender.wait_for("source\t", 30s)) {
        result.failure = "the sender did not start";
        result.sender_output = sender.output();
        return result;
    }
    std::vector<std::string> arguments = qel::test::capture_frames(frames);
    arguments.insert(arguments.end(), {"-a", sender_address + ":5961"});
    example_process receiver(QEL_RECV_EXAMPLE, arguments, logging, m.b);
    if (while_receiving) result.failure = while_receiving(sender);
    if (!receiver.finish(0, 90s) && result.failure.empty())
        result.failure = "the receiver did not end cleanly, wait status " + std::to_string(receiver.status());
    if (!sender.finish(SIGTERM, 30s) && result.failure.empty()) result.failure = "the sender did not end cleanly";
    result.sender_output = sender.output();
    result.receiver_output = receiver.output();
    result.logs = qel::test::read_logs(logs.path());
    return result;
}

std::string everything(const run_result& r) {
    return "\nreceiver:\n" + r.receiver_output + "\nsender:\n" + r.sender_output + "\nlogs:\n" + r.logs;
}

// A machine that drops all UDP (on the receiver's side or the sender's): reliable UDP cannot
// come up. Its handshake gives up within a few round trips of the control connection, and video
// and audio both take the control connection, in seconds; the sender counts the receiver as one
// of high-quality video and of audio while it waits.
//
// The frames judged are waited for, however slowly a crowded machine brings them. Only the first
// frame's time is bounded, by what the test is about: it comes before the QUIC library's own
// 10 s handshake time-out, which a receiver waiting for that would not beat.
class UdpFirewallNetns : public ::testing::TestWithParam<firewall_case> {};

TEST_P(UdpFirewallNetns, VideoAndAudioComeByTheControlConnectionWithinSeconds) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelfwudp", "10.79.6"};
    ASSERT_EQ(m.failure, "");
    const firewall_case& c = GetParam();
    ASSERT_EQ(add_firewall(c.on_sender ? m.a : m.b, c.hook, c.rule), "");
    // Two seconds of the sender's 60 frames/s (and so a metadata second whole within them).
    constexpr long frames = 120;
    const run_result r = send_and_receive(m, "10.79.6.1", {}, frames, [&](example_process& sender) -> std::string {
        // While the receiver is there: once it has gone the sender counts nobody.
        if (!sender.wait_for("connections\t1\tlow-quality video 0\tfull-quality video 1\taudio 1\n", 60s))
            return "the sender never counted the receiver as taking high-quality video and audio";
        return {};
    });
    ASSERT_EQ(r.failure, "") << everything(r);
    EXPECT_EQ(qel::test::check_frames(r.receiver_output, frames, true), "") << everything(r);
    const double first = qel::test::summary_number(r.receiver_output, "first");
    EXPECT_GE(first, 0.0) << everything(r);
    EXPECT_LT(first, 10.0) << everything(r);
    EXPECT_NE(r.logs.find("receiving via single-TCP"), std::string::npos) << everything(r);
    // The sender took the control connection on its own: the receiver records it, and says so.
    EXPECT_NE(r.logs.find("the sender sends by the control connection, not by QUIC"), std::string::npos)
        << everything(r);
}

INSTANTIATE_TEST_SUITE_P(Firewalls, UdpFirewallNetns,
                         ::testing::Values(firewall_case{"OnTheReceiversInput", false, "input",
                                                         "meta l4proto udp drop"},
                                           firewall_case{"OnTheSendersInput", true, "input", "meta l4proto udp drop"}),
                         case_name);

// A sender that offers multicast, whose groups a firewall drops: the receiver gives multicast up
// and takes QUIC on the same control connection, at the full stream size, and the sender keeps
// that connection.
class MulticastFirewallNetns : public ::testing::TestWithParam<firewall_case> {};

TEST_P(MulticastFirewallNetns, QuicTakesOverWithoutClosingTheConnection) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelfwmc", "10.79.7"};
    ASSERT_EQ(m.failure, "");
    const firewall_case& c = GetParam();
    ASSERT_EQ(add_firewall(c.on_sender ? m.a : m.b, c.hook, c.rule), "");
    // The receiver waits two seconds for multicast before it asks a second connection whether
    // the sender sends; the frames judged, two seconds of the sender's 60 frames/s, come after
    // that, by the control connection and then QUIC.
    constexpr long frames = 120;
    const run_result r = send_and_receive(m, "10.79.7.1", {"qel.multicast.send.enable=true"}, frames);
    ASSERT_EQ(r.failure, "") << everything(r);
    EXPECT_EQ(qel::test::check_frames(r.receiver_output, frames, false), "") << everything(r);
    EXPECT_NE(r.logs.find("receiving via QUIC"), std::string::npos) << everything(r);
    // The sender closed no connection while the receiver was there (how it logs the end of one
    // whose receiver has left is another matter).
    EXPECT_EQ(r.logs.find("disconnected from"), std::string::npos) << everything(r);
    EXPECT_NE(r.receiver_output.find("\treconnections 0"), std::string::npos) << everything(r);
}

INSTANTIATE_TEST_SUITE_P(
    Firewalls, MulticastFirewallNetns,
    ::testing::Values(firewall_case{"OnTheReceiversInput", false, "input", "ip daddr 224.0.0.0/4 drop"},
                      firewall_case{"OnTheSendersOutput", true, "output", "ip daddr 224.0.0.0/4 drop"}),
    case_name);

// The same firewall, with the receive example's own log: while the capture runs, it says that
// its receiver gave multicast up, when, and when the receiver tries the groups again, pointing
// at what the docs say of multicast.
TEST(MulticastFirewallNetns, TheReceiveExampleSaysItGaveMulticastUp) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelfwsay", "10.79.9"};
    ASSERT_EQ(m.failure, "");
    ASSERT_EQ(add_firewall(m.b, "input", "ip daddr 224.0.0.0/4 drop"), "");
    example_process sender(QEL_SEND_EXAMPLE, {qel::test::unique_source_name()}, {"qel.multicast.send.enable=true"},
                           m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.9.1:5961", "-t", "600"}, {}, m.b);
    // A bound only a fault reaches: the line comes within moments of the watch giving up.
    const std::string given_up = "; tried again in ";
    const bool said = receiver.wait_for(given_up, 90s);
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    ASSERT_TRUE(said) << receiver.output();
    const std::string& output = receiver.output();
    const std::size_t line = output.rfind('\n', output.find(given_up)) + 1;
    // No video came before the groups were given up: the line gives its time alone.
    double when = -1;
    EXPECT_EQ(std::sscanf(output.c_str() + line, "qel-recv: at %lf s: ", &when), 1) << output;
    const std::string text = output.substr(line, output.find('\n', line) - line);
    EXPECT_NE(text.find("nothing came by multicast in "), std::string::npos) << output;
    EXPECT_NE(text.find("network.md#multicast"), std::string::npos) << output;
    EXPECT_GT(when, 0) << output;
}

// A multicast receiver whose link is cut for longer than the receiver waits for an answer: nothing
// comes from the sender, and nothing the receiver asks (its keep-alive probes) is answered. The
// receive example says while the capture runs that the sender no longer answers, once (the loss
// that follows is the same event), then that video is back.
TEST(MulticastFirewallNetns, TheReceiveExampleSaysASenderThatAnswersNothingIsGone) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelfwgone", "10.79.12"};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()},
                           {"qel.multicast.send.enable=true"}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.12.1:5961", "-t", "600"}, {}, m.b);
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s)) << receiver.output();
    const std::size_t cut_at = receiver.output().size();
    ASSERT_EQ(add_firewall(m.b, "input", "iifname qb drop"), "");
    const std::string in = "ip netns exec " + m.b.netns() + " nft ";
    for (const std::string& command : {in + "'add chain inet qelfw out { type filter hook output priority 0; }'",
                                       in + "add rule inet qelfw out oifname qb drop"}) {
        std::fflush(nullptr);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const std::string gone = "no longer answers";
    const bool told = receiver.wait_for(gone, 90s, cut_at);
    std::fflush(nullptr);
    ASSERT_EQ(std::system((in + "delete table inet qelfw").c_str()), 0);
    EXPECT_TRUE(told) << receiver.output();
    EXPECT_TRUE(receiver.wait_for(": video back after ", 90s, cut_at)) << receiver.output();
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    const std::string output = receiver.output().substr(cut_at);
    const std::size_t at = output.find(gone);
    ASSERT_NE(at, std::string::npos) << output;
    const std::size_t line_end = output.find('\n', at);
    // Its keep-alive's probes unanswered (the kernel's count of them, or the receiver's limit), and
    // the silence's length, in the library's words or, where the line has no room, the example's.
    EXPECT_TRUE(output.find("and its connection is gone", at) < line_end ||
                output.find("and nothing the receiver sent was answered for ", at) < line_end ||
                output.substr(output.rfind('\n', at) + 1, at).find(" s without video): ") != std::string::npos)
        << output;
    EXPECT_EQ(output.find(gone, at + 1), std::string::npos) << output;
    EXPECT_EQ(output.find(": disconnected from 10.79.12.1:5961: "), std::string::npos) << output;
}

// The library's sender in machine a, in a process of its own: multicast on, nothing sent until a
// receiver has been connected for `quiet`, then 1080p pictures and sound at 60 frames/s until it
// is killed (or for a minute). Writes its port to `port_fd` (0 when it could not start). Returns
// the exit status.
int quiet_sender(const plain_machine& a, int port_fd, std::chrono::seconds quiet) {
    const int ns = ::open(("/run/netns/" + a.netns()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return 2;
    qel::test::temp_dir scratch;
    qel::test::isolate_with_settings(scratch.path(), {{"DBUS_SYSTEM_BUS_ADDRESS", a.bus_address().c_str()}});
    qel::test::fake_discovery_server discovery;
    const std::string json = "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery.port()) +
                             "\", \"qel.multicast.send.enable\": true}";
    auto store = config_store::from_json_text(json.c_str());
    struct owner_type final : qel::reference::send::callbacks {
        void on_metadata(const std::uint8_t*, const char*) override {}
        void on_tally(bool, bool) override {}
        void on_connection_count(std::int32_t count) override { connections = count; }
        void on_keyframe_request(qel::reference::send::keyframe_streams) override {}
        std::atomic<std::int32_t> connections{0};
    } owner;
    qel::reference::send::sender::create_options options;
    options.server_options.system_port = true;
    std::unique_ptr<qel::reference::send::sender> engine(qel::reference::send::sender::create(
        store.get(), nullptr, "Quiet", &owner, 0, nullptr, true, false, std::move(options)));
    const std::uint16_t port = engine ? static_cast<std::uint16_t>(engine->port()) : 0;
    if (::write(port_fd, &port, sizeof port) != sizeof port || port == 0) return 3;
    const auto connected_by = std::chrono::steady_clock::now() + 30s;
    while (owner.connections.load() < 1 && std::chrono::steady_clock::now() < connected_by)
        std::this_thread::sleep_for(10ms);
    if (owner.connections.load() < 1) return 4;
    std::this_thread::sleep_for(quiet);
    // A picture with detail that moves, so that each frame is of the size a camera's would be.
    constexpr int width = 1920, height = 1080;
    std::vector<std::uint8_t> picture(std::size_t{width} * height * 2);
    const std::vector<float> samples(2 * 800, 0.25f);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t n = 0; std::chrono::steady_clock::now() - start < 60s; ++n) {
        for (std::size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<std::uint8_t>((i & 1) ? (i * 13 + n * 5) ^ (i >> 9) : 128 + ((i >> 10) & 31));
        engine->send_video(qel::test::uyvy_frame(picture, width, height, n), qel::reference::colorspace_type::uyvy,
                           nullptr);
        engine->send_audio(samples.data(), 800 * 4, 800, 2, 48000, n, n, nullptr);
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * (n + 1)));
    }
    return 0;
}

// A sender that offers multicast and sends nothing at first: two seconds after its request the
// receiver (whose firewall drops multicast) asks a second connection whether the sender sends,
// which brings the sender's first pictures, at 1080p60 from the seventh second on, while the groups
// bring none: the receiver gives them up until their verdict runs out, the picture moves to that
// connection and then to QUIC, all without a reconnection.
TEST(MulticastFirewallNetns, AQuietSendersFirstPicturesGoByQuic) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelfwq", "10.79.8"};
    ASSERT_EQ(m.failure, "");
    ASSERT_EQ(add_firewall(m.b, "input", "ip daddr 224.0.0.0/4 drop"), "");
    int port_pipe[2];
    ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            status = quiet_sender(m.a, port_pipe[1], 7s);
        } catch (...) {}
        std::fflush(nullptr);
        _exit(status);
    }
    ::close(port_pipe[1]);
    struct reaper {
        pid_t pid;
        ~reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    std::uint16_t port = 0;
    pollfd p{port_pipe[0], POLLIN, 0};
    const bool got = ::poll(&p, 1, 30000) == 1 && ::read(port_pipe[0], &port, sizeof port) == sizeof port;
    ::close(port_pipe[0]);
    ASSERT_TRUE(got && port != 0) << "the sender did not start";

    qel::test::temp_dir logs;
    // The capture lasts until the log says the groups were given up and QUIC took the picture,
    // and QUIC has carried a second's frames more; its time only bounds a run that never gets there.
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.8.1:" + std::to_string(port), "-t", "600", "--status"},
                             {"qel.log.enable=true", "qel.log.level=info", "qel.log.dir=" + logs.path()}, m.b);
    const bool given_up = qel::test::wait_logged(
        logs.path(), {"nothing came by multicast in", "QUIC brought whole media on a second connection"}, 90s);
    const long at_give_up = qel::test::status_frames(receiver.output());
    const bool carried = given_up && qel::test::wait_for_status_frames(receiver, at_give_up + 60, 60s);
    ASSERT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    const std::string log = qel::test::read_logs(logs.path());
    const std::string both = receiver.output() + "\nlog:\n" + log;
    EXPECT_TRUE(given_up) << "the groups were never given up for QUIC:\n" << both;
    EXPECT_TRUE(carried) << "QUIC carried no more frames after the groups were given up:\n" << both;
    received got_media;
    ASSERT_TRUE(qel::test::parse_summary(receiver.output(), got_media)) << both;
    EXPECT_GE(got_media.audio, 1) << both;
    EXPECT_EQ(log.find("disconnected from"), std::string::npos) << both;
    EXPECT_NE(receiver.output().find("\treconnections 0"), std::string::npos) << both;
}

}  // namespace
