#include "codecs/zephrin/ac_decoder.h"

#include <bit>

#include "codecs/zephrin/ac_decoder_tables.h"

static_assert(std::endian::native == std::endian::little,
              "the bit cache reads the stream's little-endian words directly");

namespace Processing::QEL::Codecs {

uint16_t zephrin_decode_ac(int16_t* block, zephrin_bit_cache& c) {
    using namespace zephrin_ac_tables;
    const auto& t = kTables;
    // The cache lives in registers for the whole block and is stored back on
    // every way out.
    uint64_t bits = c.bits;
    uint32_t offset = c.bit_offset;
    uint32_t mask = 0;
    uint32_t p = 1;
    auto finish = [&](bool damaged) {
        c.bits = bits;
        c.bit_offset = offset;
        c.damaged |= damaged;
        return static_cast<uint16_t>(mask);
    };
    auto consume = [&](unsigned n) {
        bits >>= n;
        offset += n;
    };
    auto store = [&](uint32_t pos, int16_t level) {
        block[t.scan[pos].raster] = level;
        mask |= t.scan[pos].row_bit;
    };
    for (;;) {
        if (bits & 0x7F) {
            // One lookup resolves one code, two codes, or a code and the end.
            const step_entry e = t.steps[bits & 0xFFF];
            if (e.kind <= kCodesThenEnd) {
                const uint32_t last = p + e.span;
                if (last > 63) return finish(true);
                store(p + e.run1, e.level1);
                store(last, e.level2);
                p = last + 1;
                consume(e.len);
                if (e.kind == kCodesThenEnd) return finish(false);
            } else if (e.kind == kEnd) {
                consume(4);
                return finish(false);
            } else {
                // Escape: 6-bit run and 12-bit level + 2048 after the 6-bit codeword.
                const uint32_t run = static_cast<uint32_t>(bits >> 6) & 63;
                const int level = static_cast<int>((bits >> 12) & 0xFFF) - 2048;
                consume(24);
                // Nothing may follow a full block or an escape with run 63 but the end.
                if (p > 63) return finish(true);
                if (run == 63) {
                    p += 63;
                } else {
                    const uint32_t pos = p + run;
                    if (pos > 63) return finish(true);
                    store(pos, static_cast<int16_t>(level));
                    p = pos + 1;
                }
            }
        } else {
            // Seven leading zeros: a code of 12 to 16 bits, or twelve zeros, which start no code.
            const ac_entry e = t.secondary[(bits >> 7) & 0x3FF];
            if (e.len == 0) return finish(true);
            const uint32_t pos = p + e.run;
            if (pos > 63) return finish(true);
            store(pos, e.level);
            p = pos + 1;
            consume(e.len);
        }
        if (offset > 34) {
            c.byte_index += offset >> 3;
            offset &= 7;
            bits = zephrin_bit_cache_load(c, c.byte_index) >> offset;
        }
    }
}

}  // namespace Processing::QEL::Codecs
