// A listener under handshakes that never finish: first packets that the provider accepts are
// cheap to make, so they must not keep real clients out.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/engine_fixture.h"

namespace {

using namespace qel::test::quic;

// A real client's first datagram, caught on its way, and the client closed.
std::vector<uint8_t> first_datagram(engine_pair& pair) {
    raw_socket catcher;
    connection_log& source = pair.connect(catcher.port);
    std::vector<uint8_t> first = catcher.receive(20000);
    engine_pair::close_connection(source);
    return first;
}

// More clients than the listener keeps handshakes for send one first packet each and nothing
// after, and go on coming while a real client connects: it gets in, the unfinished handshake
// that waited longest giving way to it. (Turned away, it would wait for its handshake time-out.)
TEST(QuicListener, ARealClientConnectsDuringAFloodOfUnfinishedHandshakes) {
    engine_pair pair;
    pair.listen();
    const std::vector<uint8_t> first = first_datagram(pair);
    std::mt19937 rng(3);
    ASSERT_FALSE(as_new_client(first, rng).empty());
    raw_socket flood;
    constexpr int opening = 400;
    for (int i = 0; i < opening; ++i) {
        flood.send_to(pair.port(), as_new_client(first, rng));
        // Let the listener keep up, so that the system drops none of them.
        if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Every slot is taken once the listener has been asked about that many clients.
    {
        server_side& server = pair.server();
        std::unique_lock lock(server.m);
        ASSERT_TRUE(server.cv.wait_for(lock, std::chrono::seconds(30), [&] { return server.accept_events >= 256; }))
            << server.accept_events.load();
    }

    std::atomic<bool> done{false};
    std::thread more([&] {
        std::mt19937 more_rng(4);
        for (int i = 0; i < 20000 && !done; ++i) {
            flood.send_to(pair.port(), as_new_client(first, more_rng));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    connection_log& real = pair.connect();
    real.wait([&] { return real.connected || real.shutdown_complete; }, 60000);
    done = true;
    more.join();
    std::lock_guard lock(real.m);
    EXPECT_TRUE(real.connected) << "ended with status " << real.transport_status;
}

// A client that sent its first packet and then nothing ends after 3 s, well before the handshake
// time-out (a minute asked for here; a server's handshake ends after 10 s at the latest). The
// wait bounds the 3 s with a wide margin and ends before those 10 s.
TEST(QuicListener, AHandshakeWhoseClientFellQuietEndsEarly) {
    eng::settings patient{};
    patient.handshake_idle_timeout_ms = 60000;
    engine_pair pair(patient, {});
    pair.listen();
    const std::vector<uint8_t> first = first_datagram(pair);
    ASSERT_FALSE(first.empty());
    raw_socket quitter;
    quitter.send_to(pair.port(), first);
    connection_log* half = pair.wait_accepted(0, 20000);
    ASSERT_NE(half, nullptr);
    ASSERT_TRUE(half->wait([&] { return half->shutdown_complete; }, 8000));
    std::lock_guard lock(half->m);
    EXPECT_EQ(half->transport_status, eng::status_handshake_timeout);
    EXPECT_FALSE(half->handshake_completed);
}

}  // namespace
