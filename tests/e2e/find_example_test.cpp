// The find example over loopback, without mDNS: what it reports when its finder's origins
// overlap, and the groups it names.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/discovery_server.h"
#include "e2e/example_process.h"
#include "support/config_env.h"
#include "support/external_discovery_server.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::discovery_server;
using qel::test::example_process;
using qel::test::fake_discovery_server;
using qel::test::source_xml;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A source that a discovery server lists and then an external discovery server lists too
// is printed once, and its second listing is no change: every "change" line is followed by
// a source that appeared or one that went.
TEST(FindExample, ASourceListedByASecondOriginIsNoChange) {
    discovery_server::options options;
    options.port = 0;
    discovery_server server(std::move(options));
    ASSERT_NE(server.bound_port(), 0);
    server.add_service("STUDIO (Cam)", 7001, {"public"}, false, false);
    fake_discovery_server external;

    example_process finder(QEL_FIND_EXAMPLE, {"120"},
                           {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent-qel-e2e/system_bus_socket",
                            "qel.networks.ips=127.0.0.1:" + std::to_string(server.bound_port()),
                            "qel.networks.discovery=127.0.0.1:" + std::to_string(external.port())});
    ASSERT_TRUE(finder.started());
    const std::string line = "source\tSTUDIO (Cam)\t127.0.0.1:7001\t";
    ASSERT_TRUE(finder.wait_for(line, 30s)) << finder.output();
    ASSERT_TRUE(external.wait([](const fake_discovery_server& s) { return !s.texts().empty(); }));
    external.send_to_all("<sources>" + source_xml("STUDIO (Cam)", "127.0.0.1", 7001, {"public"}) + "</sources>" +
                         std::string(1, '\0'));
    // Not needed for the outcome: a pause lets the example look at the list between the
    // two listings, where a report of nothing new would show.
    std::this_thread::sleep_for(500ms);
    external.send_to_all("<sources>" + source_xml("STUDIO (Cam)", "127.0.0.1", 7001, {"public"}) +
                         source_xml("MARK (end)", "127.0.0.1", 7002, {"public"}) + "</sources>" +
                         std::string(1, '\0'));
    ASSERT_TRUE(finder.wait_for("source\tMARK (end)\t127.0.0.1:7002\t", 30s)) << finder.output();
    EXPECT_TRUE(finder.finish(SIGINT, 30s)) << finder.output();

    const std::string& output = finder.output();
    EXPECT_EQ(occurrences(output, line), 1u) << output;
    EXPECT_EQ(occurrences(output, "gone\t"), 0u) << output;
    EXPECT_EQ(occurrences(output, "change\t"), 2u) << output;
    for (std::size_t at = output.find("change\t"); at != std::string::npos; at = output.find("change\t", at + 1)) {
        const std::size_t next = output.find('\n', at) + 1;
        EXPECT_TRUE(output.compare(next, 7, "source\t") == 0) << output;
    }
}

// The last column names the groups the finder looks in, as the library takes them: -g, else
// the configured qel.groups.recv (from the environment, else the configuration file), else
// "public".
TEST(FindExample, TheGroupsColumnNamesTheGroupsLookedIn) {
    discovery_server::options options;
    options.port = 0;
    discovery_server server(std::move(options));
    ASSERT_NE(server.bound_port(), 0);
    server.add_service("STUDIO (Cam)", 7001, {"public", "studio", "news"}, false, false);
    qel::test::temp_dir config;
    config.write("qel-config.v1.json", R"({"QEL": {"groups": {"recv": ["news", "studio"]}}, "qel.log.level": "info"})");
    const std::vector<std::string> base = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent-qel-e2e/system_bus_socket",
                                           "qel.networks.ips=127.0.0.1:" + std::to_string(server.bound_port())};
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        const char* groups;
    } cases[] = {
        {{"-g", "studio, news"}, {}, "studio,news"},
        {{"-g", "studio"}, {"qel.groups.recv=news"}, "studio"},
        {{}, {"qel.groups.recv=news"}, "news"},
        {{}, {"qel.groups.recv= news , studio "}, "news,studio"},
        {{}, {"QEL_CONFIG_DIR=" + config.path()}, "news,studio"},
        {{}, {"QEL_CONFIG_DIR=" + config.path(), "qel.groups.recv=studio"}, "studio"},
        {{}, {}, "public"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("120");
        std::vector<std::string> environment = base;
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        example_process finder(QEL_FIND_EXAMPLE, arguments, environment);
        ASSERT_TRUE(finder.started());
        EXPECT_TRUE(finder.wait_for("source\tSTUDIO (Cam)\t127.0.0.1:7001\t", 30s)) << finder.output();
        EXPECT_TRUE(finder.wait_for("\n", 10s, finder.output().find("source\t"))) << finder.output();
        EXPECT_TRUE(finder.finish(SIGINT, 30s)) << finder.output();
        EXPECT_NE(finder.output().find("source\tSTUDIO (Cam)\t127.0.0.1:7001\t" + std::string(c.groups) + "\n"),
                  std::string::npos)
            << c.groups << "\n"
            << finder.output();
    }
}

}  // namespace
