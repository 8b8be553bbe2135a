/*
 * Converts bytes to Base64 text and back. Encoding cuts each group of three bytes into four 6-bit
 * indexes into the alphabet; decoding looks characters up in the inverse table, built at compile
 * time, and shifts their bits back into bytes. The overloads only adapt their arguments to one
 * shared routine in each direction.
 */
#include "lib/base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t not_in_alphabet = 0xff;

constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = not_in_alphabet;
    // Stops at 64 so that the string's terminating NUL stays outside the alphabet.
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
    return table;
}
constexpr std::array<uint8_t, 256> decode_table = make_decode_table();

std::vector<uint8_t> decode(const char* text, size_t length) {
    size_t usable = 0;
    while (usable < length && decode_table[static_cast<uint8_t>(text[usable])] != not_in_alphabet) ++usable;

    std::vector<uint8_t> out;
    // Enough for any remainder: 7 characters carry 42 bits, hence 5 bytes, and 7 / 4 * 3 + 2 is 5.
    out.reserve(usable / 4 * 3 + 2);
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < usable; ++i) {
        // Bytes already written out may stay in the upper bits, since the cast below keeps only
        // the low eight. "TWE" yields 77 and 97, and its last two bits are dropped.
        bits = (bits << 6) | decode_table[static_cast<uint8_t>(text[i])];
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(const uint8_t* bytes, size_t count) {
    if (!bytes || count == 0) return {};
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    // One or two bytes remain, padded with zero bits: the single byte 77 becomes "TQ==".
    if (i < count) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (i + 1 < count) group |= uint32_t{bytes[i + 1]} << 8;
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < count ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_encode(const std::vector<uint8_t>& bytes) { return base64_encode(bytes.data(), bytes.size()); }

std::vector<uint8_t> base64_decode(const char* text) {
    if (!text) return {};
    return decode(text, std::strlen(text));
}

std::vector<uint8_t> base64_decode(const std::string& text) { return decode(text.data(), text.size()); }

// The key arguments are unnamed because they have no effect on the result.
std::vector<uint8_t> payload_transform(const std::vector<uint8_t>& bytes, const char*, size_t) { return bytes; }

std::vector<uint8_t> payload_transform(const std::vector<uint8_t>& bytes) { return bytes; }
