// The self-reconnecting connection to an external discovery server, against an in-test
// server on loopback. Retry delays are shortened; waits are bounded only to stop a
// broken test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/external_discovery_connection.h"
#include "support/external_discovery_server.h"

namespace {

using namespace std::chrono_literals;
using qel::test::fake_discovery_server;
using QEL_tdns::connection;

// Short delays of 50 ms keep the tests that wait for a reconnect fast.
constexpr QEL_tdns::retry_delays quick{50ms, 50ms};
constexpr auto patience = 20s;

// What a connection hands over, for the test thread to wait on.
class text_log {
  public:
    // The handler keeps a pointer to this log, so the log has to outlive the connection; the tests
    // declare it first.
    connection::text_handler handler() {
        return [this](const char* text, std::size_t length) {
            std::lock_guard<std::mutex> guard(mutex_);
            // Copied by length while the call lasts, so empty texts are recorded too and the
            // pointer is not needed later.
            texts_.emplace_back(text, length);
            changed_.notify_all();
        };
    }
    // Returns true as soon as at least this many texts are in, and false when the time runs out.
    // Extra texts pass here, so the tests compare the full list afterwards.
    bool wait_count(std::size_t count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, patience, [&] { return texts_.size() >= count; });
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

// The count runs over all connections, so 2 after a restart means that the text was sent again.
auto texts_from_client(std::size_t count) {
    return [count](const fake_discovery_server& s) { return s.texts().size() >= count; };
}

TEST(ExternalDiscoveryConnection, SendsItsTextAfterEveryConnect) {
    fake_discovery_server server;
    // No handler is given, as this test looks only at what the connection sends.
    connection link(server.endpoint(), "<query/>", nullptr, quick);
    EXPECT_FALSE(link.state_flag());
    EXPECT_EQ(link.endpoint(), server.endpoint());
    ASSERT_TRUE(server.wait(texts_from_client(1)));

    // The server goes away and comes back: the connection finds it and says it again.
    server.stop();
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(server.wait(texts_from_client(2), patience));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].text, "<query/>");
    EXPECT_EQ(received[1].text, "<query/>");
    EXPECT_EQ(received[1].connection, 2);
}

TEST(ExternalDiscoveryConnection, RetriesAServerThatIsNotThereYet) {
    fake_discovery_server server;
    server.stop();
    connection link(server.endpoint(), "hello", nullptr, quick);
    // Connects are refused at once; give the connection a few of them.
    std::this_thread::sleep_for(200ms);
    // With 50 ms between tries, the 200 ms above leave room for about four refused connects before
    // the server is back.
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(server.wait(texts_from_client(1)));
    EXPECT_EQ(server.received()[0].text, "hello");
}

TEST(ExternalDiscoveryConnection, DeliversWholeTextsInOrderWhateverTheSegments) {
    fake_discovery_server server;
    text_log log;
    connection link(server.endpoint(), "<query/>", log.handler(), quick);
    ASSERT_TRUE(server.wait(texts_from_client(1)));

    const std::string long_text(5000, 'x');
    // The length is given because a string built from the bare literal would end at the first NUL.
    // The 8 bytes hold two whole texts, "one" and "two".
    server.send_to_all(std::string("one\0two\0", 8));
    server.send_to_all("thr");
    // The pauses make it likely that the pieces arrive in separate reads; the expected texts are
    // the same if they do not.
    std::this_thread::sleep_for(20ms);
    server.send_to_all("ee-");
    std::this_thread::sleep_for(20ms);
    // The first NUL completes "three-end", begun two sends earlier; the second ends a text of
    // length zero, which must be delivered as well.
    server.send_to_all(std::string("end\0\0", 5));
    server.send_to_all(long_text + std::string(1, '\0'));
    ASSERT_TRUE(log.wait_count(5));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"one", "two", "three-end", "", long_text}));
}

TEST(ExternalDiscoveryConnection, AnOverlongTextDropsTheConnectionAndItComesBack) {
    fake_discovery_server server;
    text_log log;
    connection link(server.endpoint(), "<query/>", log.handler(), quick);
    ASSERT_TRUE(server.wait(texts_from_client(1)));
    // A partial text from a connection that then breaks is dropped with it.
    server.send_to_all("never finished");
    // No NUL is sent, so the unfinished text grows past the cap and the connection gives up.
    server.send_to_all(std::string(connection::max_text_bytes + 4096, 'h'));
    ASSERT_TRUE(server.wait(texts_from_client(2))) << "the connection did not come back";
    server.send_to_all(std::string("after\0", 6));
    ASSERT_TRUE(log.wait_count(1));
    // Had the partial text been kept, it would stand in front of "after" in the first text
    // delivered.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"after"});
}

TEST(ExternalDiscoveryConnection, ATextJustUnderTheCapIsDelivered) {
    fake_discovery_server server;
    text_log log;
    connection link(server.endpoint(), "<query/>", log.handler(), quick);
    ASSERT_TRUE(server.wait(texts_from_client(1)));
    // The cap counts the text without its NUL, so exactly max_text_bytes still passes.
    server.send_to_all(std::string(connection::max_text_bytes, 'b') + std::string(1, '\0'));
    ASSERT_TRUE(log.wait_count(1));
    EXPECT_EQ(log.texts()[0].size(), connection::max_text_bytes);
    // A single accepted connection shows that the text did not cause a reconnect.
    EXPECT_EQ(server.accepted_count(), 1);
}

TEST(ExternalDiscoveryConnection, AThrowingHandlerCostsOnlyItsText) {
    fake_discovery_server server;
    text_log log;
    // Kept as a separate handler so that the wrapper below can throw for one text and record the
    // others.
    const connection::text_handler record = log.handler();
    connection link(
        server.endpoint(), "<query/>",
        [&](const char* text, std::size_t length) {
            if (std::string(text, length) == "bad") throw std::runtime_error("handler failed");
            record(text, length);
        },
        quick);
    ASSERT_TRUE(server.wait(texts_from_client(1)));
    // Both texts go out in one send of 4 + 5 bytes, so "good" may already be in the same read when
    // the handler throws on "bad".
    server.send_to_all(std::string("bad\0good\0", 9));
    ASSERT_TRUE(log.wait_count(1));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"good"});
    // The exception must not end the connection either.
    EXPECT_EQ(server.accepted_count(), 1);
}

TEST(ExternalDiscoveryConnection, NoTextArrivesAfterDestruction) {
    fake_discovery_server server;
    // Declared before the connection whose handler counts into it, and still valid after the
    // connection is gone.
    std::atomic<int> delivered{0};
    auto link = std::make_unique<connection>(
        server.endpoint(), "<query/>", [&](const char*, std::size_t) { delivered.fetch_add(1); }, quick);
    ASSERT_TRUE(server.wait(texts_from_client(1)));
    // How many of these arrive before the destruction is left open; they are there so that it may
    // happen during delivery.
    for (int i = 0; i < 200; ++i) server.send_to_all(std::string("tick\0", 5));
    link.reset();
    // Read once the destructor has returned. From then on the handler must not run, or the count
    // would move.
    const int at_end = delivered.load();
    for (int i = 0; i < 200; ++i) server.send_to_all(std::string("tick\0", 5));
    // Gives a stray delivery time to show itself before the counts are compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delivered.load(), at_end);
}

}  // namespace
