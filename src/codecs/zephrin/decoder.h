// Zephrin decoder: one compressed picture (or two woven fields) into 8-bit
// UYVY and an optional 8-bit alpha plane, four slices on four "zpnd" workers.
//
// Every byte it reads comes from the network. The picture's own offsets and
// lengths are checked against `size` before use, the bit cache never loads
// past the data, and a slice that turns out damaged (impossible code,
// coefficient outside its block, bits running out, missing right-edge column)
// ends there: its remaining macroblocks are written flat mid-grey, so every
// sample of the picture is written and the decode always returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/zephrin/ac_decoder.h"

namespace Processing::QEL::Codecs {

struct job_worker;
struct zephrin_row_state;
struct zephrin_slice_state;

using zephrin_writer = void (*)(zephrin_row_state*);
using zephrin_transform = void (*)(int, int16_t* const*, const uint16_t*, const int16_t*);

// Per-slice-worker state, created at initialisation and reused for every row.
// Cache-line aligned: the four workers write their own state all the time.
struct alignas(64) zephrin_row_state {
    zephrin_slice_state* slice;
    zephrin_bit_cache cache;
    int16_t* queued_blocks[16];
    uint16_t queued_masks[16];
    zephrin_transform transform;
    zephrin_writer picture_writer;
    zephrin_writer picture_writer_full, picture_writer_narrow;
    // A full-width macroblock whose colour blocks are all flat, from the slice's flat_samples.
    zephrin_writer picture_writer_flat;
    zephrin_writer alpha_writer;
    zephrin_writer alpha_writer_full, alpha_writer_narrow;
};

// One slice being decoded; lives on the decoding thread's stack.
struct alignas(32) zephrin_slice_state {
    // The macroblock by block number: 0 Y top-left, 1 Y bottom-left, 2 Y
    // top-right, 3 Y bottom-right, 4/5 Cb upper/lower, 6/7 Cr upper/lower,
    // 8..11 unused (4:4:4), 12..15 alpha as the luma blocks.
    alignas(32) int16_t blocks[16][64];
    alignas(16) int16_t dequant[64];
    // The sample of each flat colour block by block number, for picture_writer_flat.
    uint8_t flat_samples[8];
    uint8_t* picture_out;
    uint8_t* alpha_out;  // null when no alpha plane is given
    ptrdiff_t stride;
    ptrdiff_t alpha_stride;
    const uint8_t* data;    // the slice (or, for extended pictures, the rows)
    uint32_t size;          // readable bytes from `data`
    uint64_t bit_position;  // where the next row starts
    int16_t predictors[4];  // Y, Cb, Cr, alpha
    uint8_t short_dc;
    uint8_t type_digit;
    uint16_t width_left;
    uint16_t lines;
    bool extended_rows;
    bool damaged;
};

struct zephrin_decoder {
    alignas(16) int16_t dequant[64];
    uint8_t last_quality;
    int32_t type_digit;
    int32_t chroma_mode;
    int32_t output_depth;
    int32_t width, height;
    // Lines a zephrin_decode_field call writes: the height, or half of it when
    // the decoder was set up for single fields. Fixed at initialisation, so no
    // picture (nor `progressive`, which each frame call sets) can change it.
    int32_t field_lines;
    bool progressive;
    bool delta_enabled;
    bool delta_picture;
    bool extended;
    bool short_dc;
    // Set by every decode call: some slice of the last picture was damaged.
    bool damaged;
    zephrin_row_state* rows[4];
    // Slices run on the workers; when false (or a worker cannot run a job)
    // they run on the calling thread, which gives the same samples.
    bool use_workers;
    job_worker* workers[4];
};

inline constexpr int zephrin_max_dimension = 16384;

// A picture's first byte: 0..49 a delta picture's quality less 50, 50..100 a quality (the encoder
// writes 52..99; 100 is the highest, whose AC factors are zero), 101 and above the first byte of
// an extended header (its quality plus 100). The decompress port chooses how to set the decoder
// up by the same reading as the decoder's own.
constexpr bool zephrin_starts_extended_header(uint8_t first_byte) { return first_byte > 100; }

// The quality a picture was coded at, read from its first byte as above.
constexpr int zephrin_picture_quality(uint8_t first_byte) {
    if (first_byte <= 49) return first_byte + 50;
    return zephrin_starts_extended_header(first_byte) ? first_byte - 100 : first_byte;
}

// Hears of each band of output lines once every sample in it is final, on the thread that wrote
// it (a slice worker, or the caller), while the band is still in that core's cache: a caller
// that converts the picture does it there rather than in a second pass over memory. Lines count
// from the top of the decode call's picture; bands of one call run in parallel, never overlap,
// and come before the call returns.
struct zephrin_lines_done {
    void (*call)(void* context, int first_line, int lines);
    void* context;
};

bool zephrin_decoder_available();
// Refuses (false, nothing allocated) output depths other than 0, delta
// decoding, type digits other than 0, 2 and 7, and widths or heights outside
// 1..16384.
bool zephrin_decoder_init(zephrin_decoder* d, int type_digit, int width, int height, bool delta_decoding,
                          bool progressive, int output_depth);
bool zephrin_decoder_init_default(zephrin_decoder* d, int type_digit, int width, int height, bool delta_decoding,
                                  bool progressive);
void zephrin_decoder_destroy(zephrin_decoder* d);
void zephrin_decoder_free_buffers(zephrin_decoder* d);

// `picture`: top-left UYVY pixel, rows `stride` bytes apart (at least
// 2 x width); `alpha`: null or an 8-bit plane with rows stride / 2 apart.
// A frame call writes every sample of the decoder's width x height, a field
// call width x field_lines, whatever the data (two woven fields of an odd
// height code a line less than the frame has: the last line repeats its
// field's line above it, or is mid-grey when there is none). With `done`,
// they return 1 when `done` heard of every line, and 0, having told it
// nothing, for a picture whose lines only become final at its end (two woven
// fields, or a width with a right-edge column, which is decoded last);
// without, they return 0.
int zephrin_decode_frame(zephrin_decoder* d, const uint8_t* data, size_t size, uint8_t* picture, uint8_t* alpha,
                         int stride, const zephrin_lines_done* done = nullptr);
int zephrin_decode_field(zephrin_decoder* d, const uint8_t* data, size_t size, uint8_t* picture, uint8_t* alpha,
                         int stride, int field, const zephrin_lines_done* done = nullptr);

}  // namespace Processing::QEL::Codecs
