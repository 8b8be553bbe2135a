// The encoder's process-wide code tables: ready-to-write fields, built once
// (zephrin_init_tables_once) and read-only afterwards.
#pragma once

#include <cstdint>

namespace Processing::QEL::Codecs {

// Each entry is (field << 8) | length: the bits in wire order (first bit lowest) and their count.
// DC: index diff + 2048 for diff -2048..2047; the size codeword with the differential above it.
extern uint32_t zephrin_dc_luma_codes[4096];
extern uint32_t zephrin_dc_chroma_codes[4096];
// AC: [level + 2048][run 0..63]: codeword and sign bit, or the 24-bit escape. Level-major, so
// the entries of small levels, which nearly every block uses, share a few cache lines. Two rows
// more for the slice coder, whatever the run: 4096 the end of block, 4097 an empty field.
inline constexpr int zephrin_ac_end_of_block_row = 4096;
extern uint32_t zephrin_ac_codes[4098][64];
// The raster index of zig-zag position b + 1 for b = 0..62, then 0 twice: the slice coder's
// positions after the DC, with the end of block and the field after it reading a harmless
// sample.
extern uint8_t zephrin_scan_after_dc[65];

// Raster nonzero mask to zig-zag mask, one byte of the raster mask at a time:
// zephrin_zigzag_mask_parts[b][x] has bit k set for each raster index 8b + j (bit j of x)
// whose zig-zag position is k.
extern uint64_t zephrin_zigzag_mask_parts[8][256];

inline uint64_t zephrin_zigzag_mask(uint64_t raster_mask) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= zephrin_zigzag_mask_parts[b][(raster_mask >> (8 * b)) & 0xFF];
    return m;
}

}  // namespace Processing::QEL::Codecs
