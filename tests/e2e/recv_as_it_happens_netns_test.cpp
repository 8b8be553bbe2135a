// The receive example ends when told, whatever its receiver or its own look at the sender is
// doing, and says on standard error what its receiver passed over while it happens, within
// moments of it: a listing that never greeted, a by-address receiver without a sender, a
// link cut and the video back, a sender gone for good by name, a long path, UDP unicast given
// up for the control connection; it names the source it receives and counts a connection made
// again at once; and its rate is no higher than the source's.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "e2e/scripted_listener.h"
#include "network/udp/tun_relay.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::first_line;
using qel::test::plain_machine;
using qel::test::relay_settings;
using qel::test::scripted_listener;
using qel::test::unique_source_name;
using qel::test::verdict_line;

using clock_type = std::chrono::steady_clock;

// The first whole line of the output that holds `part`; empty when none does.
std::string line_holding(const std::string& output, const std::string& part) {
    const std::size_t at = output.find(part);
    if (at == std::string::npos) return {};
    const std::size_t newline = output.rfind('\n', at);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    const std::size_t end = output.find('\n', at);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The time "qel-recv: at T s" of a line of the example's; -1 when it has none.
double said_at(const std::string& line) {
    double when = -1;
    return std::sscanf(line.c_str(), "qel-recv: at %lf s", &when) == 1 ? when : -1;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Waits, within a bound that only a fault reaches, until the listener has taken `count`
// connections.
bool wait_for_connections(const scripted_listener& listener, int count) {
    for (const auto until = clock_type::now() + 60s; clock_type::now() < until;) {
        if (listener.accepted() >= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A name whose only listing is a port that takes connections and never says a word: the
// receiver waits for a greeting there, and the example's own look at the listing (a connection
// of its own, then receivers of the library's) waits too. Neither may hold up the end: the
// summary and the line come at the end of -t, or at once after SIGINT, and the process ends
// right after them. Measured from what a crowded machine cannot stretch: the time from the
// summary to the end, and from the signal to the end.
struct end_case {
    const char* name;
    bool by_signal;  // else the end of -t
};

class RecvEndsNetns : public ::testing::TestWithParam<end_case> {};

TEST_P(RecvEndsNetns, AtASilentListingTheExampleEndsWhenTold) {
    QEL_SKIP_WITHOUT_NETNS();
    const bool by_signal = GetParam().by_signal;
    EXPECT_TRUE(qel::test::run_in_netns([by_signal]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
        qel::test::fake_discovery_server relay(true);
        QEL_CHILD_CHECK(relay.port() != 0);
        const std::string name = "SILENT (" + unique_source_name() + ")";
        scripted_listener silent("", "127.0.0.1", scripted_listener::answer::silence);
        QEL_CHILD_CHECK(silent.port() != 0);
        qel::test::announcement listed(relay.port(), qel::test::source_xml(name, "127.0.0.1", silent.port(), {"public"}));
        QEL_CHILD_CHECK(listed.sent());
        // The sanitizer build's leak check at exit scans the whole heap, which takes seconds on a
        // crowded machine: it is left to the example's other tests, and this one measures the
        // example's own end.
        std::vector<std::string> settings = relay_settings(relay);
        settings.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0");
        example_process receiver(QEL_RECV_EXAMPLE, {"-n", name, "-t", by_signal ? "600" : "5"}, settings);
        double after_summary = 0, after_signal = 0;
        if (by_signal) {
            // The receiver's connection and one more (the example's own look, or the receiver
            // trying again): both are waiting at the silent port when the signal comes.
            QEL_CHILD_CHECK(wait_for_connections(silent, 2));
            const auto signalled = clock_type::now();
            receiver.finish(SIGINT, 60s);
            after_signal = seconds_since(signalled);
        } else {
            QEL_CHILD_CHECK(receiver.wait_for("video ", 60s));
            const auto summary = clock_type::now();
            receiver.finish(0, 60s);
            after_summary = seconds_since(summary);
        }
        std::printf("[ timing   ] %.2f s from the summary, %.2f s from the signal to the end\n", after_summary,
                    after_signal);
        // Half a second in the example, the rest a crowded machine's (the tree before took 5.5 s
        // after the summary and 4.6 s after the signal without load, for its look at the listing).
        if (after_summary > 1.5 || after_signal > 1.5 || exit_code(receiver.status()) != 1 ||
            verdict_line(receiver.output()).rfind("qel-recv: \"" + name + "\" is listed at ", 0) != 0)
            return "ended " + std::to_string(after_summary) + " s after the summary, " +
                   std::to_string(after_signal) + " s after the signal; receiver:\n" + receiver.output();
        return std::string();
    }));
}

INSTANTIATE_TEST_SUITE_P(Ends, RecvEndsNetns,
                         ::testing::Values(end_case{"AtTheEndOfItsTime", false}, end_case{"OnSigint", true}),
                         [](const ::testing::TestParamInfo<end_case>& info) { return info.param.name; });

// The receiver passes over a port that took its connection and never greeted: the example says
// so while the capture runs (before the summary), with when it happened (no video had come: the
// time without it is the time from the start).
TEST(RecvSaysNetns, ASilentListingIsSaidWhileTheCaptureRuns) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"saysilent"};
    ASSERT_EQ(machine.failure(), "");
    scripted_listener silent(machine.netns(), "127.0.0.1", scripted_listener::answer::silence);
    ASSERT_NE(silent.port(), 0);
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", silent.endpoint(), "-t", "600"}, {}, machine);
    // The library writes its log out in batches, seconds after a line: the bound is wide.
    const std::string said = ": " + silent.endpoint() + " took the connection but did not greet this receiver in 3 s";
    EXPECT_TRUE(receiver.wait_for(said, 60s)) << receiver.output();
    receiver.finish(SIGINT, 30s);
    const std::string& output = receiver.output();
    const std::size_t at = output.find(said);
    ASSERT_NE(at, std::string::npos) << output;
    const std::size_t line = output.rfind('\n', at) + 1;
    double when = -1;
    EXPECT_EQ(std::sscanf(output.c_str() + line, "qel-recv: at %lf s: ", &when), 1) << output;
    // The receiver gives a connection 3 s to be greeted.
    EXPECT_GE(when, 2.9) << output;
    EXPECT_EQ(output.substr(line, at - line).find("without video"), std::string::npos) << output;
    EXPECT_LT(at, output.find("video ")) << output;
}

// The library writes a warning out as it logs it: the line about a port that took the
// receiver's connection and never greeted comes within moments of the greeting's 3 s, not
// with the log's next batch (5 s later, and more). Measured from the listener taking the
// connection, which the greeting's time cannot precede.
TEST(RecvSaysNetns, ALineComesWithinMomentsOfWhatItTells) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"saysoon"};
    ASSERT_EQ(machine.failure(), "");
    scripted_listener silent(machine.netns(), "127.0.0.1", scripted_listener::answer::silence);
    ASSERT_NE(silent.port(), 0);
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", silent.endpoint(), "-t", "600"}, {}, machine);
    ASSERT_TRUE(wait_for_connections(silent, 1));
    const auto accepted = clock_type::now();
    const std::string said = ": " + silent.endpoint() + " took the connection but did not greet this receiver in 3 s";
    ASSERT_TRUE(receiver.wait_for(said, 60s)) << receiver.output();
    const double after = seconds_since(accepted);
    receiver.finish(SIGINT, 30s);
    std::printf("[ timing   ] the line %.2f s after the connection was taken\n", after);
    // 3 s of the greeting, then moments; a crowded machine's scheduling has 2.5 s.
    EXPECT_LT(after, 5.5) << receiver.output();
}

// A receiver by address without a sender says so after a few seconds, and what to try: a
// source found by name is followed wherever it listens. Where nothing ever listened, and where
// a sender the receiver had went away.
TEST(RecvSaysNetns, AReceiverByAddressWithoutASenderSaysSoAndWhatToTry) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"saynosender"};
    ASSERT_EQ(machine.failure(), "");
    // Nothing listens on port 9 in a new namespace.
    example_process nowhere(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:9", "-t", "600"}, {}, machine);
    EXPECT_TRUE(nowhere.wait_for("qel-recv: at ", 60s)) << nowhere.output();
    nowhere.finish(SIGINT, 30s);
    const std::string never = line_holding(nowhere.output(), ": no sender at ");
    for (const std::string& part :
         {std::string(": no sender at 127.0.0.1:9 for "), std::string(": it refused the connection"),
          std::string("; check the address and the firewall (see ")})
        EXPECT_NE(never.find(part), std::string::npos) << part << "\n" << nowhere.output();

    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600"}, {}, machine);
    ASSERT_TRUE(sender.wait_for("connections\t1\t", 60s)) << sender.output();
    // The program looks at its connection between captures: once a second text came, the
    // receiver had a sender in its eyes before this one goes.
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s)) << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s, receiver.output().find("metadata\t") + 1)) << receiver.output();
    // A sender that stops and comes back elsewhere (another port, another machine) is not seen
    // again by a receiver by address.
    sender.finish(SIGTERM, 30s);
    EXPECT_TRUE(receiver.wait_for(": no sender at ", 60s)) << receiver.output();
    receiver.finish(SIGINT, 30s);
    // Its own line: the loss itself is said first, in the library's words.
    EXPECT_NE(receiver.output().find(": disconnected from 127.0.0.1:5961: "), std::string::npos) << receiver.output();
    const std::string gone = line_holding(receiver.output(), ": no sender at ");
    for (const std::string& part :
         {std::string(": no sender at 127.0.0.1:5961 for "), std::string(": it refused the connection"),
          std::string("; receive by name (-n) to follow it")})
        EXPECT_NE(gone.find(part), std::string::npos) << part << "\n" << receiver.output();
}

// Over a 600 ms round trip the receiver's connects, given 500 ms each at first, may time out
// while a sender there greets: the line names the long path (or the time-outs the library
// logged), never a port where nothing greets. A receiver whose longer attempts got through has
// video, and no line; or, where its audio came and its first video frame not yet, a line that
// names the slow path and asks for a longer capture, not a transport to turn off.
TEST(RecvSaysNetns, ALongPathIsNamedNotBlamedOnTheSender) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine far{"longa"}, near{"longb"};
    ASSERT_EQ(far.failure(), "");
    ASSERT_EQ(near.failure(), "");
    // 300 ms each way, made in the far machine and one end moved to the near one.
    std::unique_ptr<qel::test::udp::tun_relay> relay;
    std::thread([&] {
        if (qel::test::enter_netns(far.netns()))
            relay = std::make_unique<qel::test::udp::tun_relay>("qlong0", "qlong1", 300ms);
    }).join();
    ASSERT_TRUE(relay != nullptr);
    ASSERT_EQ(relay->failure(), "");
    for (const std::string& command :
         {"ip -n " + far.netns() + " link set qlong1 netns " + near.netns(),
          "ip -n " + far.netns() + " addr add 10.77.8.1/24 dev qlong0", "ip -n " + far.netns() + " link set qlong0 up",
          "ip -n " + near.netns() + " addr add 10.77.8.2/24 dev qlong1",
          "ip -n " + near.netns() + " link set qlong1 up"}) {
        std::fflush(nullptr);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, far);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.77.8.1:5961", "-t", "6"}, {}, near);
    receiver.finish(0, 60s);
    sender.finish(SIGTERM, 30s);
    if (exit_code(receiver.status()) == 0) return;
    const std::string line = verdict_line(receiver.output());
    EXPECT_EQ(line.find("nothing there greeted"), std::string::npos) << receiver.output();
    // On a crowded machine a longer attempt may get through and the video still not come in time:
    // then the line says the receiver connected, which is what was seen, and, where audio came,
    // the slow path.
    if (line.rfind("qel-recv: connected to 10.77.8.1:5961 ", 0) == 0) {
        qel::test::received got;
        ASSERT_TRUE(qel::test::parse_summary(receiver.output(), got)) << receiver.output();
        if (got.audio > 0) {
            EXPECT_NE(line.find(" (a slow path?); try -t "), std::string::npos) << receiver.output();
            EXPECT_EQ(line.find("qel.rudp.recv.enable"), std::string::npos) << receiver.output();
        }
        return;
    }
    EXPECT_TRUE(line.find("a long path") != std::string::npos || line.find("timed out") != std::string::npos ||
                line.find(" to take a connection") != std::string::npos)
        << receiver.output();
}

// Frames that waited in the receiver's process (here: stopped for a second) come in a burst;
// a short capture of them reports the frames over the time they took, never more than the
// source's 30 frames/s.
TEST(RecvSaysNetns, AShortCapturesRateIsNoHigherThanTheSources) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sayrate"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "30", unique_source_name()}, {}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    std::vector<std::string> arguments = qel::test::capture_frames(50);
    arguments.insert(arguments.end(), {"-a", "127.0.0.1:5961"});
    example_process receiver(QEL_RECV_EXAMPLE, arguments, {}, machine);
    ASSERT_TRUE(sender.wait_for("connections\t1\t", 60s)) << sender.output();
    ::kill(receiver.pid(), SIGSTOP);
    std::this_thread::sleep_for(1s);
    ::kill(receiver.pid(), SIGCONT);
    receiver.finish(0, 90s);
    sender.finish(SIGTERM, 30s);
    const std::string summary = first_line(receiver.output(), "video ");
    long frames = 0;
    double rate = 0;
    ASSERT_EQ(std::sscanf(summary.c_str(), "video %ld (%lf frames/s)", &frames, &rate), 2) << receiver.output();
    EXPECT_EQ(frames, 50) << receiver.output();
    EXPECT_GT(rate, 0) << receiver.output();
    EXPECT_LE(rate, 30.0) << receiver.output();
}

// A link cut for longer than the keep-alive's probes last, then restored: the example says it
// in the order it happened, each line as it happens, one line each, with the cause the receiver
// saw (the network: connects time out; not a sender started elsewhere), gives one figure for the
// silence where the library's line has its own, and says when the video is back and after how
// long. The receiver's machine drops everything on the link (nftables), then lets it pass.
TEST(RecvSaysNetns, ALinkCutIsToldInOrderWithItsCauseAndTheVideoBack) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is missing";
    plain_machine far{"cuta"}, near{"cutb"};
    ASSERT_EQ(far.failure(), "");
    ASSERT_EQ(near.failure(), "");
    ASSERT_EQ(qel::test::link_machines(far, "10.77.9.1/24", near, "10.77.9.2/24"), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, far);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.77.9.1:5961", "-t", "600"}, {}, near);
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s)) << receiver.output();
    const std::string in = "ip netns exec " + near.netns() + " nft ";
    for (const std::string& command :
         {in + "add table inet qelcut", in + "'add chain inet qelcut input { type filter hook input priority 0; }'",
          in + "'add chain inet qelcut output { type filter hook output priority 0; }'",
          in + "add rule inet qelcut input iifname qb drop", in + "add rule inet qelcut output oifname qb drop"}) {
        std::fflush(nullptr);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const std::size_t cut_at = receiver.output().size();
    // The keep-alive gives up on the sender some 7 s into the silence; then the connects time
    // out, and the line for the outage names them.
    const bool told = receiver.wait_for("connects to it time out", 90s, cut_at);
    std::fflush(nullptr);
    ASSERT_EQ(std::system((in + "delete table inet qelcut").c_str()), 0);
    EXPECT_TRUE(told) << receiver.output();
    EXPECT_TRUE(receiver.wait_for(": video back after ", 90s, cut_at)) << receiver.output();
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    const std::string output = receiver.output().substr(cut_at);
    // Each attempt that times out is no line of its own: the line of no sender gives it as its cause.
    const std::string parts[] = {": no video for ", ": the sender at 10.77.9.1:5961 no longer answers",
                                 ": no sender at 10.77.9.1:5961 for ", ": video back after "};
    double last = -1;
    std::size_t previous = 0;
    for (const std::string& part : parts) {
        const std::size_t at = output.find(part);
        ASSERT_NE(at, std::string::npos) << part << "\n" << output;
        EXPECT_GE(at, previous) << part << " comes out of order\n" << output;
        previous = at;
        const double when = said_at(line_holding(output, part));
        EXPECT_GE(when, last) << part << "\n" << output;
        last = when;
    }
    // The silence's length is given once: in the library's words, or, where the line has no room
    // for them, as the example gives it.
    const std::string gone = line_holding(output, "no longer answers");
    EXPECT_NE(gone.find("(no media for ") != std::string::npos, gone.find(" s without video): ") != std::string::npos)
        << output;
    // The network was the cause: nothing of a sender started elsewhere.
    EXPECT_EQ(line_holding(output, ": no sender at ").find("started elsewhere"), std::string::npos) << output;
    EXPECT_EQ(output.find("connecting to 10.77.9.1:5961 timed out"), std::string::npos) << output;
    EXPECT_LT(output.find(": video back after "), output.find("\nvideo ")) << output;
}

// A sender that goes away for good is said by name as by address: the loss at once, in the
// library's words, then a few seconds later that no sender of that name is there, and why.
// Found without mDNS, through the sending machine's discovery server.
TEST(RecvSaysNetns, ASenderGoneForGoodIsSaidByNameToo) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine sending{"gonea"}, receiving{"goneb"};
    ASSERT_EQ(sending.failure(), "");
    ASSERT_EQ(receiving.failure(), "");
    ASSERT_EQ(qel::test::link_machines(sending, "10.77.10.1/24", receiving, "10.77.10.2/24"), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, sending);
    const std::string name = qel::test::wait_for_published_name(sender);
    ASSERT_NE(name, "") << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-n", name, "-t", "600"}, {"qel.networks.ips=10.77.10.1"}, receiving);
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s)) << receiver.output();
    const std::size_t before = receiver.output().size();
    ::kill(sender.pid(), SIGKILL);
    const auto killed = clock_type::now();
    const std::string gone = ": no sender of \"" + name + "\" for ";
    ASSERT_TRUE(receiver.wait_for(gone, 60s, before)) << receiver.output();
    const double after = seconds_since(killed);
    receiver.finish(SIGINT, 30s);
    sender.finish(0, 30s);
    std::printf("[ timing   ] %.2f s from the kill to the line\n", after);
    const std::string output = receiver.output().substr(before);
    // The name is the one asked for: the line names the listing's address.
    EXPECT_LT(output.find(": disconnected from 10.77.10.1:5961: "), output.find(gone)) << output;
    const std::string line = line_holding(output, gone);
    EXPECT_TRUE(line.find(": it is no longer listed") != std::string::npos ||
                line.find(": 10.77.10.1:5961 refused the connection") != std::string::npos)
        << output;
}

// UDP unicast that a firewall on the receiver's machine drops gives way to the control
// connection: the library's warning, which names a NAT or a firewall, is said on standard
// error while the capture runs, before the summary, and the video comes all the same.
TEST(RecvSaysNetns, UnicastThatNeverArrivesIsSaidWhenTheControlConnectionTakesOver) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is missing";
    plain_machine far{"unia"}, near{"unib"};
    ASSERT_EQ(far.failure(), "");
    ASSERT_EQ(near.failure(), "");
    ASSERT_EQ(qel::test::link_machines(far, "10.77.12.1/24", near, "10.77.12.2/24"), "");
    const std::string in = "ip netns exec " + near.netns() + " nft ";
    for (const std::string& command : {in + "add table inet qeludp",
                                       in + "'add chain inet qeludp input { type filter hook input priority 0; }'",
                                       in + "add rule inet qeludp input meta l4proto udp drop"}) {
        std::fflush(nullptr);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {"qel.unicast.send.enable=true"},
                           far);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    // Ends once video came by the control connection.
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.77.12.1:5961", "-t", "120", "--frames", "10"},
                             {"qel.rudp.recv.enable=false", "qel.tcp.recv.enable=false"}, near);
    const std::string warning = ": nothing came by UDP unicast in ";
    const bool said = receiver.wait_for(warning, 60s);
    const bool video = receiver.finish(0, 150s);
    sender.finish(SIGTERM, 30s);
    ASSERT_TRUE(said) << receiver.output();
    EXPECT_TRUE(video) << receiver.output();
    const std::string line = line_holding(receiver.output(), warning);
    EXPECT_GE(said_at(line), 0) << line;
    EXPECT_NE(line.find("nothing came by UDP unicast in "), std::string::npos) << line;
    EXPECT_NE(line.find("; tried again in "), std::string::npos) << line;
    EXPECT_NE(line.find("network.md#a-nat)"), std::string::npos) << line;
    EXPECT_LT(receiver.output().find(warning), receiver.output().find("\nvideo ")) << receiver.output();
}

// By address the receiver takes whichever sender greets it there. The example names the
// source it receives once a finder lists it at that address, and again when another sender
// took the port after the first one went.
TEST(RecvSaysNetns, TheSourceAtAnAddressIsNamedAndRenamedWhenAnotherTakesThePort) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sayname"};
    ASSERT_EQ(machine.failure(), "");
    const std::vector<std::string> first_arguments{"-r", "25", unique_source_name()};
    auto first =
        std::make_unique<example_process>(QEL_SEND_EXAMPLE, first_arguments, std::vector<std::string>{}, machine);
    ASSERT_TRUE(first->wait_for("listening\t5961\t", 30s)) << first->output();
    const std::string first_name = qel::test::published_name(first->output());
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600"}, {}, machine);
    ASSERT_TRUE(receiver.wait_for("source\t" + first_name + "\t127.0.0.1:5961\n", 60s)) << receiver.output();
    first->finish(SIGTERM, 30s);
    first.reset();
    example_process second(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_TRUE(second.wait_for("listening\t5961\t", 30s)) << second.output();
    const std::string second_name = qel::test::published_name(second.output());
    EXPECT_TRUE(receiver.wait_for("source\t" + second_name + "\t127.0.0.1:5961\n", 60s)) << receiver.output();
    receiver.finish(SIGINT, 30s);
    second.finish(SIGTERM, 30s);
}

// A connection the sender closes while the receiver cannot read (stopped here, as a busy
// machine may stop it), made again at once when it reads again: too quick for the program
// to see between two captures, it counts as a reconnection all the same, as the log tells it.
TEST(RecvSaysNetns, AConnectionMadeAgainAtOnceCountsAsAReconnection) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sayagain"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "60", unique_source_name()}, {}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600"}, {}, machine);
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s)) << receiver.output();
    // Stopped until the sender's queue for it filled and the sender closed the connection.
    ASSERT_TRUE(sender.wait_for("connections\t1\t", 60s)) << sender.output();
    const std::size_t connected = sender.output().find("connections\t1\t");
    ::kill(receiver.pid(), SIGSTOP);
    const bool closed = sender.wait_for("connections\t0\t", 60s, connected);
    ::kill(receiver.pid(), SIGCONT);
    ASSERT_TRUE(closed) << sender.output();
    ASSERT_TRUE(sender.wait_for("connections\t1\t", 60s, sender.output().find("connections\t0\t", connected)))
        << sender.output();
    // The receiver reads what its socket still held before it finds the connection closed: the
    // loss, then a text of the connection made again.
    const std::string lost = "disconnected from 127.0.0.1:5961: ";
    ASSERT_TRUE(receiver.wait_for(lost, 60s)) << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s, receiver.output().find(lost))) << receiver.output();
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    EXPECT_GE(qel::test::summary_number(receiver.output(), "reconnections"), 1) << receiver.output();
}

}  // namespace
