#include "network/udp/udp_window.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/udp/udp_wire.h"
#include "support/recording_sink.h"

namespace {

using namespace qel::test::udp;
using QEL_multicast::details::udp_window;

constexpr std::uint32_t stream = 0x5EED1234;

struct window_fixture {
    qel::test::recording_sink sink;
    udp_window window{&sink};
    std::vector<std::string> notes;

    window_fixture() {
        sink.ends_every_message = false;
        window.set_note_hook([this](const char* n) { notes.emplace_back(n); });
    }
    void add(const bytes& datagram) { window.add_packet(packet_of(datagram)); }
    void add_group(const wire_group& g, bool with_parity = false) {
        for (int p = 0; p < 15; ++p) add(g.datagrams[p]);
        if (with_parity) add(g.datagrams[15]);
    }
    void add_message(const std::vector<wire_group>& groups) {
        for (const auto& g : groups) add_group(g);
    }
    bool noted(const std::string& text) const { return std::find(notes.begin(), notes.end(), text) != notes.end(); }
};

// Messages that say which they are: their first four bytes are their index.
bytes numbered(std::uint32_t index, std::size_t size) {
    bytes m = pattern(std::max<std::size_t>(size, 4), index);
    std::memcpy(m.data(), &index, 4);
    return m;
}

std::vector<std::uint32_t> indices(qel::test::recording_sink& sink) {
    std::vector<std::uint32_t> out;
    for (const bytes& m : sink.delivered()) {
        std::uint32_t index = 0;
        std::memcpy(&index, m.data(), 4);
        out.push_back(index);
    }
    return out;
}

TEST(UdpWindow, OneGroupInAnyOrderIsDeliveredOnceOnTheFifteenth) {
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        window_fixture f;
        std::uint16_t sequence = 0;
        const bytes message = pattern(1 + random() % 21600, round);
        auto groups = encode(message, sequence, stream);
        std::vector<int> order(16);
        for (int i = 0; i < 16; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        // The parity datagram goes last so that the fifteenth arrival is the
        // last data datagram.
        order.erase(std::find(order.begin(), order.end(), 15));
        for (std::size_t k = 0; k < order.size(); ++k) {
            EXPECT_EQ(f.sink.delivered().size(), 0u);
            f.add(groups[0].datagrams[order[k]]);
        }
        ASSERT_EQ(f.sink.delivered().size(), 1u);
        EXPECT_EQ(f.sink.delivered()[0], message);
        f.add(groups[0].datagrams[15]);
        f.add(groups[0].datagrams[3]);  // a duplicate
        EXPECT_EQ(f.sink.delivered().size(), 1u);
        EXPECT_EQ(f.window.base(), 16);
        EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
    }
}

TEST(UdpWindow, OneLostDatagramPerGroupIsRebuiltFromParity) {
    // Shapes: one byte, a short group with empty tail datagrams, a full group,
    // two uneven groups, a long message.
    const std::size_t sizes[] = {1, 10, 1000, 21599, 21600, 21601, 43200, 100000};
    for (std::size_t size : sizes) {
        for (int lost = 0; lost < 15; ++lost) {
            window_fixture f;
            std::uint16_t sequence = 32;
            f.window.reset_window(32);
            const bytes message = pattern(size, static_cast<std::uint32_t>(size + lost));
            auto groups = encode(message, sequence, stream);
            for (auto& g : groups) {
                for (int p = 0; p < 16; ++p)
                    if (p != lost) f.add(g.datagrams[p]);
            }
            ASSERT_EQ(f.sink.delivered().size(), 1u) << "size " << size << " lost " << lost;
            EXPECT_EQ(f.sink.delivered()[0], message) << "size " << size << " lost " << lost;
        }
    }
}

TEST(UdpWindow, TwoLostInAGroupDropTheMessageAndLaterOnesArrive) {
    window_fixture f;
    std::uint16_t sequence = 0;
    const bytes a = pattern(30000, 1), b = pattern(5000, 2);
    auto ga = encode(a, sequence, stream);
    auto gb = encode(b, sequence, stream);
    for (int p = 0; p < 16; ++p) f.add(ga[0].datagrams[p]);
    for (int p = 0; p < 16; ++p)
        if (p != 4 && p != 9) f.add(ga[1].datagrams[p]);
    EXPECT_TRUE(f.sink.delivered().empty());
    f.add_group(gb[0]);
    ASSERT_EQ(f.sink.delivered().size(), 1u);
    EXPECT_EQ(f.sink.delivered()[0], b);
    EXPECT_TRUE(f.noted("Likely packet drop."));
    // The dropped message's late datagrams change nothing.
    f.add(ga[1].datagrams[4]);
    f.add(ga[1].datagrams[9]);
    EXPECT_EQ(f.sink.delivered().size(), 1u);
}

TEST(UdpWindow, ParityThatDoesNotCoverItsGroupDropsTheGroup) {
    struct variant {
        const char* name;
        void (*spoil)(bytes& parity);
    };
    const variant variants[] = {
        {"shorter than the widest datagram", [](bytes& p) { p.erase(p.begin() + 20, p.begin() + 120); }},
        {"too short for a total", [](bytes& p) { p.resize(9); }},
        {"total too large", [](bytes& p) { p[p.size() - 1] = 0x7F; }},
        {"total off by one", [](bytes& p) { p[p.size() - 4] ^= 1; }},
        {"rebuilt header of another position", [](bytes& p) { p[7] ^= 0x01; }},
        {"rebuilt header of another stream", [](bytes& p) { p[10] ^= 0x55; }},
        {"longest possible, payload garbage", [](bytes& p) { p.resize(1451 + 7, 0xEE); }},
    };
    for (const auto& v : variants) {
        window_fixture f;
        std::uint16_t sequence = 0;
        const bytes a = pattern(4000, 3), b = pattern(77, 4);
        auto ga = encode(a, sequence, stream);
        auto gb = encode(b, sequence, stream);
        v.spoil(ga[0].datagrams[15]);
        for (int p = 0; p < 16; ++p)
            if (p != 5) f.add(ga[0].datagrams[p]);
        EXPECT_TRUE(f.sink.delivered().empty()) << v.name;
        f.add_group(gb[0]);
        ASSERT_EQ(f.sink.delivered().size(), 1u) << v.name;
        EXPECT_EQ(f.sink.delivered()[0], b) << v.name;
    }
}

TEST(UdpWindow, TwoGroupMessageCompletesInEitherOrderAndAcrossTheWrap) {
    for (std::uint16_t start : {std::uint16_t(0), std::uint16_t(65520), std::uint16_t(4000 * 16)}) {
        for (bool second_first : {false, true}) {
            window_fixture f;
            f.window.reset_window(static_cast<std::uint16_t>(start - 32));
            std::uint16_t sequence = start;
            const bytes message = pattern(30000, start + second_first);
            auto groups = encode(message, sequence, stream);
            f.add_group(groups[second_first ? 1 : 0]);
            EXPECT_TRUE(f.sink.delivered().empty());
            f.add_group(groups[second_first ? 0 : 1]);
            ASSERT_EQ(f.sink.delivered().size(), 1u) << start << " " << second_first;
            EXPECT_EQ(f.sink.delivered()[0], message);
            EXPECT_EQ(f.window.base(), static_cast<std::uint16_t>(start + 32));
        }
    }
}

// A datagram past the window's end moves nothing by itself; the rest of its group, following it,
// confirms the jump, and the window moves to it. A stream that keeps coming while its messages
// never complete pushes the window on as it goes.
TEST(UdpWindow, AJumpIsTakenOnceTheDatagramsAfterItConfirmIt) {
    for (const std::uint16_t to : {std::uint16_t(8192 + 16), std::uint16_t(16384 + 16)}) {
        window_fixture f;
        std::uint16_t sequence = 0;
        f.add_message(encode(numbered(0, 100), sequence, stream));
        ASSERT_EQ(f.window.base(), 16);
        f.notes.clear();
        sequence = to;
        const auto far = encode(numbered(1, 100), sequence, stream);
        f.add(far[0].datagrams[1]);
        EXPECT_EQ(f.window.base(), 16) << to;
        EXPECT_FALSE(f.noted("Resync with signal.")) << to;
        for (int p = 0; p < 15; ++p) f.add(far[0].datagrams[p]);
        EXPECT_TRUE(f.noted("Resync with signal.")) << to;
        EXPECT_EQ(indices(f.sink), (std::vector<std::uint32_t>{0, 1})) << to;
        EXPECT_EQ(f.window.base(), static_cast<std::uint16_t>(to + 16)) << to;
    }

    window_fixture f;
    std::uint16_t sequence = 0;
    // Every message short of its eighth datagram: none completes, and the base stays behind.
    for (std::uint32_t m = 0; m < 600; ++m) {
        auto groups = encode(numbered(m, 100), sequence, stream);
        for (int p = 0; p < 15; ++p)
            if (p != 7) f.add(groups[0].datagrams[p]);
    }
    EXPECT_TRUE(f.noted("Forward shift signal."));
    EXPECT_EQ(f.window.base(), static_cast<std::uint16_t>(sequence - udp_window::span));
    const auto whole = encode(numbered(600, 100), sequence, stream);
    f.add_message(whole);
    EXPECT_EQ(indices(f.sink), std::vector<std::uint32_t>{600});

    // Up to 128 behind: dropped without a note.
    sequence = static_cast<std::uint16_t>(f.window.base() - 128);
    auto late = encode(numbered(601, 10), sequence, stream);
    f.notes.clear();
    f.add_group(late[0]);
    EXPECT_TRUE(f.notes.empty());
    EXPECT_EQ(f.sink.delivered().size(), 1u);
}

// After a silence the next data or parity datagram re-bases the window a few
// groups before its own, so that its message's late datagrams still fit. A
// hello carries the fixed sequence 0x8000: arriving first, it must move
// nothing, or data numbered just below it would count as late.
TEST(UdpWindow, AfterASilenceOnlyDataReBasesTheWindow) {
    struct row {
        const char* name;
        bool hello_first;
        bool parity_first;
    };
    for (const row r :
         {row{"data first", false, false}, row{"hello first", true, false}, row{"parity first", false, true}}) {
        window_fixture f;
        std::uint16_t sequence = 0x100;
        f.window.reset_window(sequence);
        f.add_message(encode(pattern(100, 1), sequence, stream));
        f.window.resume_after_silence();
        if (r.hello_first) {
            bytes hello(wire::header_size);
            wire::make_hello(hello.data(), stream);
            f.add(hello);
        }
        sequence = 0x7F80;
        const bytes a = pattern(30000, 2), b = pattern(100, 3);
        const auto first = encode(a, sequence, stream);
        const auto second = encode(b, sequence, stream);
        if (r.parity_first) f.add(first[1].datagrams[15]);
        f.add_message(first);
        f.add_message(second);
        ASSERT_EQ(f.sink.delivered().size(), 3u) << r.name;
        EXPECT_EQ(f.sink.delivered()[1], a) << r.name;
        EXPECT_EQ(f.sink.delivered()[2], b) << r.name;
        EXPECT_EQ(f.window.base(), sequence) << r.name;
    }
}

TEST(UdpWindow, GroupAtBaseWithoutFirstFlagIsNeverDelivered) {
    window_fixture f;
    std::uint16_t sequence = 0;
    auto groups = encode(pattern(30000, 9), sequence, stream);
    f.add_group(groups[1]);  // at base 0 now, but its message began earlier
    f.window.reset_window(16);
    f.add_group(groups[1]);
    EXPECT_TRUE(f.sink.delivered().empty());
    // The next message still arrives and moves the window past the orphan.
    auto next = encode(pattern(50, 10), sequence, stream);
    f.add_group(next[0]);
    ASSERT_EQ(f.sink.delivered().size(), 1u);
    EXPECT_EQ(f.window.base(), 48);
}

// A sink that throws, wherever it does, costs the message it was fed; the
// decode thread goes on and the next message arrives.
TEST(UdpWindow, ThrowingSinkLosesOnlyItsMessage) {
    using where = qel::test::recording_sink::throw_at;
    for (const where w : {where::begin, where::data, where::end}) {
        window_fixture f;
        std::uint16_t sequence = 0;
        const bytes a = pattern(5000, 1), b = pattern(5000, 2);
        f.sink.throw_next = w;
        f.add_message(encode(a, sequence, stream));
        f.add_message(encode(b, sequence, stream));
        ASSERT_EQ(f.sink.delivered().size(), 1u) << static_cast<int>(w);
        EXPECT_EQ(f.sink.delivered()[0], b);
        EXPECT_EQ(f.window.base(), sequence);
    }
}

TEST(UdpWindow, RefusingSinkLosesTheMessageAndTheWindowMovesOn) {
    window_fixture f;
    f.sink.refuse_next = 1;
    std::uint16_t sequence = 0;
    f.add_message(encode(pattern(100, 1), sequence, stream));
    EXPECT_EQ(f.sink.begins, 1);
    EXPECT_EQ(f.window.base(), 16);
    f.sink.max_take = 3;  // a sink that takes little at a time is fed the rest
    const bytes b = pattern(5000, 2);
    f.add_message(encode(b, sequence, stream));
    ASSERT_EQ(f.sink.delivered().size(), 1u);
    EXPECT_EQ(f.sink.delivered()[0], b);
}

TEST(UdpWindow, RefusesWhatTheFormatForbids) {
    struct variant {
        const char* name;
        void (*spoil)(std::vector<wire_group>& g);
    };
    const variant variants[] = {
        {"payload over 1440", [](std::vector<wire_group>& g) { g[0].datagrams[1].resize(7 + 1441, 1); }},
        {"first flag in the middle", [](std::vector<wire_group>& g) { g[0].datagrams[3][2] = 1; }},
        {"last flag in the middle", [](std::vector<wire_group>& g) { g[0].datagrams[3][2] = 2; }},
        {"undefined flag", [](std::vector<wire_group>& g) { g[0].datagrams[3][2] = 8; }},
        {"length rises within a group", [](std::vector<wire_group>& g) { g[0].datagrams[14].push_back(1); }},
        {"first datagram longer than the previous group's",
         [](std::vector<wire_group>& g) { g[1].datagrams[0].resize(g[0].datagrams[0].size() + 1, 0); }},
    };
    for (const auto& v : variants) {
        window_fixture f;
        std::uint16_t sequence = 0;
        auto groups = encode(pattern(30000, 5), sequence, stream);
        v.spoil(groups);
        f.add_message(groups);
        EXPECT_TRUE(f.sink.delivered().empty()) << v.name;
        const bytes b = pattern(10, 6);
        f.add_message(encode(b, sequence, stream));
        ASSERT_EQ(f.sink.delivered().size(), 1u) << v.name;
        EXPECT_EQ(f.sink.delivered()[0], b) << v.name;
    }
}

// A message that took a slower path arrives whole after a newer one was handed
// on. However far behind it is, it is not handed on after the newer one: at
// the stream's start, after a silence and after a jump forward alike. Where
// nothing was handed on yet, a datagram far from the base still re-bases the
// window, so that a stream can be joined (or a restarted sender taken) anywhere.
TEST(UdpWindow, NoMessageIsHandedOnAfterANewerOne) {
    struct sent {
        std::uint16_t sequence;  // a multiple of 16
        std::uint32_t index;
        std::size_t size;
    };
    struct row {
        const char* name;
        bool silence_first;       // resume_after_silence before the first message
        std::vector<sent> order;  // in arrival order, each message whole
        std::vector<std::uint32_t> delivered;
    };
    // 200,000 bytes: 10 groups, 160 sequence numbers, more than 128.
    const row rows[] = {
        {"start of the stream, older message more than 128 behind", false, {{160, 1, 5000}, {0, 0, 200000}}, {1}},
        {"start of the stream, several late",
         false,
         {{480, 3, 300}, {0, 0, 200000}, {160, 1, 200000}, {320, 2, 200000}},
         {3}},
        {"after a silence", true, {{4000, 9, 300}, {3680, 8, 200000}, {4016, 10, 300}}, {9, 10}},
        {"behind a jump forward, ahead of what was handed on",
         false,
         {{0, 0, 300}, {20000, 2, 300}, {10000, 1, 300}, {20016, 3, 300}},
         {0, 2, 3}},
        {"older across the wrap", false, {{65200, 0, 300}, {16, 2, 300}, {65376, 1, 200}}, {0, 2}},
        {"a stream joined far from the base", false, {{40000, 0, 300}, {40016, 1, 300}}, {0, 1}},
        {"far behind with no silence", false, {{30000, 0, 300}, {30016, 1, 300}, {96, 2, 300}}, {0, 1}},
    };
    for (const row& r : rows) {
        window_fixture f;
        if (r.silence_first) f.window.resume_after_silence();
        for (const sent& m : r.order) {
            std::uint16_t sequence = m.sequence;
            f.add_message(encode(numbered(m.index, m.size), sequence, stream));
        }
        EXPECT_EQ(indices(f.sink), r.delivered) << r.name;
        EXPECT_TRUE(f.sink.faults.empty()) << r.name;
    }
    // After a silence, a sender that starts again anywhere is taken.
    window_fixture f;
    std::uint16_t sequence = 30000;
    f.add_message(encode(numbered(0, 300), sequence, stream));
    f.window.resume_after_silence();
    sequence = 96;
    f.add_message(encode(numbered(1, 300), sequence, stream));
    EXPECT_EQ(indices(f.sink), (std::vector<std::uint32_t>{0, 1}));
}

// Messages whose groups are dealt over paths of different delay, with a
// little loss, jitter, parity now and then and some duplicates, from anywhere
// in the sequence space: what arrives whole is handed on intact and never
// after a newer message. Run under ASan.
TEST(UdpWindow, RandomPathsOfDifferentDelayNeverHandOnAnOlderMessage) {
    std::mt19937 random(20260611);
    std::size_t delivered_total = 0, sent_total = 0;
    for (int round = 0; round < 60; ++round) {
        window_fixture f;
        std::uint16_t sequence = static_cast<std::uint16_t>(random() & 0xFFF0);
        switch (round % 3) {
            case 0:
                sequence = 0;  // a new sender's first message, to a new window
                break;
            case 1:
                f.window.resume_after_silence();
                break;
            default:
                f.window.reset_window(random() & 0xFFF0);
                break;
        }
        const std::size_t paths = 1 + random() % 4;
        std::vector<std::uint64_t> delay(paths);
        for (auto& d : delay) d = random() % 3 == 0 ? 0 : random() % 600;  // in datagram times
        struct arrival {
            std::uint64_t at;
            bytes datagram;
        };
        std::vector<arrival> arrivals;
        std::vector<bytes> sent;
        std::uint64_t now = 0;
        std::size_t next_path = random() % paths;
        for (std::uint32_t m = 0; m < 60; ++m) {
            const std::size_t size = random() % 4 == 0 ? 21600 + random() % 200000 : 4 + random() % 8000;
            sent.push_back(numbered(m, size));
            for (const wire_group& g : encode(sent.back(), sequence, stream)) {
                const std::uint64_t path_delay = delay[next_path];
                next_path = (next_path + 1) % paths;
                for (int p = 0; p < 16; ++p) {
                    if ((p == 15 && random() % 2 == 0) || random() % 300 == 0) continue;  // no parity, or lost
                    arrivals.push_back({now + path_delay + random() % 3, g.datagrams[p]});
                    if (random() % 100 == 0) arrivals.push_back({now + path_delay + random() % 50, g.datagrams[p]});
                    ++now;
                }
            }
            now += random() % 40;
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const arrival& a, const arrival& b) { return a.at < b.at; });
        for (const arrival& a : arrivals) f.add(a.datagram);

        const auto order = indices(f.sink);
        const auto messages = f.sink.delivered();
        for (std::size_t k = 0; k < order.size(); ++k) {
            ASSERT_LT(order[k], sent.size()) << "round " << round;
            EXPECT_EQ(messages[k], sent[order[k]]) << "round " << round << " message " << order[k];
            if (k > 0) {
                EXPECT_GT(order[k], order[k - 1]) << "round " << round << ", " << paths << " paths";
            }
        }
        EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
        delivered_total += order.size();
        sent_total += sent.size();
    }
    // Not a figure to hold to: only that the streams were not all lost.
    EXPECT_GT(delivered_total, sent_total / 4);
}

// The order fuzzer's repro (udp_order): a message that comes clean, then one of two or three groups
// after a gap, datagram 0 of each of its groups lost, then another that loses datagrams, then a
// clean one. Whatever of them is handed on comes in order, and each that can be rebuilt (a parity
// datagram for each lost one) is: after a gap within the stream's next groups, within the reorder
// span, beyond it (a jump), or a silence.
TEST(UdpWindow, UdpOrderCleanThenGroupsWithoutTheirFirstAfterAGapThenLossy) {
    struct gap {
        const char* name;
        std::uint16_t numbers;  // a multiple of 16
        bool silence;
    };
    const gap gaps[] = {{"none", 0, false},
                        {"two groups", 32, false},
                        {"within the reorder span", 640, false},
                        {"beyond the reorder span", 3008, false},
                        {"a silence", 0, true}};
    for (const gap& g : gaps) {
        for (const std::size_t groups : {std::size_t(2), std::size_t(3)}) {
            for (const bool parity : {false, true}) {
                SCOPED_TRACE(std::string(g.name) + ", " + std::to_string(groups) + " groups" +
                             (parity ? ", parity" : ""));
                window_fixture f;
                std::uint16_t sequence = 0xFFA0;  // across the wrap
                f.add_message(encode(numbered(0, 3000), sequence, stream));
                sequence = static_cast<std::uint16_t>(sequence + g.numbers);
                if (g.silence) f.window.resume_after_silence();
                const auto second = encode(numbered(1, (groups - 1) * 21600 + 5000), sequence, stream);
                for (const wire_group& w : second)
                    for (int p = 1; p < (parity ? 16 : 15); ++p) f.add(w.datagrams[p]);
                const auto third = encode(numbered(2, 50000), sequence, stream);
                for (std::size_t k = 0; k < third.size(); ++k)
                    for (int p = 0; p < (parity ? 16 : 15); ++p)
                        if (p != static_cast<int>(3 + 5 * k)) f.add(third[k].datagrams[p]);
                f.add_message(encode(numbered(3, 3000), sequence, stream));
                std::vector<std::uint32_t> expected{0};
                if (parity) expected.insert(expected.end(), {1, 2});
                expected.push_back(3);
                EXPECT_EQ(indices(f.sink), expected);
                EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
            }
        }
    }
}

// A 1080p60 stream (60 pictures a second of 90 datagrams each: 5,400 datagrams a second) on a path
// whose delay goes from nothing to 1.2 s for 4 s and back, twice (a queue that fills and drains, a
// radio hop). When the delay rises nothing comes for 1.2 s (the receiver's silence); when it falls,
// the newer datagrams overtake the 1.2 s still held (about 6,500 datagrams), which then come among
// them. No message is handed on after a newer one, no more go missing than those the path held
// back each time (1.2 s, 72 pictures; the bound allows 84), and the account says that what came
// late was not lost: at least 95 % of what was sent arrived whole.
TEST(UdpWindow, APathDelayThatFallsBy1_2sAt1080p60KeepsTheOrderAndCostsOnlyTheHeldPictures) {
    constexpr int rate = 60;
    constexpr int pictures = 13 * rate;
    constexpr int datagrams = 90;  // six groups of 15
    constexpr std::int64_t held_ns = 1'200'000'000;
    const auto delayed = [](std::int64_t sent_ns) {
        const double s = static_cast<double>(sent_ns) / 1e9;
        return (s >= 1 && s < 5) || (s >= 7 && s < 11);
    };
    struct arrival {
        std::int64_t at_ns;
        int picture;
        int datagram;
    };
    std::vector<arrival> arrivals;
    std::mt19937 random(20270201);
    for (int f = 0; f < pictures; ++f) {
        // A picture's datagrams leave in a burst of 2 ms, a few ms after its time.
        const std::int64_t picture_ns = 1'000'000'000LL * f / rate + static_cast<std::int64_t>(random() % 6'000'000);
        for (int k = 0; k < datagrams; ++k) {
            const std::int64_t sent_ns = picture_ns + 2'000'000LL * k / datagrams;
            arrivals.push_back({sent_ns + (delayed(sent_ns) ? held_ns : 0), f, k});
        }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const arrival& a, const arrival& b) { return a.at_ns < b.at_ns; });

    window_fixture f;
    constexpr std::uint16_t first_sequence = 0xF000;  // across the wrap
    // A picture's datagrams are made when its first comes, and let go after its last.
    std::vector<std::vector<wire_group>> encoded(pictures);
    std::vector<int> left(pictures, datagrams);
    std::int64_t previous_ns = -1;
    for (const arrival& a : arrivals) {
        std::vector<wire_group>& groups = encoded[static_cast<std::size_t>(a.picture)];
        if (groups.empty()) {
            auto sequence = static_cast<std::uint16_t>(first_sequence + a.picture * 96);
            groups =
                encode(numbered(static_cast<std::uint32_t>(a.picture), 108001 + random() % 21599), sequence, stream);
        }
        // The receiver's decode thread tells the window of a silence after half a second.
        if (previous_ns >= 0 && a.at_ns - previous_ns > 500'000'000) f.window.resume_after_silence();
        previous_ns = a.at_ns;
        QEL_multicast::details::udp_packet* p = packet_of(groups[a.datagram / 15].datagrams[a.datagram % 15]);
        p->arrived_ns = 1'000'000'000 + a.at_ns;
        f.window.add_packet(p);
        if (--left[static_cast<std::size_t>(a.picture)] == 0) groups = {};
    }

    const std::vector<std::uint32_t> order = indices(f.sink);
    for (std::size_t k = 1; k < order.size(); ++k)
        ASSERT_GT(order[k], order[k - 1]) << "message " << order[k] << " handed on after " << order[k - 1];
    EXPECT_GE(order.size() + 2 * 84, static_cast<std::size_t>(pictures));
    EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
    EXPECT_GE(f.sink.accounted_whole * 100, f.sink.accounted_sent * 95)
        << f.sink.accounted_whole << " of " << f.sink.accounted_sent << " accounted whole";
}

// ---- datagrams of the stream's id that its sender did not send ----

// A stream of numbered messages as its sender sends them, positions 0 to 14 of each group in order,
// and where each message's datagrams begin.
struct real_stream {
    std::vector<bytes> datagrams;
    std::vector<std::size_t> message_begins;

    void append(std::uint16_t& sequence, std::uint32_t first_index, std::uint32_t count,
                const std::function<std::size_t()>& size) {
        for (std::uint32_t m = 0; m < count; ++m) {
            message_begins.push_back(datagrams.size());
            for (const wire_group& g : encode(numbered(first_index + m, size()), sequence, stream))
                for (int p = 0; p < 15; ++p) datagrams.push_back(g.datagrams[p]);
        }
    }
};

std::uint16_t sequence_of(const bytes& datagram) { return wire::read_sequence(datagram.data()); }

// A datagram no sender wrote, of the stream's id and valid in form: `length` payload bytes (a
// parity datagram takes at least the room of its total), and the first flag where its position
// may carry it.
bytes forged(std::uint16_t sequence, std::size_t length, bool first) {
    const bool parity = wire::group_position(sequence) == wire::parity_position;
    const std::size_t payload =
        parity ? std::clamp<std::size_t>(length, 11, 11 + wire::max_payload) : std::min(length, wire::max_payload);
    bytes d(wire::header_size + payload, 0xA5);
    const bool may_be_first = parity || wire::group_position(sequence) == 0;
    wire::write_header(d.data(),
                       {sequence, static_cast<std::uint8_t>(first && may_be_first ? wire::flag_first : 0), stream});
    return d;
}

std::vector<std::uint32_t> count_up(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// A host that learnt the stream's id sends a datagram of it now and then, far from where the
// stream is: past the window's end (the window used to shift for it, and the real datagrams behind
// the new base were dropped as late), beyond two windows (it used to re-base the window), ahead
// but inside the window (where it would take the place of a datagram still to come), far behind,
// half the sequence space away; a data or a parity datagram, one that says it begins a message.
// However often one comes (here among every message), the stream loses nothing, and the account
// holds what the sender sent, not the forged jumps. The same where the forged datagram is the
// first of all, or the first after a silence.
TEST(UdpWindow, AForgedDatagramFarFromTheStreamCostsNothing) {
    enum class when { among_every_message, first_of_all, first_after_a_silence };
    struct forgery {
        const char* name;
        int offset;  // from the newest real sequence number sent
        unsigned position;
        bool first;
        when at;
    };
    const forgery rows[] = {
        {"12,000 ahead", 12000, 3, false, when::among_every_message},
        {"just past the window", 8200, 0, true, when::among_every_message},
        {"beyond two windows", 20000, 5, false, when::among_every_message},
        {"ahead, inside the window", 3000, 2, false, when::among_every_message},
        {"half the sequence space away", 32768, 0, true, when::among_every_message},
        {"far behind", -12000, 6, false, when::among_every_message},
        {"a parity datagram far ahead", 12000, 15, true, when::among_every_message},
        {"first of all", 12000, 0, true, when::first_of_all},
        {"first after a silence", 12000, 0, true, when::first_after_a_silence},
        {"first after a silence, far behind", -20000, 4, false, when::first_after_a_silence},
    };
    constexpr std::uint32_t messages = 40;
    for (const forgery& r : rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 random(17);
        real_stream s;
        std::uint16_t sequence = 0x2000;
        s.append(sequence, 0, messages, [&] { return 4 + random() % 40000; });
        window_fixture f;
        const std::size_t silence_at = r.at == when::first_after_a_silence ? s.message_begins[messages / 2] : 0;
        std::uint16_t newest = sequence_of(s.datagrams[0]);
        std::uint16_t segment_first = newest;
        std::uint64_t sent = 0;
        auto forge = [&] {
            const auto at = static_cast<std::uint16_t>(wire::group_base(static_cast<std::uint16_t>(newest + r.offset)) +
                                                       r.position);
            f.add(forged(at, 64, r.first));
        };
        for (std::size_t i = 0; i < s.datagrams.size(); ++i) {
            const bool begins =
                std::find(s.message_begins.begin(), s.message_begins.end(), i) != s.message_begins.end();
            if (i == 0 && r.at == when::first_of_all) forge();
            if (i > 0 && i == silence_at) {
                sent += static_cast<std::uint16_t>(newest - segment_first);
                f.window.resume_after_silence();
                forge();
                segment_first = sequence_of(s.datagrams[i]);
            }
            if (r.at == when::among_every_message && !begins && i > 0 &&
                std::find(s.message_begins.begin(), s.message_begins.end(), i - 5) != s.message_begins.end())
                forge();
            f.add(s.datagrams[i]);
            newest = sequence_of(s.datagrams[i]);
        }
        sent += static_cast<std::uint16_t>(newest - segment_first);
        EXPECT_EQ(indices(f.sink), count_up(0, messages));
        EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
        EXPECT_EQ(f.sink.accounted_sent, sent);
    }
}

// A real stream with forged datagrams of its id among it, now and then two or three in a row with
// consecutive sequence numbers, anywhere beyond the reorder span from it, ahead or behind, of
// every position and length; in half the rounds a silence, after which forged ones come first.
// Every real message arrives, in order, and the account holds what the sender sent. Run under ASan.
TEST(UdpWindow, RandomForgedDatagramsAmongARealStreamCostNoMessage) {
    std::mt19937 random(20260917);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        constexpr std::uint32_t messages = 80;
        real_stream s;
        auto sequence = static_cast<std::uint16_t>(random() & 0xFFF0);
        const std::size_t largest = random() % 3 == 0 ? 100000 : 20000;
        s.append(sequence, 0, messages, [&] { return 4 + random() % largest; });
        window_fixture f;
        if (round % 3 == 0) f.window.reset_window(random() & 0xFFF0);
        const std::size_t silence_at = round % 2 ? s.message_begins[1 + random() % (messages - 1)] : 0;
        std::uint16_t newest = sequence_of(s.datagrams[0]);
        std::uint16_t segment_first = newest;
        std::uint64_t sent = 0;
        std::size_t forgeries = 0;
        auto forge = [&] {
            const auto away = static_cast<std::uint16_t>(udp_window::reorder_span + 1 +
                                                         random() % (65536 - 2 * udp_window::reorder_span - 1));
            auto at = static_cast<std::uint16_t>(newest + away);
            const std::size_t burst = 1 + random() % 3;
            for (std::size_t k = 0; k < burst; ++k, ++at) f.add(forged(at, random() % 1500, random() % 2 == 0));
            forgeries += burst;
        };
        for (std::size_t i = 0; i < s.datagrams.size(); ++i) {
            if (i > 0 && i == silence_at) {
                sent += static_cast<std::uint16_t>(newest - segment_first);
                f.window.resume_after_silence();
                forge();
                segment_first = sequence_of(s.datagrams[i]);
            }
            if (random() % 40 == 0) forge();
            f.add(s.datagrams[i]);
            newest = sequence_of(s.datagrams[i]);
        }
        sent += static_cast<std::uint16_t>(newest - segment_first);
        ASSERT_GT(forgeries, 0u);
        EXPECT_EQ(indices(f.sink), count_up(0, messages));
        EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
        EXPECT_EQ(f.sink.accounted_sent, sent);
    }
}

// ---- strays that the sender's continuing numbering contradicts ----

// A stream of numbered messages of picture-like sizes, as real_stream, with the messages kept so
// that what is handed on can be compared byte for byte.
struct checked_stream {
    real_stream s;
    std::vector<bytes> messages;

    checked_stream(std::uint16_t& sequence, std::uint32_t count, std::mt19937& random) {
        for (std::uint32_t m = 0; m < count; ++m) {
            const std::size_t size = random() % 4 == 0 ? 21600 + random() % 150000 : 4 + random() % 20000;
            messages.push_back(numbered(m, size));
            s.message_begins.push_back(s.datagrams.size());
            for (const wire_group& g : encode(messages.back(), sequence, stream))
                for (int p = 0; p < 15; ++p) s.datagrams.push_back(g.datagrams[p]);
        }
    }
};

// Every message handed on is one the sender sent, whole and unchanged, in rising order; returns
// how many.
std::size_t expect_only_genuine(qel::test::recording_sink& sink, const std::vector<bytes>& sent) {
    const auto order = indices(sink);
    const auto got = sink.delivered();
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] >= sent.size() || got[k] != sent[order[k]]) {
            ADD_FAILURE() << "message " << k << " (numbered " << order[k] << ") is not one the sender sent";
            continue;
        }
        if (k > 0) {
            EXPECT_GT(order[k], order[k - 1]);
        }
    }
    EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
    return order.size();
}

// A host that sends as the sender (its address, its stream's id) puts datagrams of valid form
// among the stream, each where the window once let it do harm; the stream goes on after each.
// A burst of 8 or 4 datagrams 12,000 ahead between two pictures confirmed a jump away from the
// stream (every few pictures: the stream was lost); nine datagrams 1,024 ahead of one another
// walked the stream's newest past the window's end; a datagram within the reorder span took the
// place of the genuine datagram that came later (handed on inside its message, or that message
// lost), one at the last position of a group too, whose other 14 complete the count; one just
// ahead, in line, took the place of the genuine datagram that then came as the stream's next and
// the message was lost with neither. Every message arrives, unchanged, and the account holds what
// the sender sent: nothing of the strays' numbers.
TEST(UdpWindow, StraysThatTheSendersNumberingContradictsCostNothing) {
    struct stray_row {
        const char* name;
        // Between messages (before a message's first datagram) or in the middle of one.
        bool between_messages;
        // Every how many messages.
        std::uint32_t every;
        // The strays' numbers, from the newest the stream sent.
        std::vector<int> offsets;
    };
    const auto burst = [](int from, int count) {
        std::vector<int> out;
        for (int k = 0; k < count; ++k) out.push_back(from + k);
        return out;
    };
    const auto strides = [](int stride, int count) {
        std::vector<int> out;
        for (int k = 1; k <= count; ++k) out.push_back(stride * k);
        return out;
    };
    const stray_row rows[] = {
        {"a burst of 8, 12,000 ahead, between pictures", true, 6, burst(12000, 8)},
        {"a burst of 4, 12,000 ahead, between pictures", true, 3, burst(12000, 4)},
        {"a burst of 8, 12,000 ahead, within a picture", false, 5, burst(12000, 8)},
        {"a burst of 12, half the sequence space away", true, 4, burst(32768, 12)},
        {"two bursts of 8, 12,000 and 24,000 ahead", true, 5,
         [&] {
             auto b = burst(12000, 8);
             for (int o : burst(24000, 8)) b.push_back(o);
             return b;
         }()},
        {"nine 1,024 ahead of one another", true, 4, strides(1024, 9)},
        {"nine 1,024 ahead of one another, within a picture", false, 4, strides(1024, 9)},
        {"one 1,000 ahead, within the reorder span", false, 2, {1000}},
        {"one 200 ahead, within the reorder span", false, 1, {200}},
        {"one at a group's last position, within the reorder span", false, 1, {0}},
        {"a burst of 8, 500 ahead", true, 3, burst(500, 8)},
        // In line (in the newest's group or the next), ahead of the sender's own, which then comes
        // as the stream's very next number.
        {"one 5 ahead, in its group", false, 1, {5}},
        {"one 20 ahead, in the next group", false, 1, {20}},
        {"two in line, 3 and 17 ahead", false, 2, {3, 17}},
    };
    constexpr std::uint32_t messages = 60;
    for (const stray_row& r : rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 random(20270101);
        std::uint16_t sequence = 0x3000;
        const checked_stream c(sequence, messages, random);
        window_fixture f;
        std::uint16_t newest = sequence_of(c.s.datagrams[0]);
        const std::uint16_t first = newest;
        std::uint32_t message = 0;
        for (std::size_t i = 0; i < c.s.datagrams.size(); ++i) {
            const bool begins = message < messages && c.s.message_begins[message] == i;
            if (begins) ++message;
            // The stream goes on after each (a stray just ahead of the last message would be
            // beyond what the sender sent).
            const bool now = i > 0 && message % r.every == 0 && message < messages &&
                             (r.between_messages ? begins : c.s.message_begins[message - 1] + 7 == i);
            if (now) {
                for (const int offset : r.offsets) {
                    // "a group's last position": the last of the group after the next one.
                    const auto at = offset == 0 ? static_cast<std::uint16_t>(wire::group_base(newest) + 16 + 16 + 14)
                                                : static_cast<std::uint16_t>(newest + offset);
                    f.add(forged(at, 1440, false));
                }
            }
            f.add(c.s.datagrams[i]);
            newest = sequence_of(c.s.datagrams[i]);
        }
        EXPECT_EQ(expect_only_genuine(f.sink, c.messages), messages);
        EXPECT_EQ(f.sink.accounted_sent, static_cast<std::uint16_t>(newest - first));
    }
}

// A datagram no sender wrote, held on probation far from the stream, where the sender then goes
// (it started its numbering again, or its stream came back after a long loss): the datagrams that
// confirm the place are the sender's, and the stray among them, at a number the sender sends too,
// is not handed on inside the sender's message, whether it came before the sender's datagram of
// that number or after it, at the run's first datagram or among it. After a silence the same. A
// strangers' run of a few in a row there, which the sender's datagrams then come to, neither takes
// their place nor costs their message: theirs go on as a run of their own.
TEST(UdpWindow, AStrayOnProbationWhereTheStreamGoesIsNotHandedOn) {
    struct row {
        const char* name;
        bool silence;
        // Where the strays lie (one after another from there), from the first datagram of the
        // new place; and whether they come before the new place's first datagram or right after
        // the one of that number.
        int offset;
        bool after_its_twin;
        int strays;
        // Whether a message may be lost where a stray made its number contested.
        bool may_lose;
    };
    const row rows[] = {
        {"where the restarted numbering's fifth datagram goes, before it", false, 5, false, 1, false},
        {"at the new place's first datagram, before it", false, 0, false, 1, false},
        {"a group on, before the new place", false, 17, false, 1, false},
        {"after its twin", false, 3, true, 1, false},
        {"after a silence, before the new place", true, 5, false, 1, false},
        {"after a silence, after its twin", true, 2, true, 1, false},
        {"a strangers' run of three where the new place begins, before it", false, 0, false, 3, false},
        {"a strangers' run of four from its third datagram, before it", false, 2, false, 4, false},
        {"after a silence, a strangers' run of three where the stream goes on", true, 0, false, 3, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 random(5);
        std::uint16_t sequence = 0x1000;
        const checked_stream before(sequence, 10, random);
        sequence = 0x7000;
        checked_stream after(sequence, 30, random);
        window_fixture f;
        for (const bytes& d : before.s.datagrams) f.add(d);
        if (r.silence) f.window.resume_after_silence();
        const auto stray_at = static_cast<std::uint16_t>(0x7000 + r.offset);
        const auto add_strays = [&] {
            for (int k = 0; k < r.strays; ++k)
                f.add(forged(static_cast<std::uint16_t>(stray_at + k), 1440, r.offset + k == 0));
        };
        if (!r.after_its_twin) add_strays();
        for (const bytes& d : after.s.datagrams) {
            f.add(d);
            if (r.after_its_twin && sequence_of(d) == stray_at) add_strays();
        }
        auto sent = before.messages;
        // The second numbering's messages are numbered from 0 too: renumber them after the first.
        std::vector<std::uint32_t> got = indices(f.sink);
        const auto delivered = f.sink.delivered();
        std::size_t k = 0;
        for (; k < got.size() && k < before.messages.size() && delivered[k] == before.messages[got[k]]; ++k) {}
        EXPECT_EQ(k, before.messages.size()) << "the first numbering's messages";
        std::size_t from_after = 0;
        for (; k < got.size(); ++k, ++from_after) {
            ASSERT_LT(got[k], after.messages.size());
            EXPECT_EQ(delivered[k], after.messages[got[k]]) << "message " << got[k] << " of the new numbering";
        }
        EXPECT_GE(from_after + (r.may_lose ? 1 : 0), after.messages.size());
        EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
    }
}

// The same hosts at random: a real stream of picture-like messages, and among it now and then a
// burst of 1 to 12 datagrams of valid form from the sender's own address, far from the stream
// (ahead or behind, anywhere beyond the reorder span) or within the reorder span but not in line
// with the stream, of any position, length and first flag; now and then two bursts at once, and
// now and then a silence, after which a burst comes first. Every message arrives unchanged, in
// order. In half the rounds strays also land in line with the stream (just ahead of it, or on
// numbers it already sent): those cannot be told from the sender's and may cost their message,
// but none is handed on inside one. Run under ASan.
TEST(UdpWindow, RandomStraysFromTheSendersAddressNeverReachAMessage) {
    std::mt19937 random(20270102);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool in_line_strays = round % 2 == 1;
        constexpr std::uint32_t messages = 60;
        auto sequence = static_cast<std::uint16_t>(random() & 0xFFF0);
        const checked_stream c(sequence, messages, random);
        window_fixture f;
        if (round % 3 == 0) f.window.reset_window(random() & 0xFFF0);
        std::uint16_t newest = sequence_of(c.s.datagrams[0]);
        std::size_t strays = 0, in_line = 0, silences = 0;
        auto forge_burst = [&] {
            int offset;
            switch (random() % (in_line_strays ? 4 : 3)) {
                case 0:  // far
                    offset = static_cast<int>(udp_window::reorder_span + 1 +
                                              random() % (65536 - 2 * udp_window::reorder_span - 1));
                    break;
                case 1:  // within the reorder span, beyond the next group: early
                    offset = static_cast<int>(33 + random() % (udp_window::reorder_span - 33 - 12));
                    break;
                case 2:  // far behind
                    offset = -static_cast<int>(9000 + random() % 20000);
                    break;
                default:  // in line: the stream's next, or numbers already sent
                    offset = static_cast<int>(random() % 40) - 20;
                    ++in_line;
                    break;
            }
            const std::size_t count = 1 + random() % 12;
            for (std::size_t k = 0; k < count; ++k)
                f.add(forged(static_cast<std::uint16_t>(newest + offset + static_cast<int>(k)), random() % 1500,
                             random() % 2 == 0));
            strays += count;
        };
        for (std::size_t i = 0; i < c.s.datagrams.size(); ++i) {
            if (i > 0 && random() % 500 == 0) {
                f.window.resume_after_silence();
                ++silences;
                forge_burst();
            }
            if (random() % 40 == 0) {
                forge_burst();
                if (random() % 4 == 0) forge_burst();
            }
            f.add(c.s.datagrams[i]);
            newest = sequence_of(c.s.datagrams[i]);
        }
        ASSERT_GT(strays, 0u);
        const std::size_t delivered = expect_only_genuine(f.sink, c.messages);
        // A silence costs the message it fell in, and a burst placed there the next one, as at
        // the stream's start (before a message was handed on there is no place to keep); a
        // stray in line its message, or two where a burst spans them.
        EXPECT_GE(delivered + 2 * (silences + 1) + 2 * in_line, messages);
    }
}

// A sender whose datagrams leave by two of its addresses in turn (a NAT with a pool of them): those
// from the address the receiver does not know it by are taken where they go on with the numbering
// (the receiver asks the window, continues(), before it hands them on, flagged). Every message
// arrives, the switch falling within messages too; and where both addresses send a datagram of
// one number, the one from the sender's address is believed, whichever comes first.
TEST(UdpWindow, DatagramsFromTheSendersOtherAddressGoOnWithItsNumberingAndGiveWayToItsOwn) {
    std::mt19937 random(20270103);
    std::uint16_t sequence = 0xFF00;  // across the wrap
    const checked_stream c(sequence, 80, random);
    window_fixture f;
    const auto add = [&](const bytes& d, bool other_address) {
        QEL_multicast::details::udp_packet* p = packet_of(d);
        p->only_if_it_continues = other_address;
        f.window.add_packet(p);
    };
    // The other address takes over every 100 datagrams, wherever that falls.
    std::size_t taken_from_other = 0;
    for (std::size_t i = 0; i < c.s.datagrams.size(); ++i) {
        const bool other_address = (i / 100) % 2 == 1;
        const std::uint16_t at = sequence_of(c.s.datagrams[i]);
        if (other_address) {
            if (!f.window.continues(at)) continue;  // as the receiver drops it
            ++taken_from_other;
        }
        // While the sender's own address sends, now and then its other address (or a stranger
        // there) sends a datagram no sender wrote, at a number the sender's address sends just
        // after, or just sent. (Two from the other address alike cannot be told apart.)
        const bool forge = !other_address && f.window.continues(at);
        if (forge && i % 37 == 5) add(forged(at, 700, false), true);
        add(c.s.datagrams[i], other_address);
        if (forge && i % 41 == 7) add(forged(at, 700, false), true);
    }
    EXPECT_GT(taken_from_other, c.s.datagrams.size() / 3);
    EXPECT_EQ(expect_only_genuine(f.sink, c.messages), c.messages.size());

    // What continues the numbering: the next two groups ahead, 128 behind; nothing without a place.
    window_fixture g;
    EXPECT_FALSE(g.window.continues(0));
    sequence = 0x4000;
    g.add_message(encode(numbered(0, 100), sequence, stream));
    const std::uint16_t newest = 0x4000 + 14;
    for (const auto& [offset, expected] : std::vector<std::pair<int, bool>>{
             {1, true}, {32, true}, {33, false}, {500, false}, {0, true}, {-128, true}, {-129, false}, {-9000, false}})
        EXPECT_EQ(g.window.continues(static_cast<std::uint16_t>(newest + offset)), expected) << offset;
}

// While the sender's datagrams come from its other address (taken only where they go on with its
// numbering), a burst of strays with its own address far from the stream confirms a jump: the
// sender's datagrams from the other address go on with the numbering of the place the jump left,
// and so are taken, and undo the jump. Not a message is lost, whether the burst falls between
// pictures or within one, however far it lies.
TEST(UdpWindow, AJumpThatStraysConfirmedIsUndoneByTheSendersOtherAddress) {
    struct row {
        const char* name;
        bool between_messages;
        int offset;
    };
    const row rows[] = {
        {"a burst of 8, 12,000 ahead, between pictures", true, 12000},
        {"a burst of 8, 12,000 ahead, within a picture", false, 12000},
        {"a burst of 8, 20,000 behind, between pictures", true, -20000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::mt19937 random(20270104);
        std::uint16_t sequence = 0x5000;
        const checked_stream c(sequence, 60, random);
        window_fixture f;
        std::uint32_t message = 0;
        std::uint16_t newest = 0;
        std::size_t bursts = 0;
        for (std::size_t i = 0; i < c.s.datagrams.size(); ++i) {
            const bool begins = message < c.s.message_begins.size() && c.s.message_begins[message] == i;
            if (begins) ++message;
            // The other address from the tenth message to the fiftieth.
            const bool other_address = message > 10 && message <= 50;
            const bool now = other_address && message % 8 == 0 &&
                             (r.between_messages ? begins : c.s.message_begins[message - 1] + 7 == i);
            if (now) {
                for (int k = 0; k < 8; ++k)
                    f.add(forged(static_cast<std::uint16_t>(newest + r.offset + k), 1440, k == 0));
                ++bursts;
            }
            const std::uint16_t at = sequence_of(c.s.datagrams[i]);
            // As the receiver does: from the other address, only what continues the numbering.
            if (other_address && !f.window.continues(at)) continue;
            QEL_multicast::details::udp_packet* p = packet_of(c.s.datagrams[i]);
            p->only_if_it_continues = other_address;
            f.window.add_packet(p);
            newest = at;
        }
        ASSERT_GT(bursts, 3u);
        EXPECT_EQ(expect_only_genuine(f.sink, c.messages), c.messages.size());
    }
}

// A sender that starts its numbering again elsewhere while its stream goes on (no silence between):
// ahead past the window, beyond two windows, behind, back to 0, across the wrap; and after a
// silence. The tail of its last message under the old numbering comes late, among the first
// datagrams of the new one. The window follows the new numbering within a second of a 1080p60
// stream (about 6,000 datagrams a second; here within ten pictures of about 100 datagrams), every
// message after that arrives, and the old numbering's late datagrams do not pull it back.
TEST(UdpWindow, ASenderThatRestartedItsNumberingIsFollowedWithinASecond) {
    struct restart {
        const char* name;
        std::uint16_t from, to;  // multiples of 16
        bool silence;
    };
    const restart rows[] = {
        {"ahead past the window", 1008, 13008, false},
        {"beyond two windows", 1008, 30000, false},
        {"behind", 20000, 8000, false},
        {"back to 0", 30000, 0, false},
        {"across the wrap", 60000, 96, false},
        {"back to 0 after a silence", 30000, 0, true},
    };
    constexpr std::uint32_t before = 20, after = 60;
    constexpr std::size_t picture = 144000;  // about 100 datagrams, as a 1080p60 picture
    constexpr std::size_t late_tail = 10;
    for (const restart& r : rows) {
        SCOPED_TRACE(r.name);
        real_stream old_numbering, new_numbering;
        std::uint16_t sequence = r.from;
        old_numbering.append(sequence, 0, before, [] { return picture; });
        sequence = r.to;
        new_numbering.append(sequence, before, after, [] { return picture; });
        window_fixture f;
        const std::size_t on_time = old_numbering.datagrams.size() - late_tail;
        for (std::size_t i = 0; i < on_time; ++i) f.add(old_numbering.datagrams[i]);
        if (r.silence) f.window.resume_after_silence();
        std::size_t late = on_time;
        for (std::size_t i = 0; i < new_numbering.datagrams.size(); ++i) {
            f.add(new_numbering.datagrams[i]);
            if (i % 2 == 1 && late < old_numbering.datagrams.size()) f.add(old_numbering.datagrams[late++]);
        }
        const std::vector<std::uint32_t> got = indices(f.sink);
        const auto first_new = std::find_if(got.begin(), got.end(), [](std::uint32_t i) { return i >= before; });
        if (first_new == got.end()) {
            ADD_FAILURE() << "nothing of the new numbering arrived";
            continue;
        }
        EXPECT_LE(*first_new, before + 10);
        EXPECT_EQ(std::vector<std::uint32_t>(first_new, got.end()), count_up(*first_new, before + after));
        const auto old_ones = std::vector<std::uint32_t>(got.begin(), first_new);
        EXPECT_GE(old_ones.size(), before - 1u);
        EXPECT_TRUE(std::is_sorted(old_ones.begin(), old_ones.end()));
        EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
    }
}

// What the sender sent and what of it arrived whole, as the window accounts it to the sink: the
// sequence numbers the stream moved past from the first datagram seen, and 16 for each group of a
// message handed on. Datagrams are lost at random (a message short of two datagrams of a group,
// or of one where no parity came, is lost as a whole) and some come twice.
TEST(UdpWindow, AccountsWhatTheSenderSentAndWhatArrivedWhole) {
    std::mt19937 random(20260701);
    for (int round = 0; round < 40; ++round) {
        window_fixture f;
        auto sequence = static_cast<std::uint16_t>(random() & 0xFFF0);
        f.window.reset_window(sequence);
        std::optional<std::uint16_t> first_seen;
        std::uint64_t whole = 0;
        std::size_t whole_messages = 0;
        const int loss_per_mille = static_cast<int>(random() % 60);
        auto add = [&](const bytes& d) {
            f.add(d);
            if (!first_seen) first_seen = wire::read_sequence(d.data());
        };
        for (int m = 0; m < 60; ++m) {
            const std::size_t size = 1 + random() % (random() % 3 == 0 ? 120000 : 20000);
            const auto groups = encode(pattern(size, random()), sequence, stream);
            bool arrives = true;
            for (const wire_group& g : groups) {
                const bool with_parity = random() % 2 == 0;
                int lost = 0;
                for (int p = 0; p < 15; ++p) {
                    if (static_cast<int>(random() % 1000) < loss_per_mille) {
                        ++lost;
                        continue;
                    }
                    add(g.datagrams[p]);
                    if (random() % 50 == 0) add(g.datagrams[p]);
                }
                if (with_parity) add(g.datagrams[15]);
                if (lost > (with_parity ? 1 : 0)) arrives = false;
            }
            if (!arrives) continue;
            whole += 16 * groups.size();
            ++whole_messages;
        }
        // A last whole message hands the account on.
        const auto last = encode(pattern(100, 1), sequence, stream);
        f.add_group(last[0]);
        whole += 16;
        ++whole_messages;
        SCOPED_TRACE("loss per mille " + std::to_string(loss_per_mille));
        ASSERT_TRUE(first_seen.has_value());
        EXPECT_EQ(f.sink.delivered().size(), whole_messages);
        EXPECT_EQ(f.sink.accounted_whole, whole);
        // Up to the last message's position 14.
        EXPECT_EQ(f.sink.accounted_sent, static_cast<std::uint16_t>(sequence - 2 - *first_seen));
    }
}

// Sequence numbers skipped while datagrams keep coming count as sent; those a silence took do
// not (whether the sender paused or the path stopped is for the owner to judge, by time). A sender
// that started its numbers again far away, datagrams that come again, and one older than the
// newest count nothing; a stream that loses every message is accounted for all the same.
TEST(UdpWindow, AccountsGapsSilencesRestartsAndStreamsThatLoseEverything) {
    struct account_case {
        const char* name;
        std::uint16_t second_at;  // where the second whole message starts
        bool silence;             // a silence before it
        bool repeat_first;        // the first message's datagrams again after it
        std::uint64_t sent;
    };
    const account_case cases[] = {
        {"the next message follows", 16, false, false, 16 + 14},
        {"a silence that took 100 groups", 16 * 101, true, false, 14 + 14},
        {"100 groups lost without a silence", 16 * 101, false, false, 16 * 101 + 14},
        {"a sender that started again far ahead", 20000, false, false, 14 + 14},
        {"a sender that started again after a silence", 40000, true, false, 14 + 14},
        {"the first message again", 16, false, true, 16 + 14},
    };
    for (const account_case& c : cases) {
        SCOPED_TRACE(c.name);
        window_fixture f;
        std::uint16_t sequence = 0;
        f.add_message(encode(pattern(100, 1), sequence, stream));
        if (c.silence) f.window.resume_after_silence();
        sequence = c.second_at;
        const auto second = encode(pattern(100, 2), sequence, stream);
        f.add_message(second);
        if (c.repeat_first) {
            std::uint16_t again = 0;
            f.add_message(encode(pattern(100, 1), again, stream));
        }
        EXPECT_EQ(f.sink.delivered().size(), 2u);
        EXPECT_EQ(f.sink.accounted_whole, 32u);
        EXPECT_EQ(f.sink.accounted_sent, c.sent);
    }

    window_fixture f;
    std::uint16_t sequence = 0;
    for (int m = 0; m < 40; ++m) {
        auto groups = encode(pattern(20000, m), sequence, stream);
        groups[0].datagrams[7].clear();  // lost
        for (int p = 0; p < 15; ++p)
            if (!groups[0].datagrams[p].empty()) f.add(groups[0].datagrams[p]);
    }
    EXPECT_TRUE(f.sink.delivered().empty());
    EXPECT_EQ(f.sink.accounted_whole, 0u);
    EXPECT_GE(f.sink.accounted_sent + udp_window::account_every, 40u * 16 - 2);
}

// Random datagrams, and valid streams mutated at random, must never crash or
// reach the sink with a broken message protocol, whether the window is in a
// stream, holds a jump on probation, or starts again after a silence. Run
// under ASan.
TEST(UdpWindow, RandomInputIsHandledSafely) {
    std::mt19937 random(20261214);
    for (int round = 0; round < 40; ++round) {
        window_fixture f;
        std::uint16_t sequence = static_cast<std::uint16_t>(random() & 0xFFF0);
        f.window.reset_window(sequence);
        for (int m = 0; m < 30; ++m) {
            if (random() % 8 == 0) f.window.resume_after_silence();
            // Now and then the numbering goes on somewhere else.
            if (random() % 10 == 0) sequence = static_cast<std::uint16_t>(random() & 0xFFF0);
            const std::size_t size = 1 + random() % (random() % 4 == 0 ? 70000 : 3000);
            auto groups = encode(pattern(size, random()), sequence, stream);
            for (auto& g : groups) {
                for (int p = 0; p < 16; ++p) {
                    bytes d = g.datagrams[p];
                    switch (random() % 12) {
                        case 0:
                            continue;  // lost
                        case 1:
                            d[random() % d.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
                            break;
                        case 2:
                            d.resize(random() % (QEL_multicast::udp::max_parity_datagram + 1));
                            break;
                        case 3:
                            f.add(d);
                            break;  // duplicated
                        default:
                            break;
                    }
                    if (d.size() < QEL_multicast::udp::header_size) continue;  // the receiver drops these
                    f.add(d);
                }
            }
            // Pure noise in and around the window.
            for (int k = 0; k < 20; ++k) {
                bytes noise(QEL_multicast::udp::header_size + random() % 1452);
                for (auto& b : noise) b = static_cast<std::uint8_t>(random());
                noise[2] &= 3;
                if (random() % 2) {
                    const auto s = static_cast<std::uint16_t>(f.window.base() + random() % 9000);
                    noise[0] = static_cast<std::uint8_t>(s);
                    noise[1] = static_cast<std::uint8_t>(s >> 8);
                }
                f.add(noise);
            }
        }
        EXPECT_TRUE(f.sink.faults.empty()) << f.sink.faults.front();
    }
}

}  // namespace
