/*
 * Checks how packetize cuts messages into groups of fifteen datagrams, what a hello looks like
 * before and after scrambling, and that a batch keeps datagram borders on a real socket. In the
 * cutting tests a range_list feeds the packetizer, and lengths_of walks the resulting groups to
 * recover the datagram lengths and the bytes, which are compared with the input. Pieces are
 * pointers and lengths, so the source bytes must stay alive until they have been read back.
 */
#include "network/udp/udp_format.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "network/scramble.h"
#include "network/udp/udp_send.h"
#include "network/udp/udp_wire.h"

namespace {

using namespace qel::test::udp;
using packetize = QEL_multicast::send::packetize;

// Answers the packetizer's requests from a table. A null range marks the end of an item, and an
// item without ranges ends the whole list; requests beyond the table are counted, so a test can
// tell whether reading stopped at the empty item.
struct range_list {
    std::vector<std::vector<std::pair<const std::uint8_t*, std::uint64_t>>> items;
    int reads_past_end = 0;

    std::pair<const void*, std::uint64_t> operator()(std::uint64_t item, std::uint64_t range) {
        if (item >= items.size()) {
            ++reads_past_end;
            return {nullptr, 0};
        }
        if (range >= items[item].size()) return {nullptr, 0};
        return items[item][range];
    }
};

// Payload lengths of every datagram, group by group, and the bytes they carry.
std::vector<std::vector<std::uint64_t>> lengths_of(const packetize::send_message_t& m, bytes& content) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const packetize::group_t* g = m.first_group; g != nullptr; g = g->next) {
        out.emplace_back();
        for (const auto& d : g->datagrams) {
            std::uint64_t length = 0;
            for (std::uint32_t i = 0; i < d.piece_count; ++i) {
                EXPECT_GT(d.pieces[i].length, 0u) << "an empty piece";
                // Bytes are appended in datagram order, so the caller passes an empty buffer when
                // it wants to compare the content with the message.
                content.insert(content.end(), d.pieces[i].data, d.pieces[i].data + d.pieces[i].length);
                length += d.pieces[i].length;
            }
            out.back().push_back(length);
        }
    }
    return out;
}

TEST(UdpFormat, CutTable) {
    using L = std::vector<std::uint64_t>;
    struct row {
        std::uint64_t n;
        std::vector<L> groups;
    };
    // 15 datagrams of 1440 bytes hold 21600, the most that the rows below put in one group.
    const L full(15, 1440);
    // Ten bytes go one to a datagram, and the remaining five datagrams of the group are still
    // there with length 0.
    L tenth(15, 0);
    for (int i = 0; i < 10; ++i) tenth[i] = 1;
    L one(15, 0);
    one[0] = 1;
    // One byte more than a full group makes two nearly equal groups: 14 * 721 + 707 = 10801 and 15
    // * 720 = 10800, together 21601. The shortfall is in the last datagram.
    L first_of_two(15, 721);
    first_of_two[14] = 707;
    const row rows[] = {
        {1, {one}}, {10, {tenth}}, {21600, {full}}, {21601, {first_of_two, L(15, 720)}}, {43200, {full, full}},
    };
    for (const row& r : rows) {
        const bytes message = pattern(r.n, 1);
        range_list source;
        source.items = {{{message.data(), message.size()}}};
        packetize cut;
        const auto& out = cut(source);
        ASSERT_EQ(out.size(), 1u);
        bytes content;
        EXPECT_EQ(lengths_of(*out[0], content), r.groups) << r.n;
        EXPECT_EQ(content, message);
        EXPECT_EQ(out[0]->size, r.n);
        EXPECT_EQ(out[0]->group_count, r.groups.size());
        // The expected count is the message plus the first, longest datagram length of each group
        // once more: for 21601 bytes, 21601 + 721 + 720 = 23042.
        std::uint64_t wire = r.n;
        for (const auto& g : r.groups) wire += g[0];
        EXPECT_EQ(out[0]->wire_bytes, wire) << r.n;
    }
}

TEST(UdpFormat, PacketizedMessagesKeepTheirBytesAndTheLengthRules) {
    std::mt19937_64 random(99);
    packetize cut;
    for (int round = 0; round < 80; ++round) {
        // Never zero, as an empty item would end the list. The last ten rounds allow up to 2000000
        // bytes, enough for many groups.
        const std::uint64_t n = 1 + random() % (round < 70 ? 50000 : 2000000);
        const bytes message = pattern(n, round);
        // Up to three ranges, like header, info header and payload.
        std::uint64_t a = random() % (n + 1), b = random() % (n + 1);
        // Ordered cut points split the message into adjoining ranges; where two points coincide,
        // the empty range is left out below.
        if (a > b) std::swap(a, b);
        range_list source;
        source.items.emplace_back();
        for (auto [from, to] : {std::pair{std::uint64_t(0), a}, std::pair{a, b}, std::pair{b, n}})
            if (to > from) source.items[0].push_back({message.data() + from, to - from});
        const auto& out = cut(source);
        ASSERT_EQ(out.size(), 1u);
        bytes content;
        const auto groups = lengths_of(*out[0], content);
        ASSERT_EQ(content, message) << n;
        std::uint64_t previous_first = groups[0][0];
        for (const auto& g : groups) {
            // The first length may not grow from one group to the next, nor any length within a
            // group. The first group is compared with itself, which always passes.
            EXPECT_LE(g[0], previous_first);
            previous_first = g[0];
            for (int j = 1; j < 15; ++j) EXPECT_LE(g[j], g[j - 1]);
        }
    }
}

TEST(UdpFormat, ItemsEndAtTheFirstEmptyOneAndRangeEdgesMakeNoEmptyPieces) {
    const bytes a = pattern(21600, 1), b = pattern(5, 2);
    range_list source;
    // The first item ends exactly at the first datagram's end with its first range.
    source.items = {
        {{a.data(), 1440}, {a.data() + 1440, a.size() - 1440}}, {{b.data(), b.size()}}, {}, {{b.data(), 1}}};
    packetize cut;
    const auto& out = cut(source);
    // The empty third item ends the list, so the one-byte item after it makes no message.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->first_group->datagrams[0].piece_count, 1u);
    // The second datagram begins exactly where the second range does; a leftover of length zero
    // from the first range would show as another piece.
    EXPECT_EQ(out[0]->first_group->datagrams[1].piece_count, 1u);
    EXPECT_EQ(source.reads_past_end, 0);
    // The next call starts afresh.
    range_list none;
    EXPECT_TRUE(cut(none).empty());
}

TEST(UdpFormat, MoreThanEightRangesInOneDatagramAreRefused) {
    const bytes a = pattern(100, 1);
    range_list source;
    source.items.emplace_back();
    for (int i = 0; i < 20; ++i) source.items[0].push_back({a.data() + i * 5, 5});
    packetize cut;
    // 100 bytes fill positions 0 to 13 with 7 bytes each: no datagram holds more
    // than two ranges.
    EXPECT_EQ(cut(source).size(), 1u);
    // 20000 bytes fit one group with up to 1334 bytes in a datagram. At ten bytes a range, that
    // needs over 130 pieces, far more than eight.
    const bytes big = pattern(20000, 2);
    range_list many;
    many.items.emplace_back();
    for (int i = 0; i < 2000; ++i) many.items[0].push_back({big.data() + i * 10, 10});
    EXPECT_THROW(cut(many), std::invalid_argument);
}

TEST(UdpFormat, HelloSurvivesScramblingWithAnySeed) {
    std::uint8_t hello[7];
    QEL_multicast::udp::make_hello(hello, 0xA1B2C3D4);
    const bytes expected(hello, hello + 7);
    // The last four bytes are the number given to make_hello, lowest byte first.
    EXPECT_EQ(expected, (bytes{0x00, 0x80, 0x04, 0xD4, 0xC3, 0xB2, 0xA1}));
    std::uint8_t scrambled_a[7], scrambled_b[7];
    std::memcpy(scrambled_a, hello, 7);
    std::memcpy(scrambled_b, hello, 7);
    // The two calls differ only in their third argument. Equal results show that it has no effect
    // on a message this short, which is why unscrambling below works with yet another value.
    qel::reference::scramble_message(scrambled_a, 7, 7960, 1);
    qel::reference::scramble_message(scrambled_b, 7, 12345, 1);
    EXPECT_EQ(bytes(scrambled_a, scrambled_a + 7), bytes(scrambled_b, scrambled_b + 7));
    EXPECT_NE(bytes(scrambled_a, scrambled_a + 7), expected);
    qel::reference::unscramble_message(scrambled_a, 7, 1, 1);
    EXPECT_EQ(bytes(scrambled_a, scrambled_a + 7), expected);
}

TEST(UdpFormat, BatchSendsEachDatagramWhole) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the system picks a free one; getsockname then
    // reads it back for the sender.
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), ntohs(address.sin_port));

    const bytes payload = pattern(3000, 4);
    QEL_multicast::send::batch batch;
    batch.reset(sender, to);
    const std::uint8_t header[7] = {1, 2, 3, 4, 5, 6, 7};
    for (int d = 0; d < 3; ++d) {
        batch.begin_datagram();
        batch.add(header, 7);
        // The datagrams carry 1000, 1400 and 0 payload bytes behind the 7-byte header. The middle
        // one is gathered from three pieces, and the last is a header alone.
        if (d < 2) batch.add(payload.data() + d * 1000, 1000);
        if (d == 1) batch.add(payload.data() + 2000, 400);
    }
    EXPECT_EQ(batch.total_bytes(), 21u + 2400u);
    batch.flush();
    EXPECT_TRUE(batch.empty());
    const std::size_t sizes[] = {1007, 1407, 7};
    for (std::size_t expected : sizes) {
        std::uint8_t buffer[2000];
        // Each recv takes one datagram, so the returned sizes show the borders. Without waiting, a
        // lost datagram gives -1 instead of blocking the test.
        const ssize_t got = ::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
        EXPECT_EQ(got, static_cast<ssize_t>(expected));
    }
    ::close(receiver);
    ::close(sender);
}

}  // namespace
