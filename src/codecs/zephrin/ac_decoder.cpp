#include "codecs/zephrin/ac_decoder.h"

#include <bit>

#include "codecs/zephrin/ac_decoder_tables.h"

static_assert(std::endian::native == std::endian::little,
              "the bit cache reads the stream's little-endian words directly");

namespace Processing::QEL::Codecs {

uint16_t zephrin_decode_ac(int16_t* block, zephrin_bit_cache& c) {
    using namespace zephrin_ac_tables;
    uint32_t mask = 0;
    uint32_t p = 1;
    for (;;) {
        const uint64_t b = c.bits;
        ac_entry e;
        if (b & 0x7F) {
            e = kTables.primary[b & 0xFFF];
        } else {
            e = kTables.secondary[(b >> 7) & 0x3FF];
            if (e.len == 0) {  // twelve zero bits start no code
                c.damaged = true;
                return static_cast<uint16_t>(mask);
            }
        }
        if (e.run < kEndOfBlock) {
            const uint32_t pos = p + e.run;
            if (pos > 63) {
                c.damaged = true;
                return static_cast<uint16_t>(mask);
            }
            block[kTables.scan[pos].raster] = e.level;
            mask |= kTables.scan[pos].row_bit;
            p = pos + 1;
            zephrin_bit_cache_consume(c, e.len);
        } else if (e.run == kEndOfBlock) {
            zephrin_bit_cache_consume(c, 4);
            return static_cast<uint16_t>(mask);
        } else {
            // Escape: 6-bit run and 12-bit level + 2048 after the 6-bit codeword.
            const uint32_t run = static_cast<uint32_t>(b >> 6) & 63;
            const int level = static_cast<int>((b >> 12) & 0xFFF) - 2048;
            zephrin_bit_cache_consume(c, 24);
            if (p > 63) {  // nothing may follow an escape with run 63 but the end of block
                c.damaged = true;
                return static_cast<uint16_t>(mask);
            }
            if (run == 63) {
                p += 63;
            } else {
                const uint32_t pos = p + run;
                if (pos > 63) {
                    c.damaged = true;
                    return static_cast<uint16_t>(mask);
                }
                block[kTables.scan[pos].raster] = static_cast<int16_t>(level);
                mask |= kTables.scan[pos].row_bit;
                p = pos + 1;
            }
        }
        if (c.bit_offset > 34) zephrin_bit_cache_refill(c);
    }
}

}  // namespace Processing::QEL::Codecs
