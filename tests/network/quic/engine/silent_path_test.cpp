// A path that falls silent for seconds, as when a link goes down, and comes back: the engine keeps
// probing it often enough to find it again soon, and the application may take back what has not
// gone out meanwhile without breaking the stream the peer reads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/engine_fixture.h"
#include "network/quic/engine/loopback_relay.h"

namespace {

using namespace qel::test::quic;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A client connection through a relay, with one stream whose first bytes the server has: the
// stream is open at both ends before the path falls silent.
struct stream_through_relay {
    engine_pair pair;
    std::unique_ptr<loopback_relay> relay;
    connection_log* client = nullptr;
    connection_log* server = nullptr;
    stream_log up;
    eng::stream* stream = nullptr;
    static constexpr uint64_t opening = 1000;

    bool open() {
        pair.listen();
        relay = std::make_unique<loopback_relay>(pair.port());
        client = &pair.connect(relay->port());
        if (!client->wait([&] { return client->connected; })) return false;
        server = pair.wait_accepted();
        if (server == nullptr) return false;
        stream = engine_pair::open_stream(*client, up);
        return send_pattern(stream, up, opening, opening, 1, false) &&
               server->wait([&] { return !server->peer_streams.empty(); });
    }
    ~stream_through_relay() {
        if (stream) eng::stream_close(stream);
    }
    stream_log& at_server() { return *server->peer_streams.front(); }
};

// Bytes of the stream's pattern from `offset` on: what the server expects there.
std::vector<uint8_t> pattern_from(uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = pattern(offset + i);
    return bytes;
}

bool send_bytes(eng::stream* s, std::vector<uint8_t>& bytes) {
    eng::buffer b{static_cast<uint32_t>(bytes.size()), bytes.data()};
    return !eng::status_failed(eng::stream_send(s, &b, 1, 0, nullptr));
}

// ngtcp2 alone doubles the time between its probes while nothing is acknowledged: seconds into a
// silence its next probe is seconds away (over eight seconds some gap lasts a third of them,
// whatever the round trip), and a path that came back meanwhile waits for it. The engine sends the last probe again every quarter second (at most), so the client's
// datagrams never stop for long, and the data it held goes through soon after the path is back.
TEST(QuicEngine, APathThatFallsSilentIsProbedEveryQuarterSecondUntilItAnswers) {
    stream_through_relay t;
    ASSERT_TRUE(t.open());
    t.relay->silence();
    const auto silenced = clock_type::now();
    std::vector<uint8_t> held = pattern_from(t.opening, 1 << 20);
    ASSERT_TRUE(send_bytes(t.stream, held));
    // The outage itself is the scenario's time.
    std::this_thread::sleep_for(8s);
    t.relay->lift_silence();
    const auto lifted = clock_type::now();
    EXPECT_TRUE(t.up.wait([&] { return t.up.completed == 2; }, 20000));
    const double back_s = std::chrono::duration<double>(clock_type::now() - lifted).count();

    // The longest the client sent nothing, from a second into the silence (the first probes come
    // fast either way) to its end.
    std::vector<clock_type::time_point> sent = t.relay->swallowed();
    sent.push_back(lifted);
    auto longest = clock_type::duration::zero();
    auto last = silenced + 1s;
    for (const auto when : sent) {
        if (when < last) continue;
        longest = std::max(longest, when - last);
        last = when;
    }
    const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    // A quarter second, and a crowded machine's late timers; doubling probes leave 2.6 s and more.
    EXPECT_LE(longest_ms, 1250) << "the client sent nothing for " << longest_ms << " ms of the silence";
    std::fprintf(stderr, "longest quiet %lld ms during the silence; the held data went through %.2f s after it\n",
                 static_cast<long long>(longest_ms), back_s);
    stream_log& server = t.at_server();
    EXPECT_TRUE(server.wait([&] { return server.received == t.opening + held.size(); }, 20000));
    EXPECT_EQ(server.mismatches, 0u);
}

// Sends queued behind one that has begun to go out on a silent path are taken back whole; the
// one on its way stays whole, and so does what is sent after: the server reads exactly the kept
// bytes, in order. Only sends older than the age asked for leave.
TEST(QuicEngine, SendsTakenBackBeforeTheyWentOutLeaveTheStreamWholeAndInOrder) {
    stream_through_relay t;
    ASSERT_TRUE(t.open());
    t.relay->silence();
    // More than a silent path's window: it begins to go out and stops.
    std::vector<uint8_t> on_its_way = pattern_from(t.opening, 4 << 20);
    ASSERT_TRUE(send_bytes(t.stream, on_its_way));
    for (const auto end = clock_type::now() + 20s; t.relay->swallowed().empty() && clock_type::now() < end;)
        std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(t.relay->swallowed().empty()) << "nothing went out";
    // Bytes the server must never see.
    std::vector<uint8_t> stale(64 << 10, 0xEE);
    ASSERT_TRUE(send_bytes(t.stream, stale));
    ASSERT_TRUE(send_bytes(t.stream, stale));
    std::this_thread::sleep_for(1s);
    uint64_t offset = t.opening + on_its_way.size();
    std::vector<uint8_t> young = pattern_from(offset, 32 << 10);
    const auto young_sent = clock_type::now();
    ASSERT_TRUE(send_bytes(t.stream, young));
    ASSERT_FALSE(eng::status_failed(eng::stream_withdraw(t.stream, std::chrono::nanoseconds(500ms).count())));
    // Judged only when the call came within the age of the young send (a machine that stopped
    // this thread longer makes it old, and rightly taken back).
    const bool young_kept = clock_type::now() - young_sent < 500ms;
    if (young_kept) offset += young.size();
    ASSERT_TRUE(t.up.wait([&] { return t.up.withdrawn >= 2; }, 20000));
    std::vector<uint8_t> after = pattern_from(offset, 48 << 10);
    ASSERT_TRUE(send_bytes(t.stream, after));
    offset += after.size();
    t.relay->lift_silence();

    const uint64_t kept_sends = young_kept ? 4 : 3;  // the opening, the one on its way, (young,) after
    EXPECT_TRUE(t.up.wait([&] { return t.up.completed == kept_sends; }, 20000));
    stream_log& server = t.at_server();
    EXPECT_TRUE(server.wait([&] { return server.received == offset; }, 20000));
    std::lock_guard lock(t.up.m);
    EXPECT_EQ(t.up.withdrawn, young_kept ? 2u : 3u);
    EXPECT_EQ(t.up.cancelled, t.up.withdrawn);
    EXPECT_EQ(server.mismatches, 0u);
    EXPECT_EQ(server.received, offset);
}

// A send whose packets a silent path swallowed is cancelled by a reset of the sending side, and its
// caller frees the buffer as soon as it hears so. ngtcp2 sends a lost part of a reset stream again
// once the path is back; what it sends must not be the caller's freed memory (AddressSanitizer
// reports a read of it). The connection goes on and carries a new stream whole.
TEST(QuicEngine, ASendCancelledByAResetLeavesItsCallerFreeToDropTheBuffer) {
    stream_through_relay t;
    ASSERT_TRUE(t.open());
    t.relay->silence();
    auto lost = std::make_unique<std::vector<uint8_t>>(pattern_from(t.opening, 256 << 10));
    ASSERT_TRUE(send_bytes(t.stream, *lost));
    for (const auto end = clock_type::now() + 20s; t.relay->swallowed().size() < 8 && clock_type::now() < end;)
        std::this_thread::sleep_for(2ms);
    ASSERT_GE(t.relay->swallowed().size(), 8u) << "nothing went out";
    ASSERT_FALSE(eng::status_failed(eng::stream_shutdown(t.stream, eng::stream_shutdown_flag_abort_send, 7)));
    ASSERT_TRUE(t.up.wait([&] { return t.up.cancelled == 1; }, 20000));
    lost.reset();
    t.relay->lift_silence();

    stream_log& server = t.at_server();
    EXPECT_TRUE(server.wait([&] { return server.peer_send_aborted; }, 20000));
    // Past the loss detection that hands the swallowed packets back to be sent again.
    stream_log next;
    eng::stream* again = engine_pair::open_stream(*t.client, next);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(send_pattern(again, next, 64 << 10, 64 << 10, 1, false));
    EXPECT_TRUE(t.server->wait([&] { return t.server->peer_streams.size() == 2; }, 20000));
    if (t.server->peer_streams.size() == 2) {
        stream_log& second = *t.server->peer_streams.back();
        EXPECT_TRUE(second.wait([&] { return second.received == (64u << 10); }, 20000));
        EXPECT_EQ(second.mismatches, 0u);
    }
    eng::stream_close(again);
}

}  // namespace
