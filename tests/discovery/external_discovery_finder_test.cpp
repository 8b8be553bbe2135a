// The finder's part for external discovery servers: configured endpoints, one shared
// listing client per server, filtered listing, and announcements that travel from one
// process to another through a relaying server.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/external_discovery_clients.h"
#include "discovery/external_discovery_finder.h"
#include "lib/config_store.h"
#include "support/external_discovery_server.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::finder_tdns;
using qel::test::fake_discovery_server;
using qel::test::source_xml;

constexpr auto patience = 20s;

// Stands in for a finder: counts the changes it is told of.
class change_listener : public finder_tdns::listener {
  public:
    void changed() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++changes_;
        signal_.notify_all();
    }
    bool wait_changes(int count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return signal_.wait_for(guard, patience, [&] { return changes_ >= count; });
    }
    int changes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return changes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable signal_;
    int changes_ = 0;
};

std::unique_ptr<config_store> servers_store(const std::string& servers) {
    return config_store::from_json_text(("{\"qel.networks.discovery\": \"" + servers + "\"}").c_str());
}

std::string at(const fake_discovery_server& server) { return "127.0.0.1:" + std::to_string(server.port()); }

std::uint32_t ipv4(const char* text) { return htonl(asio::ip::make_address_v4(text).to_uint()); }

struct finder_flags {
    bool group_filter = false;
    std::vector<std::string> groups;
    bool show_local = true;
    bool show_remote = true;
};

std::unique_ptr<finder_tdns> make_part(const config_store* store, const finder_flags& flags = {}) {
    return std::make_unique<finder_tdns>(store, flags.group_filter, flags.groups, flags.show_local, flags.show_remote,
                                         std::vector<std::uint32_t>{ipv4("127.0.0.1")});
}

std::vector<std::string> listed(finder_tdns& part) {
    std::vector<source_record> records;
    part.get_sources(records);
    std::vector<std::string> out;
    for (const source_record& r : records) out.push_back(r.name + "@" + r.address);
    return out;
}

std::string message(const std::string& text) { return text + std::string(1, '\0'); }

auto queries(int count) {
    return [count](const fake_discovery_server& s) {
        int seen = 0;
        for (const auto& t : s.texts()) seen += t.text == "<query/>" ? 1 : 0;
        return seen >= count;
    };
}

// Polls a finder part until it lists what is expected (a finder would wait on its
// change signal; the listing is what matters here).
bool wait_listed(finder_tdns& part, const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (listed(part) == expected) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ExternalDiscoveryFinder, ConfiguredServersGiveOneEndpointEach) {
    auto none = servers_store("");
    auto part = make_part(none.get());
    EXPECT_TRUE(part->endpoints().empty());
    EXPECT_EQ(part->source_count(), 0u);
    EXPECT_TRUE(listed(*part).empty());

    // Loopback addresses only: whatever is tried stays on this machine. (The
    // configuration itself turns port 0 into no port and drops what is no IPv4 host.)
    auto store = servers_store("127.0.0.3:6000, 127.0.0.2,127.0.0.3:6000,0.0.0.0:5959,0.0.0.0");
    const std::vector<asio::ip::tcp::endpoint> expected = {
        {asio::ip::make_address("127.0.0.2"), 5959},
        {asio::ip::make_address("127.0.0.3"), 6000},
    };
    EXPECT_EQ(make_part(store.get())->endpoints(), expected);
}

TEST(ExternalDiscoveryFinder, ListingFollowsTheShowSwitchesAndGroups) {
    fake_discovery_server first;
    fake_discovery_server second;
    auto store = servers_store(at(first) + "," + at(second));
    change_listener listener;
    auto all = make_part(store.get());
    all->add_listener(&listener);
    ASSERT_TRUE(first.wait(queries(1)));
    ASSERT_TRUE(second.wait(queries(1)));

    first.send_to_all(message("<sources>" + source_xml("Local", "127.0.0.1", 5961, {"Red"}) +
                              source_xml("Remote", "10.1.2.3", 5962) + source_xml("Both", "10.1.2.4", 5963, {"blue"}) +
                              source_xml("Six", "2001:db8::1", 5964, {"red"}) + "</sources>"));
    // The same source from the second server, and one that differs only by port.
    second.send_to_all(message("<sources>" + source_xml("Both", "10.1.2.4", 5963, {"blue"}) +
                               source_xml("Both", "10.1.2.4", 5999) + "</sources>"));
    ASSERT_TRUE(listener.wait_changes(2));
    ASSERT_TRUE(wait_listed(
        *all, {"Both@10.1.2.4:5963", "Both@10.1.2.4:5999", "Local@127.0.0.1:5961", "Remote@10.1.2.3:5962"}));
    EXPECT_EQ(all->source_count(), 6u);

    const struct {
        const char* what;
        finder_flags flags;
        std::vector<std::string> expected;
    } cases[] = {
        {"local only", {false, {}, true, false}, {"Local@127.0.0.1:5961"}},
        {"remote only", {false, {}, false, true}, {"Both@10.1.2.4:5963", "Both@10.1.2.4:5999", "Remote@10.1.2.3:5962"}},
        {"neither", {false, {}, false, false}, {}},
        // Groups match ignoring case; a source without groups never passes the filter.
        {"group filter", {true, {"red", "BLUE"}, true, true}, {"Both@10.1.2.4:5963", "Local@127.0.0.1:5961"}},
        {"group filter, no match", {true, {"green"}, true, true}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto part = make_part(store.get(), c.flags);
        EXPECT_EQ(listed(*part), c.expected);
    }

    std::vector<source_record> records;
    all->get_sources(records);
    const source_record& local = records[2];
    EXPECT_EQ(local.ipv4, ipv4("127.0.0.1"));
    EXPECT_EQ(local.port, 5961);
    EXPECT_EQ(local.url_address, "127.0.0.1:5961");
    EXPECT_EQ(local.groups, std::vector<std::string>{"Red"});
    EXPECT_TRUE(local.service_type.empty());
    EXPECT_TRUE(local.full_name.empty());
    all->remove_listener(&listener);
}

// Two servers listing one source give one record; a name that differs in letter case only
// is another source, though it sorts as the same name, so a copy may sort apart from its
// original.
TEST(ExternalDiscoveryFinder, ASourceListedByTwoServersIsOneRecord) {
    fake_discovery_server first;
    fake_discovery_server second;
    auto store = servers_store(at(first) + "," + at(second));
    auto part = make_part(store.get());
    ASSERT_TRUE(first.wait(queries(1)));
    ASSERT_TRUE(second.wait(queries(1)));
    first.send_to_all(message("<sources>" + source_xml("Cam", "10.1.2.4", 5963) + "</sources>"));
    second.send_to_all(message("<sources>" + source_xml("cam", "10.1.2.4", 5963) + source_xml("Cam", "10.1.2.4", 5963) +
                               "</sources>"));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (part->source_count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(part->source_count(), 3u);
    std::vector<std::string> names = listed(*part);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Cam@10.1.2.4:5963", "cam@10.1.2.4:5963"}));
}

TEST(ExternalDiscoveryFinder, FindersShareOneConnectionPerServer) {
    fake_discovery_server server;
    auto store = servers_store(at(server) + "," + at(server));
    change_listener first_listener;
    auto first = make_part(store.get());
    first->add_listener(&first_listener);
    ASSERT_TRUE(server.wait(queries(1)));
    server.send_to_all(message("<sources>" + source_xml("A", "10.0.0.1", 1) + "</sources>"));
    ASSERT_TRUE(first_listener.wait_changes(1));

    // A finder made now starts with the list the shared client already holds.
    change_listener second_listener;
    auto second = make_part(store.get());
    second->add_listener(&second_listener);
    EXPECT_EQ(second->source_count(), 1u);
    EXPECT_EQ(listed(*second), std::vector<std::string>{"A@10.0.0.1:1"});

    // Both are told of a change; a removed listener no longer is.
    first->remove_listener(&first_listener);
    server.send_to_all(message("<add_source>" + source_xml("B", "10.0.0.1", 2) + "</add_source>"));
    ASSERT_TRUE(second_listener.wait_changes(1));
    EXPECT_EQ(first_listener.changes(), 1);
    EXPECT_EQ(server.accepted_count(), 1);

    // When the last finder of a server ends, so does its connection; the next finder
    // starts afresh.
    second->remove_listener(&second_listener);
    first.reset();
    second.reset();
    ASSERT_TRUE(server.wait([](const fake_discovery_server& s) { return s.open_connections() == 0; }));
    auto third = make_part(store.get());
    EXPECT_EQ(third->source_count(), 0u);
    ASSERT_TRUE(server.wait(queries(2)));
    EXPECT_EQ(server.accepted_count(), 2);
}

// Process A announces, process B lists: each process has its own connections and its
// own registry, and only the relaying server joins them.
TEST(ExternalDiscoveryFinder, ASourceAnnouncedInOneProcessIsListedInAnother) {
    // Process A is forked before this process starts any thread; it learns the relay's
    // port through the pipe and announces until the pipe closes.
    int pipe_to_a[2];
    ASSERT_EQ(::pipe(pipe_to_a), 0);
    std::fflush(nullptr);
    const pid_t announcer = ::fork();
    ASSERT_GE(announcer, 0);
    if (announcer == 0) {
        ::close(pipe_to_a[1]);
        std::uint16_t port = 0;
        if (::read(pipe_to_a[0], &port, sizeof port) != sizeof port) _exit(1);
        {
            QEL_tdns::source_description source;
            source.name = "HOSTA (Cam)";
            source.port = 5961;
            source.groups = {"public"};
            source.metadata = "<caps video=\"1\"/>";
            QEL_tdns::client::advertise announce({asio::ip::address_v4::loopback(), port}, source);
            char byte = 0;
            while (::read(pipe_to_a[0], &byte, 1) < 0 && errno == EINTR) {}
        }
        _exit(0);
    }
    ::close(pipe_to_a[0]);
    const auto finish_announcer = [&] {
        if (pipe_to_a[1] >= 0) ::close(pipe_to_a[1]);
        pipe_to_a[1] = -1;
        int status = 0;
        return ::waitpid(announcer, &status, 0) == announcer && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    fake_discovery_server relay(true);
    const std::uint16_t port = relay.port();
    if (::write(pipe_to_a[1], &port, sizeof port) != sizeof port) {
        finish_announcer();
        FAIL() << "process A was not told the port";
    }

    auto store = servers_store(at(relay));
    change_listener listener;
    auto first = make_part(store.get(), {true, {"PUBLIC"}, true, false});
    first->add_listener(&listener);
    auto second = make_part(store.get(), {true, {"PUBLIC"}, true, false});
    second->add_listener(&listener);
    const bool appeared = wait_listed(*first, {"HOSTA (Cam)@127.0.0.1:5961"});
    std::vector<source_record> records;
    second->get_sources(records);
    const bool announcer_ended = finish_announcer();
    ASSERT_TRUE(appeared);
    ASSERT_TRUE(announcer_ended);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].metadata, "<caps video=\"1\"/>");
    EXPECT_EQ(records[0].groups, std::vector<std::string>{"public"});
    // One connection from A, one shared by both finders of B.
    EXPECT_EQ(relay.accepted_count(), 2);

    // The announcement ends with process A's connection.
    EXPECT_TRUE(wait_listed(*second, {}));
    first->remove_listener(&listener);
    second->remove_listener(&listener);
}

// Finders come and go on several threads while the server keeps changing its list: no
// listener is called after its removal (a freed one would be caught by the sanitizers).
TEST(ExternalDiscoveryConcurrency, FindersComeAndGoWhileTheServerTalks) {
    fake_discovery_server server;
    auto store = servers_store(at(server));
    auto anchor = make_part(store.get());
    ASSERT_TRUE(server.wait(queries(1)));
    std::atomic<bool> done{false};
    std::thread talker([&] {
        for (int i = 0; !done.load(); ++i) {
            server.send_to_all(message("<add_source>" + source_xml("S" + std::to_string(i % 7), "10.0.0.1", 1 + i % 3) +
                                       "</add_source>"));
            if (i % 5 == 0) server.send_to_all(message("<sources/>"));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> finders;
    for (int t = 0; t < 3; ++t) {
        finders.emplace_back([&] {
            for (int round = 0; round < 60; ++round) {
                auto listener = std::make_unique<change_listener>();
                auto part = make_part(store.get());
                part->add_listener(listener.get());
                std::vector<source_record> records;
                part->get_sources(records);
                (void)part->source_count();
                part->remove_listener(listener.get());
                listener.reset();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (std::thread& f : finders) f.join();
    done = true;
    talker.join();
    EXPECT_EQ(server.accepted_count(), 1);
}

}  // namespace
