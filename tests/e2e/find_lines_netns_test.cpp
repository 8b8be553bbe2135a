// What the find example says when it found nothing: what answered at each machine given with
// -x, and, where mDNS does not pass, the ways that need none. The receive example says the
// same ways when the name it looks for does not appear.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;
using qel::test::example_process;
using qel::test::exit_code;
using qel::test::first_line;
using qel::test::verdict_line;
using qel::test::lines_after;
using qel::test::plain_machine;

const std::string nothing_at_the_address[] = {
    "qel-find: 10.77.5.9 (-x): nothing answered on TCP 5960 in ",
    "qel-find: 10.77.5.9 (-x): cannot be reached on TCP 5960 (No route to host: no machine answers at that address) "
    "(see "};

// The line that says nothing was found, from the end of its time on.
std::string after_the_time(const std::string& output) {
    const std::string line = first_line(output, "qel-find: no source found in ");
    const std::size_t end = line.find(" s in groups");
    return end == std::string::npos ? line : line.substr(end);
}

bool says_nothing_is_there(const std::string& output) {
    const std::string line = first_line(output, "qel-find: 10.77.5.9 (-x): ");
    return line.rfind(nothing_at_the_address[0], 0) == 0 || line.rfind(nothing_at_the_address[1], 0) == 0;
}

// The library asks each machine of -x and says nothing when none answers: the example says,
// for each that listed nothing, what answered there. The finder's machine reaches a sending
// machine (10.77.5.2) whose sender publishes in another group; nothing is at 10.77.5.9 (the
// kernel may give up on it before the look ends, or not).
TEST(FindExtraIpsNetns, SaysWhatAnsweredAtEachMachineThatListedNothing) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine finder_machine{"findx"}, sending{"findxs"};
    ASSERT_EQ(finder_machine.failure(), "");
    ASSERT_EQ(sending.failure(), "");
    ASSERT_EQ(qel::test::link_machines(finder_machine, "10.77.5.1/24", sending, "10.77.5.2/24"), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", "-g", "studio", qel::test::unique_source_name()}, {},
                           sending);
    const std::string name = qel::test::wait_for_published_name(sender);
    ASSERT_NE(name, "") << sender.output();

    example_process looked(QEL_FIND_EXAMPLE, {"-t", "2", "-x", "10.77.5.9,10.77.5.2,10.77.5.2:5999"}, {},
                           finder_machine);
    looked.finish(0, 60s);
    const std::string& output = looked.output();
    EXPECT_EQ(exit_code(looked.status()), 0) << output;
    EXPECT_TRUE(says_nothing_is_there(output)) << output;
    EXPECT_EQ(first_line(output, "qel-find: 10.77.5.2 (-x): ")
                  .rfind("qel-find: 10.77.5.2 (-x): its discovery server answered on TCP 5960 but listed no source in "
                         "groups \"public\" (see ",
                         0),
              0u)
        << output;
    EXPECT_EQ(first_line(output, "qel-find: 10.77.5.2:5999 (-x): ")
                  .rfind("qel-find: 10.77.5.2:5999 (-x): TCP 5999 was refused: no process sends there, or a firewall "
                         "rejects the port (see ",
                         0),
              0u)
        << output;
    // The last line says what the machines of -x answered instead of advising -x again.
    const std::string last = after_the_time(output);
    EXPECT_EQ(last.rfind(" s in groups \"public\"; -x: 10.77.5.9 ", 0), 0u) << output;
    EXPECT_NE(last.find(", 10.77.5.2 listed nothing, 10.77.5.2:5999 refused"), std::string::npos) << output;
    EXPECT_EQ(last.find("with -x"), std::string::npos) << output;

    // The configured machines are asked when -x names none, and named after the setting.
    example_process configured(QEL_FIND_EXAMPLE, {"-t", "0"}, {"qel.networks.ips=10.77.5.2:5999"}, finder_machine);
    configured.finish(0, 60s);
    EXPECT_EQ(first_line(configured.output(), "qel-find: 10.77.5.2:5999 ")
                  .rfind("qel-find: 10.77.5.2:5999 (qel.networks.ips): TCP 5999 was refused: no process sends there",
                         0),
              0u)
        << configured.output();

    // Looking in the sender's group, the machine that lists it is not named; the one where
    // nothing is still is.
    example_process found(QEL_FIND_EXAMPLE, {"-t", "600", "-g", "studio", "-x", "10.77.5.9,10.77.5.2"}, {},
                          finder_machine);
    ASSERT_TRUE(found.wait_for("source\t" + name + "\t10.77.5.2:5961\t", 60s)) << found.output();
    EXPECT_TRUE(found.finish(SIGINT, 30s)) << found.output();
    EXPECT_TRUE(says_nothing_is_there(found.output())) << found.output();
    EXPECT_EQ(first_line(found.output(), "qel-find: 10.77.5.2"), "") << found.output();
    EXPECT_EQ(first_line(found.output(), "qel-find: no source found"), "") << found.output();
    sender.finish(SIGTERM, 30s);
}

// Drops mDNS (UDP 5353) both ways on the machine, as a firewall does.
std::string drop_mdns(const avahi_machine& machine) {
    const std::string in = "ip netns exec " + machine.netns() + " nft ";
    for (const std::string& command :
         {in + "add table inet qelmdns", in + "'add chain inet qelmdns in { type filter hook input priority 0; }'",
          in + "'add chain inet qelmdns out { type filter hook output priority 0; }'",
          in + "add rule inet qelmdns in udp dport 5353 drop", in + "add rule inet qelmdns out udp dport 5353 drop"}) {
        std::fflush(nullptr);
        if (std::system(command.c_str()) != 0) return "command failed: " + command;
    }
    return {};
}

// The daemon runs, but mDNS does not pass: nothing is found and nothing said why. Both examples
// name the ways that need no mDNS, and asking the sending machine by address finds the source.
TEST(FindWithoutMdnsNetns, NamesTheWaysThatNeedNoMdns) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
    plain_machine sending{"nomdnss"};
    avahi_machine machine{"qelnomdns"};
    ASSERT_EQ(sending.failure(), "");
    ASSERT_EQ(machine.failure(), "");
    ASSERT_EQ(qel::test::link_named_netns(machine.netns(), "10.77.6.1/24", sending.netns(), "10.77.6.2/24"), "");
    ASSERT_EQ(drop_mdns(machine), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()}, {}, sending);
    const std::string name = qel::test::wait_for_published_name(sender);
    ASSERT_NE(name, "") << sender.output();

    example_process looked(QEL_FIND_EXAMPLE, {"-t", "2"}, {}, &machine);
    looked.finish(0, 60s);
    EXPECT_EQ(exit_code(looked.status()), 0) << looked.output();
    EXPECT_EQ(lines_after(looked.output(), "source\t").size(), 0u) << looked.output();
    EXPECT_EQ(after_the_time(looked.output()).rfind(" s in groups \"public\"; where mDNS", 0), 0u) << looked.output();
    EXPECT_NE(after_the_time(looked.output()).find(" does not pass, name the machines with -x, or use qel-recv -a"),
              std::string::npos)
        << looked.output();

    example_process receiver(QEL_RECV_EXAMPLE, {"-n", name, "-t", "2"}, {}, &machine);
    receiver.finish(0, 60s);
    EXPECT_EQ(exit_code(receiver.status()), 1) << receiver.output();
    const std::string line = verdict_line(receiver.output());
    EXPECT_EQ(line.rfind("qel-recv: no source \"" + name + "\" appeared in ", 0), 0u) << receiver.output();
    const std::string ways =
        ", nor any other in groups \"public\"; without mDNS, use qel.networks.ips or -a (see ";
    EXPECT_NE(line.find(ways), std::string::npos) << receiver.output();

    // Asked by address where nothing is, the line says what was asked and what answered, not
    // to name the machines with -x.
    example_process nowhere(QEL_FIND_EXAMPLE, {"-t", "2", "-x", "10.77.6.9"}, {}, &machine);
    nowhere.finish(0, 60s);
    const std::string tried = after_the_time(nowhere.output());
    EXPECT_EQ(tried.rfind(" s in groups \"public\"; -x: 10.77.6.9 ", 0), 0u) << nowhere.output();
    EXPECT_EQ(tried.find("with -x"), std::string::npos) << nowhere.output();

    example_process asked(QEL_FIND_EXAMPLE, {"-t", "600", "-x", "10.77.6.2"}, {}, &machine);
    EXPECT_TRUE(asked.wait_for("source\t" + name + "\t10.77.6.2:5961\t", 60s)) << asked.output();
    EXPECT_TRUE(asked.finish(SIGINT, 30s)) << asked.output();
    sender.finish(SIGTERM, 30s);
}

}  // namespace
