/*
 * Transforms message bytes in place and restores them exactly, with two schemes picked from the
 * message type and version. scramble_parts and unscramble_parts share one template that picks the
 * scheme, seeds it from the header and runs it over the info header and, for metadata, the
 * payload. The keystream carries its state from piece to piece, so pieces must be restored in the
 * order and lengths in which they were scrambled. The chain keeps nothing between calls, but mixes
 * in the buffer length, so both ends must pass the same n.
 */
#include "network/scramble.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qel::reference {
namespace {

constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Evaluated at compile time for key_bytes, so a throw here is a build error, not a run-time
// exception. A key that is too short fails as well: its terminator is no hexadecimal digit. The
// pair "7f" gives 7 * 16 + 15 = 127.
constexpr std::array<std::uint8_t, scramble_key_size> parse_key(const char* hex) {
    std::array<std::uint8_t, scramble_key_size> key{};
    for (std::size_t i = 0; i < scramble_key_size; ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw "scramble key: not a hexadecimal digit";
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (hex[2 * scramble_key_size] != '\0') throw "scramble key: longer than 128 bytes";
    return key;
}

// Newton's iteration doubles the correct low bits each step; an odd m is its
// own inverse modulo 8, so five steps reach 96 bits.
constexpr std::uint64_t inverse_mod_2_64(std::uint64_t m) {
    std::uint64_t x = m;
    for (int i = 0; i < 5; ++i) x *= 2 - m * x;
    return x;
}

constexpr std::array<std::uint8_t, scramble_key_size> key_bytes = parse_key(QEL_SCRAMBLE_KEY);
constexpr std::uint64_t seed0 = QEL_SCRAMBLE_SEED0;
constexpr std::uint64_t seed1 = QEL_SCRAMBLE_SEED1;
constexpr unsigned shift_a = QEL_SCRAMBLE_SHIFT_A;
constexpr unsigned shift_b = QEL_SCRAMBLE_SHIFT_B;
constexpr unsigned shift_c = QEL_SCRAMBLE_SHIFT_C;
constexpr std::uint64_t mul = QEL_SCRAMBLE_MULTIPLIER;
constexpr std::uint64_t add = QEL_SCRAMBLE_ADDEND;
constexpr std::uint64_t mul_inverse = inverse_mod_2_64(mul);
// Undoes the addend after the multiplication: (w * mul + add) * mul_inverse is w + add *
// mul_inverse, and adding this constant leaves w, all modulo 2^64.
constexpr std::uint64_t add_inverse = 0 - add * mul_inverse;

static_assert(shift_a < 64 && shift_b < 64 && shift_c < 64, "shift counts must be below 64");
static_assert(mul % 2 == 1, "the chain multiplier must be odd to be invertible");
static_assert(mul * mul_inverse == 1);

// memcpy allows any alignment. The word takes the host's byte order, and the tail mask in
// apply_words relies on the first byte being the lowest.
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// One keystream step: returns the key word and feeds `plain` back into the state.
inline std::uint64_t keystream_next(scramble_state& s, std::uint64_t& d_out) {
    const std::uint64_t t = s.s0 ^ (s.s0 << shift_a);
    const std::uint64_t d = t ^ (t >> shift_b) ^ s.s1 ^ (s.s1 >> shift_c);
    d_out = d;
    return s.s1 + d;
}
// Separate from keystream_next, which leaves the state alone, because unscrambling knows the
// plaintext only after it has used the key word.
inline void keystream_feed(scramble_state& s, std::uint64_t d, std::uint64_t plain) {
    s.s0 = s.s1;
    s.s1 = d ^ plain;
}

template <bool Scramble>
void apply_words(scramble_state& state, void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t d;
        const std::uint64_t k = keystream_next(state, d);
        const std::uint64_t in = load64(p + i);
        const std::uint64_t out = in ^ k;
        store64(p + i, out);
        // Both directions must feed back the plaintext, which is the input when scrambling and the
        // output when restoring; otherwise their key words differ from the next word on.
        keystream_feed(state, d, Scramble ? in : out);
    }
    const std::size_t tail = n - i;
    // Also keeps the mask's shift below 64: a tail of 0 would shift by 64, which is undefined.
    if (tail == 0) return;
    // The tail is a word whose missing high bytes are zero in the plaintext.
    std::uint8_t word[8] = {};
    std::memcpy(word, p + i, tail);
    std::uint64_t d;
    const std::uint64_t k = keystream_next(state, d);
    // For n = 13 the tail is 5 bytes and the shift 24, which keeps the low 40 bits. Without the
    // mask, restoring would feed key bits into the state where scrambling fed zeros, and a
    // following piece would come out wrong.
    const std::uint64_t mask = ~std::uint64_t{0} >> (8 * (8 - tail));
    const std::uint64_t in = load64(word);
    const std::uint64_t out = in ^ k;
    store64(word, out);
    std::memcpy(p + i, word, tail);
    keystream_feed(state, d, Scramble ? in : (out & mask));
}

}  // namespace

// The switch to the chain depends on the type: at version 3 audio and metadata already use it,
// while video stays on the keystream until version 4.
scrambler_kind scrambler_for(std::uint16_t type, std::uint16_t version_number) {
    switch (type) {
        case message_video:
            return version_number >= 4 ? scrambler_kind::key_chain : scrambler_kind::word_keystream;
        case message_audio:
        case message_metadata:
            return version_number >= 3 ? scrambler_kind::key_chain : scrambler_kind::word_keystream;
        default:
            return scrambler_kind::word_keystream;
    }
}

namespace {

// The info header and, for metadata, the text: with the chain each from the
// start with the same seed; with the keystream one stream over both.
template <bool Scramble>
void apply_parts(const buffer_item_header& header, std::span<std::uint8_t> info, std::span<std::uint8_t> payload) {
    const bool metadata = header.type == message_metadata;
    const std::uint32_t seed = header.seed();
    if (scrambler_for(header.type, header.version_number()) == scrambler_kind::key_chain) {
        const auto chain = Scramble ? scramble_message : unscramble_message;
        chain(info.data(), info.size(), seed, 0);
        if (metadata) chain(payload.data(), payload.size(), seed, 0);
        return;
    }
    const auto words = Scramble ? scramble_words : unscramble_words;
    scramble_state state;
    scramble_words_seed(state, seed);
    words(state, info.data(), info.size());
    // Continues with the state the info header left behind, so the payload can only be restored
    // after it.
    if (metadata) words(state, payload.data(), payload.size());
}

}  // namespace

const std::uint8_t* scramble_key() { return key_bytes.data(); }

void scramble_words_seed(scramble_state& state, std::uint32_t seed) {
    // The seed fills both halves, so seed 1 gives 0x0000000100000001 before the constants are
    // mixed in.
    const std::uint64_t both = (std::uint64_t{seed} << 32) | seed;
    state.s0 = both ^ seed0;
    state.s1 = both ^ seed1;
}

void scramble_words(scramble_state& state, void* buffer, std::size_t n) { apply_words<true>(state, buffer, n); }

void unscramble_words(scramble_state& state, void* buffer, std::size_t n) { apply_words<false>(state, buffer, n); }

// The key must hold at least n bytes. Applying the same key again restores the buffer.
void scramble_xor(void* buffer, const void* key, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    const auto* k = static_cast<const std::uint8_t*>(key);
    std::size_t i = 0;
    // Whole 16-byte blocks through two words each; the compiler keeps them in
    // vector registers where it can, whatever the alignment of either buffer.
    for (; i + 16 <= n; i += 16) {
        store64(p + i, load64(p + i) ^ load64(k + i));
        store64(p + i + 8, load64(p + i + 8) ^ load64(k + i + 8));
    }
    for (; i < n; ++i) p[i] ^= k[i];
}

// XORs the first 128 bytes at most, then chains whole words. With n = 20 the last 4 bytes are only
// XORed; with n = 135 in mode 0 the last 7 are left unchanged, being past the key and short of a
// word.
void scramble_message(void* buffer, std::size_t n, std::uint32_t seed, int mode) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    const std::size_t keyed = std::min(n, scramble_key_size);
    scramble_xor(p, key_bytes.data(), keyed);
    const std::size_t m = mode == 0 ? n : keyed;
    const std::uint64_t n64 = n;
    std::uint64_t prev = seed;
    for (std::size_t i = 0; i + 8 <= m; i += 8) {
        const std::uint64_t w = load64(p + i);
        const std::uint64_t c = (n64 * prev * mul + add) ^ (w * mul + add);
        store64(p + i, c);
        // Only the low 32 bits of the scrambled word carry over to the next one; the seed takes
        // that place for the first word.
        prev = static_cast<std::uint32_t>(c);
    }
}

void unscramble_message(void* buffer, std::size_t n, std::uint32_t seed, int mode) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    const std::size_t keyed = std::min(n, scramble_key_size);
    const std::size_t m = mode == 0 ? n : keyed;
    const std::uint64_t n64 = n;
    std::uint64_t prev = seed;
    for (std::size_t i = 0; i + 8 <= m; i += 8) {
        const std::uint64_t c = load64(p + i);
        // XOR with the same length and previous-word term leaves w * mul + add, which the two
        // inverse constants turn back into w.
        const std::uint64_t w = ((n64 * prev * mul + add) ^ c) * mul_inverse + add_inverse;
        store64(p + i, w);
        // Taken from the scrambled word c, as in scramble_message, not from the restored w.
        prev = static_cast<std::uint32_t>(c);
    }
    // Comes last because scrambling XORs first: the chain has to be undone before the key can be
    // removed.
    scramble_xor(p, key_bytes.data(), keyed);
}

// Does not look at the scrambled bit, so a second call scrambles again instead of restoring.
void scramble_parts(const buffer_item_header& header, std::span<std::uint8_t> info, std::span<std::uint8_t> payload) {
    apply_parts<true>(header, info, payload);
}

void unscramble_parts(const buffer_item_header& header, std::span<std::uint8_t> info, std::span<std::uint8_t> payload) {
    if (header.scrambled()) apply_parts<false>(header, info, payload);
}

}  // namespace qel::reference
