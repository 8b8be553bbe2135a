/*
 * Builds messages, turns them into scrambled wire bytes and pushes those through a rebuilding_sink
 * to check what lands in `delivered`. make_wire() keeps a plain copy beside the wire bytes, feed()
 * plays the transport, and expect_rebuilt() compares a delivered message with that copy. A sink is
 * driven in a fixed order: begin() with the total size, data() until the bytes are taken, then
 * end(). The tests vary the cuts between data() calls, the sizes written in the header and the
 * point where the input stops.
 */
#include "network/receive_sink.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/rebuilding_sink.h"
#include "network/transport_item.h"

using namespace qel::reference;
using qel::test::rebuilding_sink;

namespace {

struct wire_message {
    std::vector<std::uint8_t> bytes;  // as sent, scrambled
    buffer_item_header header;        // before scrambling
    std::vector<std::uint8_t> info;
    std::vector<std::uint8_t> payload;
};

wire_message make_wire(std::mt19937& rng, std::uint16_t type, std::uint16_t version, std::uint32_t info_size,
                       std::uint32_t payload_size) {
    buffer_item* m = buffer_item::make(type, version, info_size, payload_size, 0, true);
    EXPECT_NE(m, nullptr);
    // Asks the message for its info size, because a request for 0 can still yield a block: the
    // video version 5 message used below gets 57 bytes.
    for (std::uint32_t i = 0; i < m->info_size(); ++i) m->info_data()[i] = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> payload(payload_size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    if (payload_size) {
        EXPECT_TRUE(m->append_payload(payload.data(), payload_size));
    }
    // Copied before finalize_header(), so the expectation holds the plain form, and owned by the
    // vectors, so it does not depend on m, which is handed to `item` below.
    wire_message w{{}, m->header(), {m->info_data(), m->info_data() + m->info_size()}, payload};
    m->finalize_header();
    send_item item;
    item.message = message_ref::adopt(m);
    // The ranges are joined in order into one byte string, which lets feed() cut anywhere, range
    // borders included.
    for (const auto& r : send_item::to_iovec(item)) {
        const auto* p = static_cast<const std::uint8_t*>(r.iov_base);
        w.bytes.insert(w.bytes.end(), p, p + r.iov_len);
    }
    return w;
}

// Feeds one message the way a transport does: begin, then data until every
// byte is taken, each offer cut by `next_chunk`, then end.
template <typename Sink, typename Chunk>
void feed(Sink& sink, const std::vector<std::uint8_t>& bytes, Chunk next_chunk) {
    // A refused begin() is not reported here; the caller notices it only by the missing delivery.
    if (!sink.begin(bytes.size())) return;
    std::size_t at = 0;
    int calls = 0;
    while (at < bytes.size()) {
        const std::size_t offer = std::min(next_chunk(), bytes.size() - at);
        std::size_t offered_at = at;
        // The sink may take less than it is offered, so the rest of this chunk is offered again
        // before next_chunk() is asked for another.
        while (offered_at < at + offer) {
            const std::size_t taken = sink.data(bytes.data() + offered_at, at + offer - offered_at);
            ASSERT_GT(taken, 0u) << "a sink must take at least one byte while the message lasts";
            offered_at += taken;
            ASSERT_LT(++calls, 1 << 22);
        }
        at += offer;
    }
    // The cast picks the end() of the multicast interface, which takes no argument; the QUIC
    // interface has an end(bool) that other tests call.
    static_cast<QEL_multicast::buffer_destination_t&>(sink).end();
}

void expect_rebuilt(const buffer_item* m, const wire_message& w) {
    ASSERT_NE(m, nullptr);
    // The 12 bytes are version and type at two bytes each, then info_size and payload_size at four
    // each.
    EXPECT_EQ(std::memcmp(&m->header(), &w.header, 12), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(m->info_data(), m->info_data() + m->info_size()), w.info);
    // Piece 0 has to hold the whole payload, so one spread over several pieces would fail here.
    EXPECT_EQ(std::vector<std::uint8_t>(m->payload_data(0), m->payload_data(0) + m->payload_size(0)), w.payload);
    EXPECT_EQ(m->flag0(), 1);
}

}  // namespace

TEST(ReceiveSink, RebuildsMessagesFedInAnySplit) {
    std::mt19937 rng(21);
    // The shapes cover both scramblers: by the table in the scramble tests, 0/5, 1/4 and 2/3 use
    // the key chain, while 0/3, 0/2 and 1/1 use the word keystream.
    struct shape {
        std::uint16_t type, version;
        std::uint32_t info, payload;
    } shapes[] = {{0, 5, 0, 3000}, {0, 3, 60, 100}, {0, 2, 48, 1}, {1, 4, 0, 777}, {1, 1, 24, 64}, {2, 3, 8, 13}};
    enum split { one_byte, odd, random_size, whole };
    for (split how : {one_byte, odd, random_size, whole}) {
        rebuilding_sink sink(32);
        std::vector<wire_message> sent;
        for (const auto& s : shapes) sent.push_back(make_wire(rng, s.type, s.version, s.info, s.payload));
        for (const auto& w : sent) {
            feed(sink, w.bytes, [&]() -> std::size_t {
                switch (how) {
                    case one_byte:
                        return 1;
                    // Seven shares no factor with the 8-byte word, so cuts fall at every offset
                    // within one, and the first cut splits the 12-byte header.
                    case odd:
                        return 7;
                    case random_size:
                        return 1 + rng() % 200;
                    default:
                        return w.bytes.size();
                }
            });
        }
        ASSERT_EQ(sink.delivered.size(), sent.size()) << "split " << how;
        for (std::size_t i = 0; i < sent.size(); ++i) expect_rebuilt(sink.delivered[i], sent[i]);
    }
}

TEST(ReceiveSink, RefusesHostileHeaders) {
    std::mt19937 rng(5);
    const auto good = make_wire(rng, message_video, 5, 0, 100);

    // With 57 info bytes and 100 of payload the good message is 169 bytes, which leaves 157 after
    // the header. An info size of 5000 cannot fit in that; 57 can, and then the payload must be
    // 169 - 12 - 57 = 100, whatever the header says.
    struct hostile {
        const char* what;
        std::uint32_t info_size, payload_size;
        std::size_t total;
        bool begin_accepted;
    } cases[] = {
        {"info size past the total", 5000, 100, good.bytes.size(), true},
        {"info size at 4 GiB", 0xFFFFFFFF, 0, good.bytes.size(), true},
        {"payload size at 4 GiB", 57, 0xFFFFFFFF, good.bytes.size(), true},
        {"total below a header", 57, 100, 11, false},
        {"total above the cap", 57, 100, std::size_t(max_message_size) + 1, false},
    };
    for (const auto& c : cases) {
        rebuilding_sink sink;
        auto bytes = good.bytes;
        // The sizes are overwritten directly in the wire bytes, at offsets 4 and 8, since the
        // header's size fields travel unscrambled.
        std::memcpy(bytes.data() + 4, &c.info_size, 4);
        std::memcpy(bytes.data() + 8, &c.payload_size, 4);
        EXPECT_EQ(sink.begin(c.total), c.begin_accepted) << c.what;
        if (!c.begin_accepted) continue;
        // Whatever the header claims, the sink takes exactly the announced bytes.
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t taken = sink.data(bytes.data() + at, bytes.size() - at);
            ASSERT_GT(taken, 0u) << c.what;
            at += taken;
        }
        EXPECT_EQ(sink.data(bytes.data(), 1), 0u) << "nothing past the announced total";
        sink.end();
        // Totals below 12 were refused by begin() and skipped above, so this subtraction cannot
        // wrap.
        if (c.info_size > c.total - 12) {
            EXPECT_TRUE(sink.delivered.empty()) << c.what;
            EXPECT_EQ(sink.refused_headers, 1) << c.what;
        } else {
            // A lying payload size is replaced by what the total leaves.
            ASSERT_EQ(sink.delivered.size(), 1u) << c.what;
            EXPECT_EQ(sink.delivered[0]->header().payload_size, 100u);
        }
    }
}

TEST(ReceiveSink, TruncatedMessagesAreDropped) {
    std::mt19937 rng(8);
    const auto w = make_wire(rng, message_audio, 4, 0, 500);
    rebuilding_sink sink;

    // The stream closes mid-message.
    ASSERT_TRUE(sink.begin(w.bytes.size()));
    sink.data(w.bytes.data(), 12);
    sink.data(w.bytes.data() + 12, 20);
    // False tells the sink that the stream did not finish.
    static_cast<QEL_quic::buffer_destination_type&>(sink).end(false);
    EXPECT_TRUE(sink.delivered.empty());

    // A new begin in the middle discards the half-built message.
    ASSERT_TRUE(sink.begin(w.bytes.size()));
    // No end() follows: the begin() inside feed() has to clear these 100 bytes, or they would
    // shift the next message.
    sink.data(w.bytes.data(), 100);
    feed(sink, w.bytes, [] { return std::size_t(64); });
    ASSERT_EQ(sink.delivered.size(), 1u);
    expect_rebuilt(sink.delivered[0], w);

    // end() before every byte arrived delivers nothing.
    ASSERT_TRUE(sink.begin(w.bytes.size()));
    sink.data(w.bytes.data(), w.bytes.size() - 1);
    sink.end();
    // Still the one message from the step before.
    EXPECT_EQ(sink.delivered.size(), 1u);
}

// Random headers and bytes in random splits, with random early ends: the sink
// never crashes, never takes a byte past the total, and whatever it delivers
// is consistent with what it was given.
TEST(ReceiveSink, SurvivesRandomInput) {
    std::mt19937 rng(1234);
    rebuilding_sink sink(32);
    std::vector<std::uint8_t> bytes;
    int delivered = 0;
    for (int round = 0; round < 4000; ++round) {
        // A third of the rounds stay below 16 bytes, to crowd totals around the 12-byte header.
        const std::size_t total = rng() % 3 == 0 ? rng() % 16 : rng() % 2048;
        bytes.resize(total);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        if (total >= 12 && rng() % 2) {
            // Plausible headers reach the deeper states more often.
            const std::uint16_t version = static_cast<std::uint16_t>(rng() % 8 | (rng() % 2 ? 0x8000 : 0));
            const std::uint16_t type = static_cast<std::uint16_t>(rng() % 4);
            // Half the time the info fits: the remainder lies between 0 and total - 12.
            const std::uint32_t info = rng() % 2 ? static_cast<std::uint32_t>(rng() % (total - 11)) : rng();
            // The min() keeps the subtraction from wrapping. For a total of 100, info 30 gives
            // payload 58, and info 5000 gives 0.
            const std::uint32_t payload =
                rng() % 2 ? static_cast<std::uint32_t>(total - 12 - std::min<std::size_t>(info, total - 12)) : rng();
            std::memcpy(bytes.data(), &version, 2);
            std::memcpy(bytes.data() + 2, &type, 2);
            std::memcpy(bytes.data() + 4, &info, 4);
            std::memcpy(bytes.data() + 8, &payload, 4);
        }
        const std::size_t before = sink.delivered.size();
        if (!sink.begin(total)) continue;
        // One round in five stops at a random point, which may also be 0 or the full total.
        const std::size_t stop_at = rng() % 5 == 0 ? rng() % (total + 1) : total;
        std::size_t at = 0;
        while (at < stop_at) {
            const std::size_t offer = std::min<std::size_t>(1 + rng() % 300, stop_at - at);
            const std::size_t taken = sink.data(bytes.data() + at, offer);
            ASSERT_GT(taken, 0u);
            ASSERT_LE(taken, offer);
            at += taken;
        }
        // The plain end() says nothing about an early stop, so the sink has to know from its own
        // count that bytes are lacking.
        if (rng() % 2)
            sink.end();
        else
            static_cast<QEL_quic::buffer_destination_type&>(sink).end(stop_at == total);
        if (sink.delivered.size() > before) {
            ++delivered;
            ASSERT_EQ(stop_at, total);
            const buffer_item* m = sink.delivered.back();
            // Holds even if the header's payload size was random, because the sink must have
            // corrected it.
            EXPECT_EQ(m->header().total_size(), total);
            EXPECT_EQ(m->info_size(), m->header().info_size);
            EXPECT_EQ(m->payload_size(0), m->header().payload_size);
            EXPECT_FALSE(m->header().scrambled());
        }
        // The list holds plain pointers, so each message is released before its entry is erased.
        // Trimming changes the size, which is why `before` is read anew each round.
        while (sink.delivered.size() > 16) {
            sink.delivered.front()->release();
            sink.delivered.erase(sink.delivered.begin());
        }
    }
    EXPECT_GT(delivered, 100) << "the random headers should reach delivery often enough to matter";
}
