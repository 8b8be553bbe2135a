// Alpha between its forms on 8-bit 4:2:2 pictures: an alpha plane; alpha carried as the luma of a
// second UYVY picture (the inner picture of H.264 and HEVC streams with alpha); premultiplied
// UYVY; packed 4:4:4 with alpha (AYUV: Y, Cb, Cr, A; VUYA: Cr, Cb, Y, A); and a luma-alpha plane
// (Y, A per pixel) beside a chroma plane (Cb, Cr per pair).
//
// Premultiplying: s' = (((s - base) * (A + 1)) >> 8) + base with an arithmetic shift, base 16
// for luma and 128 for chroma; within a pair Cb and Y0 take the first pixel's alpha, Cr and Y1
// the second's. Every result lies in 0..255.
// 4:2:2 members work in whole pairs (an odd last pixel is neither read nor written);
// `convert_alpha8_to_uyvy_luma` works per pixel. From 4:4:4 a pair takes Cb and Cr of its first
// pixel; the second pixel's chroma is dropped, not averaged.
// `all_opaque` (may be null) receives, after the picture, whether every alpha byte was 255.
//
// Stateless and reentrant; arguments are trusted (planes cover what is read and written).
#pragma once

#include <cstdint>

// Alpha = Y of each pixel, or with `key` 255 where Y > 17 and 0 elsewhere. May run in place:
// `alpha` at `src` with `alpha_stride` at most half of `src_stride`.
void convert_uyvy_luma_to_alpha(const uint8_t* src, int src_stride, uint8_t* alpha, int alpha_stride, int width,
                                int height, bool key);
void convert_uyvy_luma_to_alpha_key_row(const uint8_t* src, uint8_t* alpha, int n);
// Each alpha byte a becomes the UYVY pixel (128, Y) with Y = a, or with `limited`
// Y = 16 + ((a * 220) >> 8).
void convert_alpha8_to_uyvy_luma(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                 int height, bool limited);

void convert_uyva_to_uyvy_premultiplied(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                        uint8_t* dst, int dst_stride, int width, int height);
void convert_uyva_to_uyvy_premultiplied_row(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int n);
void convert_uyva_to_ayuv(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void convert_uyva_to_ayuv_row(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int n);
void convert_uyva_to_vuya(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void convert_uyva_to_vuya_row(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int n);
// A = 255.
void convert_uyvy_to_ayuv(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_uyva_to_ya_uv(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* ya,
                           int ya_stride, uint8_t* uv, int uv_stride, int width, int height);
// Alpha from the luma of `alpha_src`; with `expand` mapped min(255, max(0, ((A - 17) * 301) >> 8)).
void convert_uyvy_alpha_luma_to_ya_uv(const uint8_t* src, int src_stride, const uint8_t* alpha_src,
                                      int alpha_src_stride, uint8_t* ya, int ya_stride, uint8_t* uv, int uv_stride,
                                      int width, int height, bool expand);
void convert_uyvy_alpha_luma_to_ya_uv_row(const uint8_t* src, const uint8_t* alpha_src, uint8_t* ya, uint8_t* uv,
                                          int n);

// Packed 4:4:4 with alpha to UYVY (+ alpha plane). The width is even.
void convert_ayuv_to_uyva(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque);
void convert_vuya_to_uyva(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque);
bool convert_ayuv_to_uyva_row(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int n);
bool convert_vuya_to_uyva_row(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int n);
void convert_ayuv_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_vuya_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_ayuv_to_uyvy_premultiplied(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                        int height);
void convert_vuya_to_uyvy_premultiplied(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                        int height);
void convert_ayuv_to_uyvy_premultiplied_row(const uint8_t* src, uint8_t* dst, int n);
void convert_vuya_to_uyvy_premultiplied_row(const uint8_t* src, uint8_t* dst, int n);
