// A sender stopped with Ctrl-C while a receiver by address was connected, and started again at
// once, comes back on the port that receiver looks at, and the receiver has video again within
// seconds. The stopped sender's end of the connection waits out TIME-WAIT on that port, which
// must not push the new sender to the next one. The send example's own 1080p60 stream, in a
// namespace of the test's own, so that 5961 is the first port of the search.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::plain_machine;
using qel::test::status_frames;
using qel::test::unique_source_name;
using qel::test::wait_for_status_frames;

// About 2 s on a quiet machine (the receiver's next connection attempt, and the new sender's
// first frames); over 10 s beside a full load of other work under the sanitizers. The bound only
// keeps a crowded machine from failing: a sender on another port never gives video at all.
constexpr auto video_again_bound = 30s;

// Frames beyond those the receiver had counted when the new sender saw it connect: more than the
// receiver could still hold of the stopped sender's stream.
constexpr long frames_again = 30;

TEST(SenderRestartNetns, AReceiverByAddressHasVideoAgainSoonAfterTheSenderRestarts) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"senderrestart"};
    ASSERT_EQ(machine.failure(), "");
    const std::string name = unique_source_name();
    example_process first(QEL_SEND_EXAMPLE, {name}, {}, machine);
    ASSERT_TRUE(first.wait_for("listening\t5961\t", 30s)) << first.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600", "--status"}, {}, machine);
    ASSERT_TRUE(first.wait_for("connections\t1\t", 60s)) << first.output() << receiver.output();
    ASSERT_TRUE(wait_for_status_frames(receiver, 60, 60s)) << receiver.output();

    EXPECT_TRUE(first.finish(SIGINT, 30s)) << exit_code(first.status()) << "\n" << first.output();
    const auto restarted = std::chrono::steady_clock::now();
    example_process second(QEL_SEND_EXAMPLE, {name}, {}, machine);
    ASSERT_TRUE(second.wait_for("listening\t", 30s)) << second.output();
    EXPECT_TRUE(second.wait_for("listening\t5961\t", 1s)) << second.output();

    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(restarted + video_again_bound -
                                                                     std::chrono::steady_clock::now());
    };
    const bool reconnected = second.wait_for("connections\t1\t", left());
    const long counted = status_frames(receiver.output());
    const bool video_again = reconnected && wait_for_status_frames(receiver, counted + frames_again, left());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    RecordProperty("seconds_to_video_again", std::to_string(took));
    EXPECT_TRUE(video_again) << "after " << took << " s: the new sender " << (reconnected ? "has" : "has not")
                             << " seen the receiver\nnew sender:\n"
                             << second.output() << "\nreceiver:\n"
                             << receiver.output();
    EXPECT_TRUE(receiver.finish(SIGINT, 30s)) << receiver.output();
    EXPECT_TRUE(second.finish(SIGINT, 30s)) << second.output();
}

}  // namespace
