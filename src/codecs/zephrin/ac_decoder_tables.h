// Lookup tables of the Zephrin decoder, built once from the format's code
// tables (tables.h) before main runs.
#pragma once

#include <cstdint>

namespace Processing::QEL::Codecs::zephrin_ac_tables {

// One lookup result: a run/level code with its sign (len counts the sign bit),
// or one of the markers below in `run`.
struct ac_entry {
    int16_t level;
    uint8_t run;
    uint8_t len;
};
inline constexpr uint8_t kEndOfBlock = 64;
inline constexpr uint8_t kEscape = 65;

// The first lookup as the decoder uses it: one or two codes resolved from the
// same 12 bits, possibly followed by the end of block. Every code entry is
// handled alike, without a branch on how many codes it holds: it stores
// level1 at position p + run1 and level2 at p + span, then moves p past
// p + span. A single code has span = run1 and level2 = level1, so its second
// store repeats the first.
enum step_kind : uint8_t { kCodes = 0, kCodesThenEnd = 1, kEnd = 2, kEscapeStep = 3 };
struct step_entry {
    int16_t level1, level2;
    uint8_t run1, span;
    uint8_t len;  // bits of everything the entry resolves
    uint8_t kind;
};

// Zig-zag position -> raster index and the row bit it sets.
struct scan_entry {
    uint16_t raster;
    uint16_t row_bit;
};

// DC size lookup on 10 bits: size and codeword length.
struct dc_entry {
    uint8_t size;
    uint8_t len;
};

// A flat block of the plain block syntax (a DC code, its bits and the end of block) from 10 bits
// in one lookup: on smooth pictures most blocks are one, and cost one lookup each. `diff` is what
// the predictor loses, `len` counts the code, its bits and the end of block; `flat` is false
// where the 10 bits hold no such block (AC codes follow, or the code is longer), and the block
// takes the DC table.
struct dc_step {
    int16_t diff;
    uint8_t len;
    bool flat;
};

struct decode_tables {
    // First lookup on 12 bits: every code whose first seven bits are not all
    // zero (all of them 11 bits or shorter, so their sign fits in the 12 bits).
    ac_entry primary[4096];
    // Second lookup on the 10 bits after seven leading zeros: the codes of 12
    // to 16 bits with their sign. len 0 marks a string of twelve zeros.
    ac_entry secondary[1024];
    step_entry steps[4096];
    scan_entry scan[64];
    dc_entry dc_luma[1024];
    dc_entry dc_chroma[1024];
    dc_step dc_steps_luma[1024];
    dc_step dc_steps_chroma[1024];
    decode_tables();
};

extern const decode_tables kTables;

}  // namespace Processing::QEL::Codecs::zephrin_ac_tables
