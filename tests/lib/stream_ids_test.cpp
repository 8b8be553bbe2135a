/*
 * Checks the seeded draws of multicast addresses and ports and the hash that makes a stream id.
 * Generators start from fixed seeds, so a failing case comes back on the next run. Expected
 * results are built here by separate means: a set of all reachable addresses for the draws, and
 * bytes laid out by hand and hashed by a local FNV-1a for the ids. The cases that could draw
 * forever run in a child process under a timer.
 */
#include "lib/stream_ids.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fork_child.h"

namespace {

using asio::ip::make_address;

// 32-bit FNV-1a: the byte goes in by xor before the multiplication, and swapping the two steps
// would give another hash. The product wraps modulo 2^32, which is well defined for unsigned
// values. No bytes at all give the start value.
std::uint32_t reference_fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// Shifts put the low byte first whatever the byte order of the host: 0x01020304 becomes 04 03 02
// 01.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

TEST(StreamIds, RandomUniqueValuesStayInRangeSortedAndDistinct) {
    const auto prefix = make_address("239.255.0.0");
    const auto netmask = make_address("255.255.0.0");
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        minstd_generator gen(seed);
        const auto values = random_unique_values(gen, 3, prefix, netmask);
        ASSERT_EQ(values.size(), 3u);
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_TRUE(values[i].is_v4());
            // The netmask keeps the upper 16 bits, so each address must still begin with 239.255,
            // which is 0xefff.
            ASSERT_EQ(values[i].to_v4().to_uint() & 0xffff0000u, 0xefff0000u) << values[i];
            if (i > 0) {
                // Strictly less proves two things at once: ascending order and no duplicates.
                ASSERT_LT(values[i - 1].to_v4().to_uint(), values[i].to_v4().to_uint());
            }
        }
    }
    minstd_generator gen(1);
    // Asking for none gives the same empty list as a range that is too small, so emptiness alone
    // doesn't tell a caller which it was.
    EXPECT_TRUE(random_unique_values(gen, 0, prefix, netmask).empty());
}

TEST(StreamIds, RandomUniqueValuesRejectNonIpv4) {
    minstd_generator gen(1);
    // One argument is IPv6 at a time, so the netmask and the prefix are each shown to be refused
    // by themselves.
    EXPECT_THROW(random_unique_values(gen, 1, make_address("239.255.0.0"), make_address("ffff::")),
                 asio::ip::bad_address_cast);
    EXPECT_THROW(random_unique_values(gen, 1, make_address("ff15::"), make_address("255.255.0.0")),
                 asio::ip::bad_address_cast);
}

// The range may hold exactly as many addresses as asked for, but no fewer:
// then the call must give up at once instead of drawing forever.
TEST(StreamIds, RandomUniqueValuesTooSmallARangeFailsPromptly) {
    // The default action of the alarm signal ends the whole process, so the timer must be set in a
    // child and not in the test runner.
    EXPECT_TRUE(qel::test::run_in_child([]() -> std::string {
        alarm(10);  // a draw that never ends kills the child
        minstd_generator gen(1);
        const auto prefix = make_address("239.255.0.0");
        // This netmask leaves r in {0, 1}, two addresses for three wanted; the full netmask below
        // leaves one for two.
        QEL_CHILD_CHECK(random_unique_values(gen, 3, prefix, make_address("255.255.255.254")).empty());
        QEL_CHILD_CHECK(random_unique_values(gen, 2, prefix, make_address("255.255.255.255")).empty());
        // With as many addresses wanted as exist, the result doesn't depend on the seed and can be
        // compared exactly.
        QEL_CHILD_CHECK(random_unique_values(gen, 2, prefix, make_address("255.255.255.254")) ==
                        (std::vector<asio::ip::address>{make_address("239.255.0.0"), make_address("239.255.0.1")}));
        // Host bits already set in the prefix shrink the range: 239.255.0.1 | r
        // for r in {0, 1} is one address only.
        const auto odd = make_address("239.255.0.1");
        QEL_CHILD_CHECK(random_unique_values(gen, 2, odd, make_address("255.255.255.254")).empty());
        QEL_CHILD_CHECK(random_unique_values(gen, 1, odd, make_address("255.255.255.254")) ==
                        std::vector<asio::ip::address>{odd});
        // Ports 1025 to 65535 are 64511 values, so this asks for one too many.
        QEL_CHILD_CHECK(random_unique_ports(gen, 64512).empty());
        return {};
    }));
}

// Prefixes with host bits and netmasks with holes: the range holds exactly
// the distinct values of prefix | r, r in [0, ~netmask].
TEST(StreamIds, RandomUniqueValuesFillTheWholeRangeAndNoMore) {
    // The standard fixes the output of mt19937, so seed 99 gives the same hundred cases on every
    // platform.
    std::mt19937 pick(99);
    for (int round = 0; round < 100; ++round) {
        // Limits run from 0 to 511. One that isn't a power of two less one gives a netmask with
        // holes: limit 5 makes ~5, whose low bits are 010.
        const std::uint32_t limit = pick() % 512;
        // Odd rounds keep all prefix bits; even rounds clear bits 1, 3 and 8 to 15, so that fewer
        // values of r collapse onto the same address.
        const std::uint32_t prefix = pick() & (round % 2 ? 0xffffffffu : 0xffff00f5u);
        std::set<std::uint32_t> all;
        // The set drops duplicates and sorts. With limit 5 and a prefix ending in binary 001, r =
        // 0..5 gives the endings 1, 1, 3, 3, 5, 5, so only three addresses count.
        for (std::uint32_t r = 0; r <= limit; ++r) all.insert(prefix | r);

        minstd_generator gen(static_cast<unsigned>(round) + 1);
        const auto p = asio::ip::address(asio::ip::address_v4(prefix));
        const auto m = asio::ip::address(asio::ip::address_v4(~limit));
        // Asking for the exact size forces every reachable address into the result; a single one
        // missed or invented shows in the comparison.
        const auto values = random_unique_values(gen, all.size(), p, m);
        std::vector<std::uint32_t> got;
        for (const auto& v : values) got.push_back(v.to_v4().to_uint());
        ASSERT_EQ(got, std::vector<std::uint32_t>(all.begin(), all.end())) << "limit " << limit << " prefix " << prefix;
        ASSERT_TRUE(random_unique_values(gen, all.size() + 1, p, m).empty()) << "limit " << limit;
    }
}

TEST(StreamIds, RandomUniquePorts) {
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        minstd_generator gen(seed);
        const auto ports = random_unique_ports(gen, 3);
        ASSERT_EQ(ports.size(), 3u);
        // The lower bound is needed for the first port only, as the strict order below carries it
        // to the others.
        ASSERT_GE(ports[0], 1025);
        ASSERT_LT(ports[0], ports[1]);
        ASSERT_LT(ports[1], ports[2]);
    }
    minstd_generator gen(5);
    EXPECT_TRUE(random_unique_ports(gen, 0).empty());
}

TEST(StreamIds, MakeStreamIdHashesTheLaidOutBytes) {
    struct row {
        const char* what;
        std::string first;
        std::string second;
        std::uint16_t kind;
        std::uint32_t index;
        std::vector<std::uint8_t> extra;
        // Tells a null pointer from a valid pointer with length 0, which an empty `extra` alone
        // can't express.
        bool pass_extra;
        // Counted by hand: 12 bytes for kind, index and random value, then texts and extra bytes,
        // rounded up to a multiple of 4. The longest row has 12 + 8 + 10 + 8 = 38 bytes and 2 of
        // padding.
        std::size_t hashed_length;
    };
    const std::vector<row> rows = {
        {"no texts: 12 bytes, no padding", "", "", 1, 2, {}, false, 12},
        {"two characters padded to 16", "ab", "", 1, 2, {}, false, 16},
        {"texts fill a word exactly", "abc", "d", 0, 0, {}, false, 16},
        {"names and eight extra bytes",
         "STUDIO-3",
         "Camera (1)",
         0xbeef,
         0x01020304,
         {1, 2, 3, 4, 5, 6, 7, 8},
         true,
         12 + 8 + 10 + 8 + 2},
        {"extra pointer with length 0", "a", "b", 1, 0, {}, true, 16},
    };
    for (const auto& r : rows) {
        minstd_generator gen(12345);
        minstd_generator clone = gen;
        // The copy has the same state as `gen`, so it foretells the random value that the call
        // will draw. It must be taken before the call advances `gen`.
        const std::uint32_t random = std::uniform_int_distribution<std::uint32_t>(0, 0xffffffffu)(clone);

        // The 16-bit kind is widened to four bytes, so the texts start at offset 12. They follow
        // each other with no separator, and zeros pad only the very end.
        std::vector<std::uint8_t> bytes = le32(r.kind);
        for (auto v : {le32(r.index), le32(random)}) bytes.insert(bytes.end(), v.begin(), v.end());
        bytes.insert(bytes.end(), r.first.begin(), r.first.end());
        bytes.insert(bytes.end(), r.second.begin(), r.second.end());
        bytes.insert(bytes.end(), r.extra.begin(), r.extra.end());
        while (bytes.size() % 4 != 0) bytes.push_back(0);
        // Guards the reference itself: a slip in the layout above would otherwise look like a
        // wrong hash.
        ASSERT_EQ(bytes.size(), r.hashed_length) << r.what;

        const std::uint8_t dummy = 0;
        // data() of an empty vector may be null, so the address of a dummy byte stands in for a
        // valid pointer with nothing to read.
        const void* extra = r.pass_extra ? (r.extra.empty() ? &dummy : r.extra.data()) : nullptr;
        EXPECT_EQ(make_stream_id(gen, r.first, r.second, r.kind, r.index, extra, r.extra.size()),
                  reference_fnv1a(bytes))
            << r.what;
        // Equal states mean that the call advanced the generator exactly as far as the single draw
        // on the copy did.
        EXPECT_EQ(gen, clone) << "one draw per id: " << r.what;
    }

    // A null extra pointer ignores its length.
    minstd_generator a(7);
    // The same seed gives both calls the same random value, so only the stated length, 64 against
    // 0, could make the ids differ.
    minstd_generator b(7);
    EXPECT_EQ(make_stream_id(a, "x", "y", 0, 0, nullptr, 64), make_stream_id(b, "x", "y", 0, 0, nullptr, 0));
    // The random draw separates two senders of the same names.
    EXPECT_NE(make_stream_id(a, "x", "y", 0, 0, nullptr, 0), make_stream_id(a, "x", "y", 0, 0, nullptr, 0));
}
