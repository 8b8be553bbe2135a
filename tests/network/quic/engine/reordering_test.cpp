// A path that delivers a datagram behind hundreds of later ones, as a router with several queues
// or a relay under load does: the connection lives on and every byte arrives once, in order.
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/engine_fixture.h"
#include "network/quic/engine/loopback_relay.h"

namespace {

using namespace qel::test::quic;

// From the client's side, after every `gap` short-header datagrams one is held until `behind`
// later ones have passed it; counts those delivered late.
loopback_relay::client_hook reordering(unsigned gap, unsigned behind, std::atomic<unsigned>& late) {
    return [gap, behind, &late, held = std::vector<uint8_t>(), since = 0u](
               const uint8_t* data, size_t size, const loopback_relay::forward_fn& forward) mutable {
        const bool short_header = (data[0] & 0x80) == 0;
        if (short_header && held.empty() && ++since >= gap) {
            held.assign(data, data + size);
            since = 0;
            return;
        }
        forward(data, size);
        if (short_header && !held.empty() && ++since >= behind) {
            forward(held.data(), held.size());
            held.clear();
            since = 0;
            late++;
        }
    };
}

// Small sends, each waited for, keep few packets unacknowledged, so a sender may truncate packet
// numbers to one byte; each late datagram then arrives behind 200 later ones, more than half of
// such a window.
TEST(QuicEngine, DatagramsFarBehindTheirSuccessorsKeepTheConnection) {
    engine_pair pair;
    pair.listen();
    std::atomic<unsigned> late{0};
    loopback_relay relay(pair.port(), reordering(100, 200, late));
    connection_log& client = pair.connect(relay.port());
    ASSERT_TRUE(client.wait([&] { return client.connected; }));
    connection_log* server = pair.wait_accepted();
    ASSERT_TRUE(server);

    constexpr uint64_t total = 4ull << 20;
    stream_log up;
    eng::stream* s = engine_pair::open_stream(client, up);
    const bool sent = send_pattern(s, up, total, 16 * 1024, 1);
    bool arrived = false;
    if (sent && server->wait([&] { return !server->peer_streams.empty(); })) {
        stream_log& at_server = *server->peer_streams.front();
        arrived = at_server.wait([&] { return at_server.received == total && at_server.peer_send_shutdown; }, 20000);
        EXPECT_EQ(at_server.mismatches, 0u);
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(arrived);
    {
        std::lock_guard lock(client.m);
        EXPECT_FALSE(client.transport_shutdown) << "status " << client.transport_status;
    }
    {
        std::lock_guard lock(server->m);
        EXPECT_FALSE(server->transport_shutdown) << "status " << server->transport_status;
    }
    // The path did what it is here for.
    EXPECT_GE(late.load(), 5u);
    eng::stream_close(s);
}

}  // namespace
