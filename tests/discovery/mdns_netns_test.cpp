// Announcing and browsing through real Avahi daemons, one per simulated machine.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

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

// Whether the machine's daemon resolves its own announcement of a name that holds part
// (letters and digits only: the daemon's listing escapes everything else).
bool resolves_own(const avahi_machine& machine, const std::string& part, const std::string& host) {
    for (const std::string& line : resolved_services(machine))
        if (line.rfind("=;lo;", 0) == 0 && line.find(part) != std::string::npos &&
            line.find(host + ".local") != std::string::npos)
            return true;
    return false;
}

// Machine a announces a name; c, cut off from a, announces it too; when the link comes
// back one of them gives way. While a finder on c watches, the name stays browsed on the
// link (c announces it there too), and c's daemon then pairs c's port with the address
// it held for a. The finder on c lists the name where it is: at c's address and port
// when a gave way, at a's when c did (mDNS picks the side; the clash is played again, a
// bounded number of times, until a gives way). a also announces a filler at the port
// that the name has on c, so the wrong pair would point at a real service.
TEST(MdnsNetns, ANameThatMovesToAnotherMachineIsListedAtItsNewAddress) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine a{"qelmovea"};
    avahi_machine c{"qelmovec"};
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(c.failure(), "");
    ASSERT_EQ(qel::test::link_machines(a, "10.77.3.1/24", c, "10.77.3.3/24"), "");
    browser_watch finder(c, {{}, false, true, true});
    advertiser_process filler(a, "QELMOVEA (Filler)", 5961, 0, "", false);
    ASSERT_GE(finder.wait_listed("QELMOVEA (Filler)|10.77.3.1:5961|", patience), 0) << finder.latest();

    bool a_gave_way = false;
    for (int round = 0; round < 3 && !a_gave_way; ++round) {
        const std::string tag = "STUDIO9R" + std::to_string(round);
        const std::string name = tag + " (Cam)";
        advertiser_process on_a(a, name, 5962, 0, "", false);
        ASSERT_GE(finder.wait_listed(name + "|10.77.3.1:5962|", patience), 0) << finder.latest();
        ASSERT_TRUE(a.shell("ip link set qa down"));
        advertiser_process on_c(c, name, 5961, 0, "", false);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!resolves_own(c, tag, "qelmovec") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(resolves_own(c, tag, "qelmovec")) << name << " never announced on c";
        ASSERT_TRUE(a.shell("ip link set qa up"));

        // Settled: listed at c's address after a gave way, or at a's after c did.
        const std::string at_c = name + "|10.77.3.3:5961|";
        const std::string at_a = name + "|10.77.3.1:5962|";
        const double settled = finder.wait_for(
            [&](const std::string& line) {
                if (line.find(at_c) != std::string::npos) return true;
                return line.find(at_a) != std::string::npos && !resolves_own(c, tag, "qelmovec");
            },
            patience);
        ASSERT_GE(settled, 0) << name << " listed neither at c's address nor, with c's gone, at a's (c "
                              << (resolves_own(c, tag, "qelmovec") ? "still announces it" : "gave way")
                              << "): " << finder.latest();
        a_gave_way = finder.latest().find(at_c) != std::string::npos;
        EXPECT_TRUE(on_a.withdraw());
        EXPECT_TRUE(on_c.withdraw());
        ASSERT_GE(finder.wait_gone(name, patience), 0) << finder.latest();
    }
    if (!a_gave_way) std::printf("[ note     ] a never gave way: only the listing of a's side was checked\n");
}

}  // namespace
