// Listing and announcing clients against an in-test external discovery server.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/external_discovery_clients.h"
#include "support/external_discovery_server.h"

namespace {

using namespace std::chrono_literals;
using qel::test::fake_discovery_server;
using QEL_tdns::source_description;
using QEL_tdns::source_list;
using QEL_tdns::client::advertise;
using QEL_tdns::client::query;

// Both delays are 50 ms, so the tests that restart the server do not wait long for the client to
// return.
constexpr QEL_tdns::retry_delays quick{50ms, 50ms};
// Twenty seconds, as the time limit for the client's wait(); a working client answers far sooner.
constexpr std::uint32_t patience_ms = 20000;

// Adds the NUL that ends a text on the wire. Appending a "\0" literal would add nothing, as it
// reads as an empty C string.
std::string message(const std::string& text) { return text + std::string(1, '\0'); }

// The name goes in unescaped, so pass only names without XML characters. The port is an int so
// that values outside the valid range, such as 99999, can be written.
std::string source_xml(const std::string& name, int port) {
    return "<source><name>" + name + "</name><address>10.0.0.9</address><port>" + std::to_string(port) +
           "</port></source>";
}

// Keeps the order of the list, so the comparisons check order as well as content.
std::vector<std::string> names_of(query& client) {
    source_list list;
    client.get_sources(list);
    std::vector<std::string> out;
    for (const source_description& s : list) out.push_back(s.name);
    return out;
}

// Counts the queries among all texts the server holds, so 2 means that the client has connected
// again and repeated its query. The open connection is needed so that a following send_to_all has
// someone to reach.
auto connected_clients(int count) {
    return [count](const fake_discovery_server& s) {
        int queries = 0;
        for (const auto& t : s.texts()) queries += t.text == "<query/>" ? 1 : 0;
        return queries >= count && s.open_connections() >= 1;
    };
}

TEST(ExternalDiscoveryQuery, TheListFollowsTheServer) {
    fake_discovery_server server;
    std::atomic<int> callbacks{0};
    query client(
        server.endpoint(), [&] { callbacks.fetch_add(1); }, quick);
    EXPECT_FALSE(client.state_flag());
    EXPECT_EQ(client.endpoint(), server.endpoint());
    ASSERT_TRUE(server.wait(connected_clients(1)));

    server.send_to_all(message("<sources>" + source_xml("A", 1) + source_xml("B", 2) + "</sources>"));
    // The first argument is the count already seen: the call returns when the client's count has
    // passed it or the time is up.
    ASSERT_GE(client.wait(0, patience_ms), 1u);
    EXPECT_EQ(names_of(client), (std::vector<std::string>{"A", "B"}));

    server.send_to_all(message("<add_source>" + source_xml("C", 3) + "</add_source>"));
    ASSERT_GE(client.wait(1, patience_ms), 2u);
    EXPECT_EQ(names_of(client), (std::vector<std::string>{"A", "B", "C"}));

    // A faulty message is not counted; the next good one is.
    server.send_to_all(message("<sources>" + source_xml("X", 99999) + "</sources>"));
    server.send_to_all(message("<remove_source>" + source_xml("A", 1) + "</remove_source>"));
    // Four messages have been sent by now, but the one with port 99999 is left out, so the count
    // reaches 3.
    ASSERT_GE(client.wait(2, patience_ms), 3u);
    source_list list;
    // Filling the list also returns the change count that goes with it.
    EXPECT_EQ(client.get_sources(list), 3u);
    EXPECT_EQ(names_of(client), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(list[0].address, asio::ip::make_address("10.0.0.9"));
    EXPECT_EQ(list[1].port, 3);
    // The callback runs after the count is raised; let the last one land.
    for (int i = 0; i < 2000 && callbacks.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    // One callback for each applied message, none for the faulty one.
    EXPECT_EQ(callbacks.load(), 3);

    // A wait that sees no change returns the count it has.
    EXPECT_EQ(client.wait(3, 1), 3u);
}

// A listing client whose server has sent the list {A}.
class ExternalDiscoveryListedQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.wait(connected_clients(1)));
        server.send_to_all(message("<sources>" + source_xml("A", 1) + "</sources>"));
        ASSERT_EQ(client.wait(0, patience_ms), 1u);
    }

    // Declared before the client, so the endpoint exists when the client is built and the client
    // is destroyed first.
    fake_discovery_server server;
    query client{server.endpoint(), nullptr, quick};
};

TEST_F(ExternalDiscoveryListedQuery, TheListOutlivesTheServerAndIsAskedForAgain) {
    server.stop();
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(server.wait(connected_clients(2)));
    // The client has reconnected but has not been sent a new list, so it must still show the old
    // one.
    EXPECT_EQ(names_of(client), std::vector<std::string>{"A"});
    server.send_to_all(message("<sources>" + source_xml("B", 1) + "</sources>"));
    ASSERT_GE(client.wait(1, patience_ms), 2u);
    EXPECT_EQ(names_of(client), std::vector<std::string>{"B"});
}

// Everything a broken or hostile server might send: the client keeps its list, counts
// nothing, keeps its connection (or takes a new one) and goes on reading.
TEST_F(ExternalDiscoveryListedQuery, HostileServerMessagesLeaveTheListAlone) {
    // Five thousand nested elements, none of them closed, to strain a parser that recurses.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<sources>";
    // The entries include cut-off and mismatched markup, control bytes and bad field values. The
    // one with B and C pairs a good source with an unreadable address: B must not appear either,
    // so a message is applied whole or not at all.
    const std::vector<std::string> hostile = {
        message(""),
        message("<sources><source><name>B</name>"),
        message("<sources></source>"),
        message("\x01\x02\x03"),
        message(deep),
        message("<sources>" + source_xml("B", 1) + "<source><name>C</name><address>::zz</address></source></sources>"),
        message("<remove_source><source><name>A</name><port>-1</port></source></remove_source>"),
        message("<sources>" + std::string(1 << 20, ' ') + "</sources"),
    };
    for (const std::string& text : hostile) server.send_to_all(text);
    // A marker the client does apply tells that all before it has been read.
    server.send_to_all(message("<hello/>"));
    // Exactly 2: one for the list from SetUp and one for the marker, so none of the eight texts
    // before it was counted.
    ASSERT_EQ(client.wait(1, patience_ms), 2u);
    EXPECT_EQ(names_of(client), std::vector<std::string>{"A"});

    // A text that never ends costs the connection, not the list.
    server.send_to_all(std::string(QEL_tdns::connection::max_text_bytes + 1024, '<'));
    // The second query shows that the client dropped the connection and made a new one.
    ASSERT_TRUE(server.wait(connected_clients(2)));
    server.send_to_all(message("<add_source>" + source_xml("B", 2) + "</add_source>"));
    ASSERT_EQ(client.wait(2, patience_ms), 3u);
    // A is still there although only B was sent on the new connection, so the list survived the
    // break.
    EXPECT_EQ(names_of(client), (std::vector<std::string>{"A", "B"}));
}

TEST(ExternalDiscoveryAdvertise, TheDocumentArrivesExactlyAfterEveryConnect) {
    fake_discovery_server server;
    source_description source;
    source.name = "HOSTA (Cam & Mic)";
    source.port = 5961;
    source.groups = {"red", "blue"};
    // Metadata is itself XML, which makes it a good check that markup inside a field is escaped.
    source.metadata = "<ndi_caps x=\"1\"/>";
    advertise announcer(server.endpoint(), source, quick);
    EXPECT_EQ(announcer.source(), source);
    EXPECT_EQ(announcer.endpoint(), server.endpoint());
    const std::string expected =
        "<source><name>HOSTA (Cam &amp; Mic)</name><metadata>&lt;ndi_caps x=&quot;1&quot;/&gt;</metadata>"
        "<address>0.0.0.0</address><port>5961</port><groups><group>red</group><group>blue</group></groups></source>";
    const auto documents = [](int count) {
        return [count](const fake_discovery_server& s) { return static_cast<int>(s.texts().size()) >= count; };
    };
    ASSERT_TRUE(server.wait(documents(1)));
    // Answers are read and dropped.
    server.send_to_all(message("<sources/>"));

    server.stop();
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(server.wait(documents(2)));
    const auto received = server.received();
    // Exactly one text per connection: the answer sent in between must not cause another.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].text, expected);
    EXPECT_EQ(received[1].text, expected);
    EXPECT_EQ(received[1].connection, 2);
}

}  // namespace
