// A sender and a receiver on two machines whose link loses multicast datagrams at random (an
// nftables rule on the receiver's input), at the stream size a user sends (qel-send's 1080p60
// picture). A picture short of one datagram is lost whole, and nothing resends it: the receiver
// must see that its groups lose most of the pictures though the stream keeps flowing, and take the
// next transport soon enough that the loss costs few of them. On a link that loses nothing it
// keeps the groups.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "e2e/nft_machines.h"
#include "support/config_env.h"
#include "support/netns_child.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::two_machines;

// What one run left: the receiver's output and both logs.
struct run_result {
    std::string failure;
    std::string receiver_output;
    std::string logs;
};

std::string everything(const run_result& r) { return "\nreceiver:\n" + r.receiver_output + "\nlogs:\n" + r.logs; }

// The first transport other than the groups that the logs say the receiver took after `from`
// ("QUIC", "single-TCP"...), or "".
std::string other_transport(const std::string& logs, std::size_t from) {
    const std::string said = "receiving via ";
    for (std::size_t at = logs.find(said, from); at != std::string::npos; at = logs.find(said, at + 1)) {
        const std::size_t begin = at + said.size();
        const std::string transport = logs.substr(begin, logs.find('\n', begin) - begin);
        if (transport != "UDP multicast") return transport;
    }
    return "";
}

// qel-send with multicast on machine a; qel-recv by address on b with `capture` (its capture's
// arguments). With a `rule`: once the receiver says it receives by the groups and its first
// pictures came, the rule goes on b's input for the rest of the capture.
run_result receive_by_groups(const two_machines& m, const std::string& sender_address,
                             const std::vector<std::string>& capture, const std::string& rule) {
    run_result result;
    qel::test::temp_dir logs;
    const std::vector<std::string> logging = {"qel.log.enable=true", "qel.log.level=info",
                                              "qel.log.dir=" + logs.path()};
    std::vector<std::string> settings = {"qel.multicast.send.enable=true"};
    settings.insert(settings.end(), logging.begin(), logging.end());
    example_process sender(QEL_SEND_EXAMPLE, {qel::test::unique_source_name()}, settings, m.a);
    if (!sender.wait_for("listening\t5961\t", 30s)) {
        result.failure = "the sender did not start:\n" + sender.output();
        return result;
    }
    std::vector<std::string> arguments = capture;
    arguments.insert(arguments.end(), {"-a", sender_address + ":5961"});
    if (!rule.empty()) arguments.push_back("--status");
    example_process receiver(QEL_RECV_EXAMPLE, arguments, logging, m.b);
    if (!rule.empty()) {
        // The library writes its log out every few seconds: the bound is wide.
        if (!qel::test::wait_logged(logs.path(), {"receiving via UDP multicast"}, 60s) ||
            !qel::test::wait_for_status_frames(receiver, 10, 60s))
            result.failure = "the pictures never came by the groups";
        if (result.failure.empty()) result.failure = qel::test::add_firewall(m.b, "input", rule);
    }
    if (!receiver.finish(0, 120s) && result.failure.empty())
        result.failure = "the receiver did not end cleanly, wait status " + std::to_string(receiver.status());
    if (!sender.finish(SIGTERM, 30s) && result.failure.empty()) result.failure = "the sender did not end cleanly";
    result.receiver_output = receiver.output();
    result.logs = qel::test::read_logs(logs.path());
    return result;
}

// 2 % of the multicast datagrams lost, for a capture of 40 s of which the loss takes all but the
// first pictures: the groups lose most of the pictures, so the receiver takes the next transport
// (QUIC; the control connection when a crowded machine's sender could not make it) on a second
// connection within seconds, without reconnecting, and says how much the groups lost (or that
// they stopped, where the pictures that came whole were more than a second apart). At most a
// quarter of the pictures go missing, the receiver's own drops on a busy machine included, and
// the groups' trials later cost none.
TEST(LossyMulticastNetns, TwoPercentOfTheDatagramsLostCostAtMostAQuarterOfThePictures) {
    QEL_SKIP_WITHOUT_NETNS();
    if (qel::test::nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qellossy", "10.79.11"};
    ASSERT_EQ(m.failure, "");
    const run_result r =
        receive_by_groups(m, "10.79.11.1", {"-t", "40"}, "ip daddr 224.0.0.0/4 numgen random mod 100 < 2 drop");
    ASSERT_EQ(r.failure, "") << everything(r);
    qel::test::numbering n;
    ASSERT_TRUE(qel::test::parse_numbering(r.receiver_output, n)) << everything(r);
    const long sent = n.last - n.first + 1;
    EXPECT_GT(sent, 0) << everything(r);
    EXPECT_LE(4 * n.missing, sent) << n.missing << " of " << sent << " pictures missing" << everything(r);
    std::size_t warning = r.logs.find("multicast lost ");
    if (warning == std::string::npos) warning = r.logs.find("multicast stopped while the sender still sends");
    ASSERT_NE(warning, std::string::npos) << everything(r);
    EXPECT_NE(other_transport(r.logs, warning), "") << everything(r);
    const std::size_t line = r.logs.rfind('\n', warning) + 1;
    std::fprintf(stderr, "%ld of %ld pictures missing\n%s\n", n.missing, sent,
                 r.logs.substr(line, r.logs.find('\n', warning) - line).c_str());
    EXPECT_NE(r.receiver_output.find("\treconnections 0"), std::string::npos) << everything(r);
}

// The same link without loss: 15 s of 1080p60 pictures, all by the groups.
TEST(LossyMulticastNetns, WithoutLossTheGroupsAreKept) {
    QEL_SKIP_WITHOUT_NETNS();
    two_machines m{"qelclean", "10.79.12"};
    ASSERT_EQ(m.failure, "");
    constexpr long frames = 900;
    const run_result r = receive_by_groups(m, "10.79.12.1", qel::test::capture_frames(frames, 120), "");
    ASSERT_EQ(r.failure, "") << everything(r);
    EXPECT_EQ(qel::test::check_frames(r.receiver_output, frames, false), "") << everything(r);
    EXPECT_NE(r.logs.find("receiving via UDP multicast"), std::string::npos) << everything(r);
    EXPECT_EQ(r.logs.find("multicast lost"), std::string::npos) << everything(r);
    EXPECT_EQ(r.logs.find("multicast stopped"), std::string::npos) << everything(r);
    // Once the groups brought the pictures, nothing else did.
    EXPECT_EQ(other_transport(r.logs, r.logs.find("receiving via UDP multicast")), "") << everything(r);
}

}  // namespace
