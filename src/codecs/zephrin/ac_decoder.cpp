#include "codecs/zephrin/ac_decoder.h"

#include <bit>
#include <cstring>

#include "codecs/zephrin/ac_decoder_tables.h"

static_assert(std::endian::native == std::endian::little,
              "the bit cache reads the stream's little-endian words directly");

namespace Processing::QEL::Codecs {

uint16_t zephrin_decode_ac(int16_t* block, zephrin_bit_cache& c) {
    using namespace zephrin_ac_tables;
    const auto& t = kTables;
    // The block is read through its own low-latency refill: the next word is
    // loaded from an address known before the codes in hand are resolved and
    // merged in above the bits still unread, so no load sits on the chain
    // from one code to the next. The shared cache is re-seated on the way out.
    const uint8_t* const data = c.data;
    // Words starting at or below this index lie wholly inside the data.
    const int64_t last_whole_word = int64_t{c.limit} - 8;
    const uint64_t start = zephrin_bit_cache_position(c);
    uint32_t next_byte = static_cast<uint32_t>(start >> 3);  // first byte not yet in `bits`
    uint64_t bits = 0;
    uint32_t count = 0;  // valid bits in `bits`
    uint32_t mask = 0;
    uint32_t p = 1;
    auto consume = [&](unsigned n) {
        bits >>= n;
        count -= n;
    };
    auto store = [&](uint32_t pos, int16_t level) {
        block[t.scan[pos].raster] = level;
        mask |= t.scan[pos].row_bit;
    };
    // After a refill at least 56 bits are valid; one step uses at most 24
    // (an escape), so two steps run between refills. A fixed rhythm replaces
    // a test of the bits left after every step, whose outcome follows the
    // data and mispredicts.
    auto refill = [&] {
        uint64_t word;
        if (int64_t{next_byte} <= last_whole_word) [[likely]]
            std::memcpy(&word, data + next_byte, 8);
        else
            word = zephrin_bit_cache_load(c, next_byte);
        bits |= word << count;  // count <= 63
        next_byte += (63 - count) >> 3;
        count |= 56;
    };
    enum outcome { kMore, kDone, kDamaged };
    auto step = [&]() -> outcome {
        if (bits & 0x7F) {
            // One lookup resolves one code, two codes, or a code and the end.
            const step_entry e = t.steps[bits & 0xFFF];
            if (e.kind <= kCodesThenEnd) {
                const uint32_t last = p + e.span;
                if (last > 63) return kDamaged;
                store(p + e.run1, e.level1);
                store(last, e.level2);
                p = last + 1;
                consume(e.len);
                return e.kind == kCodesThenEnd ? kDone : kMore;
            }
            if (e.kind == kEnd) {
                consume(4);
                return kDone;
            }
            // Escape: 6-bit run and 12-bit level + 2048 after the 6-bit codeword.
            const uint32_t run = static_cast<uint32_t>(bits >> 6) & 63;
            const int level = static_cast<int>((bits >> 12) & 0xFFF) - 2048;
            consume(24);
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
        const ac_entry e = t.secondary[(bits >> 7) & 0x3FF];
        if (e.len == 0) return kDamaged;
        const uint32_t pos = p + e.run;
        if (pos > 63) return kDamaged;
        store(pos, e.level);
        p = pos + 1;
        consume(e.len);
        return kMore;
    };
    refill();
    consume(static_cast<unsigned>(start & 7));
    outcome o;
    for (;;) {
        if ((o = step()) != kMore) break;
        if ((o = step()) != kMore) break;
        refill();
    }
    // Not load_at: a position past the data must stay visible as such.
    const uint64_t end = uint64_t{next_byte} * 8 - count;
    c.byte_index = static_cast<uint32_t>(end >> 3);
    c.bit_offset = static_cast<uint32_t>(end & 7);
    c.bits = zephrin_bit_cache_load(c, c.byte_index) >> c.bit_offset;
    c.damaged |= o == kDamaged;
    return static_cast<uint16_t>(mask);
}

}  // namespace Processing::QEL::Codecs
