/*
 * Moves alpha between 8-bit picture layouts, with one small loop per family of conversions that
 * handles a single unbroken run of pixels. The _row functions call that loop directly with a pixel
 * count, while the whole-picture functions compare strides with the width to see whether rows
 * touch, and let walk_rows supply the row index and run length. AYUV and VUYA share their loops
 * and differ by a flag or a pair of byte offsets. Loops over 4:2:2 data count in pairs, so callers
 * halve the pixel count and an odd last pixel falls away. No state is kept between calls.
 */
#include "convert/alpha_kernels.h"

#include "convert/frame_walk.h"

namespace {

// A negative count becomes 0 here, because a direct cast to size_t would turn -1 into a huge loop
// bound.
size_t count(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// Signed product, arithmetic shift: rounds toward minus infinity, stays inside 0..255.
uint8_t premultiply(int sample, int base, int alpha) {
    // Using alpha + 1 makes 255 an exact identity: the product is divided by 256 after a multiply
    // by 256. At alpha 0 a sample below its base ends one under it, since the shift floors: chroma
    // 100 gives (-28 * 1) >> 8 = -1, so 127, while chroma 200 gives 128. At alpha 127, chroma 100
    // gives -3584 >> 8 = -14, so 114.
    return static_cast<uint8_t>((((sample - base) * (alpha + 1)) >> 8) + base);
}

// Stretches a luma-coded key to the full byte range, and the clamp is needed at both ends. Luma 16
// gives -301 >> 8 = -2, so 0; 126 gives 32809 >> 8 = 128; 235 gives 65618 >> 8 = 256, so 255.
// Without the clamp that last value would wrap to 0 and turn opaque pixels transparent.
uint8_t expand_key(int a) {
    const int v = ((a - 17) * 301) >> 8;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// No __restrict: the luma-to-alpha copy may run in place, each luma byte read before a write
// reaches it.
void luma_to_alpha_run(const uint8_t* src, uint8_t* alpha, size_t pixels, bool key) {
    // The index must rise for in-place use: the write to byte i trails the read of byte 2i + 1.
    // Counting down, the write for pixel 3 would destroy byte 3, the luma of pixel 1, before it
    // was read.
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t y = src[2 * i + 1];
        // The key is a hard threshold with no ramp: luma 17 gives 0 and luma 18 gives 255.
        alpha[i] = key ? (y > 17 ? 255 : 0) : y;
    }
}

// The __restrict pointers promise that dst overlaps neither input, so this loop must not be run in
// place.
void uyva_premultiplied_run(const uint8_t* __restrict src, const uint8_t* __restrict alpha, uint8_t* __restrict dst,
                            size_t pairs) {
    for (size_t k = 0; k < pairs; ++k) {
        const int a0 = alpha[2 * k], a1 = alpha[2 * k + 1];
        dst[4 * k] = premultiply(src[4 * k], 128, a0);
        dst[4 * k + 1] = premultiply(src[4 * k + 1], 16, a0);
        dst[4 * k + 2] = premultiply(src[4 * k + 2], 128, a1);
        dst[4 * k + 3] = premultiply(src[4 * k + 3], 16, a1);
    }
}

// UYVY (+ alpha, or 255) to 4:4:4; `vuya` puts Cr first and Y third.
void uyva_to_444_run(const uint8_t* __restrict src, const uint8_t* __restrict alpha, uint8_t* __restrict dst,
                     size_t pairs, bool vuya) {
    for (size_t k = 0; k < pairs; ++k) {
        // The pair's one Cb and one Cr are repeated in both output pixels; no chroma is
        // interpolated between neighbours.
        const uint8_t cb = src[4 * k], cr = src[4 * k + 2];
        for (size_t i = 0; i < 2; ++i) {
            uint8_t* d = dst + 8 * k + 4 * i;
            const uint8_t y = src[4 * k + 1 + 2 * i];
            d[0] = vuya ? cr : y;
            d[1] = cb;
            d[2] = vuya ? y : cr;
            // A null plane means opaque, which is how the plain UYVY conversion shares this loop.
            d[3] = alpha ? alpha[2 * k + i] : 255;
        }
    }
}

// Luma-alpha and chroma planes; alpha from a plane (step 1) or from the luma of a UYVY picture
// (step 2, offset 1).
void ya_uv_run(const uint8_t* __restrict src, const uint8_t* __restrict a, int a_step, uint8_t* __restrict ya,
               uint8_t* __restrict uv, size_t pairs, bool expand) {
    const size_t step = static_cast<size_t>(a_step);
    for (size_t k = 0; k < pairs; ++k) {
        for (size_t i = 0; i < 2; ++i) {
            // The index counts pixels and the step turns it into bytes. With step 2 the pointer
            // already sits on the first luma byte, so pixel 3 (k = 1, i = 1) reads a[6], which is
            // byte 7 of the UYVY row.
            const uint8_t av = a[(2 * k + i) * step];
            ya[4 * k + 2 * i] = src[4 * k + 1 + 2 * i];
            ya[4 * k + 2 * i + 1] = expand ? expand_key(av) : av;
        }
        // Chroma is written once per pair, so the uv row has one byte per pixel of width, half the
        // size of the ya row.
        uv[2 * k] = src[4 * k];
        uv[2 * k + 1] = src[4 * k + 2];
    }
}

// 4:4:4 with alpha to UYVY: byte offsets of Y and Cr in a source pixel (AYUV 0 and 2, VUYA 2 and 0).
struct order444 {
    // Two offsets are enough because Cb at byte 1 and alpha at byte 3 are the same in both
    // layouts.
    int y, cr;
};
constexpr order444 ayuv{0, 2}, vuya{2, 0};

bool from_444_run(const uint8_t* __restrict src, uint8_t* __restrict dst, uint8_t* __restrict alpha, size_t pairs,
                  order444 o, bool premultiplied) {
    // An AND over all alpha bytes stays 0xFF just when every one of them is 255, so opacity is
    // found without a branch per pixel. With no pairs the result is true.
    unsigned all = 0xFF;
    for (size_t k = 0; k < pairs; ++k) {
        const uint8_t* p0 = src + 8 * k;
        const uint8_t* p1 = p0 + 4;
        const int a0 = p0[3], a1 = p1[3];
        if (premultiplied) {
            dst[4 * k] = premultiply(p0[1], 128, a0);
            dst[4 * k + 1] = premultiply(p0[o.y], 16, a0);
            // Cr is taken from the first pixel but scaled by the second pixel's alpha, matching
            // uyva_premultiplied_run, so both routes to premultiplied UYVY weight the pair alike.
            dst[4 * k + 2] = premultiply(p0[o.cr], 128, a1);
            dst[4 * k + 3] = premultiply(p1[o.y], 16, a1);
        } else {
            dst[4 * k] = p0[1];
            dst[4 * k + 1] = p0[o.y];
            dst[4 * k + 2] = p0[o.cr];
            dst[4 * k + 3] = p1[o.y];
        }
        // The alpha plane is optional, but the opacity result below is gathered from the source
        // either way.
        if (alpha) {
            alpha[2 * k] = static_cast<uint8_t>(a0);
            alpha[2 * k + 1] = static_cast<uint8_t>(a1);
        }
        all &= static_cast<unsigned>(a0 & a1);
    }
    return all == 0xFF;
}

void from_444(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha, int alpha_stride,
              int width, int height, bool* all_opaque, order444 o, bool premultiplied) {
    // Rows count as packed when no stride leaves a gap, so pixels run on from row to row. The
    // width must be even too: at width 5 a run across two rows would hold 10 pixels, and its third
    // pair would join the last pixel of one row to the first of the next. A missing alpha plane
    // has no stride to check.
    const bool packed = width % 2 == 0 && src_stride == 4 * width && dst_stride == 2 * width &&
                        (alpha == nullptr || alpha_stride == width);
    bool opaque = true;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        // The &= runs the conversion for every row. A short-circuiting && would stop converting
        // rows after the first one that was not fully opaque.
        opaque &= from_444_run(row_at(src, src_stride, r), row_at(dst, dst_stride, r),
                               alpha ? row_at(alpha, alpha_stride, r) : nullptr, n / 2, o, premultiplied);
    });
    // Written once after the last row, so the caller sees the verdict for the whole picture; a
    // picture that yields no runs reports true.
    if (all_opaque) *all_opaque = opaque;
}

void uyva_to_444(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                 int dst_stride, int width, int height, bool vuya_order) {
    // Per pixel the source takes 2 bytes and the 4:4:4 output 4, hence the two different stride
    // tests.
    const bool packed = width % 2 == 0 && src_stride == 2 * width && dst_stride == 4 * width &&
                        (alpha == nullptr || alpha_stride == width);
    walk_rows(packed, width, height, [&](int r, size_t n) {
        uyva_to_444_run(row_at(src, src_stride, r), alpha ? row_at(alpha, alpha_stride, r) : nullptr,
                        row_at(dst, dst_stride, r), n / 2, vuya_order);
    });
}

void to_ya_uv(const uint8_t* src, int src_stride, const uint8_t* a, int a_stride, int a_step, uint8_t* ya,
              int ya_stride, uint8_t* uv, int uv_stride, int width, int height, bool expand) {
    // The alpha stride is compared through a_step, because a plane holds 1 byte per pixel and a
    // UYVY picture 2. All four strides must match, or one of the pointers would drift from the
    // others at a row end.
    const bool packed = width % 2 == 0 && src_stride == 2 * width && a_stride == a_step * width &&
                        ya_stride == 2 * width && uv_stride == width;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        // The extra byte skips the leading chroma of a UYVY row so that the stepping lands on
        // luma; a real alpha plane starts at byte 0.
        ya_uv_run(row_at(src, src_stride, r), row_at(a, a_stride, r) + (a_step == 2 ? 1 : 0), a_step,
                  row_at(ya, ya_stride, r), row_at(uv, uv_stride, r), n / 2, expand);
    });
}

}  // namespace

void convert_uyvy_luma_to_alpha_key_row(const uint8_t* src, uint8_t* alpha, int n) {
    // Dividing and multiplying by 2 rounds down to whole pairs: n = 5 writes alpha[0] to alpha[3]
    // and leaves alpha[4] as it was.
    luma_to_alpha_run(src, alpha, count(n) / 2 * 2, true);
}

void convert_uyvy_luma_to_alpha(const uint8_t* src, int src_stride, uint8_t* alpha, int alpha_stride, int width,
                                int height, bool key) {
    // A packed picture may still be converted in place, since the write position stays behind the
    // read position over the whole run, not just within a row.
    const bool packed = width % 2 == 0 && src_stride == 2 * width && alpha_stride == width;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        luma_to_alpha_run(row_at(src, src_stride, r), row_at(alpha, alpha_stride, r), n / 2 * 2, key);
    });
}

void convert_alpha8_to_uyvy_luma(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                 int height, bool limited) {
    // No even-width test is needed here, because each alpha byte becomes its own two output bytes
    // and no pair can straddle a row end.
    walk_rows(src_stride == width && dst_stride == 2 * width, width, height, [&](int r, size_t n) {
        const uint8_t* __restrict s = row_at(src, src_stride, r);
        uint8_t* __restrict d = row_at(dst, dst_stride, r);
        for (size_t i = 0; i < n; ++i) {
            d[2 * i] = 128;
            // Limited output spans 16 to 235: a = 0 gives 16, a = 128 gives 16 + (28160 >> 8) =
            // 126, and a = 255 gives 16 + (56100 >> 8) = 235.
            d[2 * i + 1] = limited ? static_cast<uint8_t>(16 + ((s[i] * 220) >> 8)) : s[i];
        }
    });
}

void convert_uyva_to_uyvy_premultiplied_row(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int n) {
    uyva_premultiplied_run(src, alpha, dst, count(n) / 2);
}

void convert_uyva_to_uyvy_premultiplied(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                        uint8_t* dst, int dst_stride, int width, int height) {
    const bool packed = width % 2 == 0 && src_stride == 2 * width && alpha_stride == width && dst_stride == 2 * width;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        uyva_premultiplied_run(row_at(src, src_stride, r), row_at(alpha, alpha_stride, r), row_at(dst, dst_stride, r),
                               n / 2);
    });
}

void convert_uyva_to_ayuv_row(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int n) {
    uyva_to_444_run(src, alpha, dst, count(n) / 2, false);
}
void convert_uyva_to_vuya_row(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int n) {
    uyva_to_444_run(src, alpha, dst, count(n) / 2, true);
}
void convert_uyva_to_ayuv(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height) {
    uyva_to_444(src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height, false);
}
void convert_uyva_to_vuya(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height) {
    uyva_to_444(src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height, true);
}
void convert_uyvy_to_ayuv(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyva_to_444(src, src_stride, nullptr, 0, dst, dst_stride, width, height, false);
}

void convert_uyva_to_ya_uv(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* ya,
                           int ya_stride, uint8_t* uv, int uv_stride, int width, int height) {
    to_ya_uv(src, src_stride, alpha, alpha_stride, 1, ya, ya_stride, uv, uv_stride, width, height, false);
}
void convert_uyvy_alpha_luma_to_ya_uv(const uint8_t* src, int src_stride, const uint8_t* alpha_src,
                                      int alpha_src_stride, uint8_t* ya, int ya_stride, uint8_t* uv, int uv_stride,
                                      int width, int height, bool expand) {
    to_ya_uv(src, src_stride, alpha_src, alpha_src_stride, 2, ya, ya_stride, uv, uv_stride, width, height, expand);
}
void convert_uyvy_alpha_luma_to_ya_uv_row(const uint8_t* src, const uint8_t* alpha_src, uint8_t* ya, uint8_t* uv,
                                          int n) {
    // Adds the luma offset itself, as to_ya_uv does for step 2, because it bypasses that function.
    // The key expansion is fixed on in this row form.
    ya_uv_run(src, alpha_src + 1, 2, ya, uv, count(n) / 2, true);
}

// Returns whether this row's alpha was all 255, so a caller working row by row has to combine the
// results itself. With n below 2 nothing is written and the result is true.
bool convert_ayuv_to_uyva_row(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int n) {
    return from_444_run(src, dst, alpha, count(n) / 2, ayuv, false);
}
bool convert_vuya_to_uyva_row(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int n) {
    return from_444_run(src, dst, alpha, count(n) / 2, vuya, false);
}
void convert_ayuv_to_uyvy_premultiplied_row(const uint8_t* src, uint8_t* dst, int n) {
    from_444_run(src, dst, nullptr, count(n) / 2, ayuv, true);
}
void convert_vuya_to_uyvy_premultiplied_row(const uint8_t* src, uint8_t* dst, int n) {
    from_444_run(src, dst, nullptr, count(n) / 2, vuya, true);
}
void convert_ayuv_to_uyva(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque) {
    from_444(src, src_stride, dst, dst_stride, alpha, alpha_stride, width, height, all_opaque, ayuv, false);
}
void convert_vuya_to_uyva(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque) {
    from_444(src, src_stride, dst, dst_stride, alpha, alpha_stride, width, height, all_opaque, vuya, false);
}
// The source alpha is dropped, not applied: colour samples are copied unscaled. Use the
// premultiplied form when transparent areas must fade to black.
void convert_ayuv_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    from_444(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, ayuv, false);
}
void convert_vuya_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    from_444(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, vuya, false);
}
void convert_ayuv_to_uyvy_premultiplied(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                        int height) {
    from_444(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, ayuv, true);
}
// Alpha is folded into the samples and no plane is written, so it cannot be recovered from the
// output.
void convert_vuya_to_uyvy_premultiplied(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                        int height) {
    from_444(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, vuya, true);
}
