// 8-bit and 16-bit YCbCr pictures moved between layouts without colour arithmetic: V210 unpacking,
// the YUY2/UYVY swap, UYVY split into planes (4:2:2 and 4:2:0), planar 4:2:0 chroma interleaved or
// widened, and the 16-bit P216 / PA16 depths to and from UYVY and 8-bit alpha.
//
// Chroma is never averaged: going to 4:2:0 the chroma of even rows is kept (a picture of height h
// gets ceil(h / 2) chroma rows, the last of an odd height from the last row); going to 4:2:2 each
// chroma row serves both of its luma rows. 10-bit samples lose their two low bits; a 16-bit
// sample holds the 8-bit value in its high byte (narrowing keeps the high byte, widening shifts
// left by 8). Readers and writers of 16-bit planes step by the stride rounded down to whole words.
//
// Stateless and reentrant; arguments are trusted (planes cover what is read and written).
#pragma once

#include <cstdint>

void convert_v210_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
// floor(n / 2) pairs of a V210 run; groups of 16 bytes hold three pairs.
void convert_v210_to_uyvy_row(const uint8_t* src, uint8_t* dst, int n);
// floor(n / 2) pairs of a V210 run to P216 rows: n luma words and interleaved Cb, Cr words, each
// 10-bit sample shifted left by 6. An odd last pixel is left alone. The P216 rows are bytes at any
// address (words in the machine's order), so a caller's row need not start on a whole word.
void convert_v210_to_p216_row(const uint8_t* src, uint8_t* y, uint8_t* uv, int n);
// The other way: the top 10 bits of each word go into their field of the V210 run. Only those
// fields are written; the two spare bits of every word, and the fields of an odd last pixel, keep
// what the run held.
void convert_p216_to_v210_row(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int n);

// Exchanges the two bytes of every pixel: YUY2 to UYVY and back.
void swap_yuy2_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_yuy2_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

void convert_uyvy_to_nv16(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                          int dst_uv_stride, int width, int height);
void convert_uyvy_to_nv12(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                          int dst_uv_stride, int width, int height);
void convert_uyvy_to_i422(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_u,
                          int dst_u_stride, uint8_t* dst_v, int dst_v_stride, int width, int height);
void convert_uyvy_to_i420(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_u,
                          int dst_u_stride, uint8_t* dst_v, int dst_v_stride, int width, int height);

// Planar 4:2:0 to NV12 (height / 2 chroma rows) and to NV16 (each chroma row written twice).
void convert_i420_to_nv12(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                          int v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width,
                          int height);
void convert_i420_to_nv16(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v,
                          int v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width,
                          int height);
void convert_nv12_to_nv16(const uint8_t* y, int y_stride, const uint8_t* uv, int uv_stride, uint8_t* dst_y,
                          int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height);

// P216: 16-bit Y plane and 16-bit interleaved Cb/Cr plane. An odd width ends a UYVY row with the
// last pixel's Cb and Y; the other way round only whole pairs are written.
void convert_p216_to_uyvy(const uint16_t* y, int y_stride, const uint16_t* uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void convert_uyvy_to_p216(const uint8_t* src, int src_stride, uint16_t* y, int y_stride, uint16_t* uv, int uv_stride,
                          int width, int height);
void convert_alpha16_to_alpha8(const uint16_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                               int height);
void convert_alpha8_to_alpha16(const uint8_t* src, int src_stride, uint16_t* dst, int dst_stride, int width,
                               int height);
// 10-bit samples in the low bits of 16-bit words: bits 2 to 9 of each word.
void convert_plane10_to_plane8(const uint16_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                               int height);
