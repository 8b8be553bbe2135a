// The finder merging its origins: discovery clients, external discovery servers and
// configured applications (mDNS has its own namespace test), with the change signal.
#include "discovery/finder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base64.h"
#include "support/config_env.h"
#include "support/external_discovery_server.h"
#include "support/fork_child.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::discovery_server;
using qel::reference::mdns::finder;
using qel::reference::mdns::finder_recv_groups;
using qel::reference::mdns::merge_sources;
using qel::test::fake_discovery_server;
using qel::test::run_in_child;
using qel::test::source_xml;

constexpr auto patience = 20s;

std::string b64(const std::string& text) {
    return base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Apps must name a file that exists.
std::string app_json(const std::string& name) {
    return R"({"name": ")" + name + R"(", "path": ")" + b64("/bin/sh") + R"("})";
}

finder::settings app_settings(const std::string& groups = "") {
    finder::settings s;
    s.group_filter = true;
    s.groups = groups;
    s.use_discovery_clients = true;
    s.use_apps = true;
    s.use_mdns = false;
    return s;
}

std::vector<std::string> names_of(const std::vector<source_record>& list) {
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r.name + "@" + (r.url_address.empty() ? r.address : r.url_address));
    return names;
}

// Polls the finder until it lists what is expected, waiting on its change signal.
bool wait_listed(finder& f, const std::vector<std::string>& expected, std::vector<std::string>* last = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto names = names_of(f.current_sources());
        if (last) *last = names;
        if (names == expected) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        f.wait_for_change(100);
    }
}

TEST(Finder, ReceiveGroups) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        auto none = config_store::from_json_text(nullptr);
        auto configured = config_store::from_json_text(R"({"qel.groups.recv": "Red"})");
        const struct {
            const config_store* store;
            const char* text;
            std::vector<std::string> expected;
        } cases[] = {
            {none.get(), "", {"public"}},
            {none.get(), " , ", {"public"}},
            {none.get(), "red, Blue", {"red", "Blue"}},
            {configured.get(), "", {"Red"}},
            {configured.get(), "blue", {"blue"}},
        };
        for (const auto& c : cases) QEL_CHILD_CHECK(finder_recv_groups(c.store, c.text) == c.expected);
        return {};
    }));
}

// Every origin but mDNS and plug-ins in one finder: a discovery server seen through a
// discovery client, an external discovery server, and configured apps, one of which
// another origin already lists under its name.
TEST(Finder, MergesOriginsSortedAndSuppressesListedApps) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        discovery_server::options options;
        options.port = 0;
        discovery_server server(std::move(options));
        QEL_CHILD_CHECK(server.bound_port() != 0);
        fake_discovery_server external;

        const std::string json = R"({"qel.machinename": "studio", "qel.networks.ips": "127.0.0.1:)" +
                                 std::to_string(server.bound_port()) + R"(", "qel.networks.discovery": "127.0.0.1:)" +
                                 std::to_string(external.port()) + R"(", "qel.networks.apps": [)" + app_json("Player") +
                                 "," + app_json("Editor") + "]}";
        auto store = config_store::from_json_text(json.c_str());
        finder f(store.get(), app_settings());
        // Apps are there from the start, and their arrival was signalled, once. The other
        // origins list nothing yet: a change of theirs, which their threads raise whenever
        // they get to it, cannot come between the two looks at the signal.
        QEL_CHILD_CHECK(f.wait_for_change(0));
        QEL_CHILD_CHECK(!f.wait_for_change(0));
        QEL_CHILD_CHECK(names_of(f.current_sources()) ==
                        (std::vector<std::string>{"STUDIO (Editor)@qel-app:STUDIO%20(Editor)",
                                                  "STUDIO (Player)@qel-app:STUDIO%20(Player)"}));
        server.add_service("studio (player)", 7001, {"Public"}, false, false);
        server.add_service("HIDDEN (x)", 7002, {"other"}, false, false);

        QEL_CHILD_CHECK(external.wait([](const fake_discovery_server& s) { return !s.texts().empty(); }));
        external.send_to_all("<sources>" + source_xml("EXT (Cam 10)", "10.1.2.3", 5961, {"public"}) +
                             source_xml("EXT (Cam 9)", "10.1.2.3", 5962, {"public"}) + "</sources>" +
                             std::string(1, '\0'));
        std::vector<std::string> last;
        const std::vector<std::string> expected = {
            "EXT (Cam 9)@10.1.2.3:5962",
            "EXT (Cam 10)@10.1.2.3:5961",
            "STUDIO (Editor)@qel-app:STUDIO%20(Editor)",
            "studio (player)@127.0.0.1:7001",
        };
        if (!wait_listed(f, expected, &last)) {
            std::string got;
            for (const auto& n : last) got += n + "; ";
            return "listed: " + got;
        }
        source_record found;
        QEL_CHILD_CHECK(f.find_source("Studio (PLAYER)", found) && found.port == 7001);
        QEL_CHILD_CHECK(!f.find_source("STUDIO (Nobody)", found));
        return {};
    }));
}

// One source listed by several origins (two discovery servers and an external discovery
// server) is one entry; the same name at another address, another name at the same
// address, or a name that differs in letter case only, is another entry. Each origin also
// lists a source of its own, so the list shows when all three have delivered.
TEST(Finder, ListsASourceOnceHoweverManyOriginsListIt) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        std::vector<std::unique_ptr<discovery_server>> servers;
        std::string ips;
        for (const char* own : {"MARK (one)", "MARK (two)"}) {
            discovery_server::options options;
            options.port = 0;
            servers.push_back(std::make_unique<discovery_server>(std::move(options)));
            QEL_CHILD_CHECK(servers.back()->bound_port() != 0);
            servers.back()->add_service("STUDIO (Cam)", 7001, {"public"}, false, false);
            servers.back()->add_service(own, static_cast<std::uint16_t>(7100 + servers.size()), {"public"}, false,
                                        false);
            ips += (ips.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(servers.back()->bound_port());
        }
        fake_discovery_server external;
        const std::string json = R"({"qel.networks.ips": ")" + ips + R"(", "qel.networks.discovery": "127.0.0.1:)" +
                                 std::to_string(external.port()) + R"("})";
        auto store = config_store::from_json_text(json.c_str());
        finder f(store.get(), app_settings());
        QEL_CHILD_CHECK(external.wait([](const fake_discovery_server& s) { return !s.texts().empty(); }));
        external.send_to_all("<sources>" + source_xml("STUDIO (Cam)", "127.0.0.1", 7001, {"public"}) +
                             source_xml("studio (cam)", "127.0.0.1", 7001, {"public"}) +
                             source_xml("STUDIO (Cam)", "127.0.0.2", 7001, {"public"}) +
                             source_xml("STUDIO (Other)", "127.0.0.1", 7001, {"public"}) +
                             source_xml("MARK (three)", "127.0.0.1", 7103, {"public"}) + "</sources>" +
                             std::string(1, '\0'));
        std::vector<std::string> expected = {
            "MARK (one)@127.0.0.1:7101",   "MARK (three)@127.0.0.1:7103", "MARK (two)@127.0.0.1:7102",
            "STUDIO (Cam)@127.0.0.1:7001", "STUDIO (Cam)@127.0.0.2:7001", "STUDIO (Other)@127.0.0.1:7001",
            "studio (cam)@127.0.0.1:7001",
        };
        const auto delivered = [](const std::vector<std::string>& names) {
            int marks = 0;
            for (const auto& name : names) marks += name.rfind("MARK (", 0) == 0 ? 1 : 0;
            return marks == 3;
        };
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::vector<std::string> names;
        for (;;) {
            names = names_of(f.current_sources());
            if (delivered(names) || std::chrono::steady_clock::now() >= deadline) break;
            f.wait_for_change(100);
        }
        // Names equal but for case sort as equals, in no particular order.
        std::sort(names.begin(), names.end());
        std::string got;
        for (const auto& n : names) got += n + "; ";
        if (names != expected) return "listed: " + got;
        return {};
    }));
}

// A record as an origin lists it; the origin is kept in full_name, which the merge
// neither compares nor sorts by.
source_record origin_record(const std::string& name, const char* ip, std::uint16_t port, const char* origin) {
    source_record r;
    r.name = name;
    r.ipv4 = inet_addr(ip);
    r.port = port;
    r.address = std::string(ip) + ":" + std::to_string(port);
    r.url_address = r.address;
    r.full_name = origin;
    return r;
}

std::string merged_text(const std::vector<source_record>& list) {
    std::string text;
    for (const auto& r : list) text += r.name + "@" + r.url_address + " (" + r.full_name + "); ";
    return text;
}

// mDNS lists its sources in the order in which they were browsed; the other origins
// sort their own lists. Whatever the mDNS order, the merged list is in source order and
// holds each name and address once, the copy of the first origin (mDNS). Names such as
// "a 9", "a 10" and "a 1A" are where an order of names can go round in a circle.
TEST(FinderMerge, EachSourceOnceWhateverTheOrderOfMdns) {
    std::vector<std::string> names = {"a 1A", "a 10", "a 9"};
    std::sort(names.begin(), names.end());
    int orders = 0;
    do {
        ++orders;
        std::vector<source_record> list;
        for (const auto& name : names) list.push_back(origin_record(name, "10.0.0.5", 5961, "mdns"));
        std::vector<source_record> server;
        for (const auto& name : names) server.push_back(origin_record(name, "10.0.0.5", 5961, "server"));
        server.push_back(origin_record("a 10", "10.0.0.7", 5961, "server"));
        std::sort(server.begin(), server.end(), source_order);
        list.insert(list.end(), server.begin(), server.end());

        merge_sources(list);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), source_order));
        // The numbers in the names decide, each read whole: 1, 9, 10.
        EXPECT_EQ(merged_text(list),
                  "a 1A@10.0.0.5:5961 (mdns); a 9@10.0.0.5:5961 (mdns); a 10@10.0.0.5:5961 (mdns); "
                  "a 10@10.0.0.7:5961 (server); ");
    } while (std::next_permutation(names.begin(), names.end()));
    EXPECT_EQ(orders, 6);
}

// Copies are found by name and address wherever they sort: a plug-in's record carries no
// address value, so its copy of an mDNS source sorts apart from it, with another source
// between them whose name differs in letter case only.
TEST(FinderMerge, CopiesThatSortApartAreListedOnce) {
    source_record plugin;
    plugin.name = "STUDIO (Cam)";
    plugin.address = "10.0.0.5:5961";
    plugin.url_address = plugin.address;
    plugin.full_name = "plug-in";
    std::vector<source_record> list = {
        origin_record("STUDIO (Cam)", "10.0.0.5", 5961, "mdns"),
        origin_record("studio (cam)", "10.0.0.1", 5961, "server"),
        plugin,
    };
    merge_sources(list);
    EXPECT_EQ(merged_text(list), "studio (cam)@10.0.0.1:5961 (server); STUDIO (Cam)@10.0.0.5:5961 (mdns); ");
}

TEST(Finder, AppsOnlyWhenTheGroupsMeetTheSendGroups) {
    const struct {
        const char* send_groups;
        const char* groups;
        bool listed;
    } cases[] = {{"red", "blue", false}, {"red", "RED", true}, {"", "", true}, {"", "blue", false}};
    for (const auto& c : cases) {
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            qel::test::temp_dir dir;
            qel::test::isolate_with_settings(dir.path(), {{"qel.groups.send", c.send_groups}});
            qel::test::reload_configuration();
            // The create call's own send groups never count.
            const std::string json =
                R"({"qel.machinename": "studio", "qel.groups.send": "blue", "qel.networks.apps": [)" +
                app_json("Player") + "]}";
            auto store = config_store::from_json_text(json.c_str());
            auto s = app_settings(c.groups);
            s.use_discovery_clients = false;
            finder f(store.get(), s);
            QEL_CHILD_CHECK(f.current_sources().size() == (c.listed ? 1u : 0u));
            QEL_CHILD_CHECK(f.wait_for_change(0) == c.listed);
            return {};
        })) << c.send_groups
            << " / " << c.groups;
    }
}

TEST(Finder, WaitKeepsItsDeadline) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        finder::settings s;
        s.use_mdns = false;
        finder f(nullptr, s);
        QEL_CHILD_CHECK(!f.wait_for_change(0));
        f.changed();
        QEL_CHILD_CHECK(f.wait_for_change(0));
        QEL_CHILD_CHECK(!f.wait_for_change(0));
        // A change consumed by one waiter is not seen by the next.
        f.update(nullptr);
        QEL_CHILD_CHECK(f.wait_for_change(INT64_MAX));
        QEL_CHILD_CHECK(!f.wait_for_change(1));
        return {};
    }));
}

TEST(FinderConcurrency, ListAndSignalFromSeveralThreads) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        for (int round = 0; round < 3; ++round) {
            const std::string json = R"({"qel.machinename": "m", "qel.networks.apps": [)" + app_json("A") + "]}";
            auto store = config_store::from_json_text(json.c_str());
            auto s = app_settings();
            s.use_discovery_clients = false;
            auto f = std::make_unique<finder>(store.get(), s);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&f, t] {
                    for (int i = 0; i < 50; ++i) {
                        if (t % 2 == 0) {
                            (void)f->current_sources();
                        } else {
                            f->changed();
                            (void)f->wait_for_change(0);
                        }
                    }
                });
            }
            for (auto& t : threads) t.join();
            QEL_CHILD_CHECK(f->current_sources().size() == 1u);
            f.reset();
        }
        return {};
    }));
}

}  // namespace
