// The example programs as a user meets them: their help and their refusals of wrong
// arguments, the receiver's one-line reasons when no video arrived, its summary and
// picture after Ctrl-C, its frame count when the numbers start again or another sender
// takes over, its wait for the first frame, the sender's report of the port it took and
// of a name mDNS does not announce, and the finder's list as sources appear.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/discovery_relay.h"
#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/config_env.h"
#include "support/external_discovery_server.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::first_line;
using qel::test::verdict_line;
using qel::test::lines_after;
using qel::test::plain_machine;
using qel::test::summary_number;
using qel::test::unique_source_name;

struct argument_case {
    const char* program;
    std::vector<std::string> arguments;
    int exit;
    const char* first;  // what the first line of the output starts with
};

class ExamplesArguments : public ::testing::TestWithParam<argument_case> {};

// Help goes to standard output with exit 0; a wrong argument names itself, prints the
// usage and exits 2. None of them needs the network.
TEST_P(ExamplesArguments, ExitAndFirstLine) {
    const argument_case& c = GetParam();
    example_process process(c.program, c.arguments, {});
    ASSERT_TRUE(process.started());
    process.finish(0, 30s);
    EXPECT_EQ(exit_code(process.status()), c.exit) << process.output();
    EXPECT_EQ(first_line(process.output()).rfind(c.first, 0), 0u) << process.output();
    if (c.exit == 0) {
        // Every option with its default, and an example line.
        EXPECT_NE(process.output().find("usage: "), std::string::npos) << process.output();
        EXPECT_NE(process.output().find("\nexample: "), std::string::npos) << process.output();
        EXPECT_NE(process.output().find("default"), std::string::npos) << process.output();
    } else {
        EXPECT_NE(process.output().find("\nusage: "), std::string::npos) << process.output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExamplesArguments,
    ::testing::Values(
        argument_case{QEL_RECV_EXAMPLE, {"--help"}, 0, "qel-recv: receives one source"},
        argument_case{QEL_RECV_EXAMPLE, {"-h"}, 0, "qel-recv: receives one source"},
        argument_case{QEL_SEND_EXAMPLE, {"--help"}, 0, "qel-send: publishes a moving"},
        argument_case{QEL_SEND_EXAMPLE, {"-h"}, 0, "qel-send: publishes a moving"},
        argument_case{QEL_FIND_EXAMPLE, {"--help"}, 0, "qel-find: lists the sources"},
        argument_case{QEL_FIND_EXAMPLE, {"-h"}, 0, "qel-find: lists the sources"},
        argument_case{QEL_RECV_EXAMPLE, {}, 2, "qel-recv: name a source with -n or an address with -a"},
        argument_case{
            QEL_RECV_EXAMPLE, {"--bogus"}, 2, "qel-recv: unknown option, or an option without its value: --bogus"},
        argument_case{QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t"}, 2, "qel-recv: unknown option, or an option"},
        argument_case{QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "-1"}, 2, "qel-recv: -t takes seconds"},
        argument_case{
            QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "extra"}, 2, "qel-recv: unexpected argument \"extra\""},
        // An address the receiver could never connect to is refused before any wait.
        argument_case{QEL_RECV_EXAMPLE, {"-a", "127.0.0.1"}, 2, "qel-recv: -a takes a.b.c.d:port, host:port"},
        argument_case{QEL_RECV_EXAMPLE, {"-a", "bogus"}, 2, "qel-recv: -a takes a.b.c.d:port, host:port"},
        argument_case{QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:99999"}, 2, "qel-recv: -a takes a.b.c.d:port, host:port"},
        argument_case{QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:0"}, 2, "qel-recv: -a takes a.b.c.d:port, host:port"},
        argument_case{QEL_RECV_EXAMPLE, {"-a", "host:abc"}, 2, "qel-recv: -a takes a.b.c.d:port, host:port"},
        argument_case{QEL_RECV_EXAMPLE, {"-a", "qel://127.0.0.1/x"}, 2, "qel-recv: -a takes a.b.c.d:port, host:port"},
        argument_case{
            QEL_RECV_EXAMPLE, {"-n", "A (b)", "-a", "127.0.0.1:5961"}, 2, "qel-recv: give -n or -a, not both"},
        argument_case{QEL_RECV_EXAMPLE, {"-g", "studio", "-a", "127.0.0.1:5961"}, 2, "qel-recv: -g goes with -n"},
        // The picture writer reads RGB-ordered samples only: no PPM is silently left unwritten.
        argument_case{QEL_RECV_EXAMPLE,
                      {"-a", "127.0.0.1:5961", "--uyvy", "--ppm", "last.ppm"},
                      2,
                      "qel-recv: --ppm writes BGRX pictures; --uyvy cannot go with it"},
        // The library would not send it, and would say so only to the program, later.
        argument_case{QEL_RECV_EXAMPLE,
                      {"-a", "127.0.0.1:5961", "--reply", "<hello"},
                      2,
                      "qel-recv: --reply takes well-formed XML (the library sends no other text), not \"<hello\""},
        argument_case{QEL_SEND_EXAMPLE, {}, 2, "qel-send: name the source"},
        argument_case{QEL_SEND_EXAMPLE, {"-r", "24", "Name"}, 2, "qel-send: -r takes 25, 30 or 60, not \"24\""},
        argument_case{QEL_SEND_EXAMPLE, {"-s", "soon", "Name"}, 2, "qel-send: -s takes a number of seconds"},
        argument_case{QEL_SEND_EXAMPLE, {"-x", "Name"}, 2, "qel-send: unknown option, or an option"},
        argument_case{QEL_FIND_EXAMPLE, {"-t", "later"}, 2, "qel-find: the time to look is 0 to 86400 seconds"},
        argument_case{QEL_FIND_EXAMPLE, {"-t", "1", "2"}, 2, "qel-find: unexpected argument \"2\""},
        argument_case{
            QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "--frames", "0"}, 2, "qel-recv: --frames takes a count from 1"},
        argument_case{
            QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "--frames", "9x"}, 2, "qel-recv: --frames takes a count from 1"}),
    [](const ::testing::TestParamInfo<argument_case>& info) { return "case" + std::to_string(info.index); });

// One receiver that gets no video, and the reason it must give.
struct no_video_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* reason;  // the start of the line on standard error
    const char* also;    // what that line holds further on, or ""
};

class RecvNoVideoNetns : public ::testing::TestWithParam<no_video_case> {};

// Every run without video ends with exit 1, the summary (video 0) and one line saying
// why. The namespace has only its loopback: a closed port refuses at once, any other
// network is unreachable at once, and nothing leaves the machine.
TEST_P(RecvNoVideoNetns, ExitsOneWithTheReason) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"norecv"};
    ASSERT_EQ(machine.failure(), "");
    example_process receiver(QEL_RECV_EXAMPLE, GetParam().arguments, {}, machine);
    ASSERT_TRUE(receiver.started());
    receiver.finish(0, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 1) << receiver.output();
    EXPECT_EQ(first_line(receiver.output(), "video ").rfind("video 0 ", 0), 0u) << receiver.output();
    const std::string reason = verdict_line(receiver.output());
    EXPECT_EQ(reason.rfind(GetParam().reason, 0), 0u) << receiver.output();
    EXPECT_NE(reason.find(GetParam().also), std::string::npos) << receiver.output();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RecvNoVideoNetns,
    ::testing::Values(no_video_case{"MissingName",
                                    {"-n", "NOWHERE (missing)", "-t", "1"},
                                    "qel-recv: no source \"NOWHERE (missing)\" appeared in",
                                    ", none in groups \"public\": mDNS is unavailable"},
                      // A short capture ends before the line said while it runs: the last one
                      // says what to try too.
                      no_video_case{"ClosedPort",
                                    {"-a", "127.0.0.1:5999", "-t", "1"},
                                    "qel-recv: 127.0.0.1:5999 refused the connection",
                                    "; check the address and the firewall (see "},
                      no_video_case{"UnreachableHost",
                                    {"-a", "10.99.99.1:5961", "-t", "1"},
                                    "qel-recv: 10.99.99.1:5961 cannot be reached",
                                    "; check the address and the firewall (see "},
                      // "does not resolve", or on a crowded machine "did not resolve in 1.0 s".
                      no_video_case{"UnknownHost",
                                    {"-a", "no-such-host.invalid:5961", "-t", "1"},
                                    "qel-recv: no-such-host.invalid:5961 d",
                                    "; give a.b.c.d:port, or "},
                      no_video_case{"LocalHostName",
                                    {"-a", "qel-nowhere.local:5961", "-t", "1"},
                                    "qel-recv: qel-nowhere.local:5961 d",
                                    ": .local needs libnss-mdns"}),
    [](const ::testing::TestParamInfo<no_video_case>& info) { return info.param.name; });

// A name given without its machine is not found; the receiver names the full one it saw
// (through the sender's discovery server, since the namespace has no mDNS).
TEST(RecvNoVideoNetns, ABareNameIsAnsweredWithTheFullOne) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"bare"};
    ASSERT_EQ(machine.failure(), "");
    const std::string bare = unique_source_name();
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", bare}, {}, machine);
    const std::string full = qel::test::wait_for_published_name(sender);
    ASSERT_NE(full, "") << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-n", bare, "-t", "6"}, {"qel.networks.ips=127.0.0.1"}, machine);
    receiver.finish(0, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 1) << receiver.output();
    EXPECT_EQ(verdict_line(receiver.output()).rfind("qel-recv: no source \"" + bare + "\"", 0), 0u)
        << receiver.output();
    EXPECT_NE(receiver.output().find("did you mean \"" + full + "\"?"), std::string::npos)
        << receiver.output();
}

// The receiver finds a source in any group, but names only the sources of the groups it
// looked in when it finds none: a source in another group is named once -g gives its group.
TEST(RecvNoVideoNetns, ASourceInAnotherGroupIsNamedOnceItsGroupIsGiven) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"groups"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", "-g", "studio", unique_source_name()}, {}, machine);
    const std::string full = qel::test::wait_for_published_name(sender);
    ASSERT_NE(full, "") << sender.output();
    const std::vector<std::string> ips{"qel.networks.ips=127.0.0.1"};
    example_process in_public(QEL_RECV_EXAMPLE, {"-n", "NOWHERE (missing)", "-t", "8"}, ips, machine);
    example_process in_studio(QEL_RECV_EXAMPLE, {"-n", "NOWHERE (missing)", "-g", "studio", "-t", "8"}, ips, machine);
    in_public.finish(0, 60s);
    in_studio.finish(0, 60s);
    EXPECT_EQ(exit_code(in_public.status()), 1) << in_public.output();
    EXPECT_EQ(exit_code(in_studio.status()), 1) << in_studio.output();
    EXPECT_EQ(in_public.output().find(full), std::string::npos) << in_public.output();
    EXPECT_NE(verdict_line(in_public.output()).find(", none in groups \"public\": mDNS is unavailable"),
              std::string::npos)
        << in_public.output();
    EXPECT_NE(verdict_line(in_public.output()).find("; use qel.networks.ips or -a (see "), std::string::npos)
        << in_public.output();
    EXPECT_NE(verdict_line(in_studio.output()).find("; seen in groups \"studio\": \"" + full + "\" (see "),
              std::string::npos)
        << in_studio.output();
}

// Every word of the summary line is explained in the receiver's help.
TEST(RecvNoVideoNetns, TheHelpExplainsEveryFieldOfTheSummary) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"summary"};
    ASSERT_EQ(machine.failure(), "");
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5999", "-t", "1"}, {}, machine);
    receiver.finish(0, 60s);
    const std::string summary = first_line(receiver.output(), "video ");
    ASSERT_NE(summary, "") << receiver.output();
    example_process help(QEL_RECV_EXAMPLE, {"--help"}, {});
    help.finish(0, 30s);
    std::string word;
    for (const char c : summary + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
            word += c;
            continue;
        }
        if (word.size() > 2) {
            EXPECT_NE(help.output().find(word), std::string::npos) << word << "\n" << help.output();
        }
        word.clear();
    }
    for (const char* explained : {"steady ms", "missing M", "restarts R", "first S", "by T",
                                  "\"status<TAB>ptz=P recording=R kvm=K\""})
        EXPECT_NE(help.output().find(explained), std::string::npos) << explained << "\n" << help.output();
    // The help fits a screen; the tool's page says the rest.
    std::ifstream page_file(std::string(QEL_SOURCE_DIR) + "/docs/qel-recv.md");
    const std::string page((std::istreambuf_iterator<char>(page_file)), std::istreambuf_iterator<char>());
    for (const char* explained : {"not counted here but in `missing`", "(-1: none came)"})
        EXPECT_NE(page.find(explained), std::string::npos) << explained;
    EXPECT_NE(summary.find("\tfirst -1\t"), std::string::npos) << summary;
}

// The finder asks the machines given with -x itself; the library passes over an entry it
// cannot read without a word, so the example refuses it, naming it, before it looks.
TEST(FindNetns, TakesOnlyHostNamesAndAddressesWithX) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"findx"};
    ASSERT_EQ(machine.failure(), "");
    const struct {
        const char* list;
        const char* refused;  // the entry named, or null when the list is taken
    } cases[] = {
        {"bad host!!", "bad host!!"},
        {"127.0.0.1, bad_host", "bad_host"},
        {"10.0.0.300", "10.0.0.300"},
        {"a..b", "a..b"},
        {"-studio", "-studio"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"127.0.0.1:65536", "127.0.0.1:65536"},
        {"127.0.0.1:port", "127.0.0.1:port"},
        {":5960", ":5960"},
        {"localhost, 127.0.0.1:5960,,studio-2.example:5961, ::1:5960", nullptr},
    };
    for (const auto& c : cases) {
        example_process finder(QEL_FIND_EXAMPLE, {"-t", "0", "-x", c.list}, {}, machine);
        finder.finish(0, 60s);
        const std::string line = first_line(finder.output(), "qel-find: -x");
        if (c.refused == nullptr) {
            // Taken: the look's outcome, not a wrong argument (nothing answers at these here).
            EXPECT_NE(exit_code(finder.status()), 2) << c.list << "\n" << finder.output();
            EXPECT_EQ(line, "") << c.list;
            continue;
        }
        EXPECT_EQ(exit_code(finder.status()), 2) << c.list << "\n" << finder.output();
        EXPECT_EQ(line,
                  "qel-find: -x takes host names or addresses, each with a port from 1 to 65535 if any, not \"" +
                      std::string(c.refused) + "\"")
            << finder.output();
    }
}

// Without a system bus the finder says first that mDNS is unavailable and how to ask by
// address; Ctrl-C ends its look early, and with nothing found and no way of finding that
// could work it exits 1, as its help says.
TEST(FindNetns, SaysMdnsIsUnavailableWithoutABusAndEndsAtCtrlC) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"nobus"};
    ASSERT_EQ(machine.failure(), "");
    example_process finder(QEL_FIND_EXAMPLE, {"-t", "600"}, {}, machine);
    ASSERT_TRUE(finder.wait_for("\n", 60s)) << finder.output();
    EXPECT_EQ(first_line(finder.output())
                  .rfind("qel-find: mDNS is unavailable (no D-Bus system bus at /nonexistent-qel-e2e/system_bus_socket)",
                         0),
              0u)
        << finder.output();
    EXPECT_NE(first_line(finder.output()).find("; name the machines with -x (see "), std::string::npos)
        << finder.output();
    finder.finish(SIGINT, 30s);
    EXPECT_EQ(exit_code(finder.status()), 1) << finder.output();
}

// With a bus but no Avahi daemon the finder and the receiver say mDNS is unavailable; while
// the daemon runs neither says it.
TEST(FindMdnsNetns, SaysMdnsIsUnavailableOnlyWithoutTheDaemon) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    qel::test::avahi_machine machine{"qelprobe"};
    ASSERT_EQ(machine.failure(), "");
    const std::string unavailable = "mDNS is unavailable";
    const auto run = [&](const char* program, const std::vector<std::string>& arguments) {
        example_process process(program, arguments, {}, &machine);
        process.finish(0, 60s);
        return std::make_pair(exit_code(process.status()), process.output());
    };
    const std::vector<std::string> find{"-t", "0"}, recv{"-n", "NOWHERE (missing)", "-t", "1"};
    {
        const auto [found, found_output] = run(QEL_FIND_EXAMPLE, find);
        EXPECT_EQ(found, 0) << found_output;
        EXPECT_EQ(found_output.find(unavailable), std::string::npos) << found_output;
        const auto [received, received_output] = run(QEL_RECV_EXAMPLE, recv);
        EXPECT_EQ(received, 1) << received_output;
        EXPECT_NE(received_output.find("qel-recv: no source"), std::string::npos) << received_output;
        EXPECT_EQ(received_output.find(unavailable), std::string::npos) << received_output;
    }
    machine.stop_daemon();
    const auto [found, found_output] = run(QEL_FIND_EXAMPLE, find);
    // Nothing found, and nothing could be: no mDNS, no machine named.
    EXPECT_EQ(found, 1) << found_output;
    EXPECT_EQ(first_line(found_output).rfind("qel-find: mDNS is unavailable", 0), 0u) << found_output;
    const auto [received, received_output] = run(QEL_RECV_EXAMPLE, recv);
    EXPECT_EQ(received, 1) << received_output;
    EXPECT_NE(verdict_line(received_output).find(": mDNS is unavailable"), std::string::npos) << received_output;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ctrl-C ends the capture early: the summary and the picture still come, and the exit is 0.
TEST(RecvInterruptNetns, SigintPrintsTheSummaryAndWritesThePicture) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sigint"};
    ASSERT_EQ(machine.failure(), "");
    qel::test::temp_dir scratch;
    const std::string picture = scratch.path() + "/last.ppm";
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_NE(qel::test::wait_for_published_name(sender), "") << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600", "--ppm", picture, "--status"},
                             {}, machine);
    // Interrupted only once a status line has counted a frame: before that there is no picture to write.
    ASSERT_TRUE(qel::test::wait_for_status_frames(receiver, 1, 60s)) << receiver.output();
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << exit_code(receiver.status()) << "\n" << receiver.output();
    qel::test::received got;
    ASSERT_TRUE(qel::test::parse_summary(receiver.output(), got)) << receiver.output();
    EXPECT_GT(got.video, 0) << receiver.output();
    EXPECT_EQ(read_file(picture).rfind("P6\n1920 1080\n255\n", 0), 0u);
    sender.finish(SIGTERM, 30s);
}

// On a terminal the status line is rewritten in place; any other line clears it first
// rather than running on after it. Into a pipe (or a file) each status line is a line of its
// own, with no carriage return to garble what reads it.
class RecvStatusDisplayNetns : public ::testing::TestWithParam<bool> {};

TEST_P(RecvStatusDisplayNetns, NeverRunsOnAfterAnotherLine) {
    QEL_SKIP_WITHOUT_NETNS();
    const bool terminal = GetParam();
    if (terminal && std::system("script --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "script is missing";
    plain_machine machine{"status"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_NE(qel::test::wait_for_published_name(sender), "") << sender.output();
    // Given by host name, which the example looks up: the library takes numbers only. On a
    // terminal: the pseudo-terminal util-linux's script gives the command it runs, which ends
    // by its -t (a signal to script would not reach it).
    const std::string command = std::string(QEL_RECV_EXAMPLE) + " -a localhost:5961 -t 20 --status";
    example_process receiver(terminal ? "/usr/bin/script" : QEL_RECV_EXAMPLE,
                             terminal ? std::vector<std::string>{"-qfec", command, "/dev/null"}
                                      : std::vector<std::string>{"-a", "localhost:5961", "-t", "600", "--status"},
                             {}, machine);
    // A metadata line after a status line: the case where the two met.
    ASSERT_TRUE(qel::test::wait_for_status_frames(receiver, 0, 60s)) << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s, receiver.output().rfind("frames "))) << receiver.output();
    receiver.finish(terminal ? 0 : SIGINT, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 0) << receiver.output();
    sender.finish(SIGTERM, 30s);
    const std::string& output = receiver.output();
    // A pseudo-terminal ends each line with a carriage return too; a pipe sees none at all.
    if (terminal) {
        EXPECT_NE(output.find("\rframes "), std::string::npos) << output;
    } else {
        EXPECT_EQ(output.find('\r'), std::string::npos) << output;
    }
    int lines = 0;
    for (const char* start : {"metadata\t", "status\t", "video "}) {
        for (std::size_t at = output.find(start); at != std::string::npos; at = output.find(start, at + 1)) {
            // The summary starts "video N"; "the video comes by ..." is a line of standard error.
            if (start[0] == 'v' && std::isdigit(static_cast<unsigned char>(output[at + 6])) == 0) continue;
            ++lines;
            EXPECT_TRUE(at == 0 || output[at - 1] == '\n' || output[at - 1] == '\r')
                << "runs on after: " << output.substr(at >= 80 ? at - 80 : 0, 100);
        }
    }
    EXPECT_GE(lines, 2) << output;
}

INSTANTIATE_TEST_SUITE_P(Where, RecvStatusDisplayNetns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnATerminal" : "IntoAPipe";
                         });

// The picture is made from the last frame only, at the end: keeping it costs the capture no
// frames. Two receivers of one 1080p60 sender side by side, over the same time, on the same
// machine however busy: the one that writes the picture captures about as many frames as the
// one that does not (a conversion of every frame took most of them).
TEST(RecvPictureNetns, KeepingThePictureCostsTheCaptureNoFrames) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"picture"};
    ASSERT_EQ(machine.failure(), "");
    qel::test::temp_dir scratch;
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "60", unique_source_name()}, {}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process with_picture(QEL_RECV_EXAMPLE,
                                 {"-a", "127.0.0.1:5961", "-t", "8", "--ppm", scratch.path() + "/last.ppm"}, {},
                                 machine);
    example_process without(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "8"}, {}, machine);
    with_picture.finish(0, 60s);
    without.finish(0, 60s);
    sender.finish(SIGTERM, 30s);
    qel::test::received kept, plain;
    ASSERT_TRUE(qel::test::parse_summary(with_picture.output(), kept)) << with_picture.output();
    ASSERT_TRUE(qel::test::parse_summary(without.output(), plain)) << without.output();
    ASSERT_GT(plain.video, 60) << without.output();
    EXPECT_GE(2 * kept.video, plain.video) << with_picture.output() << "\n" << without.output();
    EXPECT_EQ(read_file(scratch.path() + "/last.ppm").rfind("P6\n1920 1080\n255\n", 0), 0u);
}

// Waits until the receiver printed the metadata line of a frame numbered `least` or more
// (the send example sends one every second, with the number of its frame); true when it did.
bool wait_for_frame_number(example_process& receiver, long least, std::chrono::milliseconds timeout) {
    static const std::string tag = "metadata\t<send_example frame=\"";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t from = 0;;) {
        const std::string& output = receiver.output();
        const std::size_t at = output.find(tag, from);
        const std::size_t end = at == std::string::npos ? at : output.find('\n', at);
        if (end != std::string::npos) {
            if (std::strtol(output.c_str() + at + tag.size(), nullptr, 10) >= least) return true;
            from = end;
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receiver.wait_for("\n", left, output.size())) return false;
    }
}

// How the child ended ("" while it runs), leaving it to be reaped.
std::string how_it_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return {};
    return info.si_code == CLD_EXITED ? "exited with " + std::to_string(info.si_status)
                                      : "was killed by signal " + std::to_string(info.si_status);
}

// Frame numbers that go back (a sender that restarted, or, as here, a failover to a sender
// that started later) count as a restart, not as a negative number of missing frames.
//
// That the second sender's numbers are behind the first's is made sure of, not left to the
// machine's speed: a crowded machine may slow the first sender (it compresses for the
// receiver) below the second (with nobody to compress for). The second is stopped as soon as
// it listens, which holds its numbers below what its pacing allows in the time it ran, and
// the first is killed only once the receiver has seen a number beyond that by a margin: the
// frames the second may number after it goes on, until the receiver has failed over to it.
TEST(RecvInterruptNetns, FrameCountSurvivesNumbersThatStartAgain) {
    QEL_SKIP_WITHOUT_NETNS();
    constexpr int rate = 25;
    plain_machine machine{"restart"};
    ASSERT_EQ(machine.failure(), "");
    example_process first(QEL_SEND_EXAMPLE, {"-r", std::to_string(rate), "-f", "127.0.0.1:5962", unique_source_name()},
                          {}, machine);
    ASSERT_TRUE(first.wait_for("listening\t5961\t", 30s)) << first.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600"}, {}, machine);
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s)) << receiver.output();
    const auto second_started = std::chrono::steady_clock::now();
    example_process second(QEL_SEND_EXAMPLE, {"-r", std::to_string(rate), unique_source_name()}, {}, machine);
    ASSERT_TRUE(second.wait_for("listening\t5962\t", 30s)) << second.output();
    ASSERT_EQ(::kill(second.pid(), SIGSTOP), 0);
    // The send example numbers its frames no faster than its rate from its start.
    const double second_ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - second_started).count();
    const long second_numbered = 1 + static_cast<long>(second_ran * rate);
    // Ten seconds of the second's frames from going on to the receiver's first frame from it.
    const long margin = 10 * rate;
    ASSERT_TRUE(wait_for_frame_number(receiver, second_numbered + margin, 180s))
        << "waiting for frame " << second_numbered + margin << "\n"
        << receiver.output();
    first.finish(SIGKILL, 10s);
    const std::size_t at_kill = receiver.output().size();
    ASSERT_EQ(::kill(second.pid(), SIGCONT), 0);
    // Two metadata seconds after the kill: the second sender's frames are arriving.
    ASSERT_TRUE(second.wait_for("connections\t1\t", 60s))
        << "the second sender " << (how_it_ended(second.pid()).empty() ? "runs" : how_it_ended(second.pid())) << ":\n"
        << second.output() << "receiver:\n"
        << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s, at_kill)) << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t", 60s, receiver.output().size())) << receiver.output();
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    second.finish(SIGTERM, 30s);
    const std::string summary = first_line(receiver.output(), "video ");
    long missing = -1, restarts = -1;
    const std::size_t at = summary.find("missing ");
    ASSERT_NE(at, std::string::npos) << summary;
    ASSERT_EQ(std::sscanf(summary.c_str() + at, "missing %ld\trestarts %ld", &missing, &restarts), 2) << summary;
    EXPECT_GE(missing, 0) << summary;
    EXPECT_GE(restarts, 1) << summary;
}

// A sender that stops shows in the summary even when no numbered frame is missing: the longest
// time without video (to the end of the capture too), and the reconnection to the sender that
// took over its name (found through the discovery server: the port may differ).
TEST(RecvInterruptNetns, TheSummaryShowsTheLongestGapAndTheReconnections) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"gap"};
    ASSERT_EQ(machine.failure(), "");
    const std::string claimed = unique_source_name();
    auto first = std::make_unique<example_process>(QEL_SEND_EXAMPLE, std::vector<std::string>{"-r", "25", claimed},
                                                   std::vector<std::string>{}, machine);
    const std::string name = qel::test::wait_for_published_name(*first);
    ASSERT_NE(name, "") << first->output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-n", name, "-t", "600"}, {"qel.networks.ips=127.0.0.1"}, machine);
    // Two of the sender's once-a-second lines: video has been coming in between (the first line
    // may come before any frame).
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s)) << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s, receiver.output().size())) << receiver.output();
    first->finish(SIGKILL, 10s);
    // The time without a sender: the gap the summary must show at least (less a margin for
    // frames still queued at the kill).
    std::this_thread::sleep_for(2s);
    example_process second(QEL_SEND_EXAMPLE, {"-r", "25", claimed}, {}, machine);
    ASSERT_EQ(qel::test::wait_for_published_name(second), name) << second.output();
    const std::size_t at_restart = receiver.output().size();
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s, at_restart)) << receiver.output();
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    EXPECT_GE(summary_number(receiver.output(), "gap"), 1.0) << receiver.output();
    EXPECT_GE(summary_number(receiver.output(), "reconnections"), 1.0) << receiver.output();

    // Stopped for good: the time from its last frame to the end counts.
    example_process tail(QEL_RECV_EXAMPLE, {"-n", name, "-t", "600"}, {"qel.networks.ips=127.0.0.1"}, machine);
    // Two of the sender's once-a-second lines: video has been coming in between (the first line
    // may come before any frame).
    ASSERT_TRUE(tail.wait_for("metadata\t<send_example ", 60s)) << tail.output();
    ASSERT_TRUE(tail.wait_for("metadata\t<send_example ", 60s, tail.output().size())) << tail.output();
    second.finish(SIGKILL, 10s);
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(tail.finish(SIGINT, 30s)) << tail.output();
    EXPECT_GE(summary_number(tail.output(), "gap"), 1.0) << tail.output();
    EXPECT_EQ(summary_number(tail.output(), "reconnections"), 0.0) << tail.output();
}

// Whether the process has a handler for the signal (its SigCgt mask).
bool catches(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1) != 0;
    return false;
}

// A receiver that waited for its first frame says how long: the rate and the gap start at
// that frame, so they show nothing of the wait.
TEST(RecvInterruptNetns, TheSummaryShowsTheWaitForTheFirstFrame) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"firstframe"};
    ASSERT_EQ(machine.failure(), "");
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600"}, {}, machine);
    // Its clock starts as it takes signals: from then on, no sender for three seconds.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!catches(receiver.pid(), SIGINT) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(catches(receiver.pid(), SIGINT)) << receiver.output();
    std::this_thread::sleep_for(3s);
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s)) << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s, receiver.output().size())) << receiver.output();
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    sender.finish(SIGTERM, 30s);
    const double first = summary_number(receiver.output(), "first");
    EXPECT_GE(first, 3.0) << receiver.output();
    EXPECT_LT(summary_number(receiver.output(), "gap"), first) << receiver.output();
}

// The frame number a metadata line of the send example printed by the receiver names, from
// its last line that holds one; -1 when none does.
long last_metadata_frame(const std::string& output) {
    const std::vector<std::string> lines = lines_after(output, "metadata\t<send_example frame=\"");
    return lines.empty() ? -1 : std::strtol(lines.back().c_str(), nullptr, 10);
}

// A failover to a sender whose numbers run ahead (it started earlier and runs faster) is a
// change of numbering, as one to a sender behind is: a restart, and the numbers it skipped
// were never sent to this receiver, so they are not missing.
//
// How far ahead is made sure of, not left to the machine's speed: the first sender is
// stopped only once a receiver of the backup has seen the backup's numbers pass the first's
// by far more than a crowded machine could lose on the way.
TEST(RecvInterruptNetns, AFailoverToASenderAheadIsARestartNotMissingFrames) {
    QEL_SKIP_WITHOUT_NETNS();
    constexpr long lead = 300;
    plain_machine machine{"ahead"};
    ASSERT_EQ(machine.failure(), "");
    example_process backup(QEL_SEND_EXAMPLE, {"-r", "60", unique_source_name()}, {}, machine);
    ASSERT_TRUE(backup.wait_for("listening\t5961\t", 30s)) << backup.output();
    example_process main_sender(QEL_SEND_EXAMPLE, {"-r", "25", "-f", "127.0.0.1:5961", unique_source_name()}, {},
                                machine);
    ASSERT_TRUE(main_sender.wait_for("listening\t5962\t", 30s)) << main_sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5962", "-t", "600"}, {}, machine);
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s)) << receiver.output();
    {
        example_process watcher(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600"}, {}, machine);
        ASSERT_TRUE(wait_for_frame_number(watcher, last_metadata_frame(receiver.output()) + 2 * lead, 180s))
            << "the backup never ran ahead:\n"
            << watcher.output() << "receiver:\n"
            << receiver.output();
        watcher.finish(SIGINT, 30s);
    }
    // The first sender numbers no faster than its rate: what it numbers until it has gone
    // still leaves the backup more than `lead` ahead.
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s, receiver.output().size())) << receiver.output();
    EXPECT_TRUE(main_sender.finish(SIGTERM, 30s)) << main_sender.output();
    const std::size_t at_stop = receiver.output().size();
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s, at_stop)) << receiver.output();
    ASSERT_TRUE(receiver.wait_for("metadata\t<send_example ", 60s, receiver.output().size())) << receiver.output();
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    backup.finish(SIGTERM, 30s);
    const std::string summary = first_line(receiver.output(), "video ");
    qel::test::numbering n;
    ASSERT_TRUE(qel::test::parse_numbering(receiver.output(), n)) << summary;
    EXPECT_EQ(n.restarts, 1) << summary;
    EXPECT_GE(n.missing, 0) << summary;
    EXPECT_LT(n.missing, lead) << summary;
}

// Without a system bus nothing is announced over mDNS, and the library says nothing of it:
// the send example says it once. A sender announced to a discovery server instead is not
// meant to be announced over mDNS.
TEST(SendAnnouncementNetns, SaysWithoutABusThatTheNameIsNotAnnounced) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sendnobus"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    const std::string name = qel::test::wait_for_published_name(sender);
    ASSERT_NE(name, "") << sender.output();
    const std::string said = "qel-send: not announced over mDNS: mDNS is unavailable";
    EXPECT_TRUE(sender.wait_for(said, 60s)) << sender.output();
    // Its first report of its receivers comes after the look at the bus.
    example_process announced(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()},
                              {"qel.networks.discovery=127.0.0.1:5959"}, machine);
    EXPECT_TRUE(announced.wait_for("connections\t", 60s)) << announced.output();
    EXPECT_TRUE(sender.finish(SIGTERM, 30s)) << sender.output();
    EXPECT_TRUE(announced.finish(SIGTERM, 30s)) << announced.output();
    const std::string& output = sender.output();
    EXPECT_EQ(output.find(said), output.rfind(said)) << output;
    EXPECT_EQ(announced.output().find("not announced"), std::string::npos) << announced.output();
}

// A DNS server that takes every query and never answers: a UDP socket bound to 127.0.0.53:53
// in the machine's namespace, held by a child process of its own.
class silent_dns_server {
  public:
    explicit silent_dns_server(const std::string& netns) {
        const std::string path = "/run/netns/" + netns;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) _exit(1);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(0x7f000035);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(2);
            if (::write(ready[1], "", 1) != 1) _exit(3);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte;
        listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~silent_dns_server() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    silent_dns_server(const silent_dns_server&) = delete;
    silent_dns_server& operator=(const silent_dns_server&) = delete;
    bool listening() const { return listening_; }

  private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// A resolver whose DNS server never answers: the process's own resolv.conf names only the
// silent server, and the resolver would wait 30 s for it. -t and Ctrl-C bound the look-up all
// the same.
class RecvLookupNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        QEL_SKIP_WITHOUT_NETNS();
        ASSERT_EQ(machine_.failure(), "");
        dns_ = std::make_unique<silent_dns_server>(machine_.netns());
        ASSERT_TRUE(dns_->listening());
        ASSERT_NE(scratch_.path(), "");
        std::ofstream(resolv_conf_) << "nameserver 127.0.0.53\noptions timeout:10 attempts:3\n";
    }

    std::unique_ptr<example_process> receiver(const std::vector<std::string>& arguments) {
        return std::make_unique<example_process>(QEL_RECV_EXAMPLE, arguments, std::vector<std::string>{},
                                                 machine_.netns(), machine_.bus_address(), resolv_conf_);
    }

    plain_machine machine_{"lookup"};
    std::unique_ptr<silent_dns_server> dns_;
    qel::test::temp_dir scratch_;
    const std::string resolv_conf_ = scratch_.path() + "/resolv.conf";
};

TEST_F(RecvLookupNetns, TheTimeGivenBoundsTheLookUp) {
    auto r = receiver({"-a", "nosuchhost:5961", "-t", "2"});
    ASSERT_TRUE(r->started());
    // Well under the resolver's own 30 s, with room for a crowded machine.
    r->finish(0, 20s);
    EXPECT_EQ(exit_code(r->status()), 1) << r->output();
    EXPECT_EQ(first_line(r->output(), "video ").rfind("video 0 ", 0), 0u) << r->output();
    EXPECT_EQ(first_line(r->output(), "qel-recv: ").rfind("qel-recv: nosuchhost:5961 did not resolve in ", 0), 0u)
        << r->output();
}

TEST_F(RecvLookupNetns, CtrlCEndsTheLookUp) {
    auto r = receiver({"-a", "nosuchhost:5961", "-t", "600"});
    ASSERT_TRUE(r->started());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!catches(r->pid(), SIGINT) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(catches(r->pid(), SIGINT)) << "no SIGINT handler while the name is looked up";
    r->finish(SIGINT, 20s);
    EXPECT_EQ(exit_code(r->status()), 1) << r->output();
    EXPECT_EQ(first_line(r->output(), "video ").rfind("video 0 ", 0), 0u) << r->output();
    EXPECT_NE(first_line(r->output(), "qel-recv: ").find("while nosuchhost:5961 was still being looked up"),
              std::string::npos)
        << r->output();
}

// A listing out of date: a discovery server still lists a source at a port another sender has
// taken since. Asked for that name, the receiver takes nothing from the sender there, which
// names itself otherwise, and says so, with the name listed there now.
TEST(RecvNoVideoNetns, ASenderThatNamesItselfOtherwiseIsRefused) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "bringing lo up failed";
        qel::test::fake_discovery_server relay(true);
        QEL_CHILD_CHECK(relay.port() != 0);
        const std::vector<std::string> settings = {"qel.networks.discovery=127.0.0.1:" + std::to_string(relay.port()),
                                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent-qel-e2e/bus"};
        example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, settings);
        const std::string other = qel::test::wait_for_published_name(sender);
        QEL_CHILD_CHECK(!other.empty());
        const int port = qel::test::announced_port(relay, other);
        QEL_CHILD_CHECK(port != 0);
        const std::string at = "127.0.0.1:" + std::to_string(port);
        const std::string gone = "GONE (" + unique_source_name() + ")";
        qel::test::announcement stale(relay.port(), qel::test::source_xml(gone, "127.0.0.1", port, {"public"}));
        QEL_CHILD_CHECK(stale.sent());
        example_process receiver(QEL_RECV_EXAMPLE, {"-n", gone, "-t", "6"}, settings);
        receiver.finish(0, 60s);
        sender.finish(SIGTERM, 30s);
        const std::string line = verdict_line(receiver.output());
        // The names listed there too come where the line has room.
        const std::string expected = "qel-recv: \"" + gone + "\" is listed at " + at + ", where another sender answers";
        if (exit_code(receiver.status()) != 1 || first_line(receiver.output(), "video ").rfind("video 0 ", 0) != 0 ||
            line.rfind(expected, 0) != 0 || line.find("; -a " + at + " takes it (see ") == std::string::npos)
            return "receiver:\n" + receiver.output() + "\nsender:\n" + sender.output();
        return std::string();
    }));
}

// A sender whose port is taken moves to the next one and says so; the finder lists each
// source as it appears, then stops after the time it was given.
TEST(SendPortNetns, TheSecondSenderReportsTheNextPortAndTheFinderListsBoth) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"ports"};
    ASSERT_EQ(machine.failure(), "");
    example_process first(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_TRUE(first.wait_for("listening\t5961\t", 30s)) << first.output();
    EXPECT_NE(first.output().find("127.0.0.1:5961"), std::string::npos) << first.output();
    example_process second(QEL_SEND_EXAMPLE, {"-r", "25", unique_source_name()}, {}, machine);
    ASSERT_TRUE(second.wait_for("listening\t5962\t", 30s)) << second.output();
    EXPECT_NE(second.output().find("127.0.0.1:5962"), std::string::npos) << second.output();
    const std::string names[] = {qel::test::published_name(first.output()), qel::test::published_name(second.output())};

    // Each sending process serves its own sources on 5960 (the port is shared between
    // them): whichever answers, its source is listed as it appears, with its address.
    example_process finder(QEL_FIND_EXAMPLE, {"-t", "15", "-x", "127.0.0.1"}, {}, machine);
    EXPECT_TRUE(finder.wait_for(":596", 30s)) << finder.output();
    EXPECT_TRUE(finder.finish(0, 60s)) << finder.output();
    const std::vector<std::string> listed = lines_after(finder.output(), "source\t");
    ASSERT_FALSE(listed.empty()) << finder.output();
    EXPECT_TRUE(listed.front().rfind(names[0] + "\t", 0) == 0 || listed.front().rfind(names[1] + "\t", 0) == 0)
        << finder.output();
    first.finish(SIGTERM, 30s);
    second.finish(SIGTERM, 30s);
}

}  // namespace
