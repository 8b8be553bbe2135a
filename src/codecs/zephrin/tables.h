// Code tables and scan orders of the Zephrin picture format, shared by encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::QEL::Codecs {

// Zig-zag scan (the MPEG-2 scan with alternate_scan = 0).
// zephrin_zigzag_scan[k] is the raster index 8v + u of scan position k;
// zephrin_zigzag_position[i] is the scan position of raster index i.
extern const uint8_t zephrin_zigzag_scan[64];
extern const uint8_t zephrin_zigzag_position[64];

// The MPEG-2 default intra quantiser matrix, raster order (row = vertical frequency).
extern const uint8_t zephrin_default_intra_matrix[64];

// A codeword as printed: `code` read with its leftmost bit most significant, `length` bits.
// On the wire it goes leftmost bit first, i.e. as the bit-reversed fixed-width field.
struct zephrin_codeword {
    uint16_t code;
    uint8_t length;
};

// DC size codewords indexed by size 0..11: luma and alpha blocks, and Cb/Cr blocks.
extern const zephrin_codeword zephrin_dc_size_luma[12];
extern const zephrin_codeword zephrin_dc_size_chroma[12];

// One entry of the run/level code table (sign bit not included: it follows the codeword,
// 1 for a negative level).
struct zephrin_run_level_code {
    uint8_t run;
    uint8_t level;   // absolute value, 1..40
    uint8_t length;  // codeword length in bits, 2..16
    uint16_t code;   // printed bits, leftmost most significant
};

inline constexpr size_t zephrin_run_level_count = 121;
extern const zephrin_run_level_code zephrin_run_level_codes[zephrin_run_level_count];

// End of block "0110" and escape "000001" (then 6-bit run and 12-bit level + 2048 fields).
inline constexpr zephrin_codeword zephrin_end_of_block{0x6, 4};
inline constexpr zephrin_codeword zephrin_escape{0x1, 6};

// Reverses the n low bits of x (n = 0..32): turns a printed codeword into its field value.
constexpr uint32_t zephrin_reverse_bits(uint32_t x, unsigned n) {
    uint32_t r = 0;
    for (unsigned i = 0; i < n; ++i) r |= ((x >> i) & 1u) << (n - 1 - i);
    return r;
}

}  // namespace Processing::QEL::Codecs
