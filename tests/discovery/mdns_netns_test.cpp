// Announcing and browsing through real Avahi daemons, one per simulated machine.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "discovery/mdns_advertiser.h"
#include "mdns_watch.h"
#include "support/avahi_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::advertiser_process;
using qel::test::avahi_machine;
using qel::test::browser_watch;
using qel::test::watch_entry;

// The daemon's own timing (about 1 s to appear or leave, 2 s to return after a
// restart) is what is observed; the bound only stops a broken test.
constexpr auto patience = 20s;

// The TXT record of the service with this port as the daemon of the machine lists it
// ("k=v" texts quoted and separated by blanks), or empty.
std::string listed_txt(const avahi_machine& machine, int port) {
    const std::string port_field = ";" + std::to_string(port) + ";";
    std::string found;
    for (const std::string& text : resolved_services(machine)) {
        const std::size_t at = text.find(port_field);
        if (at == std::string::npos) continue;
        found = text.substr(at + port_field.size());
        while (!found.empty() && found.back() == '\n') found.pop_back();
    }
    return found;
}

void report_time(const char* what, double seconds) {
    std::printf("[ timing   ] %s: %.2f s\n", what, seconds);
    ::testing::Test::RecordProperty(what, std::to_string(seconds));
}

struct two_machines {
    avahi_machine a{"qelhosta"};
    avahi_machine b{"qelhostb"};
    std::string failure;
    two_machines() {
        failure = !a.failure().empty() ? a.failure() : b.failure();
        if (failure.empty()) failure = qel::test::link_machines(a, "10.77.1.1/24", b, "10.77.1.2/24");
    }
};

TEST(MdnsNetns, AnnouncementReachesAnotherMachineAndFollowsTheDaemon) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    std::vector<pid_t> pids;
    std::vector<std::string> namespaces;
    {
        two_machines m;
        ASSERT_EQ(m.failure, "");
        namespaces = {m.a.netns(), m.b.netns()};
        pids = {m.a.bus_pid(), m.b.bus_pid(), m.a.daemon_pid(), m.b.daemon_pid()};
        // B lists remote sources only: the service is at A's address.
        browser_watch browser(m.b, {{}, false, false, true});
        pids.push_back(browser.pid());
        // A TXT entry over 255 bytes makes the daemon refuse the service.
        advertiser_process too_long(m.a, "HOSTA (Long)", 5970, 0, std::string(300, 'g'), false);
        auto advertiser = std::make_unique<advertiser_process>(m.a, "HOSTA (Cam)", 5961, 5960, "", true);
        pids.insert(pids.end(), {too_long.pid(), advertiser->pid()});
        const std::string entry = watch_entry("HOSTA (Cam)", "10.77.1.1:5961", "public", true, false, 1);

        const double appeared = browser.wait_listed(entry, patience);
        ASSERT_GE(appeared, 0) << "latest listing: " << browser.latest();
        report_time("appeared on the other machine", appeared);
        // Exactly what was published, byte for byte, as the other machine's daemon holds it
        // (listed last entry first); an empty groups text goes out as "public".
        EXPECT_EQ(listed_txt(m.b, 5961), "\"routing\" \"discovery=5960\" \"groups=public\"");
        EXPECT_LT(browser.wait_listed("HOSTA (Long)|", 2s), 0) << browser.latest();

        ASSERT_TRUE(advertiser->withdraw());
        const double gone = browser.wait_gone("HOSTA (Cam)", patience);
        ASSERT_GE(gone, 0) << browser.latest();
        report_time("gone after withdrawal", gone);

        advertiser = std::make_unique<advertiser_process>(m.a, "HOSTA (Cam)", 5961, 5960, "", true);
        pids.push_back(advertiser->pid());
        ASSERT_GE(browser.wait_listed(entry, patience), 0) << browser.latest();
        m.a.stop_daemon();
        ASSERT_GE(browser.wait_gone("HOSTA (Cam)", patience), 0) << browser.latest();
        const std::string restarted = m.a.start_daemon();
        ASSERT_EQ(restarted, "");
        pids.push_back(m.a.daemon_pid());
        const double back = browser.wait_listed(entry, patience);
        ASSERT_GE(back, 0) << browser.latest();
        report_time("back after the daemon restarted", back);
        EXPECT_TRUE(advertiser->withdraw());
        EXPECT_TRUE(too_long.withdraw());
        EXPECT_TRUE(browser.end());
    }
    for (const std::string& name : namespaces) EXPECT_FALSE(qel::test::netns_exists(name)) << name;
    for (pid_t pid : pids) EXPECT_FALSE(qel::test::process_exists(pid)) << pid;
}

TEST(MdnsNetns, ListsByGroupAndByLocality) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    two_machines m;
    ASSERT_EQ(m.failure, "");
    // On B: one finder with the group filter on for "BLUE", one listing local sources only.
    browser_watch blue(m.b, {{"BLUE"}, true, true, true});
    browser_watch local_only(m.b, {{}, false, true, false});
    advertiser_process red(m.a, "HOSTA (Red)", 5961, 0, "red", false);
    advertiser_process blue_a(m.a, "HOSTA (Blue)", 5962, 0, "green, blue", false);
    advertiser_process ungrouped_b(m.b, "HOSTB (Cam)", 5963, 0, "", false);
    // Case is ignored when groups meet; the service at B's own address is local.
    EXPECT_GE(blue.wait_listed(watch_entry("HOSTA (Blue)", "10.77.1.1:5962", "green,blue", false, false, 1), patience),
              0)
        << blue.latest();
    EXPECT_GE(local_only.wait_listed("HOSTB (Cam)|", patience), 0) << local_only.latest();
    // Resolved, and kept out of the listing.
    EXPECT_GE(blue.wait_listed("!HOSTA (Red);", patience), 0) << blue.latest();
    EXPECT_GE(blue.wait_listed("!HOSTB (Cam);", patience), 0) << blue.latest();
    EXPECT_GE(local_only.wait_listed("!HOSTA (Red);", patience), 0) << local_only.latest();
    EXPECT_GE(local_only.wait_listed("!HOSTA (Blue);", patience), 0) << local_only.latest();
}

// Every local service is announced on loopback and on each link. Losing one of them
// must not drop a source that is still announced on the other.
TEST(MdnsNetns, ServiceOnTwoInterfacesStaysUntilTheLastRemovesIt) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    two_machines m;
    ASSERT_EQ(m.failure, "");
    browser_watch own(m.a, {{}, false, true, false});
    advertiser_process advertiser(m.a, "HOSTA (Cam)", 5961, 0, "", false);
    ASSERT_GE(own.wait_listed("HOSTA (Cam)|", patience), 0) << own.latest();
    // Seen on both lo and the link.
    ASSERT_GE(own.wait_for([](const std::string& l) { return l.find("|2;") != std::string::npos; }, patience), 0)
        << own.latest();
    ASSERT_TRUE(m.a.shell("ip link set qa down"));
    const double one_left =
        own.wait_for([](const std::string& l) { return l.find("|1;") != std::string::npos; }, patience);
    ASSERT_GE(one_left, 0) << own.latest();
    // Still listed, resolved through loopback.
    EXPECT_GE(own.wait_listed(watch_entry("HOSTA (Cam)", "127.0.0.1:5961", "public", false, false, 1), patience), 0)
        << own.latest();
    ASSERT_TRUE(advertiser.withdraw());
    EXPECT_GE(own.wait_gone("HOSTA (Cam)", patience), 0) << own.latest();
}

}  // namespace
