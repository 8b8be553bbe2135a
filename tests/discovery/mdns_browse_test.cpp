// The Avahi wrappers within one process: without any bus, against the machine's
// loopback-only daemon, and under churn for the thread checker.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/mdns_advertiser.h"
#include "discovery/mdns_browse.h"
#include "lib/owned_mutex.h"
#include "support/avahi_netns.h"
#include "support/fork_child.h"

// Read by ThreadSanitizer at start-up (for every test of this program); ignored by other
// builds. libdbus, under the Avahi client library, takes its global bus lock and a
// connection's lock in both orders while one thread opens and closes private
// connections, which the checker reports as a potential deadlock inside libdbus. Nothing
// of ours holds either lock.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so.3\n";
}

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::advertiser;

struct counting_owner : mdns_browse_owner {
    qel::lib::owned_mutex mutex;
    std::atomic<int> changes{0};
    qel::lib::owned_mutex& record_mutex() override { return mutex; }
    void changed() override { ++changes; }
};

// Whether some resolved record satisfies the condition within the time-out; the
// records are read as the finder reads them, under the record mutex.
bool wait_record(counting_owner& owner, const mdns_browse_state& state,
                 const std::function<bool(const mdns_service_record&, bool listed)>& condition,
                 std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(owner.mutex);
            std::vector<source_record> listed;
            mdns_finder_get_sources(state, listed);
            for (const auto& record : state.records) {
                if (record->source.address.empty()) continue;
                bool is_listed = false;
                for (const auto& s : listed) is_listed = is_listed || s.full_name == record->source.full_name;
                if (condition(*record, is_listed)) return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(MdnsNoClient, WithoutABusNothingIsAnnouncedOrListed) {
    EXPECT_TRUE(qel::test::run_in_child([]() -> std::string {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-bus", 1);
        advertiser announced("NOBUS (Cam)", "_qel._tcp", 5961, 0, "", false, nullptr);
        QEL_CHILD_CHECK(announced.name() == "NOBUS (Cam)");
        counting_owner owner;
        mdns_browse_state state(owner, "_qel._tcp", {}, false, true, true);
        QEL_CHILD_CHECK(state.start());
        std::lock_guard lock(owner.mutex);
        std::vector<source_record> listed;
        mdns_finder_get_sources(state, listed);
        QEL_CHILD_CHECK(listed.empty() && mdns_source_count(state) == 0 && owner.changes == 0);
        return {};
    }));
}

// Stands in for the daemon's resolvers: hands out tokens and notes what was asked.
struct fake_resolvers {
    struct made {
        AvahiIfIndex interface;
        std::string name;
    };
    static inline std::vector<made> requests;
    static inline std::vector<AvahiServiceResolver*> freed;
    static inline char tokens[16];
    static inline bool refuse = false;

    static AvahiServiceResolver* make(AvahiClient*, AvahiIfIndex interface, AvahiProtocol, const char* name,
                                      const char*, const char*, AvahiProtocol, AvahiLookupFlags,
                                      AvahiServiceResolverCallback, void*) {
        if (refuse || requests.size() >= sizeof tokens) return nullptr;
        requests.push_back({interface, name});
        return reinterpret_cast<AvahiServiceResolver*>(&tokens[requests.size() - 1]);
    }
    static int free(AvahiServiceResolver* resolver) {
        freed.push_back(resolver);
        return 0;
    }
    static AvahiServiceResolver* token(std::size_t i) { return reinterpret_cast<AvahiServiceResolver*>(&tokens[i]); }
};

// A browse state without a daemon, fed the events a daemon would send.
struct fed_browse {
    counting_owner owner;
    mdns_browse_state state{owner, "_qel._tcp", {}, false, true, true};

    fed_browse() {
        fake_resolvers::requests.clear();
        fake_resolvers::freed.clear();
        fake_resolvers::refuse = false;
        state.resolver_calls = {fake_resolvers::make, fake_resolvers::free};
    }
    void browsed(AvahiIfIndex interface, const char* name) {
        mdns_finder_browse_callback(nullptr, interface, AVAHI_PROTO_INET, AVAHI_BROWSER_NEW, name, "_qel._tcp", "local",
                                    static_cast<AvahiLookupResultFlags>(0), &state);
    }
    void resolved(AvahiServiceResolver* resolver, const char* name, const char* host, const char* ip,
                  std::uint16_t port) {
        AvahiAddress address{};
        address.proto = AVAHI_PROTO_INET;
        address.data.ipv4.address = inet_addr(ip);
        mdns_finder_resolve_callback(resolver, 5, AVAHI_PROTO_INET, AVAHI_RESOLVER_FOUND, name, "_qel._tcp", "local",
                                     host, &address, port, nullptr, static_cast<AvahiLookupResultFlags>(0), &state);
    }
    std::string listed() {
        std::lock_guard lock(owner.mutex);
        std::vector<source_record> sources;
        mdns_finder_get_sources(state, sources);
        std::string text;
        for (const auto& s : sources) text += s.name + "@" + s.url_address + ";";
        return text;
    }
};

// Two machines announce one name; one gives way. The name stays browsed on the link
// (this machine announces it there too), and the daemon's resolver on the link, which
// had resolved the other machine, reports this machine's host and port with the address
// it held for the other machine. The finder must not list that pair: it resolves the
// service afresh and lists what that resolution says.
TEST(MdnsBrowseEvents, AServiceThatMovesToAnotherHostIsResolvedAfresh) {
    fed_browse feed;
    const char* name = "STUDIO9 (Cam)";
    const AvahiIfIndex link = 5;
    const AvahiIfIndex loopback = 1;
    feed.browsed(link, "FILLER");
    feed.browsed(link, name);
    ASSERT_EQ(fake_resolvers::requests.size(), 2u);
    AvahiServiceResolver* first = fake_resolvers::token(1);
    feed.resolved(fake_resolvers::token(0), "FILLER", "hosta.local", "10.91.0.1", 5961);
    feed.resolved(first, name, "hosta.local", "10.91.0.1", 5962);
    EXPECT_EQ(feed.listed(), "FILLER@10.91.0.1:5961;STUDIO9 (Cam)@10.91.0.1:5962;");
    // A new port on the same host is followed as it comes.
    feed.resolved(first, name, "hosta.local", "10.91.0.1", 5963);
    EXPECT_EQ(feed.listed(), "FILLER@10.91.0.1:5961;STUDIO9 (Cam)@10.91.0.1:5963;");

    // This machine announces the same name, seen on loopback; the link already has it.
    feed.browsed(loopback, name);
    feed.browsed(link, name);
    EXPECT_EQ(fake_resolvers::requests.size(), 2u);
    // The other machine gave way: the link's resolver mixes the two hosts.
    feed.resolved(first, name, "hostc.local", "10.91.0.1", 5961);
    EXPECT_EQ(feed.listed(), "FILLER@10.91.0.1:5961;STUDIO9 (Cam)@10.91.0.1:5963;");
    ASSERT_EQ(fake_resolvers::requests.size(), 3u);
    EXPECT_EQ(fake_resolvers::requests[2].interface, link);
    EXPECT_EQ(fake_resolvers::requests[2].name, name);
    EXPECT_EQ(fake_resolvers::freed, std::vector<AvahiServiceResolver*>{first});

    // The fresh resolution is taken whole, whatever host it names.
    AvahiServiceResolver* fresh = fake_resolvers::token(2);
    feed.resolved(fresh, name, "hostc.local", "10.91.0.3", 5961);
    EXPECT_EQ(feed.listed(), "FILLER@10.91.0.1:5961;STUDIO9 (Cam)@10.91.0.3:5961;");
    EXPECT_EQ(fake_resolvers::requests.size(), 3u);

    // Without a fresh resolver (the daemon refuses one), a mixed report is still not
    // listed; the resolver's next report for the host it named is.
    fake_resolvers::refuse = true;
    feed.resolved(fresh, name, "hostd.local", "10.91.0.3", 5964);
    EXPECT_EQ(feed.listed(), "FILLER@10.91.0.1:5961;STUDIO9 (Cam)@10.91.0.3:5961;");
    feed.resolved(fresh, name, "hostd.local", "10.91.0.4", 5964);
    EXPECT_EQ(feed.listed(), "FILLER@10.91.0.1:5961;STUDIO9 (Cam)@10.91.0.4:5964;");
    EXPECT_EQ(fake_resolvers::freed.size(), 1u);
}

// Why the machine's own daemon (scripts/start-services.sh) cannot be used, or empty.
std::string loopback_daemon_refusal() {
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string address = bus != nullptr && *bus != '\0' ? bus : "unix:path=/run/dbus/system_bus_socket";
    const std::string ask = "DBUS_SYSTEM_BUS_ADDRESS=" + address +
                            " dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
                            "org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'";
    std::fflush(nullptr);
    if (std::system(ask.c_str()) != 0)
        return "no running Avahi daemon on the system bus " + address + " (scripts/test.sh starts one)";
    return {};
}

// The machine's daemon serves loopback only, so every service resolves to 127.0.0.1,
// one of this machine's addresses. Names and groups carry the pid: other test programs
// share the daemon.
TEST(MdnsLoopback, LocalServiceIsListedByLocalityAndGroup) {
    const std::string refusal = loopback_daemon_refusal();
    if (!refusal.empty()) QEL_SKIP_OR_FAIL_WITHOUT_MDNS("loopback mDNS tests", refusal);
    EXPECT_TRUE(qel::test::run_in_child([]() -> std::string {
        const std::string tag = std::to_string(::getpid());
        const std::string name = "QELTEST" + tag + " (Cam)";
        const int port = 20000 + ::getpid() % 20000;
        advertiser announced(name, "_qel._tcp", port, 0, "g" + tag, false, nullptr);
        counting_owner local_owner, remote_owner, other_group_owner;
        mdns_browse_state local(local_owner, "_qel._tcp", {"G" + tag}, true, true, false);
        mdns_browse_state remote(remote_owner, "_qel._tcp", {}, false, false, true);
        mdns_browse_state other_group(other_group_owner, "_qel._tcp", {"x" + tag}, true, true, true);
        QEL_CHILD_CHECK(local.start() && remote.start() && other_group.start());
        const std::string address = "127.0.0.1:" + std::to_string(port);
        auto ours = [&](bool want_listed) {
            return [&, want_listed](const mdns_service_record& r, bool listed) {
                return r.source.name == name && r.source.address == address && listed == want_listed;
            };
        };
        QEL_CHILD_CHECK(wait_record(local_owner, local, ours(true), 20s));
        QEL_CHILD_CHECK(local_owner.changes > 0);
        QEL_CHILD_CHECK(wait_record(remote_owner, remote, ours(false), 20s));
        QEL_CHILD_CHECK(wait_record(other_group_owner, other_group, ours(false), 20s));
        std::lock_guard lock(local_owner.mutex);
        std::vector<source_record> listed;
        mdns_finder_get_sources(local, listed);
        int found = 0;
        for (const source_record& s : listed) {
            if (s.name != name) continue;
            ++found;
            QEL_CHILD_CHECK(s.url_address == address && s.service_type == "_qel._tcp");
            // Avahi's joined form escapes the blank and the parentheses as decimal bytes.
            QEL_CHILD_CHECK(s.full_name == "QELTEST" + tag + "\\032\\040Cam\\041._qel._tcp.local");
            QEL_CHILD_CHECK(s.groups == std::vector<std::string>{"g" + tag});
        }
        QEL_CHILD_CHECK(found == 1);
        return {};
    }));
}

// Advertisers and browse states made and ended over and over while other services come
// and go on the same daemon: every callback path runs beside the owner's readers.
TEST(MdnsConcurrency, AdvertisersAndBrowsersComeAndGo) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    qel::test::avahi_machine machine("qelchurn");
    ASSERT_EQ(machine.failure(), "");
    const pid_t pid = machine.spawn([] {
        std::atomic<bool> done{false};
        std::thread churn([&] {
            for (int i = 0; !done; ++i) {
                advertiser coming("CHURN (" + std::to_string(i % 3) + ")", "_qel._tcp", 6000 + i % 3, 0, "", false,
                                  nullptr);
                std::this_thread::sleep_for(150ms);
            }
        });
        advertiser stable("CHURN (Stable)", "_qel._tcp", 5999, 5960, "red", true, nullptr);
        counting_owner owner;
        for (int i = 0; i < 50; ++i) {
            advertiser looping("CHURN (Loop " + std::to_string(i) + ")", "_qel._tcp", 7000 + i, 0, "", false, nullptr);
            mdns_browse_state state(owner, "_qel._tcp", {"RED"}, i % 2 == 0, true, true);
            state.start();
            for (int k = 0; k < 3; ++k) {
                {
                    std::lock_guard lock(owner.mutex);
                    std::vector<source_record> listed;
                    listed.reserve(mdns_source_count(state));
                    mdns_finder_get_sources(state, listed);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10 * k));
            }
            state.request_stop();
        }
        // The loop above must have exercised the callbacks: a browse state lists the
        // stable service.
        mdns_browse_state state(owner, "_qel._tcp", {}, false, true, true);
        const bool started = state.start();
        const bool listed =
            started && wait_record(
                           owner, state,
                           [](const mdns_service_record& r, bool is_listed) {
                               return r.source.name == "CHURN (Stable)" && is_listed && r.source.routing;
                           },
                           20s);
        done = true;
        churn.join();
        return listed ? 0 : 3;
    });
    int status = 0;
    EXPECT_TRUE(qel::test::reap_child(pid, 180s, &status)) << "child status " << status;
}

}  // namespace
