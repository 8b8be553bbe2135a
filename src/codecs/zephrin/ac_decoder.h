// Zephrin AC coefficient decoder and the 64-bit bit cache the decoder reads
// every macroblock through.
#pragma once

#include <cstdint>
#include <cstring>

namespace Processing::QEL::Codecs {

// Reading state of one macroblock row (or one slice). Bit 0 of `bits` is the
// next bit in stream order. `limit` is the number of bytes readable from
// `data`: loads never cross it, and bits past it read as zeros (which no block
// can consume for long, so a truncated row is caught as damaged).
struct zephrin_bit_cache {
    uint64_t bits;
    uint32_t byte_index;  // byte offset of the word last loaded
    uint32_t bit_offset;  // bits consumed since that byte, 0..63
    const uint8_t* data;
    uint32_t limit;
    bool damaged;  // an impossible code or a coefficient outside the block was met
};

inline uint64_t zephrin_bit_cache_load(const zephrin_bit_cache& c, uint32_t index) {
    uint64_t w = 0;
    if (index <= c.limit && c.limit - index >= 8) {
        std::memcpy(&w, c.data + index, 8);
    } else if (index < c.limit) {
        // Near the end: only the bytes that exist, the rest zero.
        std::memcpy(&w, c.data + index, c.limit - index);
    }
    return w;  // little-endian hosts only (see the static_assert in ac_decoder.cpp)
}

inline void zephrin_bit_cache_refill(zephrin_bit_cache& c) {
    c.byte_index += c.bit_offset >> 3;
    c.bit_offset &= 7;
    c.bits = zephrin_bit_cache_load(c, c.byte_index) >> c.bit_offset;
}

inline void zephrin_bit_cache_load_at(zephrin_bit_cache& c, uint64_t bit_position) {
    // Positions beyond the limit all read as zeros; keep the index from growing
    // without bound so that it cannot wrap.
    uint64_t byte = bit_position >> 3;
    if (byte > c.limit) byte = c.limit, bit_position = byte * 8;
    c.byte_index = static_cast<uint32_t>(byte);
    c.bit_offset = static_cast<uint32_t>(bit_position & 7);
    c.bits = zephrin_bit_cache_load(c, c.byte_index) >> c.bit_offset;
}

inline uint32_t zephrin_bit_cache_peek(const zephrin_bit_cache& c, int n) {
    return static_cast<uint32_t>(c.bits & ((uint64_t{1} << n) - 1));
}

inline void zephrin_bit_cache_consume(zephrin_bit_cache& c, int n) {
    c.bits >>= n;
    c.bit_offset += n;
}

inline uint64_t zephrin_bit_cache_position(const zephrin_bit_cache& c) {
    return uint64_t{c.byte_index} * 8 + c.bit_offset;
}

// Decodes the AC codes of one block into `block` (raster order, cleared by the
// caller, DC already stored) and returns the row mask: bit v set when raster
// row v received a coefficient. The cache must sit on the block's first AC
// code with at most 34 bits of its word used; it is left just after the
// end-of-block code. Twelve zero bits at a code position, or a coefficient
// beyond zig-zag position 63, end the block and set `cache.damaged`.
uint16_t zephrin_decode_ac(int16_t* block, zephrin_bit_cache& cache);

}  // namespace Processing::QEL::Codecs
