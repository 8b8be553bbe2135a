// Reversible obfuscation of info headers and metadata text on the wire.
//
// Two scramblers exist, chosen by the message's type and version: a word
// keystream (older versions) and a multiply-add chain behind a fixed key (newer
// ones). The chain and the plain XOR also serve the UDP transport. The constants
// are build-time settings; every peer of one system must share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "network/buffer_item_header.h"

namespace qel::reference {

inline constexpr std::size_t scramble_key_size = 128;

// The fixed key of the chain scrambler.
const std::uint8_t* scramble_key();

// Keystream state, carried from call to call (info header, then metadata text).
struct scramble_state {
    std::uint64_t s0 = 0;
    std::uint64_t s1 = 0;
};

void scramble_words_seed(scramble_state& state, std::uint32_t seed);
void scramble_words(scramble_state& state, void* buffer, std::size_t n);
void unscramble_words(scramble_state& state, void* buffer, std::size_t n);

// XORs n bytes of buffer in place with the first n bytes of key.
void scramble_xor(void* buffer, const void* key, std::size_t n);

// Mode 0 chains every whole word of the buffer; mode 1 only those in the first
// 128 bytes (the UDP hello).
void scramble_message(void* buffer, std::size_t n, std::uint32_t seed, int mode);
void unscramble_message(void* buffer, std::size_t n, std::uint32_t seed, int mode);

enum class scrambler_kind { word_keystream, key_chain };

// Which scrambler a message of this type and version number (bit 15 clear) uses.
scrambler_kind scrambler_for(std::uint16_t type, std::uint16_t version_number);

// Scramble or restore an info header and, for metadata, its payload, with the
// scrambler and seed that the header selects. The header is only read (its
// scrambled bit included); callers set or clear that bit themselves.
void scramble_parts(const buffer_item_header& header, std::span<std::uint8_t> info, std::span<std::uint8_t> payload);
// Does nothing when the header's scrambled bit is clear.
void unscramble_parts(const buffer_item_header& header, std::span<std::uint8_t> info, std::span<std::uint8_t> payload);

}  // namespace qel::reference
