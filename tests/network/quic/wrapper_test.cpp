#include "network/quic/wrapper.h"

#include "network/quic/quic_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qel::test::eventually;
using zub_quic::address;
using zub_quic::connection_config_type;
using zub_quic::stream_type;
using zub_quic::details::ex::connection_manager_type;

address loopback(uint16_t port) {
    address a{};
    zub_quic::address_from_string(a, "127.0.0.1");
    zub_quic::address_set_port(a, port);
    return a;
}

connection_config_type client_config(uint16_t port) {
    connection_config_type config;
    config.remote_address() = loopback(port);
    zub_quic::address_from_string(config.local_address(), "0.0.0.0");
    config.set_encrypted(0);
    return config;
}

// A device with a server listening on 127.0.0.1 and a client manager, in one process.
struct loopback_pair {
    zub_quic::device_type device;
    connection_manager_type server_manager;
    connection_manager_type client_manager;
    zub_quic::listener_type listener;
    uint16_t port = 0;

    loopback_pair() {
        zub_quic::device_type::create(device, zub_quic::make_alpn_list("qel-test"));
        connection_manager_type::create(server_manager, device);
        connection_manager_type::create(client_manager, device);
        zub_quic::listener_settings_type settings;
        settings.local = loopback(0);
        settings.encrypted = 0;
        zub_quic::listener_type::create(listener, device, settings);
    }
    bool start() {
        if (!listener.start(server_manager)) return false;
        port = zub_quic::address_port(listener.local_address());
        return port != 0;
    }
    ~loopback_pair() {
        listener.stop();
        server_manager.clear_stream_handler();
    }
};

// Collects what peer streams deliver.
struct collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<stream_type>> streams;
    // Opens the stream first: the stream's handlers take `mutex` while the stream's own lock is
    // held, so the stream must not be opened under `mutex`.
    stream_type& keep(stream_type& s, std::function<void()> closed, zub_quic::data_handler_type data) {
        auto owned = std::make_unique<stream_type>(std::move(s));
        owned->open(std::move(closed), std::move(data));
        std::lock_guard lock(mutex);
        streams.push_back(std::move(owned));
        return *streams.back();
    }
    // Closes the streams outside `mutex`, for the same reason.
    void clear() {
        std::vector<std::unique_ptr<stream_type>> closing;
        {
            std::lock_guard lock(mutex);
            closing.swap(streams);
        }
    }
    std::string received;
    int closed = 0;
};

TEST(QuicWrapper, ListenerReportsItsPortAndTheAddressInUse) {
    loopback_pair pair;
    ASSERT_FALSE(pair.device.failed());
    ASSERT_TRUE(pair.start());

    // The same port again: taken.
    zub_quic::listener_type second;
    zub_quic::listener_settings_type settings;
    settings.local = loopback(pair.port);
    zub_quic::listener_type::create(second, pair.device, settings);
    bool in_use = false;
    EXPECT_FALSE(second.start(pair.server_manager, &in_use));
    EXPECT_TRUE(in_use);

    // An address that is not local fails for another reason and leaves the flag alone.
    zub_quic::listener_type foreign;
    address not_local{};
    zub_quic::address_from_string(not_local, "192.0.2.77:0");
    settings.local = not_local;
    zub_quic::listener_type::create(foreign, pair.device, settings);
    bool untouched = false;
    EXPECT_FALSE(foreign.start(pair.server_manager, &untouched));
    EXPECT_FALSE(untouched);

    zub_quic::listener_type empty;
    zub_quic::listener_type::create(empty, zub_quic::device_type(), settings);
    EXPECT_FALSE(empty.start(pair.server_manager));
    EXPECT_TRUE(zub_quic::address_equal(empty.local_address(), address{}));
}

TEST(QuicWrapper, StreamsCarryDataAndShareOneConnection) {
    loopback_pair pair;
    ASSERT_TRUE(pair.start());
    collector got;
    pair.server_manager.set_stream_handler([&](stream_type& s) {
        got.keep(
            s,
            [&] {
                std::lock_guard l(got.mutex);
                ++got.closed;
                got.changed.notify_all();
            },
            // Takes at most 3 bytes a call: the stream layer calls again with the rest.
            [&](const unsigned char* p, unsigned n) {
                std::lock_guard l(got.mutex);
                const unsigned k = std::min(n, 3u);
                got.received.append(reinterpret_cast<const char*>(p), k);
                got.changed.notify_all();
                return k;
            });
    });

    stream_type first, second;
    pair.client_manager.get_connection(first, client_config(pair.port));
    ASSERT_TRUE(first.valid());
    pair.client_manager.get_connection(second, client_config(pair.port));
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(pair.client_manager.connection_count(), 1u);

    std::atomic<int> completions{0};
    std::atomic<int> successes{0};
    ASSERT_TRUE(first.open([] {}, [](const unsigned char*, unsigned n) { return n; }));
    ASSERT_TRUE(second.open([] {}, [](const unsigned char*, unsigned n) { return n; }));
    static const char hello[] = "hello, quic";
    const void* buffers[2] = {hello, hello + 5};
    const uint32_t lengths[2] = {5, 6};
    auto done = [&](bool ok) {
        ++completions;
        successes += ok;
    };
    ASSERT_TRUE(first.send(2, buffers, lengths, done));
    {
        std::unique_lock lock(got.mutex);
        ASSERT_TRUE(got.changed.wait_for(lock, 20s, [&] { return got.received == "hello, quic"; })) << got.received;
    }
    EXPECT_TRUE(eventually([&] { return completions == 1; }));
    EXPECT_EQ(successes, 1);

    // Both streams gone: the connection shuts down and leaves the pool; a third makes a new one.
    first = stream_type();
    second = stream_type();
    EXPECT_TRUE(eventually([&] { return pair.client_manager.connection_count() == 0; }));
    stream_type third;
    pair.client_manager.get_connection(third, client_config(pair.port));
    EXPECT_TRUE(third.valid());
    EXPECT_EQ(pair.client_manager.connection_count(), 1u);

    // Sending on an empty stream completes at once with false.
    stream_type none;
    bool verdict = true;
    EXPECT_FALSE(none.send(2, buffers, lengths, [&](bool ok) { verdict = ok; }));
    EXPECT_FALSE(verdict);
    third = stream_type();
    got.clear();
}

TEST(QuicWrapper, PortZeroFindsOnlyExistingConnections) {
    loopback_pair pair;
    ASSERT_TRUE(pair.start());
    stream_type none;
    pair.client_manager.get_connection(none, client_config(0));
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(pair.client_manager.connection_count(), 0u);
    stream_type real;
    pair.client_manager.get_connection(real, client_config(pair.port));
    ASSERT_TRUE(real.valid());
    stream_type any_port;
    pair.client_manager.get_connection(any_port, client_config(0));
    EXPECT_TRUE(any_port.valid());
    EXPECT_EQ(pair.client_manager.connection_count(), 1u);
}

TEST(QuicWrapper, RefusedConnectionsLeaveNoStream) {
    loopback_pair pair;
    // Started with a handler that takes nothing: every connection is refused.
    ASSERT_TRUE(pair.listener.start([](zub_quic::connection_type&&) {}));
    const uint16_t port = zub_quic::address_port(pair.listener.local_address());
    stream_type refused;
    pair.client_manager.get_connection(refused, client_config(port));
    EXPECT_FALSE(refused.valid());

    // Nobody listens on this port at all.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    ::close(fd);
    stream_type nobody;
    pair.client_manager.get_connection(nobody, client_config(ntohs(any.sin_port)));
    EXPECT_FALSE(nobody.valid());
    EXPECT_EQ(pair.client_manager.connection_count(), 0u);
}

TEST(QuicWrapper, UnclaimedPeerStreamsAreRefusedAndClosesNest) {
    loopback_pair pair;
    ASSERT_TRUE(pair.start());
    // No stream handler on the server: the peer stream is refused, which ends the client's
    // sending side; its closed handler closes the stream from inside its own event.
    stream_type client;
    pair.client_manager.get_connection(client, client_config(pair.port));
    ASSERT_TRUE(client.valid());
    std::promise<void> closed;
    ASSERT_TRUE(client.open(
        [&] {
            client.close();
            closed.set_value();
        },
        [](const unsigned char*, unsigned n) { return n; }));
    static const char data[] = "x";
    const void* buffers[1] = {data};
    const uint32_t lengths[1] = {1};
    std::promise<bool> sent;
    client.send(1, buffers, lengths, [&](bool ok) { sent.set_value(ok); });
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // Closing from the application afterwards returns at once.
    EXPECT_TRUE(client.close());
    EXPECT_EQ(sent.get_future().wait_for(20s), std::future_status::ready);
}

TEST(QuicWrapper, ApplicationCloseWaitsForTheFinalEvent) {
    loopback_pair pair;
    ASSERT_TRUE(pair.start());
    collector got;
    pair.server_manager.set_stream_handler([&](stream_type& s) {
        got.keep(
            s, [] {}, [](const unsigned char*, unsigned n) { return n; });
    });
    stream_type client;
    pair.client_manager.get_connection(client, client_config(pair.port));
    std::atomic<bool> closed{false};
    ASSERT_TRUE(client.open([&] { closed = true; }, [](const unsigned char*, unsigned n) { return n; }));
    std::vector<char> block(1 << 20, 'q');
    std::atomic<int> completions{0};
    const void* buffers[1] = {block.data()};
    const uint32_t lengths[1] = {static_cast<uint32_t>(block.size())};
    for (int i = 0; i < 4; ++i) client.send(1, buffers, lengths, [&](bool) { ++completions; });
    EXPECT_TRUE(client.close());
    // The closed handler ran before close returned, and every send had its completion.
    EXPECT_TRUE(closed);
    EXPECT_EQ(completions, 4);
    client = stream_type();
    got.clear();
}

TEST(QuicWrapperConcurrency, SendersOnSeveralThreadsShareAConnectionAndCompleteOnce) {
    loopback_pair pair;
    ASSERT_TRUE(pair.start());
    collector got;
    std::atomic<std::size_t> received{0};
    pair.server_manager.set_stream_handler([&](stream_type& s) {
        got.keep(
            s, [] {},
            [&](const unsigned char*, unsigned n) {
                received += n;
                return n;
            });
    });
    constexpr int threads = 4, sends = 300;
    static const char payload[64] = {1};
    std::vector<std::atomic<int>> completions(threads * sends);
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            stream_type stream;
            pair.client_manager.get_connection(stream, client_config(pair.port));
            if (!stream.open([] {}, [](const unsigned char*, unsigned n) { return n; })) {
                ++failures;
                return;
            }
            for (int i = 0; i < sends; ++i) {
                const void* buffers[1] = {payload};
                const uint32_t lengths[1] = {sizeof payload};
                stream.send(1, buffers, lengths, [&, t, i](bool ok) {
                    ++completions[t * sends + i];
                    if (!ok) ++failures;
                });
            }
            // Closing waits until every send of this stream has completed.
            stream.close();
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(failures, 0);
    for (std::size_t i = 0; i < completions.size(); ++i) ASSERT_EQ(completions[i], 1) << "send " << i;
    EXPECT_TRUE(eventually([&] { return received == std::size_t{threads} * sends * sizeof payload; }));
    got.clear();
}

}  // namespace
