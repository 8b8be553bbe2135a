/*
 * Checks the two message scramblers, the word keystream and the key chain, in two ways. Round
 * trips show that unscrambling restores what scrambling changed, for sizes around the 8-byte word
 * and the 128-byte keyed part. The reference functions near the end compute the expected bytes
 * independently, which a round trip cannot do, since a change made to both directions would still
 * cancel out. The random generators have fixed seeds, so a failure repeats.
 */
#include "network/scramble.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qel::reference;

namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

}  // namespace

// The rows sit on both sides of each switch: type 0 moves to the key chain at version 4, types 1
// and 2 at version 3. Type 7 shows that a type outside those falls back to the keystream.
TEST(Scramble, ChoosesScramblerByTypeAndVersion) {
    struct row {
        std::uint16_t type, version;
        scrambler_kind kind;
    } rows[] = {
        {0, 1, scrambler_kind::word_keystream}, {0, 3, scrambler_kind::word_keystream},
        {0, 4, scrambler_kind::key_chain},      {0, 5, scrambler_kind::key_chain},
        {1, 1, scrambler_kind::word_keystream}, {1, 2, scrambler_kind::word_keystream},
        {1, 3, scrambler_kind::key_chain},      {1, 4, scrambler_kind::key_chain},
        {2, 2, scrambler_kind::word_keystream}, {2, 3, scrambler_kind::key_chain},
        {7, 9, scrambler_kind::word_keystream},
    };
    for (const auto& r : rows) EXPECT_EQ(scrambler_for(r.type, r.version), r.kind) << r.type << "/" << r.version;
}

// Every type and version, info sizes around word boundaries, metadata text
// lengths with and without tails: scrambling changes the bytes and the inverse
// restores them exactly, the keystream carried from info header into payload.
TEST(Scramble, PartsRoundTripForEveryVersion) {
    std::mt19937 rng(7);
    for (std::uint16_t type = 0; type <= 3; ++type) {
        for (std::uint16_t version = 1; version <= 6; ++version) {
            for (std::uint32_t info_size : {0u, 1u, 7u, 8u, 9u, 24u, 33u, 48u, 57u, 60u, 80u}) {
                for (std::uint32_t payload_size : {0u, 2u, 8u, 13u, 130u, 300u}) {
                    const auto info0 = random_bytes(rng, info_size);
                    const auto payload0 = random_bytes(rng, payload_size);
                    auto info = info0;
                    auto payload = payload0;
                    // The header takes version before type, the reverse of scrambler_for() and
                    // make_wire(); swapping them would still compile.
                    buffer_item_header h{version, type, info_size, payload_size};
                    scramble_parts(h, info, payload);
                    // Shorter infos are not required to differ: an empty one cannot, and a single
                    // byte may happen to meet a zero keystream byte.
                    if (info_size >= 8) {
                        EXPECT_NE(info, info0) << type << "/" << version << "/" << info_size;
                    }
                    if (type != message_metadata) {
                        EXPECT_EQ(payload, payload0) << "only metadata text is scrambled";
                    }
                    // The flag is set by hand because unscramble_parts() leaves a header without
                    // it alone, as the next test shows.
                    h.version |= buffer_item_header::scrambled_bit;
                    unscramble_parts(h, info, payload);
                    ASSERT_EQ(info, info0) << type << "/" << version << "/" << info_size << "/" << payload_size;
                    ASSERT_EQ(payload, payload0) << type << "/" << version << "/" << info_size << "/" << payload_size;
                }
            }
        }
    }
}

TEST(Scramble, UnscramblePartsIgnoresAnUnflaggedHeader) {
    std::vector<std::uint8_t> info(57, 0x5A), payload(10, 0xA5);
    const auto info0 = info;
    const auto payload0 = payload;
    unscramble_parts(buffer_item_header{5, 2, 57, 10}, info, payload);
    EXPECT_EQ(info, info0);
    EXPECT_EQ(payload, payload0);
}

TEST(Scramble, MessageChainRoundTripsInBothModes) {
    std::mt19937 rng(11);
    for (int mode : {0, 1}) {
        // Sizes lie next to the word and key borders. In mode 0, 127 bytes make 15 chained words
        // and a 7-byte tail that is only keyed, while 129 leaves one last byte that is neither
        // keyed nor chained.
        for (std::size_t n : {0, 1, 7, 8, 9, 127, 128, 129, 200, 1000}) {
            for (std::uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
                const auto plain = random_bytes(rng, n);
                auto buf = plain;
                scramble_message(buf.data(), n, seed, mode);
                unscramble_message(buf.data(), n, seed, mode);
                ASSERT_EQ(buf, plain) << "mode " << mode << " n " << n << " seed " << seed;
            }
        }
    }
}

TEST(Scramble, ModeOneLeavesBytesPastTheKeyAlone) {
    // Of 200 bytes, mode 1 works on the first 128, which are 16 words, and must leave the other 72
    // as they were.
    std::mt19937 rng(3);
    const auto plain = random_bytes(rng, 200);
    auto buf = plain;
    scramble_message(buf.data(), buf.size(), 0x1234, 1);
    EXPECT_TRUE(std::equal(buf.begin() + 128, buf.end(), plain.begin() + 128));
    // Each of the 16 chained words changed.
    for (int w = 0; w < 16; ++w) EXPECT_NE(std::memcmp(buf.data() + 8 * w, plain.data() + 8 * w, 8), 0) << "word " << w;

    // Mode 0 chains past the key as well.
    auto whole = plain;
    scramble_message(whole.data(), whole.size(), 0x1234, 0);
    EXPECT_FALSE(std::equal(whole.begin() + 128, whole.begin() + 200, plain.begin() + 128));
}

TEST(Scramble, ShortBufferIsOnlyKeyed) {
    const std::uint8_t plain[7] = {1, 2, 3, 4, 5, 6, 7};
    std::uint8_t buf[7];
    std::memcpy(buf, plain, 7);
    // Seven bytes hold no full word, so the chain never runs and seed 99 has no effect on the
    // result.
    scramble_message(buf, 7, 99, 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(buf[i], plain[i] ^ scramble_key()[i]) << i;
}

TEST(Scramble, ChainDependsOnSeedAndLength) {
    // With equal plaintext the first keyed word is the same in all three buffers. Only the product
    // of length and seed differs, 64 * 1, 64 * 2 and 56 * 1, so the first 8 bytes are enough to
    // compare.
    std::vector<std::uint8_t> a(64, 0), b(64, 0), c(64, 0);
    scramble_message(a.data(), 64, 1, 0);
    scramble_message(b.data(), 64, 2, 0);
    scramble_message(c.data(), 56, 1, 0);
    EXPECT_NE(std::memcmp(a.data(), b.data(), 8), 0);
    EXPECT_NE(std::memcmp(a.data(), c.data(), 8), 0);
}

TEST(Scramble, WordKeystreamCarriesStateAcrossCalls) {
    std::mt19937 rng(5);
    const auto plain = random_bytes(rng, 64);
    // One buffer in one call equals the same bytes split at a word boundary.
    auto once = plain;
    scramble_state s1;
    scramble_words_seed(s1, 42);
    scramble_words(s1, once.data(), 64);
    auto split = plain;
    scramble_state s2;
    scramble_words_seed(s2, 42);
    // The cut at 24 is a multiple of 8 on purpose: a partial word is padded with zeros and uses up
    // a whole step, so a cut inside a word would give another stream.
    scramble_words(s2, split.data(), 24);
    scramble_words(s2, split.data() + 24, 40);
    EXPECT_EQ(once, split);
    // Equal output does not prove equal state, because the last word's feedback would show only in
    // a later call.
    EXPECT_EQ(s1.s0, s2.s0);
    EXPECT_EQ(s1.s1, s2.s1);

    // A different seed gives a different stream.
    auto other = plain;
    scramble_state s3;
    scramble_words_seed(s3, 43);
    scramble_words(s3, other.data(), 64);
    EXPECT_NE(once, other);
}

TEST(Scramble, XorHandlesEveryAlignmentAndLength) {
    std::mt19937 rng(9);
    const auto key = random_bytes(rng, 80);
    const auto base = random_bytes(rng, 96);
    // The largest reach is 15 + 64 = 79 of the 96 data bytes and 2 + 64 = 66 of the 80 key bytes.
    // Shifting the key by offset % 3 gives data and key different alignments.
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t n = 0; n <= 64; ++n) {
            auto buf = base;
            scramble_xor(buf.data() + offset, key.data() + (offset % 3), n);
            // Runs over the whole buffer, so a write before or after the range is caught too.
            for (std::size_t i = 0; i < buf.size(); ++i) {
                const bool inside = i >= offset && i < offset + n;
                // For offset 5, byte 7 pairs with key byte 7 - 5 + 2 = 4. The index is evaluated
                // only inside the range, where it cannot go below zero.
                const std::uint8_t want = inside ? base[i] ^ key[i - offset + offset % 3] : base[i];
                ASSERT_EQ(buf[i], want) << "offset " << offset << " n " << n << " byte " << i;
            }
        }
    }
}

// The wire form itself, against reference versions written word by word from
// the description of the two scramblers and the build's constants. Peers built
// from other revisions of this code must keep producing these bytes.
namespace {

// Reads eight bytes, lowest first, whatever the host's byte order; those past the end count as
// zero, so 01 02 03 alone gives 0x030201.
std::uint64_t le_word(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (at + i < b.size()) w |= std::uint64_t{b[at + i]} << (8 * i);
    }
    return w;
}

// Writes only the bytes that exist and drops the rest of the word, so a tail keeps its length.
void put_le_word(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t w) {
    for (std::size_t i = 0; i < 8 && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
}

// Turns each pair of hex digits into one byte. reference_chain() indexes up to 128 of them, so the
// constant must decode to at least that many.
std::vector<std::uint8_t> reference_key() {
    const std::string hex = QEL_SCRAMBLE_KEY;
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        key.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return key;
}

// One keystream over the buffers in order, zero-padded tails fed back.
void reference_keystream(std::uint32_t seed, std::vector<std::vector<std::uint8_t>*> buffers) {
    // The seed fills both halves: 5 becomes 0x0000000500000005.
    const std::uint64_t both = std::uint64_t{seed} << 32 | seed;
    std::uint64_t s0 = both ^ QEL_SCRAMBLE_SEED0, s1 = both ^ QEL_SCRAMBLE_SEED1;
    // The state runs on from buffer to buffer, but each buffer starts on a fresh word: 9 info
    // bytes use two steps and the text begins with the third.
    for (auto* b : buffers) {
        for (std::size_t at = 0; at < b->size(); at += 8) {
            const std::uint64_t plain = le_word(*b, at);
            const std::uint64_t t = s0 ^ (s0 << QEL_SCRAMBLE_SHIFT_A);
            const std::uint64_t d = t ^ (t >> QEL_SCRAMBLE_SHIFT_B) ^ s1 ^ (s1 >> QEL_SCRAMBLE_SHIFT_C);
            put_le_word(*b, at, plain ^ (s1 + d));
            // s0 must take the old s1 before the next line replaces it. Feeding the plaintext back
            // makes later words depend on all earlier ones.
            s0 = s1;
            s1 = d ^ plain;
        }
    }
}

void reference_chain(std::vector<std::uint8_t>& b, std::uint32_t seed, int mode) {
    const auto key = reference_key();
    const std::size_t keyed = std::min<std::size_t>(b.size(), 128);
    for (std::size_t i = 0; i < keyed; ++i) b[i] ^= key[i];
    // Mode 0 chains the whole buffer, mode 1 only the keyed part. The length n below stays the
    // full size in both, so 200 bytes in mode 1 still use 200.
    const std::size_t m = mode == 0 ? b.size() : keyed;
    const std::uint64_t n = b.size(), mul = QEL_SCRAMBLE_MULTIPLIER, add = QEL_SCRAMBLE_ADDEND;
    std::uint64_t prev = seed;
    // Only full words are chained; a shorter tail keeps just the key XOR, if it lies within the
    // first 128 bytes.
    for (std::size_t at = 0; at + 8 <= m; at += 8) {
        const std::uint64_t c = (n * prev * mul + add) ^ (le_word(b, at) * mul + add);
        put_le_word(b, at, c);
        // The link is the low half of the scrambled word, which a receiver has at hand before it
        // unscrambles the next one.
        prev = c & 0xFFFFFFFF;
    }
}

}  // namespace

TEST(Scramble, WireFormMatchesTheReference) {
    // Compared first, because reference_chain() relies on the same key.
    EXPECT_EQ(std::vector<std::uint8_t>(scramble_key(), scramble_key() + scramble_key_size), reference_key());
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        const std::uint32_t seed = rng();
        // Up to 299 bytes, so that rounds fall on both sides of the 128-byte limit.
        const auto a = random_bytes(rng, rng() % 300);
        const auto b = random_bytes(rng, rng() % 40);
        const int mode = static_cast<int>(rng() % 2);

        auto chained = a, want_chained = a;
        scramble_message(chained.data(), chained.size(), seed, mode);
        reference_chain(want_chained, seed, mode);
        ASSERT_EQ(chained, want_chained) << "chain, " << a.size() << " bytes, mode " << mode;

        // Metadata under the keystream: one stream over info header and text.
        auto info = a, text = b, want_info = a, want_text = b;
        scramble_parts(buffer_item_header{2, message_metadata, std::uint32_t(a.size()), std::uint32_t(b.size())}, info,
                       text);
        // The keystream seed is the sum of both sizes, 25 for 20 info bytes and 5 of text; the
        // random seed above serves only the chain.
        reference_keystream(std::uint32_t(a.size() + b.size()), {&want_info, &want_text});
        ASSERT_EQ(info, want_info) << "keystream info, " << a.size() << " bytes";
        ASSERT_EQ(text, want_text) << "keystream text, " << b.size() << " bytes";
    }
}
