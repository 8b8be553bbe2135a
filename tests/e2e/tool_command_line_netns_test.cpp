// What a user of command-line tools expects of the three tools, each run as a user runs it:
// --version, a qel-recv that runs until Ctrl-C, and a qel-recv --help that fits one screen.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::plain_machine;

struct tool {
    const char* name;
    const char* program;
};

void PrintTo(const tool& t, std::ostream* out) { *out << t.name; }

class ToolVersion : public ::testing::TestWithParam<tool> {};

// The tool's version and the date it was built, then the version of the library it runs with.
TEST_P(ToolVersion, SaysItsOwnAndTheLibrarysVersionAndTheBuildDate) {
    const tool& t = GetParam();
    example_process process(t.program, {"--version"}, {});
    ASSERT_TRUE(process.finish(0, 30s)) << process.output();
    const std::string& out = process.output();
    char name[32] = "", library[32] = "";
    int year = 0, month = 0, day = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%31s 5.5.1 (built %4d-%2d-%2d)\n%31s 5.5.1\n", name, &year, &month, &day,
                          library),
              5)
        << out;
    EXPECT_EQ(std::string(name), std::string("qel-") + t.name) << out;
    EXPECT_EQ(std::string(library), "libqel") << out;
    EXPECT_TRUE(year >= 2020 && month >= 1 && month <= 12 && day >= 1 && day <= 31) << out;
    EXPECT_EQ(qel::test::count_lines(out, ""), 2u) << out;
}

INSTANTIATE_TEST_SUITE_P(Each, ToolVersion,
                         ::testing::Values(tool{"send", QEL_SEND_EXAMPLE}, tool{"recv", QEL_RECV_EXAMPLE},
                                           tool{"find", QEL_FIND_EXAMPLE}),
                         [](const ::testing::TestParamInfo<tool>& info) { return std::string(info.param.name); });

// One screen: at most 50 lines; the rest is in docs/qel-recv.md.
TEST(ToolHelp, TheReceiveToolsHelpFitsOneScreen) {
    example_process process(QEL_RECV_EXAMPLE, {"--help"}, {});
    ASSERT_TRUE(process.finish(0, 30s)) << process.output();
    EXPECT_LE(qel::test::count_lines(process.output(), ""), 50u) << process.output();
}

class RecvUntilStoppedNetns : public ::testing::TestWithParam<int> {};

// -t 0 captures until the signal, well past the default 5 s, and then ends as after -t: the
// summary follows and the status is that of video received.
TEST_P(RecvUntilStoppedNetns, MinusTZeroRunsUntilTheSignalThenSummarises) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"recvt0"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {qel::test::unique_source_name()}, {}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "0", "--no-status"}, {}, machine);
    // qel-send sends a metadata text a second: seven of them span more than 5 s of capture.
    ASSERT_TRUE(qel::test::wait_for_lines(receiver, "metadata\t", 7, 0, 120s)) << receiver.output();
    EXPECT_EQ(qel::test::count_lines(receiver.output(), "video "), 0u) << receiver.output();
    EXPECT_TRUE(receiver.finish(GetParam(), 30s)) << receiver.output();
    EXPECT_EQ(qel::test::count_lines(receiver.output(), "video "), 1u) << receiver.output();
    EXPECT_GT(qel::test::summary_number(receiver.output(), "first"), 0.0) << receiver.output();
    EXPECT_TRUE(sender.finish(SIGTERM, 30s)) << sender.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, RecvUntilStoppedNetns, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

}  // namespace
