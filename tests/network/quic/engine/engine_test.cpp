#include "network/quic/engine/engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "network/quic/engine/engine_fixture.h"
#include "network/quic/engine/internal.h"

namespace {

using namespace qel::test::quic;

// Two client streams that have each delivered `bytes` to the server, or nulls.
std::pair<eng::stream*, eng::stream*> open_two_streams(connection_log& client, connection_log& server, stream_log& a,
                                                       stream_log& b, uint64_t bytes) {
    eng::stream* sa = engine_pair::open_stream(client, a);
    eng::stream* sb = engine_pair::open_stream(client, b);
    if (!send_pattern(sa, a, bytes, bytes, 1, false) || !send_pattern(sb, b, bytes, bytes, 1, false) ||
        !server.wait([&] { return server.peer_streams.size() == 2; }))
        return {nullptr, nullptr};
    return {sa, sb};
}

TEST(QuicEngine, HandshakeNegotiatesTheProtocol) {
    engine_pair pair;
    pair.listen();
    ASSERT_NE(pair.port(), 0);
    connection_log& client = pair.connect();
    ASSERT_TRUE(client.wait([&] { return client.connected; }));
    EXPECT_EQ(client.alpn, alpn_name);
    connection_log* server = pair.wait_accepted();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->wait([&] { return server->connected; }));
    EXPECT_EQ(server->alpn, alpn_name);
    EXPECT_EQ(pair.server().server_name, "127.0.0.1");

    eng::address local{}, remote{};
    ASSERT_EQ(eng::connection_get_local_address(client.handle, &local), 0);
    ASSERT_EQ(eng::connection_get_remote_address(client.handle, &remote), 0);
    EXPECT_EQ(local.family, eng::address_family_inet);
    EXPECT_NE(local.port_be, 0);
    EXPECT_EQ(ntohs(remote.port_be), pair.port());
    eng::connection_statistics stats{};
    ASSERT_EQ(eng::connection_get_statistics(client.handle, &stats), 0);
    EXPECT_GT(stats.send_total_bytes, 0u);
}

TEST(QuicEngine, StreamsBothWaysKeepEveryByteInOrder) {
    engine_pair pair;
    pair.listen();
    auto [client_ptr, server] = pair.connected();
    ASSERT_TRUE(client_ptr && server);
    connection_log& client = *client_ptr;
    ASSERT_TRUE(server->wait([&] { return server->connected; }));

    constexpr uint64_t up = 256ull << 20;
    constexpr uint64_t down = 8ull << 20;
    stream_log to_server;
    eng::stream* s = engine_pair::open_stream(client, to_server);
    ASSERT_TRUE(send_pattern(s, to_server, up));
    ASSERT_TRUE(server->wait([&] { return !server->peer_streams.empty(); }));
    stream_log& at_server = *server->peer_streams.front();
    ASSERT_TRUE(at_server.wait([&] { return at_server.received == up && at_server.peer_send_shutdown; }));
    EXPECT_EQ(at_server.mismatches, 0u);
    EXPECT_TRUE(to_server.start_complete);
    EXPECT_EQ(to_server.start_status, 0);

    // And the other way, on a stream the server opens.
    stream_log to_client;
    eng::stream* back = engine_pair::open_stream(*server, to_client);
    ASSERT_TRUE(send_pattern(back, to_client, down, 256 * 1024, 4));
    ASSERT_TRUE(client.wait([&] { return !client.peer_streams.empty(); }));
    stream_log& at_client = *client.peer_streams.front();
    ASSERT_TRUE(at_client.wait([&] { return at_client.received == down; }));
    EXPECT_EQ(at_client.mismatches, 0u);

    // Both senders' FINs are acknowledged: their send sides are complete.
    EXPECT_TRUE(to_server.wait([&] { return to_server.send_shutdown_complete; }));
    EXPECT_TRUE(to_server.send_shutdown_graceful);
    EXPECT_TRUE(to_client.wait([&] { return to_client.send_shutdown_complete; }));
    eng::stream_close(s);
    eng::stream_close(back);
}

TEST(QuicEngine, GracefulCloseEndsEveryStream) {
    engine_pair pair;
    pair.listen();
    auto [client_ptr, server] = pair.connected();
    ASSERT_TRUE(client_ptr && server);
    connection_log& client = *client_ptr;

    stream_log a, b;
    auto [sa, sb] = open_two_streams(client, *server, a, b, 1000);
    ASSERT_TRUE(sa && sb);

    // One stream ends gracefully: the peer sees its FIN, the sender its send side complete.
    ASSERT_FALSE(eng::status_failed(eng::stream_shutdown(sa, eng::stream_shutdown_flag_graceful, 0)));
    stream_log& peer_a = *server->peer_streams[0];
    ASSERT_TRUE(peer_a.wait([&] { return peer_a.peer_send_shutdown; }));
    ASSERT_TRUE(a.wait([&] { return a.send_shutdown_complete; }));
    EXPECT_TRUE(a.send_shutdown_graceful);

    // The client closes the connection: the server hears it from the peer, and every stream on
    // both sides gets its close events.
    eng::connection_shutdown(client.handle, eng::connection_shutdown_flag_none, 7);
    ASSERT_TRUE(client.wait([&] { return client.shutdown_complete; }));
    ASSERT_TRUE(server->wait([&] { return server->shutdown_complete; }));
    EXPECT_TRUE(server->peer_shutdown);
    EXPECT_EQ(server->peer_error, 7u);
    for (stream_log* log : {&a, &b, server->peer_streams[0].get(), server->peer_streams[1].get()}) {
        EXPECT_TRUE(log->wait([&] { return log->send_shutdown_complete && log->shutdown_complete; }));
    }
    // A stream of an ended connection refuses sends at once.
    uint8_t byte = 1;
    eng::buffer buf{1, &byte};
    EXPECT_TRUE(eng::status_failed(eng::stream_send(sb, &buf, 1, 0, nullptr)));
    eng::stream_close(sa);
    eng::stream_close(sb);
}

TEST(QuicEngine, PeerLossEndsEveryStreamByIdleTimeout) {
    eng::settings quick{};
    quick.idle_timeout_ms = 400;
    engine_pair pair(quick, quick);
    pair.listen();
    auto [client_ptr, server] = pair.connected();
    ASSERT_TRUE(client_ptr && server);
    connection_log& client = *client_ptr;
    stream_log a, b;
    auto [sa, sb] = open_two_streams(client, *server, a, b, 5000);
    ASSERT_TRUE(sa && sb);

    // The server queues data nobody will acknowledge, then the client vanishes without a word.
    stream_log back;
    eng::stream* sback = engine_pair::open_stream(*server, back);
    std::vector<uint8_t> data(100000, 1);
    eng::buffer buf{static_cast<uint32_t>(data.size()), data.data()};
    eng::connection_shutdown(client.handle, eng::connection_shutdown_flag_silent, 0);
    ASSERT_TRUE(client.wait([&] { return client.shutdown_complete; }));
    ASSERT_FALSE(eng::status_failed(eng::stream_send(sback, &buf, 1, 0, nullptr)));

    ASSERT_TRUE(server->wait([&] { return server->shutdown_complete; }, 5000));
    EXPECT_TRUE(server->transport_shutdown);
    EXPECT_EQ(server->transport_status, eng::status_connection_idle);
    for (stream_log* log : {server->peer_streams[0].get(), server->peer_streams[1].get(), &back}) {
        EXPECT_TRUE(log->wait([&] { return log->send_shutdown_complete && log->shutdown_complete; }));
    }
    EXPECT_EQ(back.cancelled, 1u);
    eng::stream_close(sa);
    eng::stream_close(sb);
    eng::stream_close(sback);
}

// A server that lost a connection (it ended without a word and its socket closed, as when its
// process dies) and listens again on the same port answers the client's next packet with a
// stateless reset: the client ends the connection at once instead of at its idle time-out, and
// every send queued on it completes as cancelled.
TEST(QuicEngine, AServerThatLostTheConnectionResetsIt) {
    eng::settings patient{};
    patient.idle_timeout_ms = 120000;
    auto first = std::make_unique<engine_pair>(patient, patient);
    const uint16_t port = first->listen();
    auto [client_ptr, server] = first->connected();
    ASSERT_TRUE(client_ptr && server);
    connection_log& client = *client_ptr;
    stream_log log;
    eng::stream* s = engine_pair::open_stream(client, log);
    ASSERT_TRUE(send_pattern(s, log, 5000, 5000, 1, false));
    ASSERT_TRUE(server->wait([&] { return server->peer_streams.size() == 1; }));
    // Everything is acknowledged; the client has nothing to send until the test sends again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    eng::connection_shutdown(server->handle, eng::connection_shutdown_flag_silent, 0);
    ASSERT_TRUE(server->wait([&] { return server->shutdown_complete; }));
    eng::listener_stop(first->listener());
    // The socket closes on the engine's worker, a moment after the last reference went.
    engine_pair second(patient, patient);
    int status = eng::status_address_in_use;
    for (int i = 0; i < 500 && status == eng::status_address_in_use; ++i) {
        status = second.start_listener(port);
        if (status == eng::status_address_in_use) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status, 0);

    std::vector<uint8_t> more(100000, 1);
    eng::buffer buf{static_cast<uint32_t>(more.size()), more.data()};
    ASSERT_FALSE(eng::status_failed(eng::stream_send(s, &buf, 1, 0, nullptr)));
    // Far below the idle time-out: only the reset ends the connection this soon.
    ASSERT_TRUE(client.wait([&] { return client.shutdown_complete; }, 20000));
    EXPECT_TRUE(client.transport_shutdown);
    EXPECT_EQ(client.transport_status, eng::status_connection_reset);
    EXPECT_TRUE(log.wait([&] { return log.send_shutdown_complete && log.shutdown_complete; }));
    EXPECT_EQ(log.cancelled, 1u);
    EXPECT_EQ(second.server().accept_events.load(), 0);
    eng::stream_close(s);
    first.reset();
}

// What the listener answers to a short-header packet for no connection of its own: nothing to
// one shorter than any packet of a live connection, else a reset shorter than the packet and than
// anything answered (36 bytes at most) that ends with the token of the listener's address and the
// packet's connection ID. Long headers are never answered with a reset.
TEST(QuicEngine, ResetsAreShorterThanThePacketAndCarryTheIdsToken) {
    engine_pair pair;
    pair.listen();
    raw_socket peer;
    std::mt19937 rng(41);
    struct row {
        size_t sent;
        size_t answered;  // 0: no answer
    };
    eng::address local{};
    ASSERT_EQ(eng::listener_get_local_address(pair.listener(), &local), 0);
    for (const row r : {row{17, 0}, row{22, 0}, row{36, 0}, row{37, 36}, row{44, 36}, row{1200, 36}}) {
        SCOPED_TRACE(r.sent);
        std::vector<uint8_t> packet(r.sent);
        for (auto& b : packet) b = static_cast<uint8_t>(rng());
        packet[0] = static_cast<uint8_t>((packet[0] & 0x3F) | 0x40);
        peer.send_to(pair.port(), packet);
        const std::vector<uint8_t> reset = peer.receive(r.answered ? 5000 : 200);
        ASSERT_EQ(reset.size(), r.answered);
        if (reset.empty()) continue;
        EXPECT_EQ(reset[0] & 0xC0, 0x40) << "a short header with the fixed bit";
        uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
        eng::stateless_reset_token(local, packet.data() + 1, 16, token);
        EXPECT_TRUE(std::equal(token, token + sizeof token, reset.end() - NGTCP2_STATELESS_RESET_TOKENLEN));
    }
    std::vector<uint8_t> handshake(200, 0);
    handshake[0] = 0xE0;  // a long-header handshake packet, version 1, for no connection
    handshake[4] = 1;
    handshake[5] = 16;
    peer.send_to(pair.port(), handshake);
    EXPECT_TRUE(peer.receive(200).empty());
}

// The tokens: one per connection ID, from a keyed hash that matches its reference output.
TEST(QuicEngine, ResetTokensFollowTheConnectionId) {
    uint8_t key[16], out[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t empty_input_reference[16] = {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                               0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
    eng::keyed_hash128(key, nullptr, 0, out);
    EXPECT_TRUE(std::equal(out, out + 16, empty_input_reference));

    const uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 4};
    eng::address here{}, other_port{};
    here.family = other_port.family = eng::address_family_inet;
    here.ipv4_be_or_flowinfo = other_port.ipv4_be_or_flowinfo = htonl(INADDR_LOOPBACK);
    here.port_be = htons(5960);
    other_port.port_be = htons(5961);
    uint8_t ta[16], ta_again[16], tb[16], ta_elsewhere[16];
    eng::stateless_reset_token(here, a, sizeof a, ta);
    eng::stateless_reset_token(here, a, sizeof a, ta_again);
    eng::stateless_reset_token(here, b, sizeof b, tb);
    eng::stateless_reset_token(other_port, a, sizeof a, ta_elsewhere);
    EXPECT_TRUE(std::equal(ta, ta + 16, ta_again));
    EXPECT_FALSE(std::equal(ta, ta + 16, tb));
    // One listener's answer is no oracle for the same ID at another.
    EXPECT_FALSE(std::equal(ta, ta + 16, ta_elsewhere));
}

TEST(QuicEngine, UnansweredHandshakeTimesOut) {
    eng::settings quick{};
    quick.handshake_idle_timeout_ms = 300;
    engine_pair pair({}, quick);
    raw_socket silent;  // takes the datagrams and never answers
    connection_log& client = pair.connect(silent.port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.wait([&] { return client.shutdown_complete; }, 5000));
    EXPECT_TRUE(client.transport_shutdown);
    EXPECT_EQ(client.transport_status, eng::status_handshake_timeout);
    EXPECT_FALSE(client.connected);
    EXPECT_FALSE(client.handshake_completed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(silent.receive(0).empty());  // it did try
}

TEST(QuicEngine, RefusedConnectionAndUnreachablePort) {
    engine_pair pair;
    pair.listen();
    pair.server().answer = eng::status_connection_refused;
    connection_log& refused = pair.connect();
    ASSERT_TRUE(refused.wait([&] { return refused.shutdown_complete; }));
    EXPECT_TRUE(refused.transport_shutdown);
    EXPECT_EQ(refused.transport_status, eng::status_connection_refused);
    EXPECT_EQ(pair.server().accept_events.load(), 1);

    uint16_t closed_port;
    {
        raw_socket gone;
        closed_port = gone.port;
    }
    connection_log& nobody = pair.connect(closed_port);
    ASSERT_TRUE(nobody.wait([&] { return nobody.shutdown_complete; }));
    EXPECT_EQ(nobody.transport_status, eng::status_connection_refused);
}

// A listener's application that takes a connection and closes it before returning, as a
// wrapper does when it cannot start what it took.
TEST(QuicEngine, ConnectionClosedInsideItsAcceptEvent) {
    engine_pair pair;
    eng::listener* l = nullptr;
    auto on_listener = [](eng::listener*, void*, eng::listener_event* ev) {
        eng::connection* c = ev->new_connection.conn;
        EXPECT_EQ(eng::connection_set_disable_1rtt_encryption(c, true), 0);
        eng::connection_close(c);
        return 0;
    };
    ASSERT_EQ(eng::listener_open(pair.registration(), on_listener, nullptr, &l), 0);
    const std::string name = alpn_name;
    eng::buffer alpn{static_cast<uint32_t>(name.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()))};
    eng::address local{};
    local.family = eng::address_family_inet;
    local.ipv4_be_or_flowinfo = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(eng::listener_start(l, &alpn, 1, &local), 0);
    eng::address bound{};
    ASSERT_EQ(eng::listener_get_local_address(l, &bound), 0);
    connection_log& client = pair.connect(ntohs(bound.port_be));
    ASSERT_TRUE(client.wait([&] { return client.shutdown_complete; }));
    EXPECT_FALSE(client.connected);
    EXPECT_EQ(client.transport_status, eng::status_connection_refused);
    eng::listener_close(l);
}

TEST(QuicEngine, ListenerReportsAddressInUse) {
    raw_socket holder;
    eng::registration* reg = nullptr;
    ASSERT_EQ(eng::registration_open("zub_quic", 0, &reg), 0);
    eng::listener* l = nullptr;
    ASSERT_EQ(eng::listener_open(
                  reg, [](eng::listener*, void*, eng::listener_event*) { return 0; }, nullptr, &l),
              0);
    const std::string name = alpn_name;
    eng::buffer alpn{static_cast<uint32_t>(name.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()))};
    eng::address a{};
    a.family = eng::address_family_inet;
    a.ipv4_be_or_flowinfo = htonl(INADDR_LOOPBACK);
    a.port_be = htons(holder.port);
    EXPECT_EQ(eng::listener_start(l, &alpn, 1, &a), eng::status_address_in_use);
    a.port_be = 0;
    EXPECT_EQ(eng::listener_start(l, &alpn, 1, &a), 0);
    EXPECT_EQ(eng::listener_start(l, &alpn, 1, &a), eng::status_invalid_state);
    eng::listener_close(l);
    eng::registration_close(reg);
}

TEST(QuicEngine, RefusedPeerStreamIsReset) {
    engine_pair pair;
    pair.listen();
    auto [client_ptr, server] = pair.connected();
    ASSERT_TRUE(client_ptr && server);
    connection_log& client = *client_ptr;
    {
        std::lock_guard lock(server->m);
        server->refuse_streams = eng::status_connection_refused;
    }
    stream_log a;
    eng::stream* s = engine_pair::open_stream(client, a);
    std::vector<uint8_t> data(3000, 9);
    eng::buffer buf{static_cast<uint32_t>(data.size()), data.data()};
    ASSERT_FALSE(eng::status_failed(eng::stream_send(s, &buf, 1, 0, nullptr)));
    ASSERT_TRUE(a.wait([&] { return a.send_shutdown_complete && a.shutdown_complete; }));
    EXPECT_FALSE(a.send_shutdown_graceful);
    EXPECT_TRUE(server->peer_streams.empty());
    eng::stream_close(s);
}

// Seeded loss of received datagrams on both ends: every byte still arrives, in order.
TEST(QuicEngine, LossyPathDeliversEverythingInOrder) {
    for (uint32_t per_million : {10000u, 50000u}) {
        SCOPED_TRACE(per_million);
        engine_pair pair;
        pair.listen();
        auto [client_ptr, server] = pair.connected();
        ASSERT_TRUE(client_ptr && server);
        connection_log& client = *client_ptr;
        eng::set_receive_loss(per_million, 1234 + per_million);
        constexpr uint64_t total = 3ull << 20;
        stream_log up;
        eng::stream* s = engine_pair::open_stream(client, up);
        const bool sent = send_pattern(s, up, total, 256 * 1024, 4);
        bool arrived = false;
        if (sent && server->wait([&] { return !server->peer_streams.empty(); })) {
            stream_log& at_server = *server->peer_streams.front();
            arrived =
                at_server.wait([&] { return at_server.received == total && at_server.peer_send_shutdown; }, 20000);
            EXPECT_EQ(at_server.mismatches, 0u);
        }
        eng::set_receive_loss(0, 0);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(arrived);
        eng::stream_close(s);
    }
}

// Garbage, truncated packets, unknown versions and a client that stops after its first
// packet: the server answers what it should, drops the rest, and still serves a real client.
TEST(QuicEngine, HostileDatagramsAndAbandonedHandshakes) {
    eng::settings quick{};
    quick.handshake_idle_timeout_ms = 300;
    engine_pair pair(quick, {});
    pair.listen();
    raw_socket attacker;
    std::mt19937 rng(77);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> d(1 + rng() % 1400);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        if (i % 3 == 0) d[0] |= 0xC0;                                      // long header
        if (i % 5 == 0 && d.size() > 5) d[1] = d[2] = d[3] = 0, d[4] = 1;  // version 1
        attacker.send_to(pair.port(), d);
    }
    // An unknown version in a full-size first packet asks for version negotiation.
    attacker.send_to(pair.port(), version_probe());
    // Short headers name no connection of the listener's: each is answered with a stateless reset
    // before the negotiation comes.
    bool negotiated = false;
    for (int i = 0; i < 1000 && !negotiated; ++i) {
        const std::vector<uint8_t> reply = attacker.receive(100);
        if (reply.empty()) break;
        negotiated = is_version_negotiation(reply);
    }
    EXPECT_TRUE(negotiated);

    // A client whose first packet reaches the server through the test, and nothing after it.
    raw_socket relay;
    {
        connection_log& quitter = pair.connect(relay.port);
        uint16_t from = 0;
        const std::vector<uint8_t> first = relay.receive(2000, &from);
        ASSERT_FALSE(first.empty());
        relay.send_to(pair.port(), first);
        connection_log* half = pair.wait_accepted(0);
        ASSERT_NE(half, nullptr);
        ASSERT_TRUE(half->wait([&] { return half->shutdown_complete; }, 3000));
        EXPECT_EQ(half->transport_status, eng::status_handshake_timeout);
        engine_pair::close_connection(quitter);
    }

    connection_log& good = pair.connect();
    ASSERT_TRUE(good.wait([&] { return good.connected; }));
}

// Application threads send on their own streams while the worker acknowledges and completes:
// every send completes exactly once and every byte arrives.
TEST(QuicEngineConcurrency, ThreadsSendWhileTheWorkerCompletes) {
    engine_pair pair;
    pair.listen();
    auto [client_ptr, server] = pair.connected();
    ASSERT_TRUE(client_ptr && server);
    connection_log& client = *client_ptr;
    constexpr int threads = 4;
    constexpr uint64_t each = 2ull << 20;
    std::vector<std::unique_ptr<stream_log>> logs;
    std::vector<eng::stream*> streams;
    for (int i = 0; i < threads; ++i) {
        logs.push_back(std::make_unique<stream_log>());
        streams.push_back(engine_pair::open_stream(client, *logs.back()));
    }
    std::vector<std::thread> workers;
    std::atomic<int> ok{0};
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            if (send_pattern(streams[i], *logs[i], each, 64 * 1024, 8)) ok++;
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(ok.load(), threads);
    ASSERT_TRUE(server->wait([&] { return server->peer_streams.size() == threads; }));
    for (int i = 0; i < threads; ++i) {
        stream_log& peer = *server->peer_streams[i];
        EXPECT_TRUE(peer.wait([&] { return peer.received == each; }, 20000));
        EXPECT_EQ(peer.mismatches, 0u);
        EXPECT_EQ(logs[i]->cancelled, 0u);
        EXPECT_EQ(logs[i]->completed, each / (64 * 1024));
    }
    // Closing from application threads while the worker may still deliver their events.
    std::vector<std::thread> closers;
    for (int i = 0; i < threads; ++i) closers.emplace_back([&, i] { eng::stream_close(streams[i]); });
    for (auto& t : closers) t.join();
}

}  // namespace

namespace {

TEST(QuicEngine, AbortedSendingSideCancelsWhatIsQueued) {
    engine_pair pair;
    pair.listen();
    auto [client_ptr, server] = pair.connected();
    ASSERT_TRUE(client_ptr && server);
    stream_log a;
    eng::stream* s = engine_pair::open_stream(*client_ptr, a);
    ASSERT_TRUE(send_pattern(s, a, 1000, 1000, 1, false));
    ASSERT_TRUE(server->wait([&] { return !server->peer_streams.empty(); }));
    std::vector<uint8_t> big(8 << 20, 1);
    eng::buffer buf{static_cast<uint32_t>(big.size()), big.data()};
    ASSERT_FALSE(eng::status_failed(eng::stream_send(s, &buf, 1, 0, nullptr)));
    ASSERT_FALSE(eng::status_failed(eng::stream_shutdown(s, eng::stream_shutdown_flag_abort_send, 3)));
    ASSERT_TRUE(a.wait([&] { return a.send_shutdown_complete; }));
    EXPECT_FALSE(a.send_shutdown_graceful);
    EXPECT_EQ(a.completed + a.cancelled, 2u);
    stream_log& peer = *server->peer_streams.front();
    EXPECT_TRUE(peer.wait([&] { return peer.peer_send_aborted; }));
    EXPECT_TRUE(eng::status_failed(eng::stream_send(s, &buf, 1, 0, nullptr)));
    eng::stream_close(s);
}

// A stream that has not opened yet honours an abort of its sending side at once, wherever it
// waits: its queued sends end as cancelled and it gets its final events, while the streams
// around it carry on. Without that it would wait for a peer that may never let it open.
TEST(QuicEngine, AbortEndsAStreamThatHasNotOpenedYet) {
    std::vector<uint8_t> data(3000, 9);
    eng::buffer buf{static_cast<uint32_t>(data.size()), data.data()};
    auto send_and_abort = [&](eng::stream* s) {
        EXPECT_FALSE(eng::status_failed(eng::stream_send(s, &buf, 1, 0, nullptr)));
        EXPECT_FALSE(eng::status_failed(eng::stream_shutdown(s, eng::stream_shutdown_flag_abort, 5)));
    };
    auto expect_aborted = [](stream_log& log) {
        ASSERT_TRUE(log.wait([&] { return log.send_shutdown_complete && log.shutdown_complete; }));
        std::lock_guard lock(log.m);
        EXPECT_FALSE(log.send_shutdown_graceful);
        EXPECT_FALSE(log.start_complete);
        EXPECT_EQ(log.cancelled, 1u);
        EXPECT_EQ(log.completed, 0u);
    };
    {
        SCOPED_TRACE("waiting for the peer's stream limit");
        eng::settings one_stream{};
        one_stream.peer_bidi_stream_count = 1;
        engine_pair pair(one_stream);
        pair.listen();
        auto [client, server] = pair.connected();
        ASSERT_TRUE(client && server);
        stream_log first, second, third;
        eng::stream* s1 = engine_pair::open_stream(*client, first);
        ASSERT_TRUE(first.wait([&] { return first.start_complete; }));
        eng::stream* s2 = engine_pair::open_stream(*client, second);
        eng::stream* s3 = engine_pair::open_stream(*client, third);
        // The last in line first: the one ahead of it keeps waiting.
        send_and_abort(s3);
        expect_aborted(third);
        {
            std::lock_guard lock(second.m);
            EXPECT_FALSE(second.start_complete);
            EXPECT_FALSE(second.send_shutdown_complete);
        }
        send_and_abort(s2);
        expect_aborted(second);
        // The open stream is untouched.
        EXPECT_TRUE(send_pattern(s1, first, 4000, 4000, 1, false));
        ASSERT_TRUE(server->wait([&] { return server->peer_streams.size() == 1; }));
        stream_log& peer = *server->peer_streams.front();
        EXPECT_TRUE(peer.wait([&] { return peer.received == 4000; }));
        for (eng::stream* s : {s1, s2, s3}) eng::stream_close(s);
    }
    {
        SCOPED_TRACE("waiting for the handshake");
        eng::settings patient{};
        patient.handshake_idle_timeout_ms = 120000;  // the abort, not the time-out, ends the stream
        engine_pair pair({}, patient);
        raw_socket silent;  // takes the datagrams and never answers
        connection_log& client = pair.connect(silent.port);
        stream_log waiting;
        eng::stream* s = engine_pair::open_stream(client, waiting);
        send_and_abort(s);
        expect_aborted(waiting);
        {
            std::lock_guard lock(client.m);
            EXPECT_FALSE(client.connected);
            EXPECT_FALSE(client.shutdown_complete);
        }
        eng::stream_close(s);
    }
}

// A real client's first datagram, mutated inside its payload and given a fresh destination id
// and a matching tag each time, so that every copy reaches the handshake parser of a new
// server connection.
TEST(QuicEngine, MutatedFirstPacketsReachTheParserSafely) {
    eng::settings quick{};
    quick.handshake_idle_timeout_ms = 200;
    engine_pair pair(quick, quick);
    pair.listen();
    raw_socket relay;
    connection_log& source = pair.connect(relay.port);
    const std::vector<uint8_t> first = relay.receive(2000);
    ASSERT_GE(first.size(), 1200u);
    engine_pair::close_connection(source);
    const size_t dcid_length = first[5];
    ASSERT_LE(dcid_length, 20u);
    static const uint8_t salt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> d = first;
        for (size_t i = 0; i < dcid_length; ++i) d[6 + i] = static_cast<uint8_t>(rng());
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) d[48 + rng() % 300] = static_cast<uint8_t>(rng());
        zub_quic::tls::tls_stub_packet_key* key = nullptr;
        zub_quic::tls::tls_stub_create_initial_keys(false, salt, static_cast<uint8_t>(dcid_length), d.data() + 6,
                                                    nullptr, &key);
        ASSERT_NE(key, nullptr);
        std::copy(key->key->bytes, key->key->bytes + 8, d.end() - 16);
        zub_quic::tls::tls_stub_free_packet_key(key);
        relay.send_to(pair.port(), d);
        if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Most copies still carry a readable first message: the listener is asked about them. A loaded
    // machine may take its time over 200 new connections, so the count is awaited, not sampled.
    {
        server_side& server = pair.server();
        std::unique_lock lock(server.m);
        EXPECT_TRUE(server.cv.wait_for(lock, std::chrono::seconds(20), [&] {
            return server.accept_events.load() > 20;
        })) << server.accept_events.load();
    }
    // The abandoned handshakes time out (200 ms) before the good client comes. The good client
    // has the same short handshake time-out, which a loaded machine can miss: a few tries, each
    // waiting until it connected or ended, tell a listener that still serves from one that broke.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool served = false;
    for (int attempt = 0; attempt < 10 && !served; ++attempt) {
        connection_log& good = pair.connect();
        good.wait([&] { return good.connected || good.shutdown_complete; }, 20000);
        std::lock_guard lock(good.m);
        served = good.connected;
    }
    EXPECT_TRUE(served);
}

// The server in a child process, the client here: two engines that share nothing but loopback.
TEST(QuicEngine, TwoProcessesMoveEveryByteInOrder) {
    constexpr uint64_t total = 16ull << 20;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        int code = 1;
        {
            engine_pair server;
            const uint16_t port = server.listen();
            if (write(fds[1], &port, sizeof port) != sizeof port) _exit(3);
            connection_log* c = server.wait_accepted(0, 10000);
            if (c && c->wait([&] { return !c->peer_streams.empty(); }, 10000)) {
                stream_log& in = *c->peer_streams.front();
                const bool all = in.wait([&] { return in.received == total && in.peer_send_shutdown; }, 30000);
                if (all && in.mismatches == 0) code = 0;
                c->wait([&] { return c->shutdown_complete; }, 10000);
            }
        }
        _exit(code);
    }
    close(fds[1]);
    uint16_t port = 0;
    const bool got_port = read(fds[0], &port, sizeof port) == sizeof port;
    close(fds[0]);
    if (got_port) {
        engine_pair client;
        connection_log& c = client.connect(port);
        if (c.wait([&] { return c.connected; })) {
            stream_log out;
            eng::stream* s = engine_pair::open_stream(c, out);
            EXPECT_TRUE(send_pattern(s, out, total));
            EXPECT_TRUE(out.wait([&] { return out.send_shutdown_complete; }));
            eng::stream_close(s);
            eng::connection_shutdown(c.handle, 0, 0);
            EXPECT_TRUE(c.wait([&] { return c.shutdown_complete; }));
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(got_port);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(QuicEngine, KeepAliveOutlivesTheIdleTimeout) {
    eng::settings s{};
    s.idle_timeout_ms = 300;
    s.keep_alive_interval_ms = 100;
    engine_pair pair(s, s);
    pair.listen();
    connection_log& client = pair.connect();
    ASSERT_TRUE(client.wait([&] { return client.connected; }));
    EXPECT_FALSE(client.wait([&] { return client.shutdown_complete; }, 900));
}

TEST(QuicEngine, StoppedListenerKeepsItsConnections) {
    eng::settings quick{};
    quick.handshake_idle_timeout_ms = 300;
    engine_pair pair({}, quick);
    pair.listen();
    connection_log& first = pair.connect();
    ASSERT_TRUE(first.wait([&] { return first.connected; }));
    eng::listener_stop(pair.listener());
    connection_log& late = pair.connect();
    ASSERT_TRUE(late.wait([&] { return late.shutdown_complete; }));
    EXPECT_FALSE(late.connected);

    stream_log a;
    eng::stream* s = engine_pair::open_stream(first, a);
    ASSERT_TRUE(send_pattern(s, a, 100000, 10000, 4));
    connection_log* server = pair.wait_accepted();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->wait([&] { return !server->peer_streams.empty(); }));
    stream_log& peer = *server->peer_streams.front();
    EXPECT_TRUE(peer.wait([&] { return peer.received == 100000; }));
    eng::stream_close(s);
}

// The way a wrapper ends its objects: each closes its own handle inside its final event.
TEST(QuicEngine, HandlesCloseInsideTheirOwnFinalEvents) {
    engine_pair pair;
    pair.listen();
    connection_log& client = pair.connect();
    {
        std::lock_guard lock(client.m);
        client.close_in_shutdown = true;
    }
    ASSERT_TRUE(client.wait([&] { return client.connected; }));
    connection_log* server = pair.wait_accepted();
    ASSERT_NE(server, nullptr);
    {
        std::lock_guard lock(server->m);
        server->close_in_shutdown = true;
        server->on_peer_stream = [](stream_log& s) { s.close_in_send_shutdown = true; };
    }
    stream_log a;
    a.close_in_send_shutdown = true;
    engine_pair::open_stream(client, a);
    ASSERT_TRUE(send_pattern(a.handle, a, 5000, 5000, 1, true));
    ASSERT_TRUE(a.wait([&] { return a.closed; }));
    ASSERT_TRUE(server->wait([&] { return !server->peer_streams.empty(); }));
    stream_log& peer = *server->peer_streams.front();
    // The receiving side ends when the sender's close stops it.
    ASSERT_TRUE(peer.wait([&] { return peer.closed; }));
    EXPECT_EQ(peer.received, 5000u);

    eng::connection_shutdown(client.handle, 0, 0);
    ASSERT_TRUE(client.wait([&] { return client.shutdown_complete; }));
    ASSERT_TRUE(server->wait([&] { return server->shutdown_complete; }));
    EXPECT_EQ(client.handle, nullptr);
    EXPECT_EQ(server->handle, nullptr);
    EXPECT_EQ(a.events_after_close, 0);
    EXPECT_EQ(peer.events_after_close, 0);
}

TEST(QuicEngine, SeveralBuffersPerSendAndSendBuffering) {
    for (bool buffering : {false, true}) {
        SCOPED_TRACE(buffering);
        eng::settings s{};
        s.send_buffering_enabled = buffering;
        engine_pair pair({}, s);
        pair.listen();
        auto [client_ptr, server] = pair.connected();
        ASSERT_TRUE(client_ptr && server);
        connection_log& client = *client_ptr;
        stream_log a;
        eng::stream* st = engine_pair::open_stream(client, a);
        std::vector<uint8_t> data(30000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
        eng::buffer parts[3] = {{1000, data.data()}, {0, data.data()}, {29000, data.data() + 1000}};
        ASSERT_FALSE(eng::status_failed(eng::stream_send(st, parts, 3, 0, nullptr)));
        if (buffering) {
            // Completed once copied: the caller may reuse its memory before the peer has it.
            ASSERT_TRUE(a.wait([&] { return a.completed == 1; }));
            std::fill(data.begin(), data.end(), 0);
        }
        ASSERT_TRUE(server->wait([&] { return !server->peer_streams.empty(); }));
        stream_log& peer = *server->peer_streams.front();
        ASSERT_TRUE(peer.wait([&] { return peer.received == 30000; }));
        EXPECT_EQ(peer.mismatches, 0u);
        EXPECT_TRUE(a.wait([&] { return a.completed == 1; }));
        eng::stream_close(st);
    }
}

TEST(QuicEngine, WildcardListenerReportsTheAddressReached) {
    engine_pair pair;
    struct seen_t {
        std::atomic<bool> called{false};
        eng::address local{};
    } seen;
    eng::listener* l = nullptr;
    auto on_listener = [](eng::listener*, void* ctx, eng::listener_event* ev) {
        auto* out = static_cast<seen_t*>(ctx);
        out->local = *ev->new_connection.info->local_address;
        out->called = true;
        return eng::status_connection_refused;
    };
    ASSERT_EQ(eng::listener_open(pair.registration(), on_listener, &seen, &l), 0);
    const std::string name = alpn_name;
    eng::buffer alpn{static_cast<uint32_t>(name.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()))};
    ASSERT_EQ(eng::listener_start(l, &alpn, 1, nullptr), 0);
    eng::address bound{};
    ASSERT_EQ(eng::listener_get_local_address(l, &bound), 0);
    connection_log& client = pair.connect(ntohs(bound.port_be));
    ASSERT_TRUE(client.wait([&] { return client.shutdown_complete; }));
    EXPECT_EQ(client.transport_status, eng::status_connection_refused);
    ASSERT_TRUE(seen.called.load());
    EXPECT_EQ(seen.local.port_be, bound.port_be);
    const bool specific = seen.local.family == eng::address_family_inet
                              ? seen.local.ipv4_be_or_flowinfo != 0
                              : std::any_of(seen.local.ipv6, seen.local.ipv6 + 16, [](uint8_t b) { return b != 0; });
    EXPECT_TRUE(specific);
    eng::listener_close(l);
}

}  // namespace
