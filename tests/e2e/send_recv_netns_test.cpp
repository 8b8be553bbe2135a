// The send example and the receive example as two processes: the receiver finds the
// sender (by address, or by name through mDNS between two simulated machines) and
// video, audio and metadata arrive with nothing dropped. Each run waits for the frames it
// judges, not for a time: how fast a crowded machine gets there is the benchmarks' matter.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"
#include "support/external_discovery_server.h"
#include "support/netns_child.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;
using qel::test::capture_frames;
using qel::test::check_frames;
using qel::test::example_process;
using qel::test::wait_for_lines;
using qel::test::parse_summary;
using qel::test::received;
using qel::test::unique_source_name;
using qel::test::wait_for_published_name;

// Two seconds of the sender's 30 frames/s: every transport has carried video by then.
constexpr long frames_judged = 60;

struct run_result {
    std::string failure;
    std::string sender_output;
    std::string receiver_output;
    std::string receiver_log;  // the receiver's log file, when settings turn logging on
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a sender on one machine and then a receiver on another (or the same), the
// receiver finding the sender by address, and checks that the frames judged arrived.
// Both processes get the same settings; the receiver also logs to a scratch directory.
run_result send_and_receive(const std::string& address, const std::vector<std::string>& settings,
                            const avahi_machine& sender_machine, const avahi_machine& receiver_machine,
                            const std::vector<std::string>& receiver_options = {}) {
    run_result result;
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "30", unique_source_name()}, settings, &sender_machine);
    if (!sender.started()) {
        result.failure = "the sender did not start";
        return result;
    }
    if (!sender.wait_for("source\t", 30s)) {
        result.failure = "the sender published nothing";
        result.sender_output = sender.output();
        return result;
    }
    qel::test::temp_dir logs;
    std::vector<std::string> receiver_settings = settings;
    receiver_settings.insert(receiver_settings.end(),
                             {"qel.log.enable=true", "qel.log.level=info", "qel.log.dir=" + logs.path()});
    std::vector<std::string> arguments = capture_frames(frames_judged);
    arguments.insert(arguments.end(), {"-a", address});
    arguments.insert(arguments.end(), receiver_options.begin(), receiver_options.end());
    example_process receiver(QEL_RECV_EXAMPLE, arguments, receiver_settings, &receiver_machine);
    const pid_t receiver_pid = receiver.pid();
    if (!receiver.started()) {
        result.failure = "the receiver did not start";
    } else if (!receiver.finish(0, 90s)) {
        result.failure = "the receiver did not end cleanly, wait status " + std::to_string(receiver.status());
    }
    if (!sender.finish(SIGTERM, 30s) && result.failure.empty()) result.failure = "the sender did not end cleanly";
    result.sender_output = sender.output();
    result.receiver_output = receiver.output();
    result.receiver_log = read_file(logs.path() + "/qel_log_" + std::to_string(receiver_pid) + ".txt");
    if (result.failure.empty()) result.failure = check_frames(result.receiver_output, frames_judged, true);
    return result;
}

// By address on one machine's loopback: receivers offer no transport there by
// default, so everything travels over the control connection; the receiver's tally
// and a metadata text of its own reach the sender.
TEST(SendRecvNetns, ByAddressOverTheControlConnection) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine machine{"qele2eaddr"};
    ASSERT_EQ(machine.failure(), "");
    // The first source of a process listens on 5961; the namespace is the test's own.
    const run_result r = send_and_receive("127.0.0.1:5961", {}, machine, machine,
                                          {"--program", "--reply", "<qel_e2e_reply answer=\"yes\"/>"});
    EXPECT_EQ(r.failure, "") << "receiver:\n" << r.receiver_output << "\nsender:\n" << r.sender_output;
    // The sender saw its receiver connect.
    EXPECT_NE(r.sender_output.find("connections\t1\t"), std::string::npos) << r.sender_output;
    EXPECT_NE(r.receiver_log.find("receiving via single-TCP"), std::string::npos) << r.receiver_log;
    // Tally and metadata flow back from the receiver to the sender.
    EXPECT_NE(r.sender_output.find("tally\tprogram on\tpreview off"), std::string::npos) << r.sender_output;
    EXPECT_NE(r.sender_output.find("metadata\t<qel_e2e_reply answer=\"yes\"/>"), std::string::npos) << r.sender_output;
}

// Two simulated machines linked to each other: a at <subnet>.1, b at <subnet>.2.
// failure is empty when both are up and linked.
struct linked_machines {
    avahi_machine a;
    avahi_machine b;
    std::string failure;
    linked_machines(const std::string& name, const std::string& subnet) : a{name + "a"}, b{name + "b"} {
        failure = !a.failure().empty()   ? a.failure()
                  : !b.failure().empty() ? b.failure()
                                         : qel::test::link_machines(a, subnet + ".1/24", b, subnet + ".2/24");
    }
};

// Between two machines by address, each transport (the control connection is the
// by-address case above) chosen through the settings: the
// receiver offers only the one, and its log names the one the media came over.
struct transport_case {
    const char* name;  // as the receiver's log names it
    std::vector<std::string> settings;
};

class SendRecvTransportNetns : public ::testing::TestWithParam<transport_case> {};

TEST_P(SendRecvTransportNetns, EverythingArrivesOverTheTransport) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    linked_machines machines{"qele2etx", "10.79.2"};
    ASSERT_EQ(machines.failure, "");
    avahi_machine& a = machines.a;
    avahi_machine& b = machines.b;
    // Multicast groups leave through the link (the namespaces have no default route).
    ASSERT_TRUE(a.shell("ip route add 224.0.0.0/4 dev qa"));
    ASSERT_TRUE(b.shell("ip route add 224.0.0.0/4 dev qb"));
    const run_result r = send_and_receive("10.79.2.1:5961", GetParam().settings, a, b);
    EXPECT_EQ(r.failure, "") << "receiver:\n" << r.receiver_output << "\nsender:\n" << r.sender_output;
    EXPECT_NE(r.receiver_log.find(std::string("receiving via ") + GetParam().name), std::string::npos)
        << r.receiver_log;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, SendRecvTransportNetns,
    ::testing::Values(transport_case{"multi-TCP",
                                     {"qel.unicast.recv.enable=false", "qel.rudp.recv.enable=false",
                                      "qel.multicast.recv.enable=false"}},
                      transport_case{"UDP unicast",
                                     {"qel.unicast.send.enable=true", "qel.tcp.recv.enable=false",
                                      "qel.rudp.recv.enable=false", "qel.multicast.recv.enable=false"}},
                      transport_case{"UDP multicast",
                                     {"qel.multicast.send.enable=true", "qel.tcp.recv.enable=false",
                                      "qel.unicast.recv.enable=false", "qel.rudp.recv.enable=false"}},
                      transport_case{"QUIC",
                                     {"qel.tcp.recv.enable=false", "qel.unicast.recv.enable=false",
                                      "qel.multicast.recv.enable=false"}}),
    [](const ::testing::TestParamInfo<transport_case>& info) {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

// By name between two machines, each with its own Avahi daemon.
TEST(SendRecvNetns, ByNameThroughMdns) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    linked_machines machines{"qele2emdns", "10.79.1"};
    ASSERT_EQ(machines.failure, "");
    avahi_machine& a = machines.a;
    avahi_machine& b = machines.b;

    example_process sender(QEL_SEND_EXAMPLE, {"-r", "30", unique_source_name()}, {}, &a);
    ASSERT_TRUE(sender.started());
    const std::string name = wait_for_published_name(sender);
    ASSERT_NE(name, "") << sender.output();

    std::vector<std::string> arguments = capture_frames(frames_judged);
    arguments.insert(arguments.end(), {"-n", name});
    example_process receiver(QEL_RECV_EXAMPLE, arguments, {}, &b);
    ASSERT_TRUE(receiver.started());
    EXPECT_TRUE(receiver.finish(0, 90s)) << receiver.output();
    EXPECT_TRUE(sender.finish(SIGTERM, 30s)) << sender.output();
    EXPECT_EQ(check_frames(receiver.output(), frames_judged, true), "") << receiver.output();
}

// By name through an external discovery server: the sender announces itself to the
// server and the receiver learns the source from it (no mDNS daemon runs here).
TEST(SendRecvNetns, ByNameThroughADiscoveryServer) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
        qel::test::fake_discovery_server server(true);
        if (server.port() == 0) return "the discovery server did not listen";
        // No system bus: the machine's own mDNS daemon could list the source at an address
        // this namespace cannot reach, and the discovery server must be what finds it.
        const std::vector<std::string> settings = {"qel.networks.discovery=127.0.0.1:" + std::to_string(server.port()),
                                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent-qel-e2e/bus"};
        example_process sender(QEL_SEND_EXAMPLE, {"-r", "30", unique_source_name()}, settings);
        QEL_CHILD_CHECK(sender.started());
        const std::string name = wait_for_published_name(sender);
        QEL_CHILD_CHECK(!name.empty());
        std::vector<std::string> arguments = capture_frames(frames_judged);
        arguments.insert(arguments.end(), {"-n", name});
        example_process receiver(QEL_RECV_EXAMPLE, arguments, settings);
        QEL_CHILD_CHECK(receiver.started());
        const bool receiver_ended = receiver.finish(0, 90s);
        const bool sender_ended = sender.finish(SIGTERM, 30s);
        const std::string both = "\nreceiver:\n" + receiver.output() + "\nsender:\n" + sender.output();
        if (!receiver_ended || !sender_ended) return "an example did not end cleanly" + both;
        const std::string failure = check_frames(receiver.output(), frames_judged, true);
        return failure.empty() ? failure : failure + both;
    }));
}

// A sender that names a failover source goes away abruptly: the receiver turns to
// the second sender and keeps receiving. Between the two machines the media come over
// QUIC where the machine can send it: the killed sender's QUIC stream then closes only
// after the close limit runs out, which failing over must not wait for.
TEST(SendRecvNetns, KillingTheSenderFailsTheReceiverOver) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    linked_machines machines{"qele2efo", "10.79.3"};
    ASSERT_EQ(machines.failure, "");
    avahi_machine& a = machines.a;
    avahi_machine& b = machines.b;
    example_process second(QEL_SEND_EXAMPLE, {"-r", "30", unique_source_name()}, {}, &b);
    example_process first(QEL_SEND_EXAMPLE, {"-r", "30", "-f", "10.79.3.2:5961", unique_source_name()}, {}, &a);
    ASSERT_TRUE(second.wait_for("source\t", 30s)) << second.output();
    ASSERT_TRUE(first.wait_for("source\t", 30s)) << first.output();

    // Ended once the second sender's media have come; the time only bounds a run that fails.
    qel::test::temp_dir logs;
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.3.1:5961", "-t", "600"},
                             {"qel.log.enable=true", "qel.log.level=info", "qel.log.dir=" + logs.path()}, &b);
    const std::string log_path = logs.path() + "/qel_log_" + std::to_string(receiver.pid()) + ".txt";
    ASSERT_TRUE(first.wait_for("connections\t1\t", 30s)) << first.output() << receiver.output();
    // Some frames from the first sender, then it dies without a goodbye.
    ASSERT_TRUE(receiver.wait_for("metadata\t", 30s)) << receiver.output();
    ASSERT_FALSE(second.wait_for("connections\t1\t", 500ms)) << second.output();
    first.finish(SIGKILL, 10s);
    ASSERT_TRUE(WIFSIGNALED(first.status())) << first.status();
    const std::size_t at_kill = receiver.output().size();
    // Failing over takes a reconnection pass; the bound only keeps a hang finite.
    EXPECT_TRUE(second.wait_for("connections\t1\t", 20s)) << second.output() << "\nlog:\n" << read_file(log_path);
    // Only the second sender is left: its metadata seconds keep coming after the kill.
    EXPECT_TRUE(wait_for_lines(receiver, "metadata\t<send_example ", 3, at_kill, 60s))
        << receiver.output() << "\nlog:\n"
        << read_file(log_path);
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    EXPECT_TRUE(second.finish(SIGTERM, 30s)) << second.output();
    const std::string log = read_file(log_path);
    EXPECT_NE(log.find("failing over to"), std::string::npos) << log;
    received got;
    ASSERT_TRUE(parse_summary(receiver.output(), got)) << receiver.output();
    // Video the decoder could not take in time on a busy machine counts as dropped; nothing else.
    EXPECT_EQ(got.dropped_audio + got.dropped_metadata, 0) << receiver.output();
}

}  // namespace
