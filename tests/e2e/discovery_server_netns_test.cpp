// Finding through the discovery server of a sending process (TCP 5960) between two
// simulated machines that have no mDNS at all: the only way the finder and the
// receiver on machine b learn of the source is to ask machine a's discovery server,
// named to them by address.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::plain_machine;

// The sender on a publishes; on b the find example lists the source at a's address
// and the receive example, given the name and "qel.networks.ips", receives video
// (numbered, in order), audio and metadata. When the sender ends, the list empties.
TEST(DiscoveryServerNetns, TheReceiverFindsTheSenderByNameThroughItsDiscoveryServer) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine a{"dsa"};
    plain_machine b{"dsb"};
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(b.failure(), "");
    ASSERT_EQ(qel::test::link_machines(a, "10.79.4.1/24", b, "10.79.4.2/24"), "");

    example_process sender(QEL_SEND_EXAMPLE, {"-r", "30", qel::test::unique_source_name()}, {}, a);
    ASSERT_TRUE(sender.started());
    const std::string name = qel::test::wait_for_published_name(sender);
    ASSERT_NE(name, "") << sender.output();

    // The discovery server listens on its fixed port; the sender's first source on 5961.
    example_process finder(QEL_FIND_EXAMPLE, {"-x", "10.79.4.1", "120"}, {}, b);
    ASSERT_TRUE(finder.started());
    const bool listed = finder.wait_for("source\t" + name + "\t10.79.4.1:5961\t", 30s);
    EXPECT_TRUE(listed) << finder.output();

    // Captured until the frames judged came: how fast a crowded machine gets there is not
    // what this proves.
    constexpr long frames = 60;
    std::vector<std::string> arguments = qel::test::capture_frames(frames);
    arguments.insert(arguments.end(), {"-n", name});
    example_process receiver(QEL_RECV_EXAMPLE, arguments, {"qel.networks.ips=10.79.4.1"}, b);
    ASSERT_TRUE(receiver.started());
    EXPECT_TRUE(receiver.finish(0, 90s)) << receiver.output();
    // Found by name and received: video numbered and in order, audio and metadata.
    EXPECT_EQ(qel::test::check_frames(receiver.output(), frames, false), "") << receiver.output();
    const std::size_t before_end = finder.output().size();
    EXPECT_TRUE(sender.finish(SIGTERM, 30s)) << sender.output();
    if (listed) {
        EXPECT_TRUE(finder.wait_for("change\t0\n", 30s, before_end)) << finder.output();
    }
}

}  // namespace
