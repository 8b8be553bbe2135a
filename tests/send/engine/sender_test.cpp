/*
 * Checks how a sender reads its configuration and how it then behaves towards receivers, discovery
 * servers and mDNS. The first tests call the parsing functions directly on literal text and start
 * no sender. The later ones create real senders and look at them from outside: through the
 * settings they hand to the server, a connected receiver, a fake discovery server or a service
 * listing. Effects that happen on other threads or in another process are waited for, not assumed
 * to be there when a call returns. The two tests that need an altered process or network
 * environment run their sender in a child process.
 */
#include "send/engine/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/external_discovery_source.h"
#include "send/send_fakes.h"
#include "send/sender_fixture.h"
#include "support/avahi_netns.h"
#include "support/fork_child.h"
#include "support/test_receiver.h"

namespace qel::reference::send {
namespace {

using test::eventually;
using test::sender_under_test;

using test::texts_until;

TEST(SenderConfig, MulticastRangeFallsBackToTheBuiltInOne) {
    const struct {
        const char *prefix, *mask, *stored_prefix, *stored_mask;
    } rows[] = {
        {"239.1.2.3", "255.255.255.0", "239.1.2.0", "255.255.255.0"},
        {"239.255.0.0", "255.0.255.0", "239.255.0.0", "255.255.0.0"},  // not contiguous
        {"239.1.0.0", "ffff:ffff::", "239.255.0.0", "255.255.0.0"},    // IPv6 mask
        {"ff05::1", "255.255.0.0", "239.255.0.0", "255.255.0.0"},      // IPv6 prefix
        {"10.1.0.0", "255.255.0.0", "239.255.0.0", "255.255.0.0"},     // not multicast
        {"239.1.0.0", "0.0.0.0", "239.255.0.0", "255.255.0.0"},
        {"239.1.0.0", "255.255.255.255", "239.255.0.0", "255.255.0.0"},
        {"nonsense", "255.255.0.0", "239.255.0.0", "255.255.0.0"},
        {"224.0.0.0", "240.0.0.0", "224.0.0.0", "240.0.0.0"},
    };
    for (const auto& r : rows) {
        const auto range = multicast_range(r.prefix, r.mask);
        EXPECT_EQ(range.first.to_string(), r.stored_prefix) << r.prefix << " / " << r.mask;
        EXPECT_EQ(range.second.to_string(), r.stored_mask) << r.prefix << " / " << r.mask;
    }
}

TEST(SenderConfig, DiscoveryServersAreParsedFilteredAndSorted) {
    // Five entries go in and three come out. The .invalid name and the unspecified address are
    // dropped, the quotes around an entry are stripped, and an entry without a port gets 5959.
    const auto list = discovery_server_list("10.0.0.9:7000, 10.0.0.5,\"10.0.0.5:5959\", nosuchhost.invalid:0, 0.0.0.0");
    // Stops the test on a wrong count, because the lines below index the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 5959));
    EXPECT_EQ(list[1], list[0]);
    EXPECT_EQ(list[2], asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.9"), 7000));
    EXPECT_TRUE(discovery_server_list("").empty());
}

TEST(SenderConfig, KeysAndTheirDefaults) {
    auto defaults = config_store::from_json_text(R"({"qel.rudp.send.enable": false})");
    const sender_settings d = read_sender_settings(defaults.get(), false);
    EXPECT_TRUE(d.config.tcp_send_enable);
    EXPECT_TRUE(d.config.tcp_congestion_control);
    EXPECT_FALSE(d.config.unicast_send_enable);
    EXPECT_FALSE(d.config.unicast_congestion_control);  // read only when enabled
    EXPECT_FALSE(d.config.multicast_send_enable);
    // With multicast disabled the TTL stays 0, outside the 1 to 255 that an enabled sender is
    // clamped to.
    EXPECT_EQ(d.config.multicast_ttl, 0);
    EXPECT_EQ(d.embedded.max_copy_size, 0);
    EXPECT_FALSE(d.embedded.always_copy);
    EXPECT_EQ(d.config.connections_per_address, server::default_connections_per_address);

    // Several values are out of range on purpose: a TTL of 300 must come back as 255 and a copy
    // size of -5 as 0. No multicast range or multicast congestion control is given, so those two
    // must take their defaults although multicast is on.
    auto changed = config_store::from_json_text(R"({"qel.unicast.send.enable": true,
        "qel.unicast.send.congestion_control": false, "qel.multicast.send.enable": true,
        "qel.multicast.send.ttl": 300, "qel.embedded.send.max_copy_size": -5,
        "qel.embedded.send.always_copy": true, "qel.codec.zpn.quality": 50, "qel.send.metadata": "<m/>",
        "qel.send.max_connections_per_address": 7})");
    const sender_settings c = read_sender_settings(changed.get(), false);
    EXPECT_TRUE(c.config.unicast_send_enable);
    EXPECT_FALSE(c.config.unicast_congestion_control);
    EXPECT_TRUE(c.config.multicast_send_enable);
    EXPECT_TRUE(c.config.multicast_congestion_control);
    EXPECT_EQ(c.config.multicast_ttl, 255);  // the transport takes 1 to 255
    EXPECT_EQ(c.config.multicast_netprefix.to_string(), "239.255.0.0");
    EXPECT_EQ(c.embedded.max_copy_size, 0);
    EXPECT_TRUE(c.embedded.always_copy);
    // The key is a percentage and the setting a fraction, so 50 becomes 0.5.
    EXPECT_FLOAT_EQ(c.codec.quality, 0.5f);
    EXPECT_EQ(c.config.send_metadata, "<m/>");
    EXPECT_EQ(c.config.connections_per_address, 7);
    // The lower ends of the same clamps: a TTL of 0 and a limit of 0 connections both rise to 1.
    auto low_ttl = config_store::from_json_text(
        R"({"qel.multicast.send.enable": true, "qel.multicast.send.ttl": 0, "qel.send.max_connections_per_address": 0})");
    EXPECT_EQ(read_sender_settings(low_ttl.get(), false).config.multicast_ttl, 1);
    EXPECT_EQ(read_sender_settings(low_ttl.get(), false).config.connections_per_address, 1);

    // A routing sender sends everything on the control connection, whatever the keys say.
    auto all_on = config_store::from_json_text(R"({"qel.tcp.send.enable": true, "qel.unicast.send.enable": true,
        "qel.rudp.send.enable": true, "qel.multicast.send.enable": true})");
    const sender_settings r = read_sender_settings(all_on.get(), true);
    EXPECT_FALSE(r.config.tcp_send_enable || r.config.unicast_send_enable || r.config.rudp_send_enable ||
                 r.config.multicast_send_enable || r.config.tcp_congestion_control ||
                 r.config.multicast_congestion_control);
    EXPECT_EQ(r.config.multicast_ttl, 0);
}

TEST(Sender, NamesGroupsAndTransportAnswers) {
    // The raw string needs its own delimiter x, because the machine name ends in a parenthesis
    // followed by a quote, which would close a plain raw string early.
    sender_under_test t(
        R"x("qel.machinename": "studio (a)", "qel.tcp.send.enable": false, "qel.send.max_connections_per_address": 3)x");
    ASSERT_TRUE(t.engine);
    // The machine name is put in upper case and loses its parentheses, which leaves the pair
    // around the source name as the only one. The source name keeps its case.
    EXPECT_EQ(t.engine->name(), "STUDIO A (Cam)");
    EXPECT_EQ(t.engine->groups(), std::vector<std::string>{"public"});
    EXPECT_GT(t.engine->port(), 0);
    const server::settings given = t.engine->server_settings();
    const send_transports& transports = given.transports;
    EXPECT_FALSE(transports.tcp || transports.multicast || transports.rudp || transports.unicast);
    EXPECT_EQ(given.pool_trim_interval, std::chrono::milliseconds(300000));
    EXPECT_TRUE(given.trim_buffer_pools);
    EXPECT_EQ(given.connections_per_address, 3);

    // Quotes let a group name contain a blank and are not part of the name.
    sender_under_test g("", "Cam", "red, \"deep blue\"");
    ASSERT_TRUE(g.engine);
    EXPECT_EQ(g.engine->groups(), (std::vector<std::string>{"red", "deep blue"}));
    sender_under_test long_name(R"("qel.machinename": ")" + std::string(100, 'm') + "\"",
                                std::string(200, 's').c_str());
    ASSERT_TRUE(long_name.engine);
    // The machine part is cut to 63 characters and the whole name to 127: 63 + 2 for the blank and
    // parenthesis + 62 of the source name. The closing parenthesis is lost to the cut.
    EXPECT_EQ(long_name.engine->name(), std::string(63, 'M') + " (" + std::string(62, 's'));
}

TEST(Sender, MulticastGroupsAreDrawnOnceInsideTheConfiguredRange) {
    sender_under_test t(R"("qel.multicast.send.enable": true, "qel.multicast.send.netprefix": "239.7.0.0",
        "qel.multicast.send.netmask": "255.255.255.0", "qel.multicast.send.ttl": 4)");
    ASSERT_TRUE(t.engine);
    const server::settings given = t.engine->server_settings();
    EXPECT_TRUE(given.transports.multicast);
    // The single TTL key fills all three entries.
    EXPECT_EQ(given.multicast_ttls, (std::array<std::int32_t, 3>{4, 4, 4}));
    const multicast_stream_info* low = &given.multicast_groups[0];
    const multicast_stream_info* high = &given.multicast_groups[1];
    const multicast_stream_info* audio = &given.multicast_groups[2];
    std::set<std::string> addresses;
    std::set<std::int32_t> ports;
    std::set<std::uint32_t> ids;
    for (const multicast_stream_info* m : {low, high, audio}) {
        // Must hold before the next line, since to_v4() throws for an address that is not IPv4.
        ASSERT_TRUE(m->address.is_v4());
        // 0xEF070000 is 239.7.0.0. The mask clears the last byte, the only part the sender may
        // choose under 255.255.255.0.
        EXPECT_EQ(m->address.to_v4().to_uint() & 0xFFFFFF00u, 0xEF070000u) << m->address.to_string();
        EXPECT_GE(m->port, 1025);
        EXPECT_LE(m->port, 65535);
        EXPECT_EQ(m->address_text, m->address.to_string() + ":" + std::to_string(m->port));
        EXPECT_EQ(m->id_text, std::to_string(m->id));
        addresses.insert(m->address.to_string());
        ports.insert(m->port);
        ids.insert(m->id);
    }
    // A set drops repeats, so a size of three proves that the three streams share no address. The
    // ports and ids are checked the same way.
    EXPECT_EQ(addresses.size(), 3u);
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(ids.size(), 3u);
    // Drawn in ascending order: low-quality video first.
    EXPECT_LT(low->address.to_v4().to_uint(), high->address.to_v4().to_uint());
    EXPECT_LT(high->port, audio->port);
}

TEST(Sender, AnnouncesToEachDiscoveryServerOnce) {
    test::fake_discovery_server discovery;
    const std::string at = "127.0.0.1:" + std::to_string(discovery.port());
    auto store = config_store::from_json_text(
        ("{\"qel.networks.discovery\": \"" + at + ", " + at + "\", \"qel.send.metadata\": \"<caps a='1'/>\"}").c_str());
    sender::create_options options;
    options.server_options.system_port = true;
    std::unique_ptr<sender> s(
        sender::create(store.get(), nullptr, "Cam", nullptr, 0, "red,blue", true, false, options));
    ASSERT_TRUE(s);
    // The announcement arrives some time after create returns. Waiting for a first text also makes
    // the at(0) below valid.
    ASSERT_TRUE(discovery.wait([](const test::fake_discovery_server& d) { return !d.texts().empty(); }));
    QEL_tdns::source_description expected;
    expected.name = s->name();
    expected.port = static_cast<std::uint16_t>(s->port());
    expected.groups = {"red", "blue"};
    expected.metadata = "<caps a='1'/>";
    // Compares the full text, so the order of the groups counts as well as their names.
    EXPECT_EQ(discovery.received().at(0).text, QEL_tdns::source_to_xml(expected));
    EXPECT_EQ(discovery.accepted_count(), 1);  // the duplicate address is announced to once

    // Destroying the sender ends the announcement: the server sees its connection close.
    s.reset();
    EXPECT_TRUE(discovery.wait([](const test::fake_discovery_server& d) { return d.open_connections() == 0; }));
}

TEST(Sender, ForwardsReceiverEventsAndTellsReceiversItsTally) {
    sender_under_test t;
    ASSERT_TRUE(t.engine);
    auto r = test::connect_to(t.engine->port());
    ASSERT_TRUE(r);
    EXPECT_TRUE(eventually([&] { return t.owner.connections == 1; }));

    t.engine->set_tally(true, false);
    EXPECT_EQ(texts_until(*r, "<qel_tally_echo").back(), "<qel_tally_echo on_program=\"true\" on_preview=\"false\"/>");
    // The silence is proved by the next read: a repeated echo would still say on_program="true"
    // and would be met before the one expected there.
    t.engine->set_tally(true, false);  // no change: nothing is sent
    t.engine->set_tally(false, true);
    EXPECT_EQ(texts_until(*r, "<qel_tally_echo").back(), "<qel_tally_echo on_program=\"false\" on_preview=\"true\"/>");

    t.engine->set_failover("Back <up>", "10.0.0.9");
    EXPECT_EQ(texts_until(*r, "<qel_failover").back(), "<qel_failover name=\"Back &lt;up&gt;\" ip=\"10.0.0.9\"/>");

    ASSERT_TRUE(r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>"));
    ASSERT_TRUE(r->send_text("<zub_ptz_zoom value=\"0.5\"/>"));
    EXPECT_TRUE(eventually([&] {
        // Searches the list rather than comparing it whole, so other texts the owner was given do
        // not matter.
        auto seen = t.owner.copy_metadata();
        return std::find(seen.begin(), seen.end(), "<zub_ptz_zoom value=\"0.5\"/>") != seen.end();
    }));
    r->close();
    EXPECT_TRUE(eventually([&] { return t.owner.connections == 0; }));
}

TEST(Sender, FailedCreateLeavesNoThreadAndNoAnnouncement) {
    // Runs in a child because the descriptor limit applies to the whole process and would disturb
    // the other tests. An empty string returned from the child means success.
    EXPECT_TRUE(test::run_in_child([]() -> std::string {
        sender::create_options options;
        options.server_options.system_port = true;
        {
            // One sender made and destroyed first: the sanitizers' runtime checks the dynamic
            // types it meets once, and with no descriptor left that check could not run.
            test::fake_discovery_server warm_up;
            const std::string config =
                "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(warm_up.port()) + "\"}";
            auto store = config_store::from_json_text(config.c_str());
            delete sender::create(store.get(), nullptr, "Warm", nullptr, 0, nullptr, true, false, options);
        }
        test::fake_discovery_server discovery;
        // Taken once the fake server is running, so that its threads cannot be mistaken for ones
        // left by the failed create.
        const auto before = test::thread_names();
        const std::string config =
            "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery.port()) + "\"}";
        auto store = config_store::from_json_text(config.c_str());
        // No descriptor left for the listening socket.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Lowers only the soft limit, which can be raised again later because the hard one is
        // kept. A soft limit of 1024 becomes 512, while one of 256 stays, so the loop below has
        // few descriptors to use up.
        const rlimit tight{std::min<rlim_t>(limit.rlim_cur, 512), limit.rlim_max};
        QEL_CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
        std::vector<int> filler;
        // Opens files until open fails, which is the state wanted. The size bound ends the loop
        // even if the limit has no effect.
        for (int fd; filler.size() < 100000 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        sender* s = sender::create(store.get(), nullptr, "Cam", nullptr, 0, nullptr, true, false, options);
        // Gives the descriptors back before the checks, so that these run in a normal process.
        for (int fd : filler) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        QEL_CHILD_CHECK(s == nullptr);
        QEL_CHILD_CHECK(test::thread_names() == before);
        QEL_CHILD_CHECK(discovery.accepted_count() == 0);
        return {};
    }));
}

// Has no expectation about the frames themselves: it fails through a crash, a hang or a sanitizer
// report when trimming and sending collide on the pools.
TEST(SenderConcurrency, PoolsAreTrimmedWhileFramesAreSent) {
    sender_under_test t;
    ASSERT_TRUE(t.engine);
    std::atomic<bool> done{false};
    std::thread trimmer([&] {
        while (!done) t.engine->trim_buffer_pools();
    });
    // Two channels of 480 floats, one after the other. The second starts 480 * 4 = 1920 bytes in,
    // which is the stride passed to send_audio.
    std::vector<float> samples(2 * 480, 0.25f);
    for (int i = 0; i < 300; ++i) {
        t.engine->send_audio(samples.data(), 480 * 4, 480, 2, 48000, i, i, nullptr);
        if (i % 3 == 0) t.engine->send_metadata("<m/>", i);
    }
    // Must come before the join, as the trimmer loops until it sees the flag.
    done = true;
    trimmer.join();
}

// The sender's own announcement, as a daemon on another machine would list it.
std::string listed_service(const test::avahi_machine& machine) {
    // No service gives an empty string, which the test below relies on to recognise a withdrawn
    // announcement.
    const auto lines = test::resolved_services(machine);
    return lines.empty() ? std::string() : lines.back();
}

TEST(SenderNetns, AnnouncesOverMdnsUntilDestroyed) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    test::avahi_machine machine("qelsender");
    ASSERT_EQ(machine.failure(), "");
    // The command pipe carries the order to stop to the child, and the report pipe carries the
    // port and later the end of destruction back.
    int command[2];
    ASSERT_EQ(::pipe(command), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = machine.spawn([&] {
        auto store = config_store::from_json_text(
            R"({"qel.machinename": "qelhost", "qel.rudp.send.enable": false, "qel.groups.send": ""})");
        std::unique_ptr<sender> s(sender::create(store.get(), nullptr, "Cam", nullptr, 5960, nullptr, true, false));
        // A failed create is reported as -1, so the parent fails at its port check instead of
        // waiting for a report that never comes.
        const std::int32_t port = s ? s->port() : -1;
        (void)!::write(report[1], &port, sizeof port);
        char c = 0;
        // Keeps the sender alive until the parent writes, and tries again when the read fails, for
        // instance when a signal interrupts it.
        while (::read(command[0], &c, 1) < 0) {}
        // Destroys the sender before reporting, so the parent starts timing the withdrawal only
        // when destruction is complete.
        s.reset();
        const std::int32_t done = 0;
        (void)!::write(report[1], &done, sizeof done);
        return 0;
    });
    ASSERT_GT(child, 0);
    std::int32_t port = -1;
    ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_GT(port, 0);

    std::string entry;
    // Listing takes time, so the loop polls every 100 ms for up to 20 seconds for an entry with
    // this sender's port. After a timeout the checks below fail and print the last entry seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (entry = listed_service(machine)).find(";" + std::to_string(port) + ";") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Blanks and parentheses of the name come escaped as decimal codes.
    EXPECT_NE(entry.find("QELHOST\\032\\040Cam\\041"), std::string::npos) << entry;
    EXPECT_NE(entry.find(";" + std::to_string(port) + ";"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"groups=public\""), std::string::npos) << entry;
    // This is the 5960 passed to create in the child.
    EXPECT_NE(entry.find("\"discovery=5960\""), std::string::npos) << entry;

    // Destroying the sender withdraws it.
    ASSERT_EQ(::write(command[1], "x", 1), 1);
    std::int32_t done = -1;
    ASSERT_EQ(::read(report[0], &done, sizeof done), static_cast<ssize_t>(sizeof done));
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < gone_by && !listed_service(machine).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Lists once more, so that a loop that ran out of time fails here.
    EXPECT_EQ(listed_service(machine), "");
    EXPECT_TRUE(test::reap_child(child, std::chrono::seconds(10)));
    for (int fd : {command[0], command[1], report[0], report[1]}) ::close(fd);
}

}  // namespace
}  // namespace qel::reference::send
