/*
 * Turns the 8-bit samples of a decoded macroblock into UYVY lines and alpha bytes.
 * zephrin_select_writers puts the 4:2:0 or 4:2:2 set of writers into the row state; a writer then
 * reads the slice's blocks, or its flat samples, and fills s->lines lines from the current output
 * pointer. Picture writers then move picture_out by 32 bytes and alpha writers move alpha_out by
 * 16, even where fewer pixels were written. Macroblocks are therefore written from left to right
 * through the same slice state. With SSE2, a full 16-line macroblock goes two lines at a time.
 */
#include "codecs/zephrin/pixel_writers.h"

#include <cstring>

#include "codecs/zephrin/idct.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace Processing::QEL::Codecs {
#endif

namespace {

// The block memory is viewed as bytes, so the offset counts bytes and not block elements. Callers
// read eight samples in one go from the returned address.
inline const uint8_t* sample_row(const zephrin_slice_state* s, int block, int row) {
    return reinterpret_cast<const uint8_t*>(s->blocks[block]) + zephrin_sample_offset(row, 0);
}

// One 16-pixel UYVY line (32 bytes) from two 8-sample luma rows and one
// 8-sample Cb and Cr row.
inline void build_line(uint8_t* out, const uint8_t* yl, const uint8_t* yr, const uint8_t* cb, const uint8_t* cr) {
#if defined(__SSE2__)
    auto load8 = [](const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
    // Both luma halves become one 16-byte line, while the chroma bytes alternate Cb, Cr.
    // Interleaving the two with chroma first gives Cb0 Y0 Cr0 Y1, the UYVY order.
    const __m128i y = _mm_unpacklo_epi64(load8(yl), load8(yr));
    const __m128i uv = _mm_unpacklo_epi8(load8(cb), load8(cr));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(uv, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(uv, y));
#else
    // Each pass writes two pixels that share a chroma pair. For i = 5, k is 2 and the right luma
    // row is used, so bytes 20 to 23 get Cb5, yr[2], Cr5, yr[3].
    for (int i = 0; i < 8; ++i) {
        const uint8_t* y = i < 4 ? yl : yr;
        const int k = (i % 4) * 2;
        out[4 * i] = cb[i];
        out[4 * i + 1] = y[k];
        out[4 * i + 2] = cr[i];
        out[4 * i + 3] = y[k + 1];
    }
#endif
}

// Macroblock line l of the picture, 4:2:2 (chroma row per line) or 4:2:0
// (chroma row per two lines, upper blocks only).
template <bool k420>
inline void line_of(const zephrin_slice_state* s, int l, uint8_t* out) {
    const int lower = l >= 8;
    const int r = l & 7;
    const int cb = k420 ? 4 : 4 + lower, cr = k420 ? 6 : 6 + lower;
    const int cr_row = k420 ? l >> 1 : r;
    build_line(out, sample_row(s, lower, r), sample_row(s, 2 + lower, r), sample_row(s, cb, cr_row),
               sample_row(s, cr, cr_row));
}

#if defined(__SSE2__)
// A whole 16-line macroblock two lines at a time: rows 2k and 2k+1 of a block
// lie side by side, so one 16-byte load serves both lines.
template <bool k420>
inline void write_16_lines(const zephrin_slice_state* s, uint8_t* out) {
    // Fetches rows r and r + 1 together, which holds only for an even r; the loop's step of two
    // keeps it so.
    auto load16 = [&](int block, int r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sample_row(s, block, r)));
    };
    auto load8 = [&](int block, int r) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sample_row(s, block, r)));
    };
    auto put = [](uint8_t* o, __m128i uv, __m128i y) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(uv, y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(uv, y));
    };
    const ptrdiff_t stride = s->stride;
    for (int l = 0; l < 16; l += 2) {
        const int lower = l >= 8;
        const int r = l & 7;
        const __m128i left = load16(lower, r), right = load16(2 + lower, r);
        __m128i uv0, uv1;
        if (k420) {
            // Both lines of the pair share one chroma row, so eight samples of each kind are
            // enough.
            uv0 = uv1 = _mm_unpacklo_epi8(load8(4, l >> 1), load8(6, l >> 1));
        } else {
            const __m128i cb = load16(4 + lower, r), cr = load16(6 + lower, r);
            // The low halves hold the chroma of line l and the high halves that of line l + 1,
            // matching the luma split below.
            uv0 = _mm_unpacklo_epi8(cb, cr);
            uv1 = _mm_unpackhi_epi8(cb, cr);
        }
        put(out + l * stride, uv0, _mm_unpacklo_epi64(left, right));
        put(out + (l + 1) * stride, uv1, _mm_unpackhi_epi64(left, right));
    }
}
#endif

// Writes 32 bytes on every line without looking at width_left, so the picture must have room for
// 16 pixels here.
template <bool k420>
void write_full(zephrin_row_state* row) {
    zephrin_slice_state* s = row->slice;
    uint8_t* out = s->picture_out;
#if defined(__SSE2__)
    // The paired path has no line limit of its own and would write past the end of a shorter
    // macroblock, which takes the loop below instead.
    if (s->lines == 16) {
        write_16_lines<k420>(s, out);
        s->picture_out += 32;
        return;
    }
#endif
    for (int l = 0; l < s->lines; ++l) line_of<k420>(s, l, out + l * s->stride);
    s->picture_out += 32;
}

// A macroblock whose colour blocks are all flat: two distinct lines, the upper
// blocks' for lines 0..7 and the lower blocks' for 8..15 (4:2:0 has one
// chroma pair for both).
template <bool k420>
void write_flat(zephrin_row_state* row) {
    zephrin_slice_state* s = row->slice;
    // Indexed by block number: 0 and 1 are left luma, 2 and 3 right luma, then Cb from 4 and Cr
    // from 6, with the upper block first.
    const uint8_t* v = s->flat_samples;
    // Two pixels of one luma sample with the chroma pair, as one UYVY word.
    auto pair = [](uint32_t y, uint32_t cb, uint32_t cr) { return cb | y << 8 | cr << 16 | y << 24; };
    const uint32_t lower_cb = v[k420 ? 4 : 5], lower_cr = v[k420 ? 6 : 7];
    // First index is the upper or lower half, second the left or right 8 pixels. Cb sits in the
    // lowest byte, so a little-endian store puts Cb Y Cr Y in memory.
    const uint32_t words[2][2] = {{pair(v[0], v[4], v[6]), pair(v[2], v[4], v[6])},
                                  {pair(v[1], lower_cb, lower_cr), pair(v[3], lower_cb, lower_cr)}};
    uint8_t* out = s->picture_out;
    const ptrdiff_t stride = s->stride;
    const int lines = s->lines;
    s->picture_out += 32;
    for (int half = 0, l = 0; half < 2; ++half) {
        // l runs on across both halves. With 12 lines the ends are 8 and 12; with 5 both are 5,
        // and the second half writes nothing.
        const int end = lines < 8 * half + 8 ? lines : 8 * half + 8;
#if defined(__SSE2__)
        const __m128i left = _mm_set1_epi32(static_cast<int>(words[half][0]));
        const __m128i right = _mm_set1_epi32(static_cast<int>(words[half][1]));
        for (; l < end; ++l) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l * stride), left);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l * stride + 16), right);
        }
#else
        for (; l < end; ++l)
            for (int i = 0; i < 8; ++i) std::memcpy(out + l * stride + 4 * i, &words[half][i >> 2], 4);
#endif
    }
}

template <bool k420>
void write_narrow(zephrin_row_state* row) {
    zephrin_slice_state* s = row->slice;
    // Exactly width_left pixels: pixel i of a UYVY line is bytes 2i and 2i + 1,
    // so an odd width ends with the last pixel's Cb and Y and nothing beyond.
    const int bytes = 2 * (s->width_left < 16 ? s->width_left : 16);
    if (bytes > 0) {
        // The line is built at full width here and then cut, because line_of stores 32 bytes
        // whatever the width.
        uint8_t line[32];
        for (int l = 0; l < s->lines; ++l) {
            line_of<k420>(s, l, line);
            std::memcpy(s->picture_out + l * s->stride, line, bytes);
        }
    }
    // Moves on by a whole macroblock even when width_left is zero or negative and nothing was
    // copied.
    s->picture_out += 32;
}

// Left alpha comes from blocks 12 and 13, right alpha from 14 and 15, the upper block first in
// each pair.
inline void alpha_line(const zephrin_slice_state* s, int l, uint8_t* out) {
    const int lower = l >= 8;
    std::memcpy(out, sample_row(s, 12 + lower, l & 7), 8);
    std::memcpy(out + 8, sample_row(s, 14 + lower, l & 7), 8);
}

}  // namespace

// Plain functions that fit the row state's writer pointers; the chroma layout is fixed at compile
// time through k420.
void zephrin_write_422(zephrin_row_state* row) { write_full<false>(row); }
void zephrin_write_420(zephrin_row_state* row) { write_full<true>(row); }
void zephrin_write_422_narrow(zephrin_row_state* row) { write_narrow<false>(row); }
void zephrin_write_422_flat(zephrin_row_state* row) { write_flat<false>(row); }
void zephrin_write_420_flat(zephrin_row_state* row) { write_flat<true>(row); }
void zephrin_write_420_narrow(zephrin_row_state* row) { write_narrow<true>(row); }

void zephrin_write_alpha(zephrin_row_state* row) {
    zephrin_slice_state* s = row->slice;
#if defined(__SSE2__)
    if (s->lines == 16) {
        // Two lines per pass, as the picture writer does.
        for (int l = 0; l < 16; l += 2) {
            const int lower = l >= 8;
            // Sixteen bytes hold two neighbouring rows of the block: the low halves form line l,
            // the high halves line l + 1.
            const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sample_row(s, 12 + lower, l & 7)));
            const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sample_row(s, 14 + lower, l & 7)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s->alpha_out + l * s->alpha_stride),
                             _mm_unpacklo_epi64(left, right));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s->alpha_out + (l + 1) * s->alpha_stride),
                             _mm_unpackhi_epi64(left, right));
        }
        s->alpha_out += 16;
        return;
    }
#endif
    for (int l = 0; l < s->lines; ++l) alpha_line(s, l, s->alpha_out + l * s->alpha_stride);
    s->alpha_out += 16;
}

void zephrin_write_alpha_narrow(zephrin_row_state* row) {
    zephrin_slice_state* s = row->slice;
    // Alpha has one byte per pixel, so the clamped width is also the byte count.
    const int n = s->width_left < 16 ? s->width_left : 16;
    if (n > 0) {
        uint8_t line[16];
        for (int l = 0; l < s->lines; ++l) {
            alpha_line(s, l, line);
            std::memcpy(s->alpha_out + l * s->alpha_stride, line, n);
        }
    }
    s->alpha_out += 16;
}

// Reads no blocks; full opacity is written directly over 16 pixels per line.
void zephrin_write_opaque_alpha(zephrin_row_state* row) {
    zephrin_slice_state* s = row->slice;
    for (int l = 0; l < s->lines; ++l) std::memset(s->alpha_out + l * s->alpha_stride, 255, 16);
    s->alpha_out += 16;
}

void zephrin_write_opaque_alpha_narrow(zephrin_row_state* row) {
    zephrin_slice_state* s = row->slice;
    const int n = s->width_left < 16 ? s->width_left : 16;
    // The test on n matters: a negative width converted to the size type of memset would become a
    // huge length.
    for (int l = 0; l < s->lines && n > 0; ++l) std::memset(s->alpha_out + l * s->alpha_stride, 255, n);
    s->alpha_out += 16;
}

// Writes nothing and leaves both output pointers where they are.
void zephrin_discard_writer(zephrin_row_state*) {}

// Only type digit 0 selects 4:2:0; any other value gets the 4:2:2 set. The alpha writer is not
// touched here.
void zephrin_select_writers(zephrin_row_state* row, const zephrin_slice_state* slice) {
    row->transform = zephrin_idct_select();
    if (slice->type_digit == 0) {
        row->picture_writer_full = zephrin_write_420;
        row->picture_writer_narrow = zephrin_write_420_narrow;
        row->picture_writer_flat = zephrin_write_420_flat;
    } else {
        row->picture_writer_full = zephrin_write_422;
        row->picture_writer_narrow = zephrin_write_422_narrow;
        row->picture_writer_flat = zephrin_write_422_flat;
    }
    // Starts with the full-width writer; the narrow and flat ones are only stored for later use.
    row->picture_writer = row->picture_writer_full;
}

}  // namespace Processing::QEL::Codecs
