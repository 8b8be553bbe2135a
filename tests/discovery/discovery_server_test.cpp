/*
 * Runs the discovery server over real sockets and compares the NUL-ended documents it sends with
 * ones built from the expected service list. The usual order is to build a server, connect a
 * reader and wait until the server counts it, change the registry, then read the document before
 * making the next change. Hooks in the options inject accept failures and other senders. The last
 * test puts server and clients in two network namespaces and moves two threads forward through one
 * shared step counter.
 */
#include "discovery/discovery_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/discovery_client.h"
#include "discovery/discovery_document.h"
#include "discovery/discovery_tcp.h"
#include "support/netns_child.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::discovery_server;
using qel::test::document_reader;

// Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
// bound_port() then tells the real number.
discovery_server::options on_any_port() {
    discovery_server::options o;
    o.port = 0;
    return o;
}

// Expected texts come from discovery_document, so comparisons made with it check which services
// are listed and in what order, not the spelling of the XML.
std::string doc(const std::vector<discovery_service>& services) { return discovery_document(services); }

// Connects and waits until the server has taken the connection, so that a document
// built afterwards is queued to it.
std::unique_ptr<document_reader> connect_to(discovery_server& server, std::size_t expected_connections) {
    auto reader = std::make_unique<document_reader>(qel::test::tcp_connect("127.0.0.1", server.bound_port()));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A finished connect only means that the kernel completed the handshake, so the count is
    // polled. It covers all clients of the server: pass 2 for the second one. After ten seconds
    // the loop gives up without an error, and the caller's next expectation has to notice.
    while (server.connection_count() < expected_connections && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return reader;
}

// Thread names of this process as Linux lists them. A multiset keeps duplicates, so a count of 1
// means exactly one thread with that name. A thread that ends between the listing and the read
// yields no line and is left out.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// Stands in for the finder of the other senders of this machine.
class fake_finder final : public qel::reference::mdns::discovery_server_finder {
  public:
    // The list is fixed from here on, which is why current_sources() can read it without the
    // mutex.
    explicit fake_finder(std::vector<source_record> sources) : sources_(std::move(sources)) {}
    // The flag is set under the mutex, so a change reported before anyone waits is kept for the
    // next wait.
    void changed() override {
        std::lock_guard lock(mutex_);
        changed_ = true;
        condition_.notify_all();
    }
    // The time limit is ignored: a waiter comes back only after changed() has been called.
    bool wait_for_change(std::int64_t) override {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return changed_; });
        // Clearing the flag uses up the report; several changed() calls before the waiter wakes
        // count as one.
        changed_ = false;
        return true;
    }
    std::vector<source_record> current_sources() override { return sources_; }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool changed_ = false;
    std::vector<source_record> sources_;
};

TEST(DiscoveryServer, EveryChangeSendsTheWholeList) {
    discovery_server server(on_any_port());
    ASSERT_NE(server.bound_port(), 0);
    // With port 0 asked for, port() must give the number the kernel chose, not the 0 from the
    // options.
    EXPECT_EQ(server.port(), server.bound_port());
    auto reader = connect_to(server, 1);
    ASSERT_TRUE(reader->connected());
    // Threads name themselves once running.
    const auto named = [] {
        const auto names = thread_names();
        return names.count("disc:accept") == 1 && names.count("disc:find") == 1 && names.count("disc:send") == 1 &&
               names.count("disc:recv") == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!named() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Evaluated afresh after the loop, so running out of time shows up as a failure here.
    EXPECT_TRUE(named());

    // Ids count up from 0: this test expects 0, then 1, and 2 for X, although 0 has been given
    // back by then.
    EXPECT_EQ(server.add_service("HOSTA (Cam)", 5961, {"red", "blue"}, true, false), 0);
    EXPECT_EQ(reader->next(), doc({{"HOSTA (Cam)", 5961, {"red", "blue"}, true, false}}));
    EXPECT_EQ(server.add_service("HOSTA (b&c)", 5962, {}, false, true), 1);
    EXPECT_EQ(reader->next(),
              doc({{"HOSTA (Cam)", 5961, {"red", "blue"}, true, false}, {"HOSTA (b&c)", 5962, {}, false, true}}));
    server.remove_service(0);
    EXPECT_EQ(reader->next(), doc({{"HOSTA (b&c)", 5962, {}, false, true}}));
    // Ids are never reused; removing an unknown id changes nothing. (Changes made
    // before the server wakes share one document, so each is read before the next.)
    server.remove_service(0);
    server.remove_service(77);
    EXPECT_EQ(server.add_service("X", 1, {}, false, false), 2);
    EXPECT_EQ(reader->next(), doc({{"HOSTA (b&c)", 5962, {}, false, true}, {"X", 1, {}, false, false}}));
    server.remove_service(2);
    EXPECT_EQ(reader->next(), doc({{"HOSTA (b&c)", 5962, {}, false, true}}));
    server.remove_service(1);
    // Spelled out rather than built with doc(), which pins the exact bytes of an empty list. The
    // NUL is added as a one-character string because a "\0" literal would append nothing.
    EXPECT_EQ(reader->next(), "<qel><services/></qel>" + std::string(1, '\0'));
}

TEST(DiscoveryServer, ALateClientGetsTheCurrentDocumentAtOnceAndItsBytesAreIgnored) {
    discovery_server server(on_any_port());
    auto early = connect_to(server, 1);
    server.add_service("A", 5961, {}, false, false);
    const std::string first = early->next();
    ASSERT_EQ(first, doc({{"A", 5961, {}, false, false}}));

    auto late = connect_to(server, 2);
    // Nothing changes between the second connect and this read, so the document has to be sent
    // because of the connection itself.
    EXPECT_EQ(late->next(), first);
    // Sends a long run of bytes, its ending NUL and then a text without one. Both clients must
    // still get the next document afterwards.
    ASSERT_TRUE(qel::test::write_all(late->fd(), std::string(100000, 'g') + std::string(1, '\0') + "<qel/>"));
    server.add_service("B", 5962, {}, false, false);
    const std::string second = doc({{"A", 5961, {}, false, false}, {"B", 5962, {}, false, false}});
    EXPECT_EQ(late->next(), second);
    EXPECT_EQ(early->next(), second);
}

TEST(DiscoveryServer, OtherLocalSendersFollowTheRegisteredOnesUnlessTheirPortIsRegistered) {
    // This record differs from the registered service in name but shares port 5961, so only a
    // comparison by port can drop it.
    source_record same_port;
    same_port.name = "HOSTA (Cam) seen by mDNS";
    same_port.port = 5961;
    source_record other;
    other.name = "HOSTA (Other)";
    // No registered service uses 5970, so this record is kept and comes after the registered one,
    // with its groups and routing flag.
    other.port = 5970;
    other.groups = {"green"};
    other.routing = true;
    discovery_server::options o = on_any_port();
    // The records are captured by reference and copied into the vector when the server calls this;
    // they are declared before the server and so outlive it.
    o.make_finder = [&] { return std::make_unique<fake_finder>(std::vector<source_record>{same_port, other}); };
    discovery_server server(o);
    auto reader = connect_to(server, 1);
    server.add_service("HOSTA (Cam)", 5961, {}, false, false);
    EXPECT_EQ(reader->next(),
              doc({{"HOSTA (Cam)", 5961, {}, false, false}, {"HOSTA (Other)", 5970, {"green"}, true, false}}));
}

TEST(DiscoveryServer, AcceptingSurvivesPassingFailures) {
    std::atomic<int> calls{0};
    discovery_server::options o = on_any_port();
    o.accept = [&](int fd, sockaddr* address, socklen_t* length, int flags) {
        // The value before the increment picks the outcome: call 0 fails with ECONNABORTED, call 1
        // with EMFILE, and calls from 2 on reach the real accept4.
        const int call = calls++;
        if (call == 0 || call == 1) {
            // Each injected failure stands for one handshake the kernel had ready.
            errno = call == 0 ? ECONNABORTED : EMFILE;
            // The real accept4 was not called, so the client's connection stays in the kernel's
            // queue for a later try.
            return -1;
        }
        return ::accept4(fd, address, length, flags);
    };
    discovery_server server(o);
    server.add_service("A", 5961, {}, false, false);
    document_reader reader(qel::test::tcp_connect("127.0.0.1", server.bound_port()));
    EXPECT_EQ(reader.next(), doc({{"A", 5961, {}, false, false}}));
    // Two failures and one success make three; further calls may follow while the server waits for
    // the next client.
    EXPECT_GE(calls.load(), 3);
}

TEST(DiscoveryServer, ConnectionsBeyondTheCapAreClosed) {
    discovery_server::options o = on_any_port();
    o.max_connections = 2;
    discovery_server server(o);
    server.add_service("A", 5961, {}, false, false);
    // Both places must be counted as taken before the third client comes, or it could get one of
    // them.
    auto first = connect_to(server, 1);
    auto second = connect_to(server, 2);
    ASSERT_FALSE(first->next().empty());
    ASSERT_FALSE(second->next().empty());
    // Connected directly, because connect_to would wait for a count of 3 that the cap of 2 rules
    // out. The connect itself can succeed, as the kernel completes it; the refusal shows as a
    // close.
    document_reader third(qel::test::tcp_connect("127.0.0.1", server.bound_port()));
    EXPECT_TRUE(third.closes_within(10s));
    // A place freed by a client that left is taken again.
    first.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The server learns of the closed socket with some delay. A fourth client arriving while the
    // count is still 2 could be turned away like the third.
    while (server.connection_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    document_reader fourth(qel::test::tcp_connect("127.0.0.1", server.bound_port()));
    EXPECT_EQ(fourth.next(), doc({{"A", 5961, {}, false, false}}));
}

TEST(DiscoveryServer, WithoutItsPortTheServerKeepsOnlyItsRegistry) {
    // Held without SO_REUSEPORT, the port cannot be shared.
    const int holder = qel::test::tcp_listen(0, "0.0.0.0");
    ASSERT_GE(holder, 0);
    discovery_server::options o;
    o.port = qel::test::local_port(holder);
    discovery_server server(o);
    // A bound port of 0 means that the server is not listening, while port() still gives the
    // number asked for.
    EXPECT_EQ(server.bound_port(), 0);
    EXPECT_EQ(server.port(), o.port);
    // Ids are handed out and services removed just as with a listener.
    EXPECT_EQ(server.add_service("A", 5961, {}, false, false), 0);
    EXPECT_EQ(server.add_service("B", 5962, {}, false, false), 1);
    server.remove_service(0);
    EXPECT_EQ(server.connection_count(), 0u);
    ::close(holder);
}

// A client that never reads delays only itself: documents keep reaching the others,
// and destroying the server ends every connection, stalled or not.
TEST(DiscoveryServerConcurrency, AStalledClientDelaysOnlyItself) {
    // Held by pointer so that the server can be destroyed in the middle of the test while its
    // clients are still open.
    auto server = std::make_unique<discovery_server>(on_any_port());
    const int stalled = qel::test::tcp_connect("127.0.0.1", server->bound_port());
    ASSERT_GE(stalled, 0);
    // A small receive buffer makes the unread connection fill up sooner.
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<std::unique_ptr<document_reader>> readers;
    // The stalled client already counts as 1, so the first reader brings the count to 2 and the
    // fourth to 5.
    for (std::size_t i = 0; i < 4; ++i) readers.push_back(connect_to(*server, i + 2));
    ASSERT_EQ(server->connection_count(), 5u);

    // Long names make the documents add up: the list grows from 1 to 200 entries, so the names
    // alone come to 200 × (1 + 2 + … + 200), about 4 million bytes per client.
    const std::string long_name(200, 'n');
    std::vector<discovery_service> services;
    for (int i = 0; i < 200; ++i) {
        const std::string name = long_name + std::to_string(i);
        server->add_service(name, static_cast<std::uint16_t>(6000 + i), {}, false, false);
        services.push_back({name, static_cast<std::uint16_t>(6000 + i), {}, false, false});
        // Every reader sees every document in order; the stalled one fills its buffers.
        for (auto& r : readers) ASSERT_EQ(r->next(), doc(services)) << i;
    }
    // Destruction must finish although one client still has unread data waiting.
    server.reset();
    for (auto& r : readers) EXPECT_TRUE(r->closes_within(10s));
    ::close(stalled);
}

// Two network namespaces, no mDNS: a sending process holding the process's discovery
// server on 5960 in A; a client in B configured with A's address lists its source and
// sees it go; 20 plain clients each receive each document.
TEST(DiscoveryServerNetns, ARemoteClientListsTheRegisteredSource) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        // The veth pair starts with both ends here; qd1 is moved to the other namespace once that
        // exists. An empty string means success, both for these commands and for the result of the
        // whole body.
        std::string failure = qel::test::run_commands({"ip link set lo up", "ip link add qd0 type veth peer name qd1",
                                                       "ip addr add 10.78.0.1/24 dev qd0", "ip link set qd0 up"});
        if (!failure.empty()) return failure;
        // The system bus is not a network resource: without this the process's server would
        // also list whatever other test programs announce through the machine's mDNS daemon.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qel-no-bus", 1);
        auto server = discovery_server::get();
        // While one holder keeps the server alive, get() must hand out the same object again.
        QEL_CHILD_CHECK(server == discovery_server::get());
        QEL_CHILD_CHECK(server->port() == 5960 && server->bound_port() == 5960);

        std::mutex mutex;
        std::condition_variable changed;
        // 1: namespace made, 2: link moved, 3: clients connected, 4: added, 5: listed, 6: removed, 7: done
        int step = 0;
        pid_t tid = 0;
        std::string side_failure;
        auto advance = [&](int to) {
            std::lock_guard lock(mutex);
            // The step never goes back. When the client thread fails and jumps to 7, a later
            // advance(2) leaves it at 7, and every await() is satisfied at once instead of running
            // into its time limit.
            step = std::max(step, to);
            changed.notify_all();
        };
        auto await = [&](int at) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 20s, [&] { return step >= at; });
        };
        std::thread side([&] {
            const auto fail = [&](std::string why) {
                // Written before advance(7) and read by the main thread only after the join.
                side_failure = std::move(why);
                advance(7);
            };
            // This moves only the calling thread into a new network namespace; the server's
            // threads stay in the first one.
            if (::unshare(CLONE_NEWNET) != 0) return fail("unshare in the client thread failed");
            // The thread id is needed here, since the process id would name the namespace of the
            // main thread.
            tid = static_cast<pid_t>(::gettid());
            advance(1);
            if (!await(2)) return fail("the link did not come");
            std::string f = qel::test::run_commands(
                {"ip link set lo up", "ip addr add 10.78.0.2/24 dev qd1", "ip link set qd1 up"});
            if (!f.empty()) return fail(f);
            struct counting final : qel::reference::mdns::i_discovery_update {
                std::mutex mutex;
                std::condition_variable changed;
                std::vector<source_record> last;
                void update(qel::reference::mdns::discovery_client* client) override {
                    std::vector<source_record> now;
                    // The list is fetched before the mutex is taken, so no lock of this struct is
                    // held during the call into the client.
                    client->sources(now);
                    std::lock_guard lock(mutex);
                    last = std::move(now);
                    changed.notify_all();
                }
                // Waits for an exact size. The list starts out empty, so wait(0) proves a removal
                // only after wait(1) has succeeded.
                bool wait(std::size_t size) {
                    std::unique_lock lock(mutex);
                    return changed.wait_for(lock, 20s, [&] { return last.size() == size; });
                }
            } seen;
            // The configured list names A with blanks around it.
            auto clients =
                qel::reference::mdns::discovery_client::create_all(&seen, nullptr, " 10.78.0.1 ", true, {"public"});
            if (clients.size() != 1) return fail("no client made");
            std::vector<std::unique_ptr<document_reader>> readers;
            // The veth link may need a moment before the first connect goes through.
            for (int i = 0; i < 20; ++i) {
                int fd = -1;
                // Up to 200 tries with 50 ms between them allow about ten seconds for the link.
                for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
                    fd = qel::test::tcp_connect("10.78.0.1", 5960);
                    if (fd < 0) std::this_thread::sleep_for(50ms);
                }
                if (fd < 0) return fail("cannot connect to 10.78.0.1:5960");
                readers.push_back(std::make_unique<document_reader>(fd));
            }
            advance(3);
            if (!await(4)) return fail("the source was not added");
            const std::string added = doc({{"HOSTA (Cam)", 5961, {"public"}, false, false}});
            // A document of the empty list may come first: the server also sends one when its
            // finder reports a change before anything is registered.
            for (auto& r : readers) {
                std::string first = r->next(20s);
                for (int skipped = 0; skipped < 10 && first == doc({}); ++skipped) first = r->next(20s);
                if (first != added) return fail("a plain client missed the first document: got \"" + first + "\"");
            }
            if (!seen.wait(1)) return fail("the client did not list the source");
            {
                std::lock_guard lock(seen.mutex);
                // The service was registered with a name and a port only, so the host part of the
                // address has to come from the server the client is connected to.
                if (seen.last[0].name != "HOSTA (Cam)" || seen.last[0].address != "10.78.0.1:5961")
                    return fail("listed as " + seen.last[0].name + " at " + seen.last[0].address);
            }
            // Reported only after every reader has taken the first document, so that adding and
            // removing cannot merge into one.
            advance(5);
            if (!await(6)) return fail("the source was not removed");
            const std::string removed = doc({});
            for (auto& r : readers)
                if (r->next(20s) != removed) return fail("a plain client missed the second document");
            if (!seen.wait(0)) return fail("the client did not drop the source");
            qel::reference::mdns::discovery_client::destroy_all(clients);
            advance(7);
        });
        std::string result;
        if (!await(1)) result = "the client thread did not start";
        // Step 7 at this point means that the client thread has already failed, and there is no
        // namespace left to work with.
        if (result.empty() && step < 7) {
            const std::string move = "ip link set qd1 netns " + std::to_string(tid);
            result = qel::test::run_commands({move.c_str()});
            advance(2);
        }
        if (result.empty() && !await(3)) result = "the clients did not connect";
        if (result.empty() && step < 7) {
            // Wait until the server holds all 21 connections before the change.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // 20 plain readers and one discovery client make 21.
            while (server->connection_count() < 21 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            const int id = server->add_service("HOSTA (Cam)", 5961, {"public"}, false, false);
            advance(4);
            await(5);
            server->remove_service(id);
            advance(6);
        }
        if (!await(7)) result = "the client thread did not finish";
        side.join();
        // The main thread's own error is kept; the client thread's reason is used only when there
        // is none.
        if (result.empty()) result = side_failure;
        server.reset();
        return result;
    }));
}

}  // namespace
