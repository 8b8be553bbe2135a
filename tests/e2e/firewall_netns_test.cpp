// A sender and a receiver on two machines, one of which has a firewall (nftables) that drops a
// kind of traffic, at the stream size a user sends (qel-send's 1080p60 picture): the receiver's
// choice of transport must cost seconds, not end in silence or in a closed connection.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/config_env.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::plain_machine;
using qel::test::received;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool nft_missing() { return std::system("nft --version >/dev/null 2>&1") != 0; }

// Two machines on one link, a (the sender) at <subnet>.1 and b (the receiver) at <subnet>.2,
// both routing multicast to the link; `failure` is empty when they are up.
struct two_machines {
    plain_machine a;
    plain_machine b;
    std::string failure;
    two_machines(const std::string& name, const std::string& subnet) : a{name + "a"}, b{name + "b"} {
        failure = !a.failure().empty()   ? a.failure()
                  : !b.failure().empty() ? b.failure()
                                         : qel::test::link_machines(a, subnet + ".1/24", b, subnet + ".2/24");
        for (const auto& [machine, device] : {std::pair{&a, "qa"}, std::pair{&b, "qb"}}) {
            if (!failure.empty()) break;
            const std::string route = "ip -n " + machine->netns() + " route add 224.0.0.0/4 dev " + device;
            if (std::system(route.c_str()) != 0) failure = "command failed: " + route;
        }
    }
};

// Adds a firewall to the machine: one nftables rule on the given hook ("input" or "output").
std::string add_firewall(const plain_machine& machine, const std::string& hook, const std::string& rule) {
    const std::string in = "ip netns exec " + machine.netns() + " nft ";
    for (const std::string& command : {in + "add table inet qelfw",
                                       in + "'add chain inet qelfw filter { type filter hook " + hook +
                                           " priority 0; }'",
                                       in + "add rule inet qelfw filter " + rule}) {
        std::fflush(nullptr);
        if (std::system(command.c_str()) != 0) return "command failed: " + command;
    }
    return {};
}

struct firewall_case {
    const char* name;
    bool on_sender;    // else on the receiver's machine
    const char* hook;  // "input" or "output"
    const char* rule;
};

std::string case_name(const ::testing::TestParamInfo<firewall_case>& info) { return info.param.name; }
void PrintTo(const firewall_case& c, std::ostream* out) { *out << c.hook << " of the " << (c.on_sender ? "sender" : "receiver") << ": " << c.rule; }

// What one run of the examples left: both outputs and both logs.
struct run_result {
    std::string failure;
    std::string sender_output;
    std::string receiver_output;
    std::string logs;
};

// Runs qel-send on a with the given settings, then qel-recv by address on b for `seconds`.
// `while_receiving` looks at the sender while the receiver runs (empty text: fine).
run_result send_and_receive(const two_machines& m, const std::string& sender_address,
                            const std::vector<std::string>& sender_settings, double seconds,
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
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", sender_address + ":5961", "-t", std::to_string(seconds)},
                             logging, m.b);
    if (while_receiving) result.failure = while_receiving(sender);
    if (!receiver.finish(0, 60s) && result.failure.empty())
        result.failure = "the receiver did not end cleanly, wait status " + std::to_string(receiver.status());
    if (!sender.finish(SIGTERM, 30s) && result.failure.empty()) result.failure = "the sender did not end cleanly";
    result.sender_output = sender.output();
    result.receiver_output = receiver.output();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path(), ignored))
        result.logs += read_file(entry.path().string());
    return result;
}

std::string everything(const run_result& r) {
    return "\nreceiver:\n" + r.receiver_output + "\nsender:\n" + r.sender_output + "\nlogs:\n" + r.logs;
}

// A machine that drops all UDP (on the receiver's side or the sender's): reliable UDP cannot
// come up. Its handshake gives up within a few round trips of the control connection, and video
// and audio both take the control connection, in seconds; the sender counts the receiver as one
// of high-quality video and of audio while it waits.
class UdpFirewallNetns : public ::testing::TestWithParam<firewall_case> {};

TEST_P(UdpFirewallNetns, VideoAndAudioComeByTheControlConnectionWithinSeconds) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qelfwudp", "10.79.6"};
    ASSERT_EQ(m.failure, "");
    const firewall_case& c = GetParam();
    ASSERT_EQ(add_firewall(c.on_sender ? m.a : m.b, c.hook, c.rule), "");
    // Six seconds of capture: a first frame only after the QUIC library's own 10 s handshake
    // time-out would bring none.
    const double seconds = 6.0;
    const run_result r = send_and_receive(m, "10.79.6.1", {}, seconds, [&](example_process& sender) -> std::string {
        // While the transports are being made, not once they have been.
        if (!sender.wait_for("connections\t1\t0\t1\t1\n", std::chrono::milliseconds(int(seconds * 1000))))
            return "the sender never counted the receiver as taking high-quality video and audio";
        return {};
    });
    ASSERT_EQ(r.failure, "") << everything(r);
    received got;
    ASSERT_TRUE(qel::test::parse_summary(r.receiver_output, got)) << everything(r);
    // At least a second of each, however busy the machine.
    EXPECT_GE(got.video, 30) << everything(r);
    EXPECT_GE(got.audio, 30) << everything(r);
    EXPECT_NE(r.logs.find("receiving via single-TCP"), std::string::npos) << everything(r);
}

INSTANTIATE_TEST_SUITE_P(
    Firewalls, UdpFirewallNetns,
    ::testing::Values(firewall_case{"OnTheReceiversInput", false, "input", "meta l4proto udp drop"},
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
    // The receiver waits five seconds for multicast before it asks for the next transport.
    const run_result r = send_and_receive(m, "10.79.7.1", {"qel.multicast.send.enable=true"}, 12.0);
    ASSERT_EQ(r.failure, "") << everything(r);
    received got;
    ASSERT_TRUE(qel::test::parse_summary(r.receiver_output, got)) << everything(r);
    EXPECT_GE(got.video, 30) << everything(r);
    EXPECT_GE(got.audio, 30) << everything(r);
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

}  // namespace
