#include "network/quic/wrapper.h"

#include "network/quic/quic_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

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

// A UDP relay on 127.0.0.1 between one client and a server. Once cut it drops every datagram
// both ways: to each end the other has vanished without a word, as when its machine dies.
class udp_relay {
  public:
    explicit udp_relay(uint16_t server_port) {
        front_ = bound_socket();
        back_ = bound_socket();
        if (front_ < 0 || back_ < 0) return;
        sockaddr_in server = loopback_sockaddr(server_port);
        if (::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return;
        sockaddr_in own{};
        socklen_t length = sizeof own;
        if (::getsockname(front_, reinterpret_cast<sockaddr*>(&own), &length) != 0) return;
        port_ = ntohs(own.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~udp_relay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {front_, back_})
            if (fd >= 0) ::close(fd);
    }
    udp_relay(const udp_relay&) = delete;
    udp_relay& operator=(const udp_relay&) = delete;

    // The port the client connects to; 0 when the relay could not be set up.
    uint16_t port() const { return port_; }
    void cut() { cut_ = true; }
    // Datagrams either end sent after the cut.
    std::size_t dropped() const { return dropped_; }

  private:
    static sockaddr_in loopback_sockaddr(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_in any = loopback_sockaddr(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        // Bounded even if the test never stops it.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::vector<unsigned char> buffer(65536);
        sockaddr_in client{};
        bool has_client = false;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 64; ++i) {
                socklen_t length = sizeof client;
                const ssize_t n =
                    ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
                if (n < 0) break;
                has_client = true;
                if (cut_) {
                    ++dropped_;
                    continue;
                }
                ::send(back_, buffer.data(), static_cast<std::size_t>(n), 0);
            }
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
                if (n < 0) break;
                if (cut_ || !has_client) {
                    ++dropped_;
                    continue;
                }
                ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                         sizeof client);
            }
        }
    }

    int front_ = -1;  // towards the client
    int back_ = -1;   // connected to the server
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<std::size_t> dropped_{0};
    std::thread thread_;
};

// One client connection and the server's end of it, made by hand so that the test holds every
// handle (the managers would close them on their own schedule). The server keeps the first peer
// stream and collects what it delivers.
struct connection_ends {
    zub_quic::device_type device;
    zub_quic::listener_type listener;
    uint16_t port = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<zub_quic::connection_type> server;
    std::unique_ptr<stream_type> server_stream;
    std::string received;
    bool server_disconnected = false;

    zub_quic::connection_type client;
    std::atomic<bool> client_connected{false};
    std::atomic<bool> client_disconnected{false};

    connection_ends() {
        zub_quic::device_type::create(device, zub_quic::make_alpn_list("qel-test"));
        zub_quic::listener_settings_type settings;
        settings.local = loopback(0);
        settings.encrypted = 0;
        zub_quic::listener_type::create(listener, device, settings);
        if (!listener.start([this](zub_quic::connection_type&& accepted) { accept(std::move(accepted)); })) return;
        port = zub_quic::address_port(listener.local_address());
    }
    // The server's stream and connection go first, outside `mutex` (their handlers take it under
    // the stream's own lock): a delivery still under way then ends before `received` and the rest
    // of what the handlers touch are destroyed.
    ~connection_ends() {
        listener.stop();
        std::unique_ptr<stream_type> stream;
        std::unique_ptr<zub_quic::connection_type> connection;
        {
            std::lock_guard lock(mutex);
            stream = std::move(server_stream);
            connection = std::move(server);
        }
        stream.reset();
        connection.reset();
        client = zub_quic::connection_type();
    }

    bool connect(uint16_t to) {
        client = zub_quic::connection_type(device, client_config(to));
        if (!client.start([this] { client_connected = true; }, [this] { client_disconnected = true; }, nullptr))
            return false;
        return eventually([&] { return client_connected.load(); });
    }
    template <class F>
    bool wait(F condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, condition);
    }

  private:
    void accept(zub_quic::connection_type&& accepted) {
        auto c = std::make_unique<zub_quic::connection_type>(std::move(accepted));
        const bool started = c->start([] {},
                                      [this] {
                                          std::lock_guard lock(mutex);
                                          server_disconnected = true;
                                          changed.notify_all();
                                      },
                                      [this](stream_type& s) {
                                          // Opened outside `mutex`: its data handler takes it under the stream's own lock.
                                          auto owned = std::make_unique<stream_type>(std::move(s));
                                          owned->open([] {},
                                                      [this](const unsigned char* p, unsigned n) {
                                                          std::lock_guard lock(mutex);
                                                          received.append(reinterpret_cast<const char*>(p), n);
                                                          changed.notify_all();
                                                          return n;
                                                      });
                                          std::lock_guard lock(mutex);
                                          server_stream = std::move(owned);
                                          changed.notify_all();
                                      });
        if (!started) return;
        std::lock_guard lock(mutex);
        server = std::move(c);
        changed.notify_all();
    }
};

// Counts the completions of sends and how many of them reported success.
struct completions {
    std::atomic<int> called{0};
    std::atomic<int> succeeded{0};
    std::function<void(bool)> one() {
        return [this](bool ok) {
            succeeded += ok;
            ++called;
        };
    }
};

bool send_text(stream_type& stream, const std::string& text, completions& done) {
    const void* buffers[1] = {text.data()};
    const uint32_t lengths[1] = {static_cast<uint32_t>(text.size())};
    return stream.send(1, buffers, lengths, done.one());
}

TEST(QuicWrapper, AGracefulCloseDeliversEverythingSentBeforeIt) {
    connection_ends ends;
    ASSERT_NE(ends.port, 0);
    ASSERT_TRUE(ends.connect(ends.port));
    stream_type stream = stream_type::create(ends.client);
    std::atomic<bool> closed{false};
    ASSERT_TRUE(stream.open([&] { closed = true; }, [](const unsigned char*, unsigned n) { return n; }));
    // Distinct blocks, so that a lost or repeated one shows in the text received.
    constexpr int blocks = 16;
    std::vector<std::string> sent;
    for (int i = 0; i < blocks; ++i) sent.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    completions done;
    for (const std::string& block : sent) ASSERT_TRUE(send_text(stream, block, done));
    EXPECT_TRUE(stream.close());
    EXPECT_TRUE(closed);
    EXPECT_EQ(done.called, blocks);
    EXPECT_EQ(done.succeeded, blocks);

    std::string expected;
    for (const std::string& block : sent) expected += block;
    EXPECT_TRUE(ends.wait([&] { return ends.received.size() >= expected.size(); })) << ends.received.size();
    std::lock_guard lock(ends.mutex);
    EXPECT_TRUE(ends.received == expected) << "received " << ends.received.size() << " bytes, sent " << expected.size();
}

// A stream of a connection whose peer never answers never opens. Its close asks for a graceful
// end, which cannot happen, then aborts it: the abort ends it without the peer, so the closed
// handler runs and the queued send completes, as failed, before close returns.
TEST(QuicWrapper, CloseAbortsAStreamThatNeverOpened) {
    connection_ends ends;
    ASSERT_NE(ends.port, 0);
    // Takes the client's datagrams and never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&any), &length), 0);
    ends.client = zub_quic::connection_type(ends.device, client_config(ntohs(any.sin_port)));
    ASSERT_TRUE(ends.client.start([] {}, [] {}, nullptr));
    stream_type stream = stream_type::create(ends.client);
    std::atomic<int> closed{0};
    ASSERT_TRUE(stream.open([&] { ++closed; }, [](const unsigned char*, unsigned n) { return n; }));
    completions done;
    const std::string text = "never delivered";
    ASSERT_TRUE(send_text(stream, text, done));
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(done.called, 1);
    EXPECT_EQ(done.succeeded, 0);
    stream = stream_type();
    ends.client = zub_quic::connection_type();
    EXPECT_FALSE(ends.client_connected);
    ::close(silent);
}

// A stream closed from inside one of its own events closes at once; the sends still queued then
// complete, as failed, each exactly once. The first send's completion holds the worker until the
// others are queued, so that they are queued whatever the machine's load.
TEST(QuicWrapperConcurrency, ACloseInsideItsOwnEventCompletesTheQueuedSends) {
    connection_ends ends;
    ASSERT_NE(ends.port, 0);
    ASSERT_TRUE(ends.connect(ends.port));
    stream_type stream = stream_type::create(ends.client);
    ASSERT_TRUE(stream.open([] {}, [](const unsigned char*, unsigned n) { return n; }));
    std::atomic<bool> queued{false};
    std::atomic<int> first_called{0};
    const std::string first = "first";
    const void* buffers[1] = {first.data()};
    const uint32_t lengths[1] = {static_cast<uint32_t>(first.size())};
    ASSERT_TRUE(stream.send(1, buffers, lengths, [&](bool) {
        ++first_called;
        eventually([&] { return queued.load(); });
        stream.close();
    }));
    completions done;
    const std::string block(64 * 1024, 'q');
    constexpr int blocks = 4;
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(send_text(stream, block, done));
    queued = true;
    EXPECT_TRUE(eventually([&] { return done.called == blocks; })) << done.called;
    EXPECT_EQ(done.succeeded, 0);
    EXPECT_TRUE(stream.close());
    stream = stream_type();
    EXPECT_EQ(first_called, 1);
    EXPECT_EQ(done.called, blocks);
}

// A peer stream the application takes but never opens, and an accepted connection it takes but
// never starts, are still its own: dropping them ends their engine handles. The dropped stream
// is reset, which ends the sending side of the peer's stream.
TEST(QuicWrapper, HandlesTakenButNeverStartedEndWhenDropped) {
    loopback_pair pair;
    ASSERT_TRUE(pair.start());
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<stream_type> kept;
    pair.server_manager.set_stream_handler([&](stream_type& s) {
        auto owned = std::make_unique<stream_type>(std::move(s));
        std::lock_guard lock(mutex);
        kept = std::move(owned);
        changed.notify_all();
    });
    stream_type client;
    pair.client_manager.get_connection(client, client_config(pair.port));
    ASSERT_TRUE(client.valid());
    std::atomic<int> closed{0};
    ASSERT_TRUE(client.open([&] { ++closed; }, [](const unsigned char*, unsigned n) { return n; }));
    completions done;
    const std::string text = "x";
    ASSERT_TRUE(send_text(client, text, done));
    std::unique_ptr<stream_type> dropped;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return kept != nullptr; }));
        dropped = std::move(kept);
    }
    dropped.reset();
    EXPECT_TRUE(eventually([&] { return closed == 1; }));
    EXPECT_TRUE(eventually([&] { return done.called == 1; }));
    client = stream_type();
    pair.server_manager.clear_stream_handler();

    // An accepted connection kept but never started: the client is refused (the server end has
    // no configuration), and the server's handle ends with the wrapper.
    zub_quic::listener_type second;
    zub_quic::listener_settings_type settings;
    settings.local = loopback(0);
    settings.encrypted = 0;
    zub_quic::listener_type::create(second, pair.device, settings);
    std::unique_ptr<zub_quic::connection_type> accepted;
    ASSERT_TRUE(second.start([&](zub_quic::connection_type&& c) {
        auto owned = std::make_unique<zub_quic::connection_type>(std::move(c));
        std::lock_guard lock(mutex);
        accepted = std::move(owned);
    }));
    stream_type refused;
    pair.client_manager.get_connection(refused, client_config(zub_quic::address_port(second.local_address())));
    std::unique_ptr<zub_quic::connection_type> dropped_connection;
    {
        std::lock_guard lock(mutex);
        dropped_connection = std::move(accepted);
    }
    EXPECT_NE(dropped_connection, nullptr);
    dropped_connection.reset();
    second.stop();
}

// Both ends lose each other mid-stream, with sends still unacknowledged. Without a bound each
// close would wait for the connection's idle time-out (30 s); the limit here only has to tell
// that apart from the bounded wait on a loaded machine.
TEST(QuicWrapperConcurrency, ClosesAfterTheNetworkWentAwayEndWithoutTheIdleTimeOut) {
    connection_ends ends;
    ASSERT_NE(ends.port, 0);
    udp_relay relay(ends.port);
    ASSERT_NE(relay.port(), 0);
    ASSERT_TRUE(ends.connect(relay.port()));
    stream_type stream = stream_type::create(ends.client);
    std::atomic<bool> closed{false};
    ASSERT_TRUE(stream.open([&] { closed = true; }, [](const unsigned char*, unsigned n) { return n; }));
    completions done;
    const std::string hello = "hello";  // sent bytes stay valid until their completion
    ASSERT_TRUE(send_text(stream, hello, done));
    ASSERT_TRUE(ends.wait([&] { return ends.received == "hello" && ends.server && ends.server_stream; }));

    relay.cut();
    const std::string block(64 * 1024, 'z');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_text(stream, block, done));

    constexpr auto limit = 20s;
    using clock = std::chrono::steady_clock;
    clock::duration server_stream_took{}, server_took{};
    std::thread server_side([&] {
        const auto start = clock::now();
        ends.server_stream->close();
        server_stream_took = clock::now() - start;
        ends.server->close();
        server_took = clock::now() - start - server_stream_took;
    });
    const auto start = clock::now();
    EXPECT_TRUE(stream.close());
    const auto stream_took = clock::now() - start;
    EXPECT_TRUE(ends.client.close());
    const auto client_took = clock::now() - start - stream_took;
    server_side.join();

    EXPECT_LT(stream_took, limit);
    EXPECT_LT(client_took, limit);
    EXPECT_LT(server_stream_took, limit);
    EXPECT_LT(server_took, limit);
    // The relay really kept the ends apart.
    EXPECT_GT(relay.dropped(), 0u);
    // Every send completed, the unacknowledged ones as failed, and the handlers of the ends ran.
    EXPECT_EQ(done.called, 5);
    EXPECT_LE(done.succeeded, 1);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ends.client_disconnected);
    std::lock_guard lock(ends.mutex);
    EXPECT_TRUE(ends.server_disconnected);
}

}  // namespace
