// YCbCr pictures to RGB: UYVY and UYVA (the codec's working layouts) and the planar and
// semi-planar layouts that decoders and applications hand over (NV12, I420 / YV12 with the chroma
// planes passed in I420 order, I422, I422 with alpha) to BGRA, RGBA, BGRX, RGBX, "RGB " and
// planar RGB; the planar layouts also to UYVY and AYUV (pure rearrangement).
//
// Arithmetic: the 6-bit rows (Y' = 74*Y - 1192, then (Y' + k*u + ...) >> 6, clamped) for every
// 32-bit and planar output; the 8-bit rows for "RGB " only. `matrix` 601 picks BT.601, any other
// value BT.709; names without suffix and a `matrix` argument are those dispatchers.
// Chroma is never interpolated: both pixels of a pair (all four of a 4:2:0 block) share it.
// A kernel converts whole pairs: an odd last pixel is neither read nor written. Byte 3 of a 32-bit
// output is the alpha byte (UYVA, YUVA422) or 255.
//
// 4:2:0 sources walk the picture two rows at a time; an odd last row takes the chroma row above
// it (height / 2 - 1), neutral chroma for a picture of one row, so nothing past the picture is
// read or written.
//
// Stateless and reentrant; arguments are trusted (planes cover what is read and written).
#pragma once

#include <cstdint>

// UYVY / UYVA to 32-bit RGB and "RGB ".
void convert_uyvy_to_bgra_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_bgra_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_bgra(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          int matrix);
void convert_uyvy_to_rgba_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_rgba_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_rgba(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          int matrix);
// The X layouts get exactly the bytes of their A twins (filler 255).
void convert_uyvy_to_bgrx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_bgrx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_bgrx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          int matrix);
void convert_uyvy_to_rgbx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_rgbx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void convert_uyvy_to_rgbx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          int matrix);
void convert_uyva_to_bgra_bt601(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                uint8_t* dst, int dst_stride, int width, int height);
void convert_uyva_to_bgra_bt709(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                uint8_t* dst, int dst_stride, int width, int height);
void convert_uyva_to_bgra(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height, int matrix);
void convert_uyva_to_rgba_bt601(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                uint8_t* dst, int dst_stride, int width, int height);
void convert_uyva_to_rgba_bt709(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                uint8_t* dst, int dst_stride, int width, int height);
void convert_uyva_to_rgba(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height, int matrix);
// "RGB ": bytes B, G, R per pixel, 8-bit rows.
void convert_uyvy_to_rgb_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_uyvy_to_rgb_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_uyvy_to_rgb(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                         int matrix);
// Three planes R, G, B sharing `plane_stride`.
void convert_uyvy_to_planar_rgb_bt601(const uint8_t* src, int src_stride, uint8_t* r_plane, uint8_t* g_plane,
                                      uint8_t* b_plane, int plane_stride, int width, int height);
void convert_uyvy_to_planar_rgb_bt709(const uint8_t* src, int src_stride, uint8_t* r_plane, uint8_t* g_plane,
                                      uint8_t* b_plane, int plane_stride, int width, int height);
void convert_uyvy_to_planar_rgb(const uint8_t* src, int src_stride, uint8_t* r_plane, uint8_t* g_plane,
                                uint8_t* b_plane, int plane_stride, int width, int height, int matrix);
// Each byte g becomes g, g, g, 255.
void convert_gray8_to_bgra(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
// Sum of |first[i] - second[i]| over width x height bytes, in 64 bits.
int64_t sum_abs_diff_plane(const uint8_t* first, int first_stride, const uint8_t* second, int second_stride,
                           unsigned width, unsigned height);

// NV12 (luma plane, interleaved Cb/Cr plane of height / 2 rows).
#define FXLIB_NV12_ARGS const uint8_t *y, int y_stride, const uint8_t *uv, int uv_stride, uint8_t *dst, int dst_stride
void convert_nv12_to_bgra_bt601(FXLIB_NV12_ARGS, int width, int height);
void convert_nv12_to_bgra_bt709(FXLIB_NV12_ARGS, int width, int height);
void convert_nv12_to_bgra(FXLIB_NV12_ARGS, int width, int height, int matrix);
void convert_nv12_to_rgba_bt601(FXLIB_NV12_ARGS, int width, int height);
void convert_nv12_to_rgba_bt709(FXLIB_NV12_ARGS, int width, int height);
void convert_nv12_to_rgba(FXLIB_NV12_ARGS, int width, int height, int matrix);
void convert_nv12_to_uyvy(FXLIB_NV12_ARGS, int width, int height);
void convert_nv12_to_ayuv(FXLIB_NV12_ARGS, int width, int height);
#undef FXLIB_NV12_ARGS

// I420 and I422 (luma plane, Cb and Cr planes of half width; I420 chroma of half height).
#define FXLIB_PLANAR_ARGS                                                                                         \
    const uint8_t *y, int y_stride, const uint8_t *u, int u_stride, const uint8_t *v, int v_stride, uint8_t *dst, \
        int dst_stride
void convert_i420_to_bgra_bt601(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i420_to_bgra_bt709(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i420_to_bgra(FXLIB_PLANAR_ARGS, int width, int height, int matrix);
void convert_i420_to_rgba_bt601(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i420_to_rgba_bt709(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i420_to_rgba(FXLIB_PLANAR_ARGS, int width, int height, int matrix);
void convert_i420_to_uyvy(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i420_to_ayuv(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i422_to_bgra_bt601(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i422_to_bgra_bt709(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i422_to_bgra(FXLIB_PLANAR_ARGS, int width, int height, int matrix);
void convert_i422_to_rgba_bt601(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i422_to_rgba_bt709(FXLIB_PLANAR_ARGS, int width, int height);
void convert_i422_to_rgba(FXLIB_PLANAR_ARGS, int width, int height, int matrix);
void convert_i422_to_uyvy(FXLIB_PLANAR_ARGS, int width, int height);
#undef FXLIB_PLANAR_ARGS

// I422 with an alpha plane; byte 3 of each pixel is its alpha byte.
#define FXLIB_YUVA_ARGS                                                                             \
    const uint8_t *y, int y_stride, const uint8_t *u, int u_stride, const uint8_t *v, int v_stride, \
        const uint8_t *alpha, int alpha_stride, uint8_t *dst, int dst_stride
void convert_yuva422_to_bgra_bt601(FXLIB_YUVA_ARGS, int width, int height);
void convert_yuva422_to_bgra_bt709(FXLIB_YUVA_ARGS, int width, int height);
void convert_yuva422_to_bgra(FXLIB_YUVA_ARGS, int width, int height, int matrix);
void convert_yuva422_to_rgba_bt601(FXLIB_YUVA_ARGS, int width, int height);
void convert_yuva422_to_rgba_bt709(FXLIB_YUVA_ARGS, int width, int height);
void convert_yuva422_to_rgba(FXLIB_YUVA_ARGS, int width, int height, int matrix);
#undef FXLIB_YUVA_ARGS
