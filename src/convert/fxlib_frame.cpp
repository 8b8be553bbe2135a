/*
 * Fills and copies picture planes whose strides are in bytes. When a plane has a single row, or
 * its strides equal the row's byte count, the whole plane is handled as one run; otherwise each
 * row is handled alone and padding between rows is left untouched. The layout-specific copies turn
 * a pixel width into bytes and go through copy_plane, while the opaque copy also scans alpha.
 * Sources and destinations must not overlap, as memcpy does the copying.
 */
#include "convert/fxlib_frame.h"

#include <cstring>

void fill_plane_u8(uint8_t* dst, int dst_stride, int width, int height, int value) {
    if (width <= 0 || height <= 0) return;
    // Keeps the low 8 bits: 256 fills with 0.
    const auto v = static_cast<uint8_t>(value);
    if (height == 1 || dst_stride == width) {
        std::memset(dst, v, static_cast<size_t>(width) * static_cast<size_t>(height));
        return;
    }
    for (int y = 0; y < height; ++y, dst += dst_stride) std::memset(dst, v, static_cast<size_t>(width));
}

namespace {
void fill_black_run(uint8_t* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        // Neutral chroma 128 and luma 16, video-range black. Cb and Cr are equal, so an odd pixel
        // count needs no special case.
        dst[2 * i] = 0x80;
        dst[2 * i + 1] = 0x10;
    }
}
}  // namespace

void fill_uyvy_black(uint8_t* dst, int dst_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    if (height == 1 || dst_stride == 2 * width) {
        fill_black_run(dst, static_cast<size_t>(width) * static_cast<size_t>(height));
        return;
    }
    for (int y = 0; y < height; ++y, dst += dst_stride) fill_black_run(dst, static_cast<size_t>(width));
}

void copy_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int row_bytes, int height) {
    if (row_bytes <= 0 || height <= 0) return;
    if (height == 1 || (src_stride == row_bytes && dst_stride == row_bytes)) {
        std::memcpy(dst, src, static_cast<size_t>(row_bytes) * static_cast<size_t>(height));
        return;
    }
    for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride)
        std::memcpy(dst, src, static_cast<size_t>(row_bytes));
}

void copy_uyvy_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    copy_plane(src, src_stride, dst, dst_stride, 2 * width, height);
}

void copy_nv12(const uint8_t* y, int y_stride, const uint8_t* uv, int uv_stride, uint8_t* dst_y, int dst_y_stride,
               uint8_t* dst_uv, int dst_uv_stride, int width, int height) {
    copy_plane(y, y_stride, dst_y, dst_y_stride, width, height);
    // Chroma has half the rows and one Cb/Cr byte pair per two columns, so odd sizes round down: 7
    // x 5 copies 6 bytes from each of 2 rows.
    copy_plane(uv, uv_stride, dst_uv, dst_uv_stride, width & ~1, height / 2);
}

void copy_pixels32(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    copy_plane(src, src_stride, dst, dst_stride, 4 * width, height);
}

namespace {
uint32_t copy_and_and(const uint8_t* src, uint8_t* dst, size_t pixels) {
    std::memcpy(dst, src, pixels * 4);
    uint32_t all = 0xFFFFFFFFu;
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t w;
        // memcpy reads the pixel without requiring src to be 4-byte aligned.
        std::memcpy(&w, src + 4 * i, 4);
        all &= w;
    }
    return all;
}
}  // namespace

void copy_pixels32_opaque(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                          bool* all_opaque) {
    if (!all_opaque) {
        copy_pixels32(src, src_stride, dst, dst_stride, width, height);
        return;
    }
    // An empty picture copies nothing and reports opaque.
    bool opaque = true;
    if (width > 0 && height > 0) {
        auto pass_opaque = [](uint32_t all) {
            uint8_t bytes[4];
            std::memcpy(bytes, &all, 4);
            return bytes[3] == 0xFF;  // byte 3 of every pixel, whatever the host order
        };
        if (height == 1 || (src_stride == 4 * width && dst_stride == 4 * width)) {
            opaque = pass_opaque(copy_and_and(src, dst, static_cast<size_t>(width) * static_cast<size_t>(height)));
        } else {
            // &= evaluates the right side on every row; a short-circuiting && would stop copying
            // after the first row that is not opaque.
            for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride)
                opaque &= pass_opaque(copy_and_and(src, dst, static_cast<size_t>(width)));
        }
    }
    *all_opaque = opaque;
}

void copy_row_to_two(const uint8_t* src, uint8_t* dst1, uint8_t* dst2, unsigned n) {
    std::memcpy(dst1, src, n);
    std::memcpy(dst2, src, n);
}
