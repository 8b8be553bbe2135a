// Zephrin encoder: UYVY pictures (with an optional 8-bit alpha plane) to Zephrin pictures.
//
// A plain record with free functions. The owner zero-fills the record, calls
// zephrin_encoder_init (after zephrin_init_tables_once) and, when it succeeded, any number of
// encode calls for the geometry given at init, then zephrin_encoder_destroy. One thread at a
// time uses an encoder; the four slices of a field are coded in parallel, slices 0 to 2 on the
// three worker slots and slice 3 on the calling thread (all four there without workers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/zephrin/bit_io.h"
#include "codecs/zephrin/fdct.h"

namespace Processing::QEL::Codecs {

struct job_worker;

// Slices coded in parallel, and so the worker slots an encoder holds: the calling thread codes
// the last slice itself.
inline constexpr int zephrin_slice_workers = 3;

// Hears of each band of input lines once the slice coder has read every line of it, on the
// thread that read it (a slice worker, or the caller), while the band is still in that core's
// cache: a caller that derives something else from the picture (a smaller copy) does it there
// rather than in a second pass over memory. Lines count from the top of the encode call's
// picture: a field's own lines for a field; for two woven fields the frame's, a band of both
// fields' row once the second field's row is coded. Bands of one call run in parallel, never
// overlap, each line comes once however often the call codes the picture, and all come before
// the call returns. The right-edge column of a width that is not a multiple of 16 is read
// after the bands it belongs to.
struct zephrin_lines_coded {
    void (*call)(void* context, int first_line, int lines);
    void* context;
};

struct zephrin_encoder {
    using quantiser_routine = void (*)(const zephrin_encoder*, int16_t* out, const int16_t* in, int16_t** reference);

    quantiser_routine quantiser;  // delta mode's choice for the picture; the slice coder does not call it
    float factors[64];            // quantiser factor per raster index, entry 0 = 1.0
    int32_t q16_factors[64];
    alignas(32) int16_t q15_factors[64];  // what the transform multiplies by
    uint8_t quality;                      // current quality, always an allowed one
    int32_t type_digit;
    int32_t chroma_mode;
    int32_t width;
    int32_t coded_height;  // twice the height when progressive, the frame height for two fields
    bool progressive;
    int16_t* reference_buffers[2][4];  // delta mode: per field, per slice
    int32_t reference_buffer_sizes[2][4];
    bool delta_mode;
    bool reference_valid;
    uint32_t fields_coded;  // bit b set once field b was coded
    uint16_t delta_overflow;
    int32_t size_limit;   // bytes per field, 0 = none
    int32_t target_size;  // bytes per field, 0 = no rate control
    int32_t up_thresholds[5];
    int32_t down_thresholds[5];
    int32_t recent_sizes[4];
    int32_t sizes_counted;
    int32_t largest_size;
    int32_t forced_intra_countdown;
    int32_t pending_quality;  // applied at the next picture, 0 = none
    bool slices_disabled;
    bool short_dc_auto;
    bool short_dc;
    bool worker_slots_used;
    uint8_t* slice_buffers[4];
    // Slot i codes slice i; may be empty (the slice then runs inline).
    job_worker* worker_slots[zephrin_slice_workers];

    // Set when init succeeded; encode calls refuse (return 0) without it.
    bool initialised;
    // Bytes of each slice buffer: the worst case of the slice's own macroblocks, so coding a
    // slice never writes past it whatever the picture and quality.
    size_t slice_buffer_sizes[4];
    zephrin_fdct_pair_kernel fdct_pair;
    zephrin_fdct_quad_kernel fdct_quad;  // null where pairs are the widest
};

// Builds the process-wide code tables once; returns when they are complete.
void zephrin_init_tables_once();
void zephrin_build_vlc_tables();

// False when the geometry is unusable or memory is short; the record then owns nothing more
// than zephrin_encoder_destroy releases.
bool zephrin_encoder_init(zephrin_encoder* encoder, int type_digit, int width, int height, int quality, bool delta_mode,
                          bool progressive, bool create_workers);
void zephrin_encoder_destroy(zephrin_encoder* encoder);
void zephrin_encoder_free_buffers(zephrin_encoder* encoder);
void zephrin_encoder_set_quality(zephrin_encoder* encoder, int quality);
int zephrin_encoder_get_quality(const zephrin_encoder* encoder);
int zephrin_snap_quality(int quality);

// The encode calls write at most `capacity` bytes at `output` and return the picture's size
// (its 4 trailing zero bytes included), or 0 when nothing usable was written: encoder not
// initialised, or the picture does not fit even at the lowest quality. A picture that would
// not fit at the current quality is coded again lower, down to 52.
// The alpha plane, when given, has rows stride / 2 bytes apart. `coded`, when given, hears of
// the lines as the coder reads them (a picture refused before its first pass tells nothing).
size_t zephrin_encode_progressive(zephrin_encoder* encoder, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                                  const uint8_t* alpha, ptrdiff_t stride, const zephrin_lines_coded* coded = nullptr);
size_t zephrin_encode_interlaced(zephrin_encoder* encoder, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                                 const uint8_t* alpha, ptrdiff_t stride, const zephrin_lines_coded* coded = nullptr);
size_t zephrin_encode_field_at(zephrin_encoder* encoder, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                               const uint8_t* alpha, ptrdiff_t stride, int field,
                               const zephrin_lines_coded* coded = nullptr);
size_t zephrin_encode_field(zephrin_encoder* encoder, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                            const uint8_t* alpha, ptrdiff_t stride, int field, bool single_field,
                            const zephrin_lines_coded* coded = nullptr);
// The extended header alone would be a picture without rows, which no reader can use: this
// entry point refuses and returns 0.
size_t zephrin_encode_extended_header(zephrin_encoder* encoder, uint8_t* output, size_t capacity, const uint8_t* uyvy,
                                      const uint8_t* alpha, ptrdiff_t stride);

// Size control (bytes per picture; a two-field picture counts its field 0).
void zephrin_encoder_set_target_size(zephrin_encoder* encoder, int32_t bytes_per_picture);
void zephrin_encoder_set_size_limit(zephrin_encoder* encoder, int32_t bytes_per_picture);
void zephrin_encoder_update_rate(zephrin_encoder* encoder, int32_t picture_size);
bool zephrin_encoder_lower_quality_for_size(zephrin_encoder* encoder, int32_t picture_size);
// The same lowering steps against a byte limit that is not the encoder's size limit (the
// output capacity). False when the quality is already the lowest.
bool zephrin_encoder_lower_quality_for_limit(zephrin_encoder* encoder, int64_t picture_size, int64_t limit);

// Building blocks of the slice coder.
// Macroblock buffer blocks: 0 Y top-left, 1 Y bottom-left, 2 Y top-right, 3 Y bottom-right,
// 4/5 Cb (and 6/7 Cr) top/bottom (4:2:0: 4 and 6 only), 8/9 Cb and 10/11 Cr right half (4:4:4),
// 12..15 alpha like luma. Samples are 8-bit values times 8; fill is 1024 (alpha 1023).
void zephrin_load_macroblock(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride, int width,
                             int rows, bool partial);
void zephrin_load_alpha_rows(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride, int width, int rows);
// block: zig-zag order with the DC difference at 0; mask as zephrin_zigzag_block returns it.
void zephrin_write_block(zephrin_block_writer* writer, bool luma, const int16_t* block, uint64_t mask);
void zephrin_encode_macroblock(const zephrin_encoder* encoder, zephrin_block_writer* writer, int16_t (*blocks)[64],
                               int16_t* predictors);
// With `coded`, the slice coder tells each macroblock row of the field it codes as it leaves it.
void zephrin_encode_slice(const zephrin_encoder* encoder, zephrin_bit_writer* writer, const uint8_t* uyvy,
                          const uint8_t* alpha, ptrdiff_t stride, int slice,
                          const zephrin_lines_coded* coded = nullptr);
void zephrin_encode_slice_job(job_worker* worker, void* encoder, void* job);
size_t zephrin_encode_slices(zephrin_encoder* encoder, zephrin_bit_writer* writer, const uint8_t* uyvy,
                             const uint8_t* alpha, ptrdiff_t stride, int field, size_t limit,
                             const zephrin_lines_coded* coded = nullptr);

// Worst-case output bytes of one macroblock of the chroma mode (every block 63 escapes).
size_t zephrin_macroblock_worst_case(int chroma_mode);

}  // namespace Processing::QEL::Codecs
