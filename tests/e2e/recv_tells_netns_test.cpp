// The receive example tells the truth on its own, as a user runs it: which transport carries the
// video, whatever the user's log settings; a firewall named among the causes of an ending, with a
// remedy; the source found by name in any group; and lines a terminal shows whole.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "e2e/nft_machines.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::add_firewall;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::first_line;
using qel::test::nft_missing;
using qel::test::plain_machine;
using qel::test::two_machines;
using qel::test::unique_source_name;
using qel::test::verdict_line;

// The lines of the output that start with `prefix`, in order.
std::vector<std::string> lines_starting(const std::string& output, const std::string& prefix) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        if (output.compare(at, prefix.size(), prefix) == 0) lines.push_back(output.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A user's configuration file that turns the library's log off, as the environment of a tool
// that reads it: the file is read, the log is off for every program of that user.
struct log_off_config {
    qel::test::temp_dir dir;
    log_off_config() { dir.write("qel-config.v1.json", "{\"qel.log.enable\": false}\n"); }
    std::string environment() const { return "QEL_CONFIG_DIR=" + dir.path(); }
};

// Multicast dropped in the middle of a stream, with the log off in the user's configuration: the
// receiver says by which transport the video came first (multicast), and when another carries
// it (the control connection at once, then QUIC), no later than the line of the video back; the
// status line and the summary carry it, and the line of why the groups were left comes too.
TEST(RecvTellsNetns, TheTransportThatCarriesTheVideoIsNamedWhenItChangesWithTheLogOff) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qeltellmc", "10.79.21"};
    ASSERT_EQ(m.failure, "");
    const log_off_config config;
    example_process sender(QEL_SEND_EXAMPLE, {unique_source_name()}, {"qel.multicast.send.enable=true"}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.21.1:5961", "-t", "600", "--status"},
                             {config.environment()}, m.b);
    // Bounds only a fault reaches: each line comes within moments of what it tells. The first
    // frames may come by the control connection while the groups are joined.
    const bool by_multicast = receiver.wait_for(": the video comes by multicast", 90s);
    ASSERT_TRUE(by_multicast) << receiver.output();
    ASSERT_EQ(add_firewall(m.b, "input", "ip daddr 224.0.0.0/4 drop"), "");
    const std::size_t cut = receiver.output().size();
    // The line of the change, or that of the video back that names it; the status line names
    // QUIC only after it.
    const bool moved = receiver.wait_for("by QUIC", 90s, cut);
    const std::size_t named = receiver.output().find("by QUIC", cut);
    const bool status = moved && receiver.wait_for("  by QUIC\n", 30s, named + 1);
    // The receiver's own account of the groups comes before the video is back.
    receiver.wait_for("multicast stopped while the sender still sends", 30s, cut);
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    ASSERT_TRUE(moved) << output;
    EXPECT_TRUE(status) << output;
    EXPECT_EQ(exit_code(receiver.status()), 0) << output;
    const std::string change =
        output.substr(output.rfind('\n', named) + 1, output.find('\n', named) - output.rfind('\n', named) - 1);
    EXPECT_TRUE(change.find(": the video comes by QUIC, no longer by ") != std::string::npos ||
                change.find(": video back after ") != std::string::npos)
        << change << "\n"
        << output;
    // What the receiver passed over is said whatever the user's log settings, before the video is
    // back.
    const std::size_t why = output.find("multicast stopped while the sender still sends", cut);
    EXPECT_NE(why, std::string::npos) << output;
    // Video back, where a line told of the silence, comes after the line of the transport that
    // brought it back or with it.
    const std::size_t back = output.find(": video back after ", cut);
    if (back != std::string::npos) {
        const std::size_t line_end = output.find('\n', back);
        const bool with_it = output.substr(back, line_end - back).find(", by ") != std::string::npos;
        EXPECT_TRUE(with_it || output.find(": the video comes by ", cut) < back) << output;
        EXPECT_LT(why, back) << output;
    }
    const std::string summary = first_line(output, "video ");
    EXPECT_NE(summary.find("multicast then "), std::string::npos) << output;
    EXPECT_NE(summary.find("QUIC"), std::string::npos) << output;
    EXPECT_EQ(output.find("cannot read the library's log"), std::string::npos) << output;
    EXPECT_EQ(output.find("writes other log lines"), std::string::npos) << output;
}

// A log the library cannot open (a configured directory that does not exist): the receiver says
// once, at the start, that it cannot read the library's lines, and why.
TEST(RecvTellsNetns, ALogThatCannotBeReadIsSaidOnceAtTheStart) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"qeltellnolog"};
    ASSERT_EQ(machine.failure(), "");
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5999", "-t", "2"},
                             {"qel.log.enable=true", "qel.log.dir=/nonexistent-qel-e2e/logs"}, machine);
    receiver.finish(0, 60s);
    const std::string& output = receiver.output();
    const std::vector<std::string> said = lines_starting(output, "qel-recv: cannot read the library's log: ");
    ASSERT_EQ(said.size(), 1u) << output;
    EXPECT_NE(said[0].find("none opened in qel.log.dir"), std::string::npos) << output;
    // It says only what goes unsaid: the end's line (and any line of no sender) is still said.
    EXPECT_NE(said[0].find(", so its reasons and the transport go unsaid; make it writable"), std::string::npos)
        << output;
    EXPECT_EQ(said[0].find("failures"), std::string::npos) << output;
    EXPECT_NE(verdict_line(output).find("qel-recv: 127.0.0.1:5999 "), std::string::npos) << output;
    // At the start: before anything else the receiver says.
    EXPECT_EQ(output.find("qel-recv: "), output.find(said[0])) << output;
}

// By address, plain or as a qel:// URL, the receiver names the source it receives once the finder
// lists it at that address.
TEST(RecvTellsNetns, TheSourceAtAnAddressIsNamedWhateverItsForm) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"qeltellurl"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    const std::string full = qel::test::wait_for_published_name(sender);
    ASSERT_NE(full, "") << sender.output();
    for (const std::string& given : {std::string("127.0.0.1:5961"), std::string("qel://127.0.0.1:5961")}) {
        SCOPED_TRACE(given);
        example_process receiver(QEL_RECV_EXAMPLE, {"-a", given, "-t", "30", "--frames", "1000000"}, {}, machine);
        EXPECT_TRUE(receiver.wait_for("source\t" + full + "\t127.0.0.1:5961\n", 30s)) << receiver.output();
        receiver.finish(SIGINT, 30s);
    }
    sender.finish(SIGTERM, 30s);
}

// A firewall put in the way while the video flows, rejecting or dropping what the receiver sends
// to the sender's machine: the connection breaks off without the sender closing it, and the line
// that says the receiver has no sender names the firewall or the network, never a sender that
// moved (which would close its connection). What the attempts met by then: refusals, nothing yet,
// or time-outs (the kernel limits the rate of a rejecting firewall's ICMP errors, and the
// receiver's unanswered probes may have spent it).
struct cut_case {
    const char* name;
    const char* subnet;
    const char* rule;
    const char* cause;  // or, where the attempts met time-outs by then, those
    const char* remedy;
};

class RecvTellsCutNetns : public ::testing::TestWithParam<cut_case> {};

TEST_P(RecvTellsCutNetns, AConnectionCutOnTheWayNamesTheFirewall) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    const cut_case& c = GetParam();
    two_machines m{std::string("qelcut") + c.name[0], c.subnet};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, m.a);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    const std::string at = std::string(c.subnet) + ".1:5961";
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", at, "-t", "120"}, {}, m.b);
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s)) << receiver.output();
    const std::size_t cut_at = receiver.output().size();
    ASSERT_EQ(add_firewall(m.a, "input", std::string("ip saddr ") + c.subnet + ".2 " + c.rule), "");
    const std::string no_sender = ": no sender at " + at + " for ";
    const bool said = receiver.wait_for(no_sender, 90s, cut_at);
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    ASSERT_TRUE(said) << receiver.output();
    const std::string& output = receiver.output();
    const std::size_t found = output.find(no_sender, cut_at);
    const std::size_t start = output.rfind('\n', found) + 1;  // npos + 1: the output's start
    const std::string line = output.substr(start, output.find('\n', found) - start);
    const bool own = line.find(std::string(": ") + c.cause) != std::string::npos &&
                     line.find(std::string("; ") + c.remedy + " (see ") != std::string::npos;
    const bool timed_out = line.find(": connects to it time out") != std::string::npos &&
                           line.find("; check the firewall and the network (see ") != std::string::npos;
    EXPECT_TRUE(own || timed_out) << line << "\n" << output;
    EXPECT_EQ(line.find("receive by name"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RecvTellsCutNetns,
    ::testing::Values(cut_case{"Rejected", "10.79.41", "reject", "a firewall rejects it", "let TCP in to its port"},
                      cut_case{"Dropped", "10.79.42", "drop", "a firewall or the network cut it",
                               "check the firewall and the network"}),
    [](const ::testing::TestParamInfo<cut_case>& info) { return info.param.name; });

// A sender in a group of its own, found by name without -g: its source line comes all the same,
// with the address the receiver connected to.
TEST(RecvTellsNetns, TheSourceFoundByNameInAnotherGroupIsNamed) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"qeltellgroup"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", "-g", "news", unique_source_name()}, {}, machine);
    const std::string full = qel::test::wait_for_published_name(sender);
    ASSERT_NE(full, "") << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-n", full, "--frames", "25", "-t", "60"},
                             {"qel.networks.ips=127.0.0.1"}, machine);
    receiver.finish(0, 90s);
    sender.finish(SIGTERM, 30s);
    EXPECT_EQ(exit_code(receiver.status()), 0) << receiver.output();
    const std::string source = first_line(receiver.output(), "source\t");
    EXPECT_EQ(source.rfind("source\t" + full + "\t127.0.0.1:", 0), 0u) << receiver.output();
}

// An ending by address or by name where a firewall on the sender's machine rejects or drops its
// control port: the last line names what the receiver met there (a refusal, no answer), which a
// firewall is among the causes of, and what lets the connection through; no line speaks of "the
// example".
struct firewall_ending {
    const char* name;
    const char* machines;  // the two machines' name and subnet
    const char* subnet;
    const char* rule;
    bool by_name;
    const char* found;
};

class RecvFirewallEndingNetns : public ::testing::TestWithParam<firewall_ending> {};

TEST_P(RecvFirewallEndingNetns, TheLastLineNamesTheFirewallWithItsRemedy) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    const firewall_ending& c = GetParam();
    two_machines m{c.machines, c.subnet};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, m.a);
    const std::string full = qel::test::wait_for_published_name(sender);
    ASSERT_NE(full, "") << sender.output();
    // The control port only: the sender's discovery server (TCP 5960) still lists the name.
    ASSERT_EQ(add_firewall(m.a, "input", std::string("tcp dport 5961 ") + c.rule), "");
    const std::string sender_at = std::string(c.subnet) + ".1";
    std::vector<std::string> arguments =
        c.by_name ? std::vector<std::string>{"-n", full} : std::vector<std::string>{"-a", sender_at + ":5961"};
    arguments.insert(arguments.end(), {"-t", "6"});
    example_process receiver(QEL_RECV_EXAMPLE, arguments, {"qel.networks.ips=" + sender_at}, m.b);
    receiver.finish(0, 90s);
    sender.finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    EXPECT_EQ(exit_code(receiver.status()), 1) << output;
    const std::string last = verdict_line(output);
    const std::string at = sender_at + ":5961";
    EXPECT_EQ(last.rfind(c.by_name ? "qel-recv: \"" + full + "\" is listed at " + at + ", which " + c.found
                                   : "qel-recv: " + at + " " + c.found,
                         0),
              0u)
        << output;
    EXPECT_NE(last.find(c.by_name ? "; if its sender runs, let TCP in to its port" : "; check the address and the firewall"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("the example"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Firewalls, RecvFirewallEndingNetns,
    ::testing::Values(firewall_ending{"RejectedByAddress", "qeltellar", "10.79.22", "reject with tcp reset", false,
                                      "refused the connection"},
                      firewall_ending{"DroppedByAddress", "qeltelladr", "10.79.23", "drop", false, "did not answer"},
                      firewall_ending{"RejectedByName", "qeltellnr", "10.79.24", "reject with tcp reset", true,
                                      "refused the connection"},
                      firewall_ending{"DroppedByName", "qeltellndr", "10.79.25", "drop", true, "did not answer"}),
    [](const ::testing::TestParamInfo<firewall_ending>& info) { return info.param.name; });

// The lines that say the library's lines cannot be read.
bool says_unreadable(const std::string& output) {
    return output.find("cannot read the library's log") != std::string::npos ||
           output.find("writes other log lines") != std::string::npos;
}

// By name, the receiver may find nothing for a while, or never: the library's lines are read all
// the same, and nothing says they cannot be (the tree before said so 3.5-4 s into any such run).
// Without mDNS: a name nobody publishes, a name mistyped while its sender is listed, and a sender
// started 6 s after the receiver (found through its machine's discovery server).
struct nothing_listed_case {
    const char* name;
    bool sender;           // a sender runs from the start
    const char* typo;      // what the receiver asks for instead of the sender's name, or null
    bool late_sender;      // a sender starts 6 s after the receiver
};

class RecvTellsByNameNetns : public ::testing::TestWithParam<nothing_listed_case> {};

TEST_P(RecvTellsByNameNetns, NoFalseAlarmAboutTheLibrarysLines) {
    QEL_SKIP_WITHOUT_NETNS();
    const nothing_listed_case& c = GetParam();
    plain_machine machine{"qeltellname"};
    ASSERT_EQ(machine.failure(), "");
    const std::string bare = unique_source_name();
    std::unique_ptr<example_process> sender;
    std::string asked = "NOWHERE (" + bare + ")";
    if (c.sender) {
        sender = std::make_unique<example_process>(QEL_SEND_EXAMPLE, std::vector<std::string>{"-r", "25", bare},
                                                   std::vector<std::string>{}, machine);
        const std::string full = qel::test::wait_for_published_name(*sender);
        ASSERT_NE(full, "") << sender->output();
        asked = full.substr(0, full.size() - 1) + c.typo + ")";
    }
    const std::vector<std::string> ips{"qel.networks.ips=127.0.0.1"};
    // The late sender's full name is known before it starts: its machine's name is set.
    if (c.late_sender) asked = "STUDIO (" + bare + ")";
    example_process receiver(QEL_RECV_EXAMPLE, {"-n", asked, "-t", c.late_sender ? "60" : "7", "--frames", "25"}, ips,
                             machine);
    std::unique_ptr<example_process> late;
    if (c.late_sender) {
        std::this_thread::sleep_for(6s);
        late = std::make_unique<example_process>(QEL_SEND_EXAMPLE, std::vector<std::string>{"-r", "25", bare},
                                                 std::vector<std::string>{"qel.machinename=studio"}, machine);
    }
    receiver.finish(0, 120s);
    if (late) late->finish(SIGTERM, 30s);
    if (sender) sender->finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    EXPECT_EQ(exit_code(receiver.status()), c.late_sender ? 0 : 1) << output;
    EXPECT_FALSE(says_unreadable(output)) << output;
    if (!c.late_sender) {
        EXPECT_EQ(verdict_line(output).rfind("qel-recv: no source \"" + asked + "\"", 0), 0u) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, RecvTellsByNameNetns,
                         ::testing::Values(nothing_listed_case{"NothingListedWithoutMdns", false, nullptr, false},
                                           nothing_listed_case{"AMistypedName", true, "y", false},
                                           nothing_listed_case{"ALateSender", false, nullptr, true}),
                         [](const ::testing::TestParamInfo<nothing_listed_case>& info) { return info.param.name; });

// The same with mDNS: nothing listed on a machine whose Avahi daemon runs.
TEST(RecvTellsByNameNetns, NoFalseAlarmWithMdnsAndNothingListed) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    qel::test::avahi_machine machine{"qeltellmdns"};
    ASSERT_EQ(machine.failure(), "");
    example_process receiver(QEL_RECV_EXAMPLE, {"-n", "STUDIO (" + unique_source_name() + ")", "-t", "7"}, {},
                             &machine);
    receiver.finish(0, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 1) << receiver.output();
    EXPECT_FALSE(says_unreadable(receiver.output())) << receiver.output();
}

// One line per event, short: a port a firewall drops, by address, for 10 s, gives one line
// while it runs (no sender there, and why) and one at the end; each names the page to read.
TEST(RecvTellsNetns, ADroppedPortIsOneLineWhileItRunsAndOneAtTheEnd) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    two_machines m{"qeltellone", "10.79.26"};
    ASSERT_EQ(m.failure, "");
    ASSERT_EQ(add_firewall(m.a, "input", "tcp dport 5961 drop"), "");
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "10.79.26.1:5961", "-t", "10"}, {}, m.b);
    receiver.finish(0, 60s);
    const std::string& output = receiver.output();
    const std::vector<std::string> said = lines_starting(output, "qel-recv: ");
    ASSERT_EQ(said.size(), 2u) << output;
    EXPECT_EQ(said[0].rfind("qel-recv: at ", 0), 0u) << output;
    EXPECT_NE(said[0].find(": no sender at 10.79.26.1:5961 for "), std::string::npos) << output;
    EXPECT_NE(said[0].find(": connects to it time out"), std::string::npos) << output;
    EXPECT_EQ(said[1], verdict_line(output)) << output;
    for (const std::string& line : said) {
        EXPECT_LE(line.size(), qel::test::tool_line_bound) << line;
        EXPECT_NE(line.find(" (see "), std::string::npos) << line;
        EXPECT_EQ(line.back(), ')') << line;
        EXPECT_NE(line.find(".md#"), std::string::npos) << line;
    }
}

// By name as by address: a connection to a listed source that a firewall rejects (a TCP reset,
// an ICMP port-unreachable, an ICMP admin-prohibited) or drops is said while the capture runs,
// within 3 s of the receiver's first attempt failing (the line gives the time since then), with
// what the attempts met (a refusal, no route, or time-outs: shortened where the line is long,
// its first words stay) and what to do, whole.
struct failing_case {
    const char* name;
    const char* subnet;
    const char* rule;
    bool by_name;
    const char* cause;  // after the listing's address (by name), or "it" (by address)
};

class RecvTellsFailingNetns : public ::testing::TestWithParam<failing_case> {};

TEST_P(RecvTellsFailingNetns, AFailingConnectionIsSaidSoonWithItsCause) {
    QEL_SKIP_WITHOUT_NETNS();
    if (nft_missing()) GTEST_SKIP() << "nft (nftables) is missing";
    const failing_case& c = GetParam();
    two_machines m{"qeltellfail", c.subnet};
    ASSERT_EQ(m.failure, "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, m.a);
    const std::string full = qel::test::wait_for_published_name(sender);
    ASSERT_NE(full, "") << sender.output();
    ASSERT_EQ(add_firewall(m.a, "input", std::string("tcp dport 5961 ") + c.rule), "");
    const std::string at = std::string(c.subnet) + ".1:5961";
    const std::vector<std::string> arguments =
        c.by_name ? std::vector<std::string>{"-n", full, "-t", "600"} : std::vector<std::string>{"-a", at, "-t", "600"};
    example_process receiver(QEL_RECV_EXAMPLE, arguments, {"qel.networks.ips=" + std::string(c.subnet) + ".1"}, m.b);
    const std::string start = c.by_name ? ": no sender of \"" + full + "\" for " : ": no sender at " + at + " for ";
    const bool said = receiver.wait_for(start, 60s) && receiver.wait_for("\n", 10s, receiver.output().find(start));
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    ASSERT_TRUE(said) << output;
    const std::size_t begins = output.rfind('\n', output.find(start)) + 1;
    const std::string line = output.substr(begins, output.find('\n', begins) - begins);
    double when = -1, since = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(" for ", line.find(start)), " for %lf s: ", &since), 1) << line;
    ASSERT_EQ(std::sscanf(line.c_str(), "qel-recv: at %lf s: ", &when), 1) << line;
    EXPECT_LE(since, 3.0) << line;
    EXPECT_LE(since, when) << line;
    const std::string verb = std::string(c.cause).substr(0, std::string(c.cause).find_first_of(" :"));
    const std::string cause = std::string(": ") + (c.by_name ? at : std::string("it")) + " " + verb;
    const std::string timed_out = std::string(": connects to ") + (c.by_name ? at : std::string("it")) + " time out";
    EXPECT_NE(line.find(std::string(c.cause) == "time out" ? timed_out : cause), std::string::npos) << line;
    const std::string remedy =
        c.by_name ? "; let TCP in to its port" : "; check the address and the firewall";
    EXPECT_NE(line.find(remedy + " (see "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Firewalls, RecvTellsFailingNetns,
    ::testing::Values(
        failing_case{"ResetByName", "10.79.27", "reject with tcp reset", true, "refused the connection"},
        failing_case{"ResetByAddress", "10.79.28", "reject with tcp reset", false, "refused the connection"},
        failing_case{"PortUnreachableByName", "10.79.29", "reject", true, "refused the connection"},
        failing_case{"PortUnreachableByAddress", "10.79.30", "reject", false, "refused the connection"},
        failing_case{"ProhibitedByName", "10.79.31", "reject with icmp type admin-prohibited", true,
                     "cannot be reached: No route to host"},
        failing_case{"ProhibitedByAddress", "10.79.32", "reject with icmp type admin-prohibited", false,
                     "cannot be reached: No route to host"},
        failing_case{"DroppedByName", "10.79.33", "drop", true, "time out"},
        failing_case{"DroppedByAddress", "10.79.34", "drop", false, "time out"}),
    [](const ::testing::TestParamInfo<failing_case>& info) { return info.param.name; });

// A command run on a terminal of 80 columns: script(1) gives the program a terminal of its own
// and copies what it shows, carriage returns and all.
std::vector<std::string> on_a_terminal_of_80_columns(const std::string& command) {
    return {"-qec", "stty cols 80 rows 24; " + command, "/dev/null"};
}

// What a terminal shows as lines: its rows, each up to a line feed, each carriage return starting
// it again (a status line rewritten in place is one row).
std::vector<std::string> rows_shown(const std::string& shown) {
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < shown.size();) {
        const std::size_t end = std::min(shown.find('\n', at), shown.size());
        std::string row = shown.substr(at, end - at);
        if (!row.empty() && row.back() == '\r') row.pop_back();
        rows.push_back(row);
        at = end + 1;
    }
    return rows;
}

// On a terminal of 80 columns a line longer than the terminal is wrapped at its blanks, and its
// words are all there; into a pipe each line stays whole.
TEST(RecvTellsNetns, LinesOnATerminalAreWrapped) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"qeltellwide"};
    ASSERT_EQ(machine.failure(), "");
    const std::string command = std::string(QEL_RECV_EXAMPLE) + " -a 127.0.0.1:5999 -t 1";
    example_process on_terminal("/usr/bin/script", on_a_terminal_of_80_columns(command), {}, machine);
    example_process in_pipe(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5999", "-t", "1"}, {}, machine);
    on_terminal.finish(0, 60s);
    in_pipe.finish(0, 60s);
    const std::string whole = verdict_line(in_pipe.output());
    // The line is long enough to wrap.
    ASSERT_GT(whole.size(), 80u) << in_pipe.output();
    const std::vector<std::string> rows = rows_shown(on_terminal.output());
    std::string joined;
    bool in_line = false;
    for (const std::string& row : rows) {
        // The summary is the one line of fields scripts read, whatever shows it.
        if (row.rfind("video ", 0) != 0) {
            EXPECT_LT(row.size(), 80u) << row << "\n" << on_terminal.output();
        }
        if (row.rfind("qel-recv: 127.0.0.1:5999 refused", 0) == 0) {
            joined = row;
            in_line = true;
        } else if (in_line && row.rfind("  ", 0) == 0) {
            joined += " " + row.substr(2);
        } else {
            in_line = false;
        }
    }
    // The wrapped line, its pieces joined again, says what the whole one says.
    EXPECT_EQ(joined, whole) << on_terminal.output();
}

// The status line on a terminal of 80 columns fits it and is rewritten in place: each status is
// shorter than the terminal, after a carriage return, with no line feed between two of them;
// into a pipe each status is a line of its own, in full.
TEST(RecvTellsNetns, TheStatusLineFitsAnEightyColumnTerminal) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"qeltellstatus"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    // Four statuses, a second apart, by the control connection (a sender on this machine): the
    // widest transport's name.
    const std::string command = std::string(QEL_RECV_EXAMPLE) + " -a 127.0.0.1:5961 -t 60 --frames 100";
    example_process on_terminal("/usr/bin/script", on_a_terminal_of_80_columns(command), {}, machine);
    example_process in_pipe(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "60", "--frames", "100", "--status"}, {},
                            machine);
    on_terminal.finish(0, 120s);
    in_pipe.finish(0, 120s);
    sender.finish(SIGTERM, 30s);
    const std::string& shown = on_terminal.output();
    // The terminal ends a line with "\r\n"; a carriage return alone goes back to the start of the row.
    std::vector<bool> ended_lines;
    for (std::size_t at = shown.find("\rframes "); at != std::string::npos; at = shown.find("\rframes ", at + 1)) {
        const std::size_t end = shown.find('\r', at + 1);
        ASSERT_NE(end, std::string::npos) << shown;
        const std::string status = shown.substr(at + 1, end - at - 1);
        // Blanks over a longer status before it may follow; the status itself fits, short of the
        // last column (where the terminal would wrap it).
        EXPECT_LT(status.find_last_not_of(' ') + 1, 80u) << status;
        EXPECT_NE(status.find(" by the control connection"), std::string::npos) << status;
        ended_lines.push_back(shown.compare(end, 2, "\r\n") == 0);
    }
    ASSERT_GE(ended_lines.size(), 2u) << shown;
    // In place: each status but the last (which stays) is rewritten or cleared, never ended.
    ended_lines.pop_back();
    for (const bool ended : ended_lines) EXPECT_FALSE(ended) << shown;
    const std::vector<std::string> piped = lines_starting(in_pipe.output(), "frames ");
    ASSERT_GE(piped.size(), 2u) << in_pipe.output();
    EXPECT_NE(piped.back().find("  decoded Mbit/s "), std::string::npos) << in_pipe.output();
    EXPECT_EQ(in_pipe.output().find('\r'), std::string::npos) << in_pipe.output();
}

}  // namespace
