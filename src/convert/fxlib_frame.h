// fxlib, the library's pixel-conversion code: the shape every frame driver
// shares, and the fill, copy and alignment helpers the drivers and codec ports
// build on.
//
// Layouts (pixel pair = pixels 2k and 2k+1 of a row; strides are signed byte
// counts from one row start to the next and may exceed the packed row size,
// the gap belonging to the caller):
//   "UYVY"  per pair Cb, Y0, Cr, Y1; 2 x width bytes per row.
//   "UYVA"  UYVY plus an 8-bit alpha plane; in one buffer the plane starts at
//           data + stride x height with stride stride / 2.
//   "YUY2"  per pair Y0, Cb, Y1, Cr.
//   V210    six pixels in four little-endian words of three 10-bit samples.
//   "P216"  16-bit Y plane, then (at data + stride x height, same stride) a
//           16-bit interleaved Cb/Cr plane; the 8-bit value in the high byte.
//   "PA16"  P216 plus a 16-bit alpha plane at data + 2 x stride x height.
//   "NV12"  Y plane, then at data + stride x height an interleaved Cb/Cr plane
//           of height / 2 rows with the same stride.
//   "I420"  Y, Cb, Cr planes; in one buffer Cb at data + stride x height with
//           stride stride / 2, Cr (height + 1) / 2 chroma rows later.
//   "YV12"  as I420 with Cr before Cb.
//   NV16, I422, YUVA422: 4:2:2 semi-planar / planar (+ alpha), separate planes.
//   "AYUV"  Y, Cb, Cr, A per pixel; VUYA: Cr, Cb, Y, A.
//   "BGRA"/"BGRX", "RGBA"/"RGBX": 4 bytes per pixel; X filler written 255.
//   "RGB "  B, G, R per pixel (3 bytes).
// YCbCr is video range (Y 16..235, chroma centred on 128); alpha full range.
//
// A frame driver takes its source planes (pointer, stride), destination planes
// (pointer, stride), width, height and at most one mode argument. It calls its
// row kernel once for the whole picture when height is 1 or every stride is
// packed, else once per row; a height of 0 or less does nothing. 4:2:2 kernels
// convert floor(n / 2) pairs. Nothing here checks its arguments: callers
// guarantee that the planes cover what is read and written.
#pragma once

#include <cstdint>

// Writes the low byte of `value` into `width` bytes of each of `height` rows.
void fill_plane_u8(uint8_t* dst, int dst_stride, int width, int height, int value);
// Every pixel of a UYVY picture black: bytes 0x80, 0x10.
void fill_uyvy_black(uint8_t* dst, int dst_stride, int width, int height);
// Copies `row_bytes` bytes of each of `height` rows; the planes do not overlap.
void copy_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int row_bytes, int height);
void copy_uyvy_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
// The Y plane (width x height) and the chroma plane (width rounded down to
// even bytes x height / 2 rows).
void copy_nv12(const uint8_t* y, int y_stride, const uint8_t* uv, int uv_stride, uint8_t* dst_y, int dst_y_stride,
               uint8_t* dst_uv, int dst_uv_stride, int width, int height);
void copy_pixels32(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
// As copy_pixels32; when `all_opaque` is not null it receives whether byte 3
// of every pixel copied was 255 (true for an empty picture).
void copy_pixels32_opaque(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          bool* all_opaque);
void copy_row_to_two(const uint8_t* src, uint8_t* dst1, uint8_t* dst2, unsigned n);

inline bool aligned16(uint64_t a, uint64_t b) { return ((a | b) & 15) == 0; }
inline bool aligned16_4(const void* p, int a, const void* q, int b) {
    return ((reinterpret_cast<uintptr_t>(p) | static_cast<uint64_t>(static_cast<int64_t>(a)) |
             reinterpret_cast<uintptr_t>(q) | static_cast<uint64_t>(static_cast<int64_t>(b))) &
            15) == 0;
}
