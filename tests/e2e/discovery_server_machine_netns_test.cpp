// Two sending processes on one machine, found from another machine by address. Both
// processes listen on the discovery port together and the kernel hands each connection
// to one of them, so a finder that asks the machine hears one server only, and which
// one varies. That server must list the other process's sources as well, which it
// learns from the machine's own mDNS daemon: machine a runs Avahi, machine b has none
// and finds only by asking a.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;
using qel::test::example_process;
using qel::test::plain_machine;

// Several finders, each with a connection of its own (a new client port each time, so
// the kernel's choice of server differs between them), each list both senders; and a
// receiver given the name of either one receives it.
TEST(DiscoveryServerMachineNetns, EitherServerListsEverySenderOfItsMachine) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine a{"qeldsma"};
    plain_machine b{"dsmb"};
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(b.failure(), "");
    ASSERT_EQ(qel::test::link_named_netns(a.netns(), "10.79.6.1/24", b.netns(), "10.79.6.2/24"), "");

    example_process first(QEL_SEND_EXAMPLE, {"-r", "30", qel::test::unique_source_name()}, {}, &a);
    example_process second(QEL_SEND_EXAMPLE, {"-r", "30", qel::test::unique_source_name()}, {}, &a);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    const std::vector<std::string> names{qel::test::wait_for_published_name(first),
                                         qel::test::wait_for_published_name(second)};
    ASSERT_NE(names[0], "") << first.output();
    ASSERT_NE(names[1], "") << second.output();

    // Each finder's one connection lands on either process; every one must list both.
    // (The finders run one after another: a finder waits until the list holds both
    // names, which takes as long as the other process's mDNS announcement needs.)
    for (int round = 0; round < 6; ++round) {
        example_process finder(QEL_FIND_EXAMPLE, {"-x", "10.79.6.1", "120"}, {}, b);
        ASSERT_TRUE(finder.started());
        for (const std::string& name : names)
            EXPECT_TRUE(finder.wait_for("source\t" + name + "\t10.79.6.1:", 60s))
                << "round " << round << ", " << name << " missing:\n"
                << finder.output();
        if (HasFailure()) return;
    }

    // A receiver looking for either name by address finds it and takes media, however long a
    // crowded machine takes to get there.
    for (const std::string& name : names) {
        constexpr long frames = 60;
        std::vector<std::string> arguments = qel::test::capture_frames(frames);
        arguments.insert(arguments.end(), {"-n", name});
        example_process receiver(QEL_RECV_EXAMPLE, arguments, {"qel.networks.ips=10.79.6.1"}, b);
        ASSERT_TRUE(receiver.started());
        EXPECT_TRUE(receiver.finish(0, 90s)) << name << ":\n" << receiver.output();
        EXPECT_EQ(qel::test::check_frames(receiver.output(), frames, false), "") << name << ":\n" << receiver.output();
    }
}

}  // namespace
