/*
 * Turns packed 8-bit RGB pictures into UYVY, with or without an alpha plane, and into four-byte
 * 4:4:4 pixels. The public functions are thin wrappers that pick weights, byte order and output
 * layout, then call one of three drivers. Unweighted 4-byte sources bound for 4:2:2 go to a kernel
 * from fxlib_kernels(); the alpha-weighted, 3-byte and 4:4:4 cases are computed pixel by pixel
 * here. The drivers hand their row work to walk_rows as a lambda, and no state outlives a call.
 */
#include "convert/rgb_to_yuv.h"

#include "convert/convert_kernels.h"
#include "convert/frame_walk.h"

namespace {

void rgb32_to_uyva(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha, int alpha_stride,
                   int width, int height, bool* all_opaque, const rgb_to_yuv_rows& m, rgb32_order order) {
    const auto& k = fxlib_kernels();
    // The picture may be treated as one run when rows meet without gaps and no pair straddles two
    // rows. With width 3 and strides 12 and 6, two rows would look like 6 pixels, and the second
    // pair would join the end of row 0 to the start of row 1; hence the even-width test. The alpha
    // stride matters when there is a plane to fill.
    const bool packed = width % 2 == 0 && src_stride == 4 * width && dst_stride == 2 * width &&
                        (alpha == nullptr || alpha_stride == width);
    bool opaque = true;
    walk_rows(packed, width, height, [&](int r, size_t n) {
        // The &= does not short-circuit, so rows after a non-opaque one are still converted; an &&
        // here would skip them.
        opaque &= k.rgb32_to_uyvy(row_at(src, src_stride, r), row_at(dst, dst_stride, r),
                                  alpha ? row_at(alpha, alpha_stride, r) : nullptr, n / 2, m, order);
    });
    if (all_opaque) *all_opaque = opaque;
}

// Per-pixel rows for the members without a vector form.
struct yuv {
    // Offsets are already added, and the writers cast to a byte without clamping, so a row
    // function must return values in 0..255.
    int y, u, v;
};
// The rounding-free offsets sit inside the shift: 2048 >> 7 is 16 and 32768 >> 8 is 128. With the
// BT.709 weights white gives Y = (110 * 255 + 2048) >> 7 = 235, and U = (-255 + 32768) >> 8 = 127,
// since the U weights add up to -1.
yuv rgb_to_yuv(int b, int g, int r, const rgb_to_yuv_rows& m) {
    return {(m.yb * b + m.yg * g + m.yr * r + 2048) >> 7, (112 * b - m.ug * g - m.ur * r + 32768) >> 8,
            (112 * r - m.vg * g - m.vb * b + 32768) >> 8};
}

// Alpha-weighted rows: each sum times A, floor-divided by 256, then offset.
yuv weighted_rgb_to_yuv(int b, int g, int r, int a) {
    // The product with A stays below 2^23, well inside an int. White at A = 128 gives 28305 * 128
    // >> 8 = 14152, then (14152 + 2048) >> 7 = 126.
    return {((((8 * b + 80 * g + 23 * r) * a) >> 8) + 2048) >> 7,
            ((((112 * b - 87 * g - 26 * r) * a) >> 8) + 32768) >> 8,
            ((((112 * r - 102 * g - 10 * b) * a) >> 8) + 32768) >> 8};
}

// Shifts first and adds the offset afterwards; negative sums round down. White gives 56100 >> 8 =
// 219, plus 16 = 235, and U = (-255 >> 8) + 128 = 127.
yuv rgb24_to_yuv(int b, int g, int r) {
    return {((16 * b + 157 * g + 47 * r) >> 8) + 16, ((112 * b - 87 * g - 26 * r) >> 8) + 128,
            ((112 * r - 102 * g - 10 * b) >> 8) + 128};
}

// A 4:2:2 driver over `bpp`-byte pixels with a per-pixel row function.
template <class Rows>
void pixels_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int bpp,
                    Rows&& rows) {
    walk_rows(width % 2 == 0 && src_stride == bpp * width && dst_stride == 2 * width, width, height,
              [&](int r, size_t n) {
                  const uint8_t* s = row_at(src, src_stride, r);
                  uint8_t* d = row_at(dst, dst_stride, r);
                  for (size_t k = 0; k < n / 2; ++k, s += 2 * bpp, d += 4) {
                      // Both pixels are converted in full, though p0.v and p1.u go unused. With
                      // the 24-bit rows, a red pixel followed by a blue one gives the bytes 102,
                      // 62, 118, 31: U from red, V from blue.
                      const yuv p0 = rows(s), p1 = rows(s + bpp);
                      d[0] = static_cast<uint8_t>(p0.u);
                      d[1] = static_cast<uint8_t>(p0.y);
                      d[2] = static_cast<uint8_t>(p1.v);
                      d[3] = static_cast<uint8_t>(p1.y);
                  }
              });
}

enum class layout444 { yuva, vuya };

void rgb32_to_444(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                  const rgb_to_yuv_rows& m, rgb32_order order, bool keep_alpha, layout444 out) {
    // Blue and red sit at bytes 0 and 2 in one order or the other, so ir is whatever ib leaves,
    // and green is byte 1 in both.
    const int ib = order == rgb32_order::bgra ? 0 : 2, ir = 2 - ib;
    // No even-width test here: each pixel stands alone, so a run may cross row ends at odd widths
    // too.
    walk_rows(src_stride == 4 * width && dst_stride == 4 * width, width, height, [&](int r, size_t n) {
        const uint8_t* s = row_at(src, src_stride, r);
        uint8_t* d = row_at(dst, dst_stride, r);
        for (size_t i = 0; i < n; ++i, s += 4, d += 4) {
            const yuv p = rgb_to_yuv(s[ib], s[1], s[ir], m);
            // The two layouts differ just in Y and V trading bytes 0 and 2; U stays at 1 and A at
            // 3.
            d[out == layout444::yuva ? 0 : 2] = static_cast<uint8_t>(p.y);
            d[1] = static_cast<uint8_t>(p.u);
            d[out == layout444::yuva ? 2 : 0] = static_cast<uint8_t>(p.v);
            d[3] = keep_alpha ? s[3] : 255;
        }
    });
}

}  // namespace

#define FXLIB_UYVA_PARAMS                                                                                          \
    const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, uint8_t *alpha, int alpha_stride, int width, \
        int height, bool *all_opaque
// Passes on the parameters by the names FXLIB_UYVA_PARAMS gives them, so the two lists must keep
// the same names and order.
#define FXLIB_UYVA_PASS src, src_stride, dst, dst_stride, alpha, alpha_stride, width, height, all_opaque
#define FXLIB_UYVY_PARAMS const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, int width, int height
#define FXLIB_UYVY_PASS src, src_stride, dst, dst_stride, width, height

void convert_bgra_to_uyva_bt601(FXLIB_UYVA_PARAMS) {
    rgb32_to_uyva(FXLIB_UYVA_PASS, rows_rgb_bt601, rgb32_order::bgra);
}
void convert_bgra_to_uyva_bt709(FXLIB_UYVA_PARAMS) {
    rgb32_to_uyva(FXLIB_UYVA_PASS, rows_rgb_bt709, rgb32_order::bgra);
}
void convert_bgra_to_uyva(FXLIB_UYVA_PARAMS) { rgb32_to_uyva(FXLIB_UYVA_PASS, rows_rgb_bt709, rgb32_order::bgra); }
void convert_rgba_to_uyva_bt601(FXLIB_UYVA_PARAMS) {
    rgb32_to_uyva(FXLIB_UYVA_PASS, rows_rgb_bt601, rgb32_order::rgba);
}
void convert_rgba_to_uyva_bt709(FXLIB_UYVA_PARAMS) {
    rgb32_to_uyva(FXLIB_UYVA_PASS, rows_rgb_bt709, rgb32_order::rgba);
}
void convert_rgba_to_uyva(FXLIB_UYVA_PARAMS) { rgb32_to_uyva(FXLIB_UYVA_PASS, rows_rgb_bt709, rgb32_order::rgba); }

// The X layouts' filler takes part in nothing: the same kernel without an alpha plane.
void convert_bgrx_to_uyvy_bt601(FXLIB_UYVY_PARAMS) {
    // The alpha stride of 0 is never compared, because the packed test stops at the null plane.
    rgb32_to_uyva(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, rows_rgb_bt601,
                  rgb32_order::bgra);
}
void convert_bgrx_to_uyvy_bt709(FXLIB_UYVY_PARAMS) {
    rgb32_to_uyva(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, rows_rgb_bt709,
                  rgb32_order::bgra);
}
void convert_bgrx_to_uyvy(FXLIB_UYVY_PARAMS) { convert_bgrx_to_uyvy_bt709(FXLIB_UYVY_PASS); }
void convert_rgbx_to_uyvy_bt601(FXLIB_UYVY_PARAMS) {
    rgb32_to_uyva(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, rows_rgb_bt601,
                  rgb32_order::rgba);
}
void convert_rgbx_to_uyvy_bt709(FXLIB_UYVY_PARAMS) {
    rgb32_to_uyva(src, src_stride, dst, dst_stride, nullptr, 0, width, height, nullptr, rows_rgb_bt709,
                  rgb32_order::rgba);
}
void convert_rgbx_to_uyvy(FXLIB_UYVY_PARAMS) { convert_rgbx_to_uyvy_bt709(FXLIB_UYVY_PASS); }

void convert_bgr_to_uyvy(FXLIB_UYVY_PARAMS) {
    pixels_to_uyvy(FXLIB_UYVY_PASS, 4, [](const uint8_t* p) { return weighted_rgb_to_yuv(p[0], p[1], p[2], p[3]); });
}
void convert_rgb_to_uyvy(FXLIB_UYVY_PARAMS) {
    // Same weighting as convert_bgr_to_uyvy with bytes 0 and 2 exchanged, so blue still arrives as
    // the first argument.
    pixels_to_uyvy(FXLIB_UYVY_PASS, 4, [](const uint8_t* p) { return weighted_rgb_to_yuv(p[2], p[1], p[0], p[3]); });
}
void convert_bgr24_to_uyvy(FXLIB_UYVY_PARAMS) {
    pixels_to_uyvy(FXLIB_UYVY_PASS, 3, [](const uint8_t* p) { return rgb24_to_yuv(p[0], p[1], p[2]); });
}

// The header undefines its own two-argument macro of this name, which leaves it free for this one.
// It must generate the same three names per pair as the header declares.
#define FXLIB_444_MEMBERS(src_name, out_name, order, keep_alpha, layout)                                  \
    void convert_##src_name##_to_##out_name##_bt601(FXLIB_UYVY_PARAMS) {                                  \
        rgb32_to_444(FXLIB_UYVY_PASS, rows_rgb_bt601, rgb32_order::order, keep_alpha, layout444::layout); \
    }                                                                                                     \
    void convert_##src_name##_to_##out_name##_bt709(FXLIB_UYVY_PARAMS) {                                  \
        rgb32_to_444(FXLIB_UYVY_PASS, rows_rgb_bt709, rgb32_order::order, keep_alpha, layout444::layout); \
    }                                                                                                     \
    void convert_##src_name##_to_##out_name(FXLIB_UYVY_PARAMS) {                                          \
        rgb32_to_444(FXLIB_UYVY_PASS, rows_rgb_bt709, rgb32_order::order, keep_alpha, layout444::layout); \
    }
FXLIB_444_MEMBERS(bgra, ayuv, bgra, true, yuva)
FXLIB_444_MEMBERS(rgba, ayuv, rgba, true, yuva)
FXLIB_444_MEMBERS(bgrx, vuya, bgra, false, vuya)
FXLIB_444_MEMBERS(rgbx, vuya, rgba, false, vuya)
FXLIB_444_MEMBERS(bgra, yuva444, bgra, true, yuva)
FXLIB_444_MEMBERS(rgba, yuva444, rgba, true, yuva)
FXLIB_444_MEMBERS(bgrx, yuva444, bgra, false, yuva)
FXLIB_444_MEMBERS(rgbx, yuva444, rgba, false, yuva)
