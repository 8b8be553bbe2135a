/*
 * Moves YCbCr samples between packed, semi-planar and planar layouts and between 8, 10 and 16 bits
 * by reordering, shifting and masking. V210 goes through the v210_where table, or through a
 * hand-unrolled form of it for whole groups. The UYVY splits share uyvy_split, and the remaining
 * whole-picture functions copy luma and rearrange chroma, or run a kernel or a small loop per row.
 * Row work mostly goes through walk_rows, which may see a packed picture as one long row, so each
 * packed test must hold exactly when that gives the same bytes.
 */
#include "convert/yuv_rearrange.h"

#include <cstring>

#include "convert/convert_kernels.h"
#include "convert/frame_walk.h"
#include "convert/fxlib_frame.h"

namespace {

// Built from single bytes, so it works at any address and gives the same value on any machine:
// bytes 01 02 03 04 load as 0x04030201. The casts come before the shifts so that a top byte of
// 0x80 or more does not shift into the sign of an int.
uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// 16-bit samples in the machine's order at any address: a caller's rows need not start on whole words.
uint16_t load_word(const uint8_t* p) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Counterpart of load_word; the V210 words, by contrast, are little-endian whatever the machine
// and use store_le32.
void store_word(uint8_t* p, uint16_t w) { std::memcpy(p, &w, sizeof w); }

void store_le32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

// (word, slot) of Cb, Y0, Cr, Y1 for the three pairs of a V210 group.
constexpr uint8_t v210_where[3][4][2] = {
    {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
    {{1, 1}, {1, 2}, {2, 0}, {2, 1}},
    {{2, 2}, {3, 0}, {3, 1}, {3, 2}},
};

// The extra 2 in the shift drops the two low bits of the 10-bit field, so 940 comes out as 235.
// Slot 0 is the lowest field of the word.
uint8_t v210_sample(const uint8_t* group, int word, int slot) {
    const uint32_t w = load_le32(group + 4 * word);
    return static_cast<uint8_t>((w >> (10 * slot + 2)) & 0xFF);
}

void v210_run(const uint8_t* src, uint8_t* dst, size_t pixels) {
    const size_t pairs = pixels / 2;
    for (size_t k = 0; k < pairs; ++k) {
        // Pair k lies in group k / 3 and uses table row k % 3: pair 4 reads words 1 and 2 of the
        // group at byte 16. Just the words a pair needs are loaded, so a run of one pair touches 8
        // bytes of its group, not 16.
        const uint8_t* group = src + 16 * (k / 3);
        for (int b = 0; b < 4; ++b)
            dst[4 * k + b] = v210_sample(group, v210_where[k % 3][b][0], v210_where[k % 3][b][1]);
    }
}

// Interleaves n Cb and n Cr bytes into Cb, Cr pairs.
void interleave_chroma(const uint8_t* __restrict u, const uint8_t* __restrict v, uint8_t* __restrict dst, size_t n) {
    // The __restrict qualifiers promise that the output overlaps neither input; a caller that
    // breaks this gets undefined behaviour.
    for (size_t k = 0; k < n; ++k) {
        dst[2 * k] = u[k];
        dst[2 * k + 1] = v[k];
    }
}

// UYVY to a luma plane and 4:2:2 or 4:2:0 chroma (chroma_step 2: interleaved in `u`, v = u + 1).
void uyvy_split(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_u, int dst_u_stride,
                uint8_t* dst_v, int dst_v_stride, int chroma_step, int width, int height, bool is420) {
    const auto& k = fxlib_kernels();
    if (!is420) {
        // Bytes per chroma row: an interleaved row is as wide as the luma, a planar one half that.
        // In the interleaved case both chroma strides are the same value, since v is the same
        // plane one byte on.
        const int chroma_bytes = chroma_step == 2 ? width : width / 2;
        const bool packed = width % 2 == 0 && src_stride == 2 * width && dst_y_stride == width &&
                            dst_u_stride == chroma_bytes && dst_v_stride == chroma_bytes;
        walk_rows(packed, width, height, [&](int r, size_t n) {
            k.uyvy_to_planar(row_at(src, src_stride, r), row_at(dst_y, dst_y_stride, r), row_at(dst_u, dst_u_stride, r),
                             row_at(dst_v, dst_v_stride, r), chroma_step, n / 2);
        });
        return;
    }
    // 4:2:0 treats even and odd rows differently, so it can never be one run and does not use
    // walk_rows. It therefore needs its own size check, before a negative width could become a
    // huge size_t.
    if (width <= 0 || height <= 0) return;
    const size_t pairs = static_cast<size_t>(width) / 2;
    for (int r = 0; r < height; ++r) {
        const uint8_t* s = row_at(src, src_stride, r);
        uint8_t* y = row_at(dst_y, dst_y_stride, r);
        // Even rows write chroma row r / 2; odd rows pass null chroma planes and deliver luma. At
        // height 5, rows 0, 2 and 4 fill chroma rows 0, 1 and 2.
        if (r % 2 == 0)
            k.uyvy_to_planar(s, y, row_at(dst_u, dst_u_stride, r / 2), row_at(dst_v, dst_v_stride, r / 2), chroma_step,
                             pairs);
        else
            k.uyvy_to_planar(s, y, nullptr, nullptr, chroma_step, pairs);
    }
}

// Keeps the row starts of 16-bit planes on whole words. Clearing the low bit rounds towards minus
// infinity: 7 becomes 6 and -3 becomes -4.
int even(int stride) { return stride & ~1; }

}  // namespace

void convert_v210_to_uyvy_row(const uint8_t* src, uint8_t* dst, int n) {
    // The test also keeps a negative n from turning into a huge size_t.
    if (n > 1) v210_run(src, dst, static_cast<size_t>(n));
}

void convert_v210_to_p216_row(const uint8_t* src, uint8_t* y, uint8_t* uv, int n) {
    if (n < 2) return;
    const size_t pairs = static_cast<size_t>(n) / 2;
    // Moves a 10-bit field to the top of a 16-bit word: 940 becomes 0xEB00, whose high byte is the
    // 8-bit value 235, and 0x3FF becomes 0xFFC0.
    const auto s = [](uint32_t w, int slot) { return static_cast<uint16_t>(((w >> (10 * slot)) & 0x3FF) << 6); };
    size_t k = 0;
    // Whole groups: three pairs from four words.
    for (; k + 3 <= pairs; k += 3, src += 16, y += 12, uv += 12) {
        const uint32_t w0 = load_le32(src), w1 = load_le32(src + 4), w2 = load_le32(src + 8), w3 = load_le32(src + 12);
        // The (word, slot) pairs here and in chroma are v210_where written out, luma from its
        // columns 1 and 3, chroma from 0 and 2. A change to one must be made in the other.
        const uint16_t luma[6] = {s(w0, 1), s(w1, 0), s(w1, 2), s(w2, 1), s(w3, 0), s(w3, 2)};
        const uint16_t chroma[6] = {s(w0, 0), s(w0, 2), s(w1, 1), s(w2, 0), s(w2, 2), s(w3, 1)};
        // Copied with memcpy because y and uv may be odd addresses.
        std::memcpy(y, luma, sizeof luma);
        std::memcpy(uv, chroma, sizeof chroma);
    }
    // One or two leftover pairs. The pointers have already moved past the whole groups, so j
    // restarts at 0 for both the table and the offsets while k goes on counting: n = 10 has 5
    // pairs, one group, then j = 0 and 1. Words beyond those the pairs use are not read.
    for (size_t j = 0; k < pairs; ++k, ++j) {
        const auto& at = v210_where[j];
        const auto field = [&](int i) { return s(load_le32(src + 4 * at[i][0]), at[i][1]); };
        store_word(uv + 4 * j, field(0));
        store_word(y + 4 * j, field(1));
        store_word(uv + 4 * j + 2, field(2));
        store_word(y + 4 * j + 2, field(3));
    }
}

void convert_p216_to_v210_row(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int n) {
    if (n < 2) return;
    const size_t pairs = static_cast<size_t>(n) / 2;
    for (size_t k = 0; k < pairs; ++k) {
        uint8_t* group = dst + 16 * (k / 3);
        const auto& at = v210_where[k % 3];
        const uint16_t values[4] = {load_word(uv + 4 * k), load_word(y + 4 * k), load_word(uv + 4 * k + 2),
                                    load_word(y + 4 * k + 2)};
        for (int i = 0; i < 4; ++i) {
            uint8_t* word = group + 4 * at[i][0];
            const int shift = 10 * at[i][1];
            // Neighbouring pairs share words: pair 0 fills slot 0 of word 1 and pair 1 fills slots
            // 1 and 2. Each field is therefore cleared and merged in place, since storing a fresh
            // word would wipe out its neighbours. This reads the destination first, so its old
            // contents matter.
            const uint32_t w = load_le32(word) & ~(0x3FFu << shift);
            // The low 6 bits of the sample are cut off, so 0xEB00 is stored as 940. Values made by
            // convert_v210_to_p216_row have zeros there and come back unchanged.
            store_le32(word, w | static_cast<uint32_t>(values[i] >> 6) << shift);
        }
    }
}

void convert_v210_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    // Six pixels take 16 bytes, so packed means stride * 6 == width * 16, compared in 64 bits to
    // avoid overflow; width 1920 needs a stride of 5120. Width must be a multiple of 6 because
    // each row starts a new group: 1280 leaves 2 pixels over and goes row by row.
    const bool packed = width % 6 == 0 && static_cast<int64_t>(src_stride) * 6 == static_cast<int64_t>(width) * 16 &&
                        dst_stride == 2 * width;
    walk_rows(packed, width, height,
              [&](int r, size_t n) { v210_run(row_at(src, src_stride, r), row_at(dst, dst_stride, r), n); });
}

void swap_yuy2_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    const auto& k = fxlib_kernels();
    // The kernel gets a count of pixels, each one 16-bit unit, so odd widths need no special case.
    // Swapping twice restores the input, which is why one function serves both directions.
    walk_rows(src_stride == 2 * width && dst_stride == 2 * width, width, height,
              [&](int r, size_t n) { k.swap_bytes16(row_at(src, src_stride, r), row_at(dst, dst_stride, r), n); });
}

void convert_yuy2_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    swap_yuy2_uyvy(src, src_stride, dst, dst_stride, width, height);
}

void convert_uyvy_to_nv16(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                          int dst_uv_stride, int width, int height) {
    // Cr is the same plane one byte later, and the step of 2 makes the two outputs interleave.
    uyvy_split(src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, dst_uv + 1, dst_uv_stride, 2, width, height,
               false);
}

void convert_uyvy_to_nv12(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                          int dst_uv_stride, int width, int height) {
    uyvy_split(src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, dst_uv + 1, dst_uv_stride, 2, width, height,
               true);
}

void convert_uyvy_to_i422(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_u,
                          int dst_u_stride, uint8_t* dst_v, int dst_v_stride, int width, int height) {
    // Separate Cb and Cr planes, so the chroma step is 1.
    uyvy_split(src, src_stride, dst_y, dst_y_stride, dst_u, dst_u_stride, dst_v, dst_v_stride, 1, width, height, false);
}

void convert_uyvy_to_i420(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_u,
                          int dst_u_stride, uint8_t* dst_v, int dst_v_stride, int width, int height) {
    uyvy_split(src, src_stride, dst_y, dst_y_stride, dst_u, dst_u_stride, dst_v, dst_v_stride, 1, width, height, true);
}

void convert_i420_to_nv12(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                          int v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width,
                          int height) {
    if (width <= 0 || height <= 0) return;
    copy_plane(y, y_stride, dst_y, dst_y_stride, width, height);
    const int half = width / 2;
    // The width must be even: at width 5 a row writes 2 pairs, 4 bytes, into a stride of 5, and
    // one long run would drift by a byte per row.
    const bool packed = u_stride == half && v_stride == half && dst_uv_stride == width && width % 2 == 0;
    // The walk counts chroma pairs and chroma rows, not pixels, so its width is half and its
    // height is height / 2. Luma is copied at full size, including an odd last column or row.
    walk_rows(packed, half, height / 2, [&](int r, size_t n) {
        interleave_chroma(row_at(u, u_stride, r), row_at(v, v_stride, r), row_at(dst_uv, dst_uv_stride, r), n);
    });
}

void convert_i420_to_nv16(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                          int v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width,
                          int height) {
    if (width <= 0 || height <= 0) return;
    copy_plane(y, y_stride, dst_y, dst_y_stride, width, height);
    const size_t half = static_cast<size_t>(width) / 2;
    for (int r = 0; r < height / 2; ++r) {
        // Chroma row r serves luma rows 2r and 2r + 1, so row 1 goes to output rows 2 and 3. The
        // next call writes the second copy.
        interleave_chroma(row_at(u, u_stride, r), row_at(v, v_stride, r), row_at(dst_uv, dst_uv_stride, 2 * r), half);
        interleave_chroma(row_at(u, u_stride, r), row_at(v, v_stride, r), row_at(dst_uv, dst_uv_stride, 2 * r + 1),
                          half);
    }
}

void convert_nv12_to_nv16(const uint8_t* y, int y_stride, const uint8_t* uv, int uv_stride, uint8_t* dst_y,
                          int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    copy_plane(y, y_stride, dst_y, dst_y_stride, width, height);
    // The chroma is already interleaved, so whole rows of width bytes are duplicated without
    // touching single samples.
    for (int r = 0; r < height / 2; ++r)
        copy_row_to_two(row_at(uv, uv_stride, r), row_at(dst_uv, dst_uv_stride, 2 * r),
                        row_at(dst_uv, dst_uv_stride, 2 * r + 1), static_cast<unsigned>(width));
}

void convert_p216_to_uyvy(const uint16_t* y, int y_stride, const uint16_t* uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height) {
    const auto& k = fxlib_kernels();
    // Even width is not required, unlike in convert_uyvy_to_p216: each pixel turns one chroma word
    // and one luma word into two bytes, so rows can join at any width. Strides that pass this test
    // are even, so even() changes nothing in a single run.
    const bool packed = y_stride == 2 * width && uv_stride == 2 * width && dst_stride == 2 * width;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        k.p216_to_uyvy(row_at(y, even(y_stride), r), row_at(uv, even(uv_stride), r), row_at(dst, dst_stride, r), n);
    });
}

void convert_uyvy_to_p216(const uint8_t* src, int src_stride, uint16_t* y, int y_stride, uint16_t* uv, int uv_stride,
                          int width, int height) {
    const auto& k = fxlib_kernels();
    const bool packed = width % 2 == 0 && src_stride == 2 * width && y_stride == 2 * width && uv_stride == 2 * width;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        // The kernel counts pairs, which is why the packed test above asks for an even width.
        k.uyvy_to_p216(row_at(src, src_stride, r), row_at(y, even(y_stride), r), row_at(uv, even(uv_stride), r), n / 2);
    });
}

void convert_alpha16_to_alpha8(const uint16_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                               int height) {
    const auto& k = fxlib_kernels();
    // Cuts without rounding: 0x80FF becomes 0x80.
    walk_rows(src_stride == 2 * width && dst_stride == width, width, height,
              [&](int r, size_t n) { k.narrow16(row_at(src, even(src_stride), r), row_at(dst, dst_stride, r), n); });
}

void convert_alpha8_to_alpha16(const uint8_t* src, int src_stride, uint16_t* dst, int dst_stride, int width,
                               int height) {
    const auto& k = fxlib_kernels();
    // Full alpha 255 becomes 0xFF00, not 0xFFFF; narrowing it again gives 255 back.
    walk_rows(src_stride == width && dst_stride == 2 * width, width, height,
              [&](int r, size_t n) { k.widen8(row_at(src, src_stride, r), row_at(dst, even(dst_stride), r), n); });
}

void convert_plane10_to_plane8(const uint16_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                               int height) {
    walk_rows(src_stride == 2 * width && dst_stride == width, width, height, [&](int r, size_t n) {
        const uint16_t* __restrict s = row_at(src, even(src_stride), r);
        uint8_t* __restrict d = row_at(dst, dst_stride, r);
        // A sample of 940 gives 235. The mask discards bits above the tenth, so a word over 1023
        // wraps and does not saturate: 1024 gives 0.
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((s[i] >> 2) & 0xFF);
    });
}
