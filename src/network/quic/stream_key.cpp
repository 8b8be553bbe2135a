/*
 * Builds a stream's 16-byte key from its 32-bit id: the id XORed with a mask, then 12 fixed bytes.
 */
#include "network/quic/stream_key.h"

#include <cstddef>

namespace QEL_quic {

namespace {

constexpr uint8_t hex_digit(char c) {
    return static_cast<uint8_t>(c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10);
}

// The array bound makes a literal of the wrong length a compile error.
template <std::size_t N>
constexpr std::array<uint8_t, N> from_hex(const char (&text)[2 * N + 1]) {
    std::array<uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
    return out;
}

constexpr auto key_mask = from_hex<4>(QEL_QUIC_STREAM_KEY_MASK);
constexpr auto key_fixed = from_hex<12>(QEL_QUIC_STREAM_KEY_FIXED);

}  // namespace

stream_key_type make_quic_stream_key(uint32_t id) {
    stream_key_type key{};
    // Low byte first on every machine: 0x01020304 becomes 04 03 02 01 before the mask.
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>((id >> (8 * i)) & 0xFF) ^ key_mask[i];
    for (std::size_t i = 0; i < 12; ++i) key[4 + i] = key_fixed[i];
    return key;
}

}  // namespace QEL_quic
