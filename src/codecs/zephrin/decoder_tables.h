// Public MPEG-2 tables the Zephrin decoder relies on: the zig-zag scan, the
// default intra quantiser matrix and the DC size codes.
#pragma once

#include <cstdint>

// Zig-zag position k -> raster index (alternate_scan = 0).
inline constexpr uint8_t zephrin_zigzag_raster[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Default intra quantiser matrix, raster order.
inline constexpr uint8_t zephrin_intra_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// DC size codewords by size 0..11, printed leftmost bit first.
inline constexpr const char* zephrin_dc_luma_codes[12] = {
    "100", "00", "01", "101", "110", "1110", "11110", "111110", "1111110", "11111110",
    "111111110", "111111111"};
inline constexpr const char* zephrin_dc_chroma_codes[12] = {
    "00", "01", "10", "110", "1110", "11110", "111110", "1111110", "11111110", "111111110",
    "1111111110", "1111111111"};
