/*
 * Drives message_framing with byte streams cut into receive events and checks, through a recording
 * sink, which messages come out, with what bytes and whether complete. Test messages get a
 * four-byte length in front and are joined into one stream, which goes to on_data piece by piece,
 * with whatever was not taken offered again. The framing keeps its place in the stream between
 * calls, so one framing and one sink stay paired for a whole stream and each scenario starts with
 * a new pair. Tests of a stream's end call on_closed after the last bytes, with the same sink.
 */
#include "network/quic/quic_receive.h"

#include <gtest/gtest.h>

#include <random>

#include "support/recording_sink.h"

namespace {

using QEL_quic::details::message_framing;
using bytes = std::vector<uint8_t>;

bytes frame(const bytes& message) {
    const auto n = static_cast<uint32_t>(message.size());
    bytes out(4 + message.size());
    // The length goes out lowest byte first: 300 is 0x12C, so the prefix is 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes pattern(std::size_t n, uint8_t seed) {
    bytes out(n);
    // The step of 7 is odd, so values repeat only after 256 bytes and a lost, doubled or shifted
    // byte shows in the comparison. With seed 2 the bytes run 2, 9, 16 and so on, wrapping modulo
    // 256.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Hands one receive event to the framing the way the stream layer does: again with the rest
// until every byte is taken.
void feed(message_framing& framing, qel::test::recording_sink& sink, const uint8_t* p, std::size_t n) {
    int idle = 0;
    while (n > 0) {
        const unsigned taken = framing.on_data(&sink, p, static_cast<unsigned>(n));
        if (taken >= n) return;
        // One call that takes nothing is allowed, since the framing may change state without
        // consuming; a second in a row would mean an endless loop. Any progress resets the count.
        idle = taken == 0 ? idle + 1 : 0;
        // A fatal assertion leaves only this function, so the calling test still runs its own
        // checks afterwards.
        ASSERT_LT(idle, 2) << "the framing stopped taking bytes";
        p += taken;
        n -= taken;
    }
}

// The stream's bytes cut at the given offsets into receive events.
void feed_cut(message_framing& framing, qel::test::recording_sink& sink, const bytes& stream,
              std::vector<std::size_t> cuts) {
    std::size_t at = 0;
    // The end of the stream closes the last event, so an empty list means one event. Cuts must
    // ascend and stay within the stream, or the unsigned cut - at would wrap.
    cuts.push_back(stream.size());
    for (std::size_t cut : cuts) {
        feed(framing, sink, stream.data() + at, cut - at);
        at = cut;
    }
}

TEST(QuicFraming, RebuildsMessagesWhateverTheReceiveEventsLookLike) {
    const bytes a = pattern(10, 1), b = pattern(300, 2), c = pattern(5, 3);
    // The frames take 14, 304 and 9 bytes, 327 in all. Cuts at 8 and 320 therefore give an event
    // ending four bytes into a's body, one reaching two bytes into c's prefix, and a last one of 7
    // bytes.
    const bytes stream = concat({frame(a), frame(b), frame(c)});
    struct row {
        const char* name;
        std::vector<std::size_t> cuts;
    };
    const row rows[] = {
        {"one event", {}},
        {"prefix split across events", {2}},
        {"end of one, a whole second and two prefix bytes of a third", {8, 14 + 304 + 2}},
        {"byte by byte",
         [&] {
             std::vector<std::size_t> all;
             for (std::size_t i = 1; i < stream.size(); ++i) all.push_back(i);
             return all;
         }()},
    };
    for (const row& r : rows) {
        message_framing framing;
        qel::test::recording_sink sink;
        feed_cut(framing, sink, stream, r.cuts);
        ASSERT_EQ(sink.messages.size(), 3u) << r.name;
        EXPECT_EQ(sink.messages[0].bytes, a) << r.name;
        EXPECT_EQ(sink.messages[1].bytes, b) << r.name;
        EXPECT_EQ(sink.messages[2].bytes, c) << r.name;
        for (const auto& m : sink.messages) EXPECT_TRUE(m.complete) << r.name;
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(sink.faults.empty()) << r.name << ": " << sink.faults.front();
    }
}

TEST(QuicFraming, EmptyMessageCompletesAtOnce) {
    message_framing framing;
    qel::test::recording_sink sink;
    // Just four zero bytes: no body follows whose arrival could trigger the end, so the prefix
    // alone has to complete the message.
    const bytes stream = frame({});
    feed(framing, sink, stream.data(), stream.size());
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].announced, 0u);
    EXPECT_TRUE(sink.messages[0].complete);
}

TEST(QuicFraming, RefusedAndOversizedMessagesAreSkipped) {
    const bytes a = pattern(50, 1), b = pattern(20, 2);
    message_framing framing;
    qel::test::recording_sink sink;
    sink.refuse_next = 1;
    const bytes stream = concat({frame(a), frame(b)});
    feed(framing, sink, stream.data(), stream.size());
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].bytes, b);
    EXPECT_TRUE(sink.faults.empty());

    // A prefix above the cap never reaches begin; the stream goes on after its bytes.
    message_framing big;
    qel::test::recording_sink big_sink;
    const uint32_t too_long = message_framing::max_message_length + 1;
    bytes prefix{uint8_t(too_long), uint8_t(too_long >> 8), uint8_t(too_long >> 16), uint8_t(too_long >> 24)};
    // The prefix goes in alone so that begins can be checked before any body byte arrives.
    feed(big, big_sink, prefix.data(), prefix.size());
    EXPECT_EQ(big_sink.begins, 0);
    // The oversized body is fed from one reused 1 MiB block, which avoids allocating it whole; the
    // last piece is cut to what is left.
    const bytes chunk(1 << 20, 0xAB);
    for (uint32_t left = too_long; left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, chunk.size());
        feed(big, big_sink, chunk.data(), n);
        left -= n;
    }
    // A normal frame right behind the skipped body shows that exactly too_long bytes were passed
    // over: one more or less would misread this prefix.
    const bytes next = frame(a);
    feed(big, big_sink, next.data(), next.size());
    ASSERT_EQ(big_sink.messages.size(), 1u);
    EXPECT_EQ(big_sink.messages[0].bytes, a);
}

TEST(QuicFraming, SlowAndStuckSinks) {
    const bytes a = pattern(40, 1), b = pattern(30, 2);
    const bytes stream = concat({frame(a), frame(b)});
    {
        message_framing framing;
        qel::test::recording_sink sink;
        sink.max_take = 3;
        feed(framing, sink, stream.data(), stream.size());
        ASSERT_EQ(sink.messages.size(), 2u);
        EXPECT_EQ(sink.messages[1].bytes, b);
    }
    {
        // A sink that takes nothing loses that message, not the stream.
        message_framing framing;
        qel::test::recording_sink sink;
        sink.take_nothing = true;
        // Exactly the first frame, 44 bytes, so the sink starts taking again right at the boundary
        // before b's prefix.
        feed(framing, sink, stream.data(), 4 + a.size());
        sink.take_nothing = false;
        feed(framing, sink, stream.data() + 4 + a.size(), stream.size() - 4 - a.size());
        ASSERT_EQ(sink.messages.size(), 2u);
        EXPECT_FALSE(sink.messages[0].complete);
        EXPECT_EQ(sink.messages[1].bytes, b);
        EXPECT_TRUE(sink.messages[1].complete);
    }
}

// A sink that throws costs the message it was fed: a throwing begin refuses
// it, a throwing data or end leaves it incomplete, and the stream goes on.
TEST(QuicFraming, ThrowingSinkLosesOnlyItsMessage) {
    using where = qel::test::recording_sink::throw_at;
    const bytes a = pattern(40, 1), b = pattern(30, 2);
    const bytes stream = concat({frame(a), frame(b)});
    for (const where w : {where::begin, where::data, where::end}) {
        message_framing framing;
        qel::test::recording_sink sink;
        sink.throw_next = w;
        feed(framing, sink, stream.data(), stream.size());
        ASSERT_FALSE(sink.messages.empty()) << static_cast<int>(w);
        EXPECT_EQ(sink.messages.back().bytes, b);
        EXPECT_TRUE(sink.messages.back().complete);
        // A refused message is not recorded, leaving only b; after a throwing data or end, a is
        // still listed, as incomplete, ahead of b.
        EXPECT_EQ(sink.messages.size(), w == where::begin ? 1u : 2u);
        if (w != where::begin) {
            EXPECT_FALSE(sink.messages[0].complete);
        }
        EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
    }
}

TEST(QuicFraming, StreamEndMidMessageEndsItIncomplete) {
    const bytes a = pattern(40, 1);
    const bytes stream = frame(a);
    {
        message_framing framing;
        qel::test::recording_sink sink;
        // The prefix and 16 of the 40 body bytes, so the close falls inside the message.
        feed(framing, sink, stream.data(), 20);
        framing.on_closed(&sink);
        ASSERT_EQ(sink.messages.size(), 1u);
        EXPECT_FALSE(sink.messages[0].complete);
        EXPECT_EQ(sink.incomplete, 1);
    }
    {
        message_framing framing;
        qel::test::recording_sink sink;
        feed(framing, sink, stream.data(), stream.size());
        // Closing between messages has nothing to end, so no incomplete message may be reported.
        framing.on_closed(&sink);
        EXPECT_EQ(sink.incomplete, 0);
        EXPECT_TRUE(sink.faults.empty());
    }
}

TEST(QuicFraming, RandomStreamsNeverBreakTheSinkContract) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        bytes stream(random() % 4096);
        for (auto& b : stream) b = static_cast<uint8_t>(random());
        // Small prefixes now and then, so that messages start and end inside the data.
        for (std::size_t at = 0; at + 4 <= stream.size(); at += 1 + random() % 64)
            if (random() % 4 == 0) stream[at + 2] = stream[at + 3] = 0;
        message_framing framing;
        qel::test::recording_sink sink;
        sink.refuse_next = static_cast<int>(random() % 3);
        // From 1 to 100, never zero: this sink is slow but not stuck.
        sink.max_take = 1 + random() % 100;
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 300);
            feed(framing, sink, stream.data() + at, n);
            at += n;
        }
        framing.on_closed(&sink);
        EXPECT_TRUE(sink.faults.empty()) << "round " << round << ": " << sink.faults.front();
        // Even when the random bytes stop inside a message, the close must have ended it.
        EXPECT_FALSE(sink.open);
    }
}

}  // namespace
