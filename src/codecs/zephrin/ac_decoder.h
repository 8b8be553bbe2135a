// Zephrin AC coefficient decoder and the 64-bit bit cache the decoder reads
// every macroblock through.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codecs/zephrin/ac_decoder_tables.h"

namespace Processing::QEL::Codecs {

static_assert(std::endian::native == std::endian::little,
              "the bit cache reads the stream's little-endian words directly");

// Reading state of one macroblock row (or one slice), the block writer's counterpart: a 64-bit
// reservoir whose bit 0 is the next bit in stream order, refilled a word at a time. A refill
// merges the 8 bytes at `next` in above the `count` bits held and moves `next` past the whole
// bytes it took, so that at least 56 bits are held after it; the word's address is known before
// the codes in hand are resolved, so no load sits on the chain from one code to the next. Bits
// above `count` are the stream's next bits too (a later refill merges the same bits again).
// `limit` is the number of bytes readable from `data`: loads never cross it, and bits past it read
// as zeros (which no block can consume for long, so a truncated row is caught as damaged); `next`
// goes on past it, so that a position beyond the data stays visible as such.
struct zephrin_bit_cache {
    uint64_t bits;
    uint64_t next;   // first byte not yet merged into `bits`
    uint32_t count;  // bits held, 0..63
    uint32_t limit;
    const uint8_t* data;
    bool damaged;  // an impossible code or a coefficient outside the block was met
};

// The 8 bytes at `index` as one little-endian word; near and past the end, only the bytes that
// exist and zeros for the rest.
inline uint64_t zephrin_bit_cache_word(const zephrin_bit_cache& c, uint64_t index) {
    uint64_t w = 0;
    if (index + 8 <= c.limit) [[likely]] {
        std::memcpy(&w, c.data + index, 8);
    } else if (index < c.limit) {
        std::memcpy(&w, c.data + index, static_cast<size_t>(c.limit - index));
    }
    return w;
}

// Afterwards at least 56 bits are held: enough for a flag, a DC code with its bits and the
// end-of-block test, or for two AC steps. `far`: the caller knows that 8 bytes at `next` lie
// inside the data (see zephrin_far_from_the_end), and the load needs no test.
template <bool far = false>
inline void zephrin_bit_cache_refill(zephrin_bit_cache& c) {
    uint64_t word;
    if (far)
        std::memcpy(&word, c.data + c.next, 8);
    else
        word = zephrin_bit_cache_word(c, c.next);
    c.bits |= word << c.count;
    c.next += (63 - c.count) >> 3;
    c.count |= 56;
}

// The most one macroblock can read: twelve blocks of a flag, a DC code with its bits and at most
// 65 AC steps of up to 24 bits (every step but the last moves on at least one position of 63),
// and the word a refill loads past the last bit, with room to spare.
inline constexpr uint32_t zephrin_macroblock_read_bound = 4096;

// Whether a macroblock starting here can read without testing for the end of the data.
inline bool zephrin_far_from_the_end(const zephrin_bit_cache& c) {
    return c.next <= c.limit && c.limit - c.next >= zephrin_macroblock_read_bound;
}

// Positions beyond the limit all read as zeros: the index stops growing there, so it cannot wrap.
inline void zephrin_bit_cache_load_at(zephrin_bit_cache& c, uint64_t bit_position) {
    uint64_t byte = bit_position >> 3;
    if (byte > c.limit) byte = c.limit, bit_position = byte * 8;
    c.next = byte;
    c.bits = 0;
    c.count = 0;
    zephrin_bit_cache_refill(c);
    c.bits >>= bit_position & 7;
    c.count -= static_cast<uint32_t>(bit_position & 7);
}

inline uint32_t zephrin_bit_cache_peek(const zephrin_bit_cache& c, int n) {
    return static_cast<uint32_t>(c.bits & ((uint64_t{1} << n) - 1));
}

inline void zephrin_bit_cache_consume(zephrin_bit_cache& c, int n) {
    c.bits >>= n;
    c.count -= static_cast<uint32_t>(n);
}

inline uint64_t zephrin_bit_cache_position(const zephrin_bit_cache& c) { return c.next * 8 - c.count; }

// Decodes the AC codes of one block into `block` (raster order, cleared by the
// caller, DC already stored) and returns the row mask: bit v set when raster
// row v received a coefficient. The cache may sit anywhere; it is left just
// after the end-of-block code. Twelve zero bits at a code position, or a
// coefficient beyond zig-zag position 63, end the block and set `cache.damaged`.
// `far` as for zephrin_bit_cache_refill, from the start of the block's macroblock.
// Inline: the decoder keeps the cache in registers across a macroblock's blocks.
template <bool far = false>
[[gnu::always_inline]] inline uint16_t zephrin_decode_ac(int16_t* block, zephrin_bit_cache& cache) {
    using namespace zephrin_ac_tables;
    const auto& t = kTables;
    zephrin_bit_cache c = cache;
    uint32_t mask = 0;
    uint32_t p = 1;
    auto store = [&](uint32_t pos, int16_t level) {
        block[t.scan[pos].raster] = level;
        mask |= t.scan[pos].row_bit;
    };
    enum outcome { kMore, kDone, kDamaged };
    // One step uses at most 24 bits (an escape), so two run between refills. A fixed rhythm
    // replaces a test of the bits left after every step, whose outcome follows the data and
    // mispredicts.
    auto step = [&]() -> outcome {
        if (c.bits & 0x7F) {
            // One lookup resolves one code, two codes, or a code and the end.
            const step_entry e = t.steps[c.bits & 0xFFF];
            if (e.kind <= kCodesThenEnd) {
                const uint32_t last = p + e.span;
                if (last > 63) return kDamaged;
                store(p + e.run1, e.level1);
                store(last, e.level2);
                p = last + 1;
                zephrin_bit_cache_consume(c, e.len);
                return e.kind == kCodesThenEnd ? kDone : kMore;
            }
            if (e.kind == kEnd) {
                zephrin_bit_cache_consume(c, 4);
                return kDone;
            }
            // Escape: 6-bit run and 12-bit level + 2048 after the 6-bit codeword.
            const uint32_t run = static_cast<uint32_t>(c.bits >> 6) & 63;
            const int level = static_cast<int>((c.bits >> 12) & 0xFFF) - 2048;
            zephrin_bit_cache_consume(c, 24);
            // Nothing may follow a full block or an escape with run 63 but the end.
            if (p > 63) return kDamaged;
            if (run == 63) {
                p += 63;
                return kMore;
            }
            const uint32_t pos = p + run;
            if (pos > 63) return kDamaged;
            store(pos, static_cast<int16_t>(level));
            p = pos + 1;
            return kMore;
        }
        // Seven leading zeros: a code of 12 to 16 bits, or twelve zeros, which start no code.
        const ac_entry e = t.secondary[(c.bits >> 7) & 0x3FF];
        if (e.len == 0) return kDamaged;
        const uint32_t pos = p + e.run;
        if (pos > 63) return kDamaged;
        store(pos, e.level);
        p = pos + 1;
        zephrin_bit_cache_consume(c, e.len);
        return kMore;
    };
    outcome o;
    for (;;) {
        zephrin_bit_cache_refill<far>(c);
        if ((o = step()) != kMore) break;
        if ((o = step()) != kMore) break;
    }
    c.damaged |= o == kDamaged;
    cache = c;
    return static_cast<uint16_t>(mask);
}

}  // namespace Processing::QEL::Codecs
