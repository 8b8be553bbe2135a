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
// it, no later than the line of the video back; the status line and the summary carry it, and
// the lines of what the receiver passed over come too.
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
    // The receiver's own account of the groups may come a moment after the video moved.
    receiver.wait_for("the sender's multicast groups", 30s, cut);
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    ASSERT_TRUE(moved) << output;
    EXPECT_TRUE(status) << output;
    EXPECT_EQ(exit_code(receiver.status()), 0) << output;
    const std::string change =
        output.substr(output.rfind('\n', named) + 1, output.find('\n', named) - output.rfind('\n', named) - 1);
    EXPECT_TRUE(change.find(": the video comes by QUIC, no longer by multicast") != std::string::npos ||
                change.find(": video back after ") != std::string::npos)
        << change << "\n"
        << output;
    // What the receiver passed over is said whatever the user's log settings.
    EXPECT_NE(output.find("the sender's multicast groups", cut), std::string::npos) << output;
    // Video back, where a line told of the silence, comes after the transport's line or with it.
    const std::size_t back = output.find(": video back after ", cut);
    if (back != std::string::npos) {
        const std::size_t line_end = output.find('\n', back);
        const bool with_it = output.substr(back, line_end - back).find(", by QUIC") != std::string::npos;
        EXPECT_TRUE(with_it || output.find(": the video comes by QUIC", cut) < back) << output;
    }
    const std::string summary = first_line(output, "video ");
    EXPECT_NE(summary.find("multicast then QUIC"), std::string::npos) << output;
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
    // At the start: before anything else the receiver says.
    EXPECT_EQ(output.find("qel-recv: "), output.find(said[0])) << output;
}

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

}  // namespace
