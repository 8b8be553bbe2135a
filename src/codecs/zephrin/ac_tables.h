// The run/level code table of the Zephrin format and the lookup tables that
// the AC decoder is built on, all computed at compile time.
#pragma once

#include <cstdint>

#include "codecs/zephrin/decoder_tables.h"

namespace zephrin_ac_tables {

// Codewords for levels 1, 2, 3, ... of each run, printed leftmost bit first,
// without the sign bit. The table of MPEG-2 "DCT coefficients table one" plus
// ten pairs that reuse codewords that table leaves free.
struct run_codes {
    int run;
    const char* codes[40];
};
inline constexpr run_codes kRunLevelCodes[] = {
    {0, {"10", "110", "0111", "11100", "11101", "000101", "000100", "1111011", "1111100",
         "00100011", "00100010", "11111010", "11111011", "11111110", "11111111",
         "00000000011111", "00000000011110", "00000000011101", "00000000011100",
         "00000000011011", "00000000011010", "00000000011001", "00000000011000",
         "00000000010111", "00000000010110", "00000000010101", "00000000010100",
         "00000000010011", "00000000010010", "00000000010001", "00000000010000",
         "000000000011000", "000000000010111", "000000000010110", "000000000010101",
         "000000000010100", "000000000010011", "000000000010010", "000000000010001",
         "000000000010000"}},
    {1, {"010", "00110", "1111001", "00100111", "00100000", "0000000010110", "0000000010101",
         "000000000011111", "000000000011110", "000000000011101", "000000000011100",
         "000000000011011", "000000000011010", "000000000011001", "0000000000010011",
         "0000000000010010", "0000000000010001", "0000000000010000", "0000000011000",
         "0000000010111"}},
    {2, {"00101", "0000111", "11111100", "0000001100", "0000000010100", "000000011000",
         "000000010100", "000000010011", "000000010000", "0000000011010", "0000000011001"}},
    {3, {"00111", "00100110", "000000011100", "0000000010011", "000000011011"}},
    {4, {"000110", "11111101", "000000010010", "000000011101"}},
    {5, {"000111", "000000100", "0000000010010"}},
    {6, {"0000110", "000000011110", "0000000000010100"}},
    {7, {"0000100", "000000010101"}},
    {8, {"0000101", "000000010001"}},
    {9, {"1111000", "0000000010001"}},
    {10, {"1111010", "0000000010000"}},
    {11, {"00100001", "0000000000011010"}},
    {12, {"00100101", "0000000000011001"}},
    {13, {"00100100", "0000000000011000"}},
    {14, {"000000101", "0000000000010111"}},
    {15, {"000000111", "0000000000010110"}},
    {16, {"0000001101", "0000000000010101"}},
    {17, {"000000011111"}},
    {18, {"000000011010"}},
    {19, {"000000011001"}},
    {20, {"000000010111"}},
    {21, {"000000010110"}},
    {22, {"0000000011111"}},
    {23, {"0000000011110"}},
    {24, {"0000000011101"}},
    {25, {"0000000011100"}},
    {26, {"0000000011011"}},
    {27, {"0000000000011111"}},
    {28, {"0000000000011110"}},
    {29, {"0000000000011101"}},
    {30, {"0000000000011100"}},
    {31, {"0000000000011011"}},
};
inline constexpr const char* kEndOfBlockCode = "0110";
inline constexpr const char* kEscapeCode = "000001";

constexpr int code_length(const char* s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}
// The codeword as a field in stream bit order: printed bit i is stream bit i.
constexpr uint32_t code_bits(const char* s) {
    uint32_t v = 0;
    for (int i = 0; s[i]; ++i)
        if (s[i] == '1') v |= 1u << i;
    return v;
}
constexpr int leading_zeros(const char* s) {
    int n = 0;
    while (s[n] == '0') ++n;
    return n;
}

// One lookup result: a run/level code with its sign (len counts the sign bit),
// or one of the markers below in `run`.
struct ac_entry {
    int16_t level;
    uint8_t run;
    uint8_t len;
};
inline constexpr uint8_t kEndOfBlock = 64;
inline constexpr uint8_t kEscape = 65;

// First lookup on 12 bits: every code whose first seven bits are not all zero
// (all of them 11 bits or shorter, so the sign fits in the 12 bits too).
struct primary_table {
    ac_entry entries[4096];
};
// Second lookup on the 10 bits after seven leading zeros: the codes of 12 to
// 16 bits with their sign. An entry with len 0 is a string of twelve zeros.
struct secondary_table {
    ac_entry entries[1024];
};

constexpr primary_table build_primary() {
    primary_table t{};
    auto put = [&](uint32_t value, int bits, ac_entry e) {
        for (uint32_t i = 0; i < 4096; ++i)
            if ((i & ((1u << bits) - 1)) == value) t.entries[i] = e;
    };
    for (const auto& rc : kRunLevelCodes)
        for (int l = 0; l < 40 && rc.codes[l]; ++l) {
            const char* s = rc.codes[l];
            const int n = code_length(s);
            if (leading_zeros(s) >= 7) continue;
            if (n > 11) throw "a code without seven leading zeros is longer than 11 bits";
            const uint32_t v = code_bits(s);
            put(v, n + 1, ac_entry{static_cast<int16_t>(l + 1), static_cast<uint8_t>(rc.run),
                                   static_cast<uint8_t>(n + 1)});
            put(v | (1u << n), n + 1,
                ac_entry{static_cast<int16_t>(-(l + 1)), static_cast<uint8_t>(rc.run),
                         static_cast<uint8_t>(n + 1)});
        }
    put(code_bits(kEndOfBlockCode), 4, ac_entry{0, kEndOfBlock, 4});
    put(code_bits(kEscapeCode), 6, ac_entry{0, kEscape, 24});
    return t;
}

constexpr secondary_table build_secondary() {
    secondary_table t{};
    for (const auto& rc : kRunLevelCodes)
        for (int l = 0; l < 40 && rc.codes[l]; ++l) {
            const char* s = rc.codes[l];
            const int n = code_length(s);
            if (leading_zeros(s) < 7) continue;
            if (n < 12 || n > 16 || leading_zeros(s) >= 12) throw "unexpected long code";
            const uint32_t v = code_bits(s) >> 7;
            const int bits = n - 7 + 1;
            for (uint32_t i = 0; i < 1024; ++i) {
                const uint32_t low = i & ((1u << bits) - 1);
                const bool negative = (low >> (n - 7)) & 1;
                if ((low & ((1u << (n - 7)) - 1)) != v) continue;
                t.entries[i] = ac_entry{static_cast<int16_t>(negative ? -(l + 1) : l + 1),
                                        static_cast<uint8_t>(rc.run), static_cast<uint8_t>(n + 1)};
            }
        }
    return t;
}

inline constexpr primary_table kPrimary = build_primary();
inline constexpr secondary_table kSecondary = build_secondary();

// Zig-zag position -> raster index and the row bit it sets.
struct scan_entry {
    uint16_t raster;
    uint16_t row_bit;
};
struct scan_table {
    scan_entry e[64];
    constexpr const scan_entry& operator[](uint32_t i) const { return e[i]; }
};
constexpr scan_table build_scan() {
    scan_table t{};
    for (int k = 0; k < 64; ++k)
        t.e[k] = scan_entry{zephrin_zigzag_raster[k],
                            static_cast<uint16_t>(1u << (zephrin_zigzag_raster[k] / 8))};
    return t;
}
inline constexpr scan_table kScan = build_scan();

// DC size lookup on 10 bits: size and codeword length.
struct dc_entry {
    uint8_t size;
    uint8_t len;
};
struct dc_table {
    dc_entry entries[1024];
};
constexpr dc_table build_dc(const char* const* codes) {
    dc_table t{};
    for (int size = 0; size < 12; ++size) {
        const int n = code_length(codes[size]);
        const uint32_t v = code_bits(codes[size]);
        for (uint32_t i = 0; i < 1024; ++i)
            if ((i & ((1u << n) - 1)) == v)
                t.entries[i] = dc_entry{static_cast<uint8_t>(size), static_cast<uint8_t>(n)};
    }
    return t;
}
inline constexpr dc_table kDcLuma = build_dc(zephrin_dc_luma_codes);
inline constexpr dc_table kDcChroma = build_dc(zephrin_dc_chroma_codes);

}  // namespace zephrin_ac_tables
