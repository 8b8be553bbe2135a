/*
 * Exercises a client that connects to a discovery server over TCP, cuts the stream into documents
 * ended by a zero byte and turns them into sorted source records. The first tests call the parser,
 * the framer and the delay table directly; the later ones run a client against a loopback listener
 * whose peer the test writes to and closes. A listener object copies the client's list at each
 * update, and a recorder notes each reconnection attempt while replacing the real waits with short
 * ones. Client threads fill both, so the test reads them under their mutexes and waits on
 * conditions instead of sleeping for a fixed time.
 */
#include "discovery/discovery_client.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/discovery_document.h"
#include "discovery/discovery_tcp.h"
#include "lib/fault_point.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::discovery_client;
using qel::reference::mdns::discovery_client_records;
using qel::reference::mdns::discovery_message_framer;

// An upper bound, not a delay: the condition waits return as soon as their state is reached, so
// only a failing test spends the full time.
constexpr auto patience = 10s;

// Gives the address in network byte order, as inet_pton stores it. The struct starts zeroed, so
// text that is not an IPv4 address yields 0.
std::uint32_t ipv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Keeps the order of the records, so comparing the result with a list checks the sorting too.
std::vector<std::string> names(const std::vector<source_record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name);
    return out;
}

// Counts updates and lets a test wait for the client's list to reach a state.
class recording_listener final : public qel::reference::mdns::i_discovery_update {
  public:
    // Asks the client for its list from inside the callback, so sources() must be callable there.
    // The list is fetched before the mutex is taken, which keeps the client's code from running
    // under this lock.
    void update(discovery_client* client) override {
        std::vector<source_record> now;
        client->sources(now);
        std::lock_guard lock(mutex_);
        ++updates_;
        last_ = names(now);
        changed_.notify_all();
    }
    // Compares with the latest list only, so a list that is replaced before the waiter wakes is
    // not seen. The updates_ check matters for an empty expectation: last_ starts empty, and
    // without the check wait_for({}) would succeed before the client had reported anything.
    bool wait_for(const std::vector<std::string>& expected, std::chrono::milliseconds within = patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return last_ == expected && updates_ > 0; });
    }
    int updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }

  private:
    // Guards updates_ and last_, which change together in update() so that a waiter sees a count
    // and a list that belong together.
    std::mutex mutex_;
    std::condition_variable changed_;
    int updates_ = 0;
    std::vector<std::string> last_;
};

// Records every reconnection attempt the client schedules and keeps the waits short.
struct recorded_delays {
    std::mutex mutex;
    std::condition_variable grew;
    std::vector<unsigned> attempts;

    // The returned function captures this, so the recorder must outlive the client that holds it;
    // the tests declare it before the client, which destroys it afterwards. Each call stores the
    // attempt number and asks for a 5 ms wait in place of the real schedule.
    discovery_client::delay_policy policy() {
        return [this](unsigned attempt) {
            std::lock_guard lock(mutex);
            attempts.push_back(attempt);
            grew.notify_all();
            return discovery_client::delay(5);
        };
    }
    // Tests for at least count, since the client goes on scheduling attempts while the test is
    // waking up.
    bool wait_count(std::size_t count) {
        std::unique_lock lock(mutex);
        return grew.wait_for(lock, patience, [&] { return attempts.size() >= count; });
    }
    // Returns a copy, so a test can index it while the client is still appending.
    std::vector<unsigned> snapshot() {
        std::lock_guard lock(mutex);
        return attempts;
    }
};

// The text includes its closing zero byte, so documents joined with + form a valid stream of
// messages.
std::string doc(const std::vector<discovery_service>& services) { return discovery_document(services); }

TEST(DiscoveryClient, RecordsCarryTheServersAddressAndAreSorted) {
    // Written in the reverse of the expected order: (b&c) on port 5962 comes first here but must
    // be the second record. Only the second service has routing_server set and only the first has
    // routing, so swapped flags would show.
    const std::string text = doc({{"HOSTA (b&c)", 5962, {"red"}, true, false}, {"HOSTA (a)", 5961, {}, false, true}});
    // The length covers the closing zero byte, which the parser must accept as part of the input.
    const auto records = discovery_client_records(text.data(), text.size(), ipv4("10.1.2.3"), false, {});
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    const source_record& a = (*records)[0];
    const source_record& b = (*records)[1];
    EXPECT_EQ(a.name, "HOSTA (a)");
    EXPECT_EQ(a.address, "10.1.2.3:5961");
    EXPECT_EQ(a.url_address, a.address);
    EXPECT_EQ(a.full_name, "HOSTA (a)._qel._tcp");
    EXPECT_EQ(a.service_type, "_qel._tcp");
    EXPECT_EQ(a.ipv4, ipv4("10.1.2.3"));
    EXPECT_TRUE(a.routing_server);
    EXPECT_FALSE(a.routing);
    // The escaped name round-trips.
    EXPECT_EQ(b.name, "HOSTA (b&c)");
    EXPECT_EQ(b.groups, std::vector<std::string>{"red"});
    EXPECT_TRUE(b.routing);
}

TEST(DiscoveryClient, ParseTable) {
    struct row {
        const char* what;
        const char* text;
        bool filter;
        // Names, marked " routing" when the flag is set; {"<none>"} for "not a document".
        std::vector<std::string> expected;
    };
    // The first row also fixes the sort order. Plain byte order would put "T" ahead of "e"; the
    // expected e, f, t, T, t1, tru ignores case. Of the six routing values, only the exact word
    // "true" sets the flag: "True", "true1", "tru" and the empty string leave it off.
    const std::vector<row> rows = {
        {"routing flag values",
         R"(<qel><services><service name="t" port="1" routing="true"/>)"
         R"(<service name="f" port="2" routing="false"/><service name="T" port="3" routing="True"/>)"
         R"(<service name="t1" port="4" routing="true1"/><service name="e" port="5" routing=""/>)"
         R"(<service name="tru" port="6" routing="tru"/></services></qel>)",
         false,
         {"e", "f", "t routing", "T", "t1", "tru"}},
        {"bad ports drop their service only",
         R"(<qel><services><service name="big" port="70000"/><service name="abc" port="abc"/>)"
         R"(<service name="zero" port="0"/><service name="neg" port="-5"/><service name="ok" port=" 5961"/></services></qel>)",
         false,
         {"ok"}},
        {"missing name or port",
         R"(<qel><services><service port="1"/><service name="x"/><service name="" port="2"/></services></qel>)",
         false,
         {}},
        {"group filter drops a service without groups",
         R"(<qel><services><service name="none" port="1"/><service name="pub" port="2"><groups><group>public</group></groups></service></services></qel>)",
         true,
         {"pub"}},
        {"no filter lists every service",
         R"(<qel><services><service name="none" port="1"/><service name="red" port="2"><groups><group>red</group></groups></service></services></qel>)",
         false,
         {"none", "red"}},
        {"the other root", R"(<qel_service_list><service name="a" port="1"/></qel_service_list>)", false, {"a"}},
        {"no list element", R"(<qel><addresses/></qel>)", false, {}},
        {"not XML", "hello", false, {"<none>"}},
        {"truncated", R"(<qel><services><service name="a" port=)", false, {"<none>"}},
    };
    for (const row& r : rows) {
        // The group list is passed for all rows, but only the filter flag puts it to use: with the
        // flag off, the service in group "red" is listed although only "public" is given.
        const auto records =
            discovery_client_records(r.text, std::strlen(r.text), ipv4("10.0.0.1"), r.filter, {"public"});
        std::vector<std::string> got = {"<none>"};
        if (records) {
            got.clear();
            for (const auto& record : *records) got.push_back(record.name + (record.routing ? " routing" : ""));
        }
        EXPECT_EQ(got, r.expected) << r.what;
    }
}

TEST(DiscoveryClient, FramerCutsAStreamSplitAnywhere) {
    // Holds two documents, a lone zero byte and an unfinished "<qel>". The lone byte needs the
    // constructor with a length, as a plain "\0" literal would add nothing. It ends a message of
    // no characters, which is the third, empty entry expected below.
    const std::string stream = doc({{"A", 1, {}, false, false}}) + doc({}) + std::string("\0", 1) + "<qel>";
    // The first zero byte in the stream is the one that closes document A, so its position is also
    // the length of A without the terminator.
    const std::vector<std::string> whole = {doc({{"A", 1, {}, false, false}}).substr(0, stream.find('\0')),
                                            "<qel><services/></qel>", ""};
    // The two end values matter: with a cut at 0 or at the full size one of the two parts is
    // empty, and commit(0) must succeed without a reserve() before it and deliver nothing twice.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        discovery_message_framer framer(discovery_client::max_message);
        std::vector<std::string> got;
        const auto collect = [&](const char* text, std::size_t length) { got.emplace_back(text, length); };
        for (const auto& [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, stream.size()}}) {
            if (to > from) std::memcpy(framer.reserve(to - from), stream.data() + from, to - from);
            ASSERT_TRUE(framer.commit(to - from, collect));
        }
        EXPECT_EQ(got, whole) << "cut at " << cut;
        // The trailing "<qel>" is kept for the next read.
        std::memcpy(framer.reserve(1), "\0", 1);
        // The zero byte completes the tail held back since the earlier commits, which shows that
        // the framer keeps unfinished bytes across calls.
        ASSERT_TRUE(framer.commit(1, collect));
        EXPECT_EQ(got.back(), "<qel>") << "cut at " << cut;
    }
}

TEST(DiscoveryClient, FramerRefusesAMessageBeyondTheBound) {
    // The bound applies to bytes gathered over several commits. With no zero byte among them, 100
    // bytes are still accepted as an unfinished message, and the 101st makes commit() return
    // false.
    discovery_message_framer framer(100);
    const auto ignore = [](const char*, std::size_t) {};
    std::memset(framer.reserve(100), 'x', 100);
    EXPECT_TRUE(framer.commit(100, ignore));
    std::memset(framer.reserve(1), 'x', 1);
    EXPECT_FALSE(framer.commit(1, ignore));
}

TEST(DiscoveryClient, HostileDocumentsDoNotCrash) {
    // A fixed seed gives the same documents on each run, so a failing round can be repeated.
    std::mt19937 random(1234);
    const std::string valid =
        doc({{"HOSTA (Cam)", 5961, {"red", "public"}, true, true}, {"HOSTB (x&y)", 5962, {}, false, false}});
    // Fragments that open or close markup at odd places. The last one is built with a length so
    // that it really holds a zero byte.
    const std::string pieces[] = {
        "<",         ">",       "/",        "\"",   "&amp;",     "&#",   "=",
        "<service ", "port=\"", "<groups>", "<!--", "<![CDATA[", "\xff", std::string("\0", 1)};
    for (int round = 0; round < 5000; ++round) {
        std::string text = valid;
        const int edits = 1 + static_cast<int>(random() % 6);
        // An erase can take the last character, and the empty check then stops the loop before
        // random() % text.size() divides by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    // The count may run past the end of the text; std::string::erase stops there,
                    // so only at has to be in range.
                    text.erase(at, 1 + random() % 8);
                    break;
                case 1:
                    text.insert(at, pieces[random() % std::size(pieces)]);
                    break;
                default:
                    text[at] = static_cast<char>(random());
                    break;
            }
        }
        (void)discovery_client_records(text.data(), random() % (text.size() + 1), ipv4("10.0.0.1"), round % 2 == 0,
                                       {"red"});
    }
    std::string nested;
    // Opens 200000 elements and closes none. A parser that recursed once per level would need that
    // many stack frames, so the depth is tested as well as the refusal.
    for (int i = 0; i < 200000; ++i) nested += "<qel>";
    EXPECT_FALSE(discovery_client_records(nested.data(), nested.size(), ipv4("10.0.0.1"), false, {}));
    std::string many = "<qel><services>";
    // The port has 20 digits and is larger than a 64-bit integer can hold. Each such service is
    // dropped on its own, so the document still counts as read and gives an empty list.
    for (int i = 0; i < 20000; ++i) many += R"(<service name="n" port="99999999999999999999"/>)";
    many += "</services></qel>";
    const auto records = discovery_client_records(many.data(), many.size(), ipv4("10.0.0.1"), false, {});
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
}

TEST(DiscoveryClient, DelayTableGrowsAndThenStays) {
    // Indexed by the number of attempts already made: 0 and 1 wait 500 ms, 2 waits 1000, 3 waits
    // 5000, and from 4 on the delay stays at 10000.
    const std::vector<int> expected = {500, 500, 1000, 5000, 10000, 10000, 10000};
    for (unsigned attempts = 0; attempts < expected.size(); ++attempts)
        EXPECT_EQ(discovery_client::reconnect_delay(attempts).count(), expected[attempts]) << attempts;
}

// Against a test server: lists, follows a stream written one byte per send, empties
// at once when the server goes and lists again when it returns.
TEST(DiscoveryClient, ListsFollowsLosesAndRelists) {
    int listener = qel::test::tcp_listen(0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the system choose a free port. The number is kept because the listener is later
    // closed and opened again on the same one.
    const std::uint16_t port = qel::test::local_port(listener);
    recording_listener seen;
    recorded_delays delays;
    discovery_client client(&seen, asio::ip::make_address("127.0.0.1"), port, false, {}, delays.policy());

    int peer = qel::test::tcp_accept(listener);
    ASSERT_GE(peer, 0);
    // Turns off the joining of small writes, so the single bytes sent below are not held back to
    // be merged into larger segments.
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string first = doc({{"B", 5962, {}, false, false}, {"A", 5961, {}, false, false}});
    for (char c : first) ASSERT_TRUE(qel::test::write_all(peer, std::string_view(&c, 1)));
    ASSERT_TRUE(seen.wait_for({"A", "B"}));
    std::vector<source_record> listed;
    client.sources(listed);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].address, "127.0.0.1:5961");

    // The same list again tells nobody; a changed one does, in the same segment.
    const int before = seen.updates();
    ASSERT_TRUE(qel::test::write_all(peer, first + doc({{"A", 5961, {}, false, false}})));
    ASSERT_TRUE(seen.wait_for({"A"}));
    // The repeated list and the changed one were sent together; had the repeat been reported too,
    // the count would have grown by 2.
    EXPECT_EQ(seen.updates(), before + 1);

    // The server goes away: the list empties without any wait, and the client retries.
    ::close(peer);
    ::close(listener);
    ASSERT_TRUE(seen.wait_for({}));
    // With the listener closed as well, the retries keep failing, so the attempt number climbs 0,
    // 1, 2 instead of starting again.
    ASSERT_TRUE(delays.wait_count(3));
    const auto attempts = delays.snapshot();
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(attempts[i], i);

    // It returns on the same port: the next attempt connects and the list comes back.
    listener = qel::test::tcp_listen(port);
    ASSERT_GE(listener, 0);
    peer = qel::test::tcp_accept(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(qel::test::write_all(peer, doc({{"C", 5963, {}, false, false}})));
    ASSERT_TRUE(seen.wait_for({"C"}));

    // A successful connect starts the schedule again from its first delay.
    const std::size_t scheduled = delays.snapshot().size();
    ::close(peer);
    ASSERT_TRUE(seen.wait_for({}));
    ASSERT_TRUE(delays.wait_count(scheduled + 1));
    // The count was taken while the client was connected, so this index is the first attempt
    // scheduled after the new loss. A value of 0 shows that the connection reset the numbering.
    EXPECT_EQ(delays.snapshot()[scheduled], 0u);
    client.stop();
    ::close(listener);
}

// A machine that refuses is there and its sending process may be back at any moment: the
// client keeps to the short delays (500, 500, then 1000 ms), not the 5 and 10 s of a machine
// that does not answer.
TEST(DiscoveryClient, AMachineThatRefusesIsAskedAtTheShortDelays) {
    // Opened and closed again only to learn a port on which nothing listens, so that connecting to
    // it is refused.
    const int closed = qel::test::tcp_listen(0);
    ASSERT_GE(closed, 0);
    const std::uint16_t port = qel::test::local_port(closed);
    ::close(closed);
    recorded_delays delays;
    discovery_client client(nullptr, asio::ip::make_address("127.0.0.1"), port, false, {}, delays.policy());
    ASSERT_TRUE(delays.wait_count(6));
    client.stop();
    const auto attempts = delays.snapshot();
    // Attempts may go on until stop(), so only the first six are compared. The number rises to 2
    // and stays there, which the table maps to 1000 ms.
    EXPECT_EQ(std::vector<unsigned>(attempts.begin(), attempts.begin() + 6), (std::vector<unsigned>{0, 1, 2, 2, 2, 2}));
    EXPECT_EQ(discovery_client::reconnect_delay(discovery_client::refused_attempts_limit).count(), 1000);
}

TEST(DiscoveryClient, AnOversizedMessageCountsAsALostConnection) {
    const int listener = qel::test::tcp_listen(0);
    ASSERT_GE(listener, 0);
    recording_listener seen;
    recorded_delays delays;
    discovery_client client(&seen, asio::ip::make_address("127.0.0.1"), qel::test::local_port(listener), false, {},
                            delays.policy());
    const int peer = qel::test::tcp_accept(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(qel::test::write_all(peer, doc({{"A", 5961, {}, false, false}})));
    ASSERT_TRUE(seen.wait_for({"A"}));
    // Holds no zero byte, so the client can't cut a message from it and has to give up once the
    // bound is passed.
    const std::string junk(discovery_client::max_message + 65536, 'x');
    qel::test::write_all(peer, junk);  // the client may close before it has all
    ASSERT_TRUE(seen.wait_for({}));
    ASSERT_TRUE(delays.wait_count(1));
    // And it connects again.
    const int again = qel::test::tcp_accept(listener);
    EXPECT_GE(again, 0);
    client.stop();
    ::close(again);
    ::close(peer);
    ::close(listener);
}

// A completion that throws on an io worker costs its client the connection, as a
// loss does: the list empties at once, the client connects again, and the new
// connection lists again. The worker and the process carry on.
TEST(DiscoveryClient, AThrowingCompletionCountsAsALostConnection) {
    const int listener = qel::test::tcp_listen(0);
    ASSERT_GE(listener, 0);
    recording_listener seen;
    recorded_delays delays;
    discovery_client client(&seen, asio::ip::make_address("127.0.0.1"), qel::test::local_port(listener), false, {},
                            delays.policy());
    const int peer = qel::test::tcp_accept(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(qel::test::write_all(peer, doc({{"A", 5961, {}, false, false}})));
    ASSERT_TRUE(seen.wait_for({"A"}));

    qel::lib::arm_fault_point("discovery.worker", 1);
    // This list only serves to make a read complete and reach the armed point. "B" must not show
    // up: the next state expected is the empty list.
    ASSERT_TRUE(qel::test::write_all(peer, doc({{"B", 5962, {}, false, false}})));
    ASSERT_TRUE(seen.wait_for({}));
    EXPECT_EQ(qel::lib::fault_point_hits("discovery.worker"), 1);
    ASSERT_TRUE(delays.wait_count(1));

    const int again = qel::test::tcp_accept(listener);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(qel::test::write_all(again, doc({{"C", 5963, {}, false, false}})));
    EXPECT_TRUE(seen.wait_for({"C"}));
    qel::lib::disarm_fault_points();
    client.stop();
    ::close(again);
    ::close(peer);
    ::close(listener);
}

TEST(DiscoveryClient, CreateAllReadsTheServerList) {
    struct row {
        const char* text;
        std::vector<std::uint16_t> ports;
    };
    const std::vector<row> rows = {
        {"127.0.0.1, 127.0.0.2:6000", {5960, 6000}},
        {" 127.0.0.1:6001 ,,", {6001}},
        {"0.0.0.0,127.0.0.1:0, ", {}},
        {"127.0.0.1:6002,127.0.0.1:6002", {6002, 6002}},
    };
    for (const row& r : rows) {
        auto clients = discovery_client::create_all(nullptr, nullptr, r.text, false, {});
        std::vector<std::uint16_t> ports;
        for (const auto& c : clients) ports.push_back(c->server().port());
        EXPECT_EQ(ports, r.ports) << r.text;
        discovery_client::destroy_all(clients);
        EXPECT_TRUE(clients.empty());
    }
}

TEST(DiscoveryClient, AnIpv6ServerListsNothing) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks one at bind; getsockname() reads it back for the
    // client.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    recording_listener seen;
    discovery_client client(&seen, asio::ip::make_address("::1"), ntohs(a.sin6_port), false, {});
    const int peer = qel::test::tcp_accept(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(qel::test::write_all(peer, doc({{"A", 5961, {}, false, false}})));
    // The stream is read: a lost connection afterwards still does not report anything.
    ::close(peer);
    // Stopping first makes the checks below final, since no update can arrive after stop()
    // returns.
    client.stop();
    std::vector<source_record> listed;
    client.sources(listed);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(seen.updates(), 0);
    ::close(listener);
}

// Stopping at any point of the cycle (connecting, reading, waiting to reconnect) joins
// every completion: no update reaches the listener after stop() returns.
TEST(DiscoveryClientConcurrency, NoUpdateAfterStop) {
    const int listener = qel::test::tcp_listen(0);
    ASSERT_GE(listener, 0);
    const std::uint16_t port = qel::test::local_port(listener);
    std::atomic<bool> serving{true};
    // Sends alternating lists and drops the connection now and then.
    std::thread server([&] {
        int round = 0;
        while (serving) {
            // The short timeout lets the thread look at serving again when no client comes, so the
            // join at the end can't hang.
            const int peer = qel::test::tcp_accept(listener, 50ms);
            if (peer < 0) continue;
            for (int i = 0; i < 20 && serving; ++i) {
                // Names alternate so that each list differs from the one before it; a repeated
                // list would cause no update and leave little to race with stop().
                const std::string name = (i % 2) ? "A" : "B";
                if (!qel::test::write_all(peer, doc({{name, 5961, {}, false, false}}))) break;
            }
            if (++round % 2 == 0) std::this_thread::sleep_for(1ms);
            ::close(peer);
        }
    });
    std::mt19937 random(7);
    for (int i = 0; i < 60; ++i) {
        recording_listener seen;
        auto client = std::make_unique<discovery_client>(&seen, asio::ip::make_address("127.0.0.1"), port, false,
                                                         std::vector<std::string>{},
                                                         [](unsigned) { return discovery_client::delay(1); });
        // A wait of 0 to 2999 microseconds makes the stop fall at different points of the cycle
        // from round to round.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        client->stop();
        // Read straight after stop(), then compared 2 ms later: a completion still running at that
        // time would raise the count.
        const int after_stop = seen.updates();
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(seen.updates(), after_stop) << "round " << i;
        client.reset();
    }
    // The server thread uses the listener until it is joined, so the flag is cleared and the
    // thread joined before the socket is closed.
    serving = false;
    server.join();
    ::close(listener);
}

}  // namespace
