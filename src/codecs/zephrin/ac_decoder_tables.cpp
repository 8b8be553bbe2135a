#include "codecs/zephrin/ac_decoder_tables.h"

#include <bit>
#include <cstdlib>

#include "codecs/zephrin/tables.h"

namespace Processing::QEL::Codecs::zephrin_ac_tables {

namespace {

// Every index of a table of `table_bits` whose low `bits` bits equal `value`.
template <typename T, typename Entry>
void put(T* table, unsigned table_bits, uint32_t value, unsigned bits, Entry e) {
    for (uint32_t i = 0; i < (1u << table_bits); ++i)
        if ((i & ((1u << bits) - 1)) == value) table[i] = e;
}

void build_dc(dc_entry* table, const zephrin_codeword* codes) {
    for (int size = 0; size < 12; ++size) {
        const auto& c = codes[size];
        put(table, 10, zephrin_reverse_bits(c.code, c.length), c.length,
            dc_entry{static_cast<uint8_t>(size), c.length});
    }
}

// What the decoder's DC decode makes of the bits at index i (see decoder.cpp), where the end of
// block follows within them: the difference's v bits after the code, a leading 0 meaning
// v - (2^size - 1).
void build_dc_steps(dc_step* steps, const dc_entry* dc) {
    for (uint32_t i = 0; i < 1024; ++i) {
        const dc_entry e = dc[i];
        const unsigned used = e.len + e.size;
        steps[i] = dc_step{0, 0, false};
        if (used + 4 > 10 || ((i >> used) & 0xF) != 6) continue;
        const int v = static_cast<int>((i >> e.len) & ((1u << e.size) - 1));
        const int positive = (v << 1) >> e.size;
        const int diff = v - (((1 << e.size) - 1) & (positive - 1));
        steps[i] = dc_step{static_cast<int16_t>(diff), static_cast<uint8_t>(used + 4), true};
    }
}

}  // namespace

decode_tables::decode_tables()
    : primary{}, secondary{}, scan{}, dc_luma{}, dc_chroma{}, dc_steps_luma{}, dc_steps_chroma{} {
    for (const auto& rl : zephrin_run_level_codes) {
        const unsigned n = rl.length;
        const unsigned zeros = n - static_cast<unsigned>(std::bit_width(static_cast<unsigned>(rl.code)));
        const uint32_t field = zephrin_reverse_bits(rl.code, n);  // stream order
        const auto level = static_cast<int16_t>(rl.level);
        const auto len = static_cast<uint8_t>(n + 1);
        if (zeros < 7) {
            // The split relies on the table's shape; a table that broke it would
            // decode wrongly, so refuse to run at all.
            if (n > 11) std::abort();
            put(primary, 12, field, n + 1, ac_entry{level, rl.run, len});
            put(primary, 12, field | (1u << n), n + 1, ac_entry{static_cast<int16_t>(-level), rl.run, len});
        } else {
            if (n < 12 || n > 16 || zeros >= 12) std::abort();
            const uint32_t rest = field >> 7;
            put(secondary, 10, rest, n - 6, ac_entry{level, rl.run, len});
            put(secondary, 10, rest | (1u << (n - 7)), n - 6, ac_entry{static_cast<int16_t>(-level), rl.run, len});
        }
    }
    put(primary, 12, zephrin_reverse_bits(zephrin_end_of_block.code, zephrin_end_of_block.length),
        zephrin_end_of_block.length, ac_entry{0, kEndOfBlock, 4});
    put(primary, 12, zephrin_reverse_bits(zephrin_escape.code, zephrin_escape.length), zephrin_escape.length,
        ac_entry{0, kEscape, 24});
    for (uint32_t i = 0; i < 4096; ++i) {
        const ac_entry& a = primary[i];
        step_entry& s = steps[i];
        s = step_entry{a.level, a.level, a.run, a.run, a.len, kCodes};
        if (a.run == kEndOfBlock) s.kind = kEnd;
        if (a.run == kEscape) s.kind = kEscapeStep;
        if (a.run >= kEndOfBlock || (i & 0x7F) == 0) continue;
        // The bits after the first code decide a second item only when it ends
        // within the 12 bits (its entry's length does not reach unknown bits).
        const unsigned avail = 12 - a.len;
        const uint32_t rest = i >> a.len;
        if (avail < 2 || (rest & 0x7F) == 0) continue;
        const ac_entry& b = primary[rest];
        if (b.len > avail) continue;
        if (b.run == kEndOfBlock) {
            s.kind = kCodesThenEnd;
            s.len = static_cast<uint8_t>(a.len + 4);
        } else if (b.run < kEndOfBlock) {
            s = step_entry{
                a.level, b.level, a.run, static_cast<uint8_t>(a.run + 1 + b.run), static_cast<uint8_t>(a.len + b.len),
                kCodes};
        }
    }
    for (int k = 0; k < 64; ++k)
        scan[k] = scan_entry{zephrin_zigzag_scan[k], static_cast<uint16_t>(1u << (zephrin_zigzag_scan[k] / 8))};
    build_dc(dc_luma, zephrin_dc_size_luma);
    build_dc(dc_chroma, zephrin_dc_size_chroma);
    build_dc_steps(dc_steps_luma, dc_luma);
    build_dc_steps(dc_steps_chroma, dc_chroma);
}

const decode_tables kTables;

}  // namespace Processing::QEL::Codecs::zephrin_ac_tables
