// A sender that mDNS cannot announce goes on sending, unannounced; its log says so, with
// its name and the reason, at the default warning level: a name longer than one DNS
// label, and a name that another machine's service already holds. The send example says
// it on standard error too. A sender that gave way in such a clash leaves every list once
// it stops, as any other does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;
using qel::test::example_process;
using qel::test::plain_machine;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A sender whose temporary directory (name claims and its log) is its own, so that
// two machines' senders may hold the same name as they would on two real machines.
struct logged_sender {
    qel::test::temp_dir dir;
    example_process process;

    logged_sender(const avahi_machine& machine, const std::string& name, const std::string& machine_name = {})
        : process(QEL_SEND_EXAMPLE, {"-r", "30", name},
                  {"TMPDIR=" + dir.path(), "qel.log.enable=true", "qel.log.level=warning",
                   "qel.machinename=" + machine_name},
                  &machine) {}

    // Whether its log says it gave way in a clash.
    bool gave_way() const {
        return log().find("is not announced over mDNS: another service on the network has that name") !=
               std::string::npos;
    }

    std::string log() const { return read_file(dir.path() + "/qel_log_" + std::to_string(process.pid()) + ".txt"); }

    // Waits until the log holds text (the log is written out every few seconds).
    bool wait_logged(const std::string& text, std::chrono::seconds patience) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

// Whether the machine's daemon resolves a service whose name holds part (letters,
// digits and '-' only: the daemon's listing escapes everything else).
bool resolves(const avahi_machine& machine, const std::string& part) {
    for (const std::string& line : qel::test::resolved_services(machine))
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(MdnsAnnouncementNetns, AnUnannouncedSenderSaysWhyInItsLog) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine a{"qelannoa"};
    avahi_machine b{"qelannob"};
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(b.failure(), "");
    ASSERT_EQ(qel::test::link_machines(a, "10.79.7.1/24", b, "10.79.7.2/24"), "");

    // Over 63 bytes: refused by the daemon at once.
    logged_sender long_named(a, std::string(64, 'L'));
    const std::string long_name = qel::test::wait_for_published_name(long_named.process);
    ASSERT_NE(long_name, "") << long_named.process.output();
    EXPECT_TRUE(long_named.wait_logged("[warning] \"" + long_name + "\" is not announced over mDNS: its name is " +
                                           std::to_string(long_name.size()) + " bytes, more than the 63",
                                       60s))
        << long_named.log();

    // The same full name on two machines clashes. Usually the second to come meets the first,
    // but on a busy machine the first may take the second's announcement for the clash: which
    // one gives way is mDNS's choice. One of them, and only one, says so; the other keeps the
    // name and says nothing.
    const std::string shared = qel::test::unique_source_name();
    logged_sender first(a, shared);
    const std::string name = qel::test::wait_for_published_name(first.process);
    ASSERT_NE(name, "") << first.process.output();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!resolves(b, shared) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(resolves(b, shared)) << "b never saw " << name;
    logged_sender second(b, shared);
    ASSERT_EQ(qel::test::wait_for_published_name(second.process), name) << second.process.output();
    const std::string clash =
        "[warning] \"" + name + "\" is not announced over mDNS: another service on the network has that name";
    const auto clash_deadline = std::chrono::steady_clock::now() + 60s;
    while (first.log().find(clash) == std::string::npos && second.log().find(clash) == std::string::npos &&
           std::chrono::steady_clock::now() < clash_deadline)
        std::this_thread::sleep_for(100ms);
    const bool first_gave_way = first.log().find(clash) != std::string::npos;
    const bool second_gave_way = second.log().find(clash) != std::string::npos;
    EXPECT_TRUE(first_gave_way || second_gave_way) << first.log() << second.log();
    // The log is written out every few seconds: give the other one the same time to say it too,
    // were it to.
    const logged_sender& kept = first_gave_way ? second : first;
    EXPECT_FALSE(kept.wait_logged("not announced", 6s)) << kept.log();
    // The one that kept the name is still announced.
    const avahi_machine& other = first_gave_way ? a : b;
    const auto seen_deadline = std::chrono::steady_clock::now() + 60s;
    while (!resolves(other, shared) && std::chrono::steady_clock::now() < seen_deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(resolves(other, shared)) << name << " is announced by neither";
}

// A look from the machine for a few seconds; extra arguments go to the finder (-x).
std::string look(const std::string& netns, const std::string& bus, const std::vector<std::string>& extra,
                 const char* seconds = "3") {
    std::vector<std::string> arguments{"-t", seconds};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    example_process finder(QEL_FIND_EXAMPLE, arguments, {}, netns, bus);
    finder.finish(0, 60s);
    return finder.output();
}

// Whether the machine's daemon resolves a service whose name holds part through the
// machine's own announcement (on loopback, from host).
bool resolves_own(const avahi_machine& machine, const std::string& part, const std::string& host) {
    for (const std::string& line : qel::test::resolved_services(machine))
        if (line.rfind("=;lo;", 0) == 0 && line.find(part) != std::string::npos &&
            line.find(host) != std::string::npos)
            return true;
    return false;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Three machines on one LAN: a and c run Avahi, b has none and asks a's discovery server.
// A name held on a is started on c while a is cut off, so that c takes it unopposed; when
// a comes back, mDNS usually makes a's sender give way (the clash a busy network may also
// bring about), after a's daemon had announced it. Both senders stop as soon as one says
// it gave way, the one that kept the name first. Then no list holds the name any more:
// not a's or c's over mDNS, nor b's through the discovery server of the sender that a
// keeps running. And c, which sees that sender both over mDNS and through a's discovery
// server, lists it once.
TEST(MdnsAnnouncementNetns, ASenderThatGaveWayInAClashLeavesEveryListWhenItStops) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    plain_machine hub{"clhub"};
    avahi_machine a{"qelclasha"};
    avahi_machine c{"qelclashc"};
    plain_machine b{"clashb"};
    ASSERT_EQ(hub.failure(), "");
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(c.failure(), "");
    ASSERT_EQ(b.failure(), "");
    // a's link is the hub's port qp0.
    ASSERT_EQ(qel::test::bridge_named_netns(
                  hub.netns(), {{a.netns(), "10.79.8.1/24"}, {c.netns(), "10.79.8.3/24"}, {b.netns(), "10.79.8.2/24"}}),
              "");

    const std::string kept = qel::test::unique_source_name();
    logged_sender keeper(a, kept);
    const std::string keeper_name = qel::test::wait_for_published_name(keeper.process);
    ASSERT_NE(keeper_name, "") << keeper.process.output();
    ASSERT_TRUE(wait_until([&] { return resolves(c, kept); }, 60s)) << "c never saw " << keeper_name;
    const std::string both = look(c.netns(), c.bus_address(), {"-x", "10.79.8.1"}, "6");
    const std::string keeper_line = "source\t" + keeper_name + "\t10.79.8.1:";
    EXPECT_NE(both.find(keeper_line), std::string::npos) << both;
    EXPECT_EQ(both.find(keeper_line), both.rfind(keeper_line)) << both;
    // Every change reported brings something that appeared or went.
    for (std::size_t at = both.find("change\t"); at != std::string::npos; at = both.find("change\t", at + 1)) {
        const std::size_t next = both.find('\n', at) + 1;
        EXPECT_TRUE(both.compare(next, 7, "source\t") == 0 || both.compare(next, 5, "gone\t") == 0) << both;
    }

    // mDNS may still let c's sender give way, when c hears a's records before a hears c's:
    // the clash is played again (a bounded number of times). Every round checks the lists.
    bool a_gave_way = false;
    for (int round = 0; round < 3 && !a_gave_way && !HasFailure(); ++round) {
        const std::string shared = qel::test::unique_source_name();
        logged_sender first(a, shared, "studio9");
        const std::string name = qel::test::wait_for_published_name(first.process);
        ASSERT_NE(name, "") << first.process.output();
        ASSERT_TRUE(wait_until([&] { return resolves(c, shared); }, 60s)) << "c never saw " << name;
        ASSERT_EQ(std::system(("ip -n " + hub.netns() + " link set qp0 down").c_str()), 0);
        logged_sender second(c, shared, "studio9");
        ASSERT_EQ(qel::test::wait_for_published_name(second.process), name) << second.process.output();
        ASSERT_TRUE(wait_until([&] { return resolves_own(c, shared, "qelclashc"); }, 60s))
            << name << " never announced on c";
        ASSERT_EQ(std::system(("ip -n " + hub.netns() + " link set qp0 up").c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return first.gave_way() || second.gave_way(); }, 60s))
            << first.log() << second.log();
        a_gave_way = first.gave_way();

        // Both stop at once, the one that kept the name first: its goodbyes reach the machine
        // that gave way while that one is still withdrawing what it announced.
        logged_sender& kept_it = a_gave_way ? second : first;
        logged_sender& gave_it = a_gave_way ? first : second;
        EXPECT_TRUE(kept_it.process.finish(SIGINT, 30s)) << kept_it.process.output();
        EXPECT_TRUE(gave_it.process.finish(SIGINT, 30s)) << gave_it.process.output();
        // Gone within seconds: a stale entry stays for minutes.
        const struct {
            const char* who;
            std::string netns;
            std::string bus;
            std::vector<std::string> extra;
        } finders[] = {
            {"b, through a's discovery server", b.netns(), b.bus_address(), {"-x", "10.79.8.1"}},
            {"a", a.netns(), a.bus_address(), {}},
            {"c", c.netns(), c.bus_address(), {}},
        };
        for (const auto& f : finders) {
            std::string last;
            const bool gone = wait_until(
                [&] {
                    last = look(f.netns, f.bus, f.extra);
                    return last.find("source\t" + name + "\t") == std::string::npos;
                },
                20s);
            EXPECT_TRUE(gone) << name << " still listed by " << f.who << (a_gave_way ? " (a" : " (c")
                              << " gave way):\n"
                              << last;
        }
        // Nor does a's daemon hold a copy for other programs.
        EXPECT_TRUE(wait_until([&] { return !resolves(a, shared); }, 20s)) << name << " still resolved on a";
    }
    if (!a_gave_way) std::printf("[ note     ] a's sender never gave way: only c's was checked\n");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The send example says once, on standard error, what its log says: from a log of its own
// when none is configured, which it leaves nowhere, and from the configured one, which it
// leaves as it is. A sender that is announced says nothing of the kind.
TEST(MdnsAnnouncementNetns, TheSendExampleSaysWhyItIsNotAnnounced) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine a{"qelannsay"};
    ASSERT_EQ(a.failure(), "");
    qel::test::temp_dir scratch;
    const std::string unique = qel::test::unique_source_name();
    const std::string long_name = unique + std::string(64, 'L');
    example_process own_log(QEL_SEND_EXAMPLE, {"-r", "25", long_name}, {"TMPDIR=" + scratch.path()}, &a);
    logged_sender configured(a, unique + std::string(64, 'M'));
    example_process announced(QEL_SEND_EXAMPLE, {"-r", "25", unique}, {}, &a);
    const std::string own_name = qel::test::wait_for_published_name(own_log);
    const std::string configured_name = qel::test::wait_for_published_name(configured.process);
    ASSERT_NE(own_name, "") << own_log.output();
    ASSERT_NE(configured_name, "") << configured.process.output();
    ASSERT_NE(qel::test::wait_for_published_name(announced), "") << announced.output();

    const auto said = [](const std::string& name) {
        return "qel-send: not announced over mDNS: its name is " + std::to_string(name.size()) +
               " bytes, more than the 63 an mDNS name may have; choose a shorter name (see ";
    };
    // The log is written out some seconds after the daemon refused the name.
    EXPECT_TRUE(own_log.wait_for(said(own_name), 60s)) << own_log.output();
    EXPECT_TRUE(configured.process.wait_for(said(configured_name), 60s)) << configured.process.output();
    ASSERT_TRUE(wait_until([&] { return resolves(a, unique); }, 60s)) << "never announced: " << unique;

    const std::string configured_log =
        configured.dir.path() + "/qel_log_" + std::to_string(configured.process.pid()) + ".txt";
    EXPECT_TRUE(own_log.finish(SIGTERM, 30s)) << own_log.output();
    EXPECT_TRUE(configured.process.finish(SIGTERM, 30s)) << configured.process.output();
    EXPECT_TRUE(announced.finish(SIGTERM, 30s)) << announced.output();
    EXPECT_EQ(occurrences(own_log.output(), "not announced"), 1u) << own_log.output();
    EXPECT_EQ(occurrences(configured.process.output(), "not announced"), 1u) << configured.process.output();
    EXPECT_EQ(occurrences(announced.output(), "not announced"), 0u) << announced.output();
    // Its own log left nothing behind; the configured one is where it was asked for.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
        EXPECT_NE(entry.path().filename().string().rfind("qel-send-", 0), 0u) << entry.path();
    EXPECT_NE(read_file(configured_log).find("is not announced over mDNS"), std::string::npos) << configured_log;
}

}  // namespace
