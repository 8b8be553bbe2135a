// The plain C++ row kernels of fxlib, written from the per-pixel rules. They are the reference
// every vector form is tested against, and the rearranging ones are also what the vector forms
// use: each instruction-set file compiles them again with its own flags, and the compiler
// vectorises the loops. Include only from the kernel-set files; everything here is file-local.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/convert_kernels.h"

namespace {

// Clips instead of wrapping, so it must see the full int after the shift: 276 becomes 255 and -1
// becomes 0, where a bare cast would give 20 and 255.
inline uint8_t clamp_u8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One pixel through the 6-bit rows, stored in `order` with byte 3 = a.
inline void yuv_pixel_to_rgb32(int y, int u, int v, uint8_t a, const yuv_to_rgb_rows& m, rgb32_order order,
                               uint8_t* out) {
    // Luma is scaled by 64 and its offset removed: y = 16 gives -8, which shifts to -1 and clamps
    // to 0; y = 255 gives 17678, which shifts to 276 and clamps to 255.
    const int yp = 74 * y - 1192;
    // Sums stay in int until after the clamp: y = 255 with u = 127 reaches 33934, already past a
    // signed 16-bit value.
    const uint8_t b = clamp_u8((yp + m.bu * u) >> 6);
    const uint8_t g = clamp_u8((yp - m.gu * u - m.gv * v) >> 6);
    const uint8_t r = clamp_u8((yp + m.rv * v) >> 6);
    // The two orders differ only in bytes 0 and 2; green and byte 3 keep their places.
    out[0] = order == rgb32_order::bgra ? b : r;
    out[1] = g;
    out[2] = order == rgb32_order::bgra ? r : b;
    out[3] = a;
}

// Each 4-byte pair Cb Y0 Cr Y1 becomes 8 output bytes. The __restrict pointers mean dst must not
// overlap src or alpha, so this cannot run in place.
inline void uyvy_to_rgb32_plain(const uint8_t* __restrict src, const uint8_t* __restrict alpha, uint8_t* __restrict dst,
                                size_t pairs, const yuv_to_rgb_rows& m, rgb32_order order) {
    for (size_t k = 0; k < pairs; ++k) {
        const uint8_t* p = src + 4 * k;
        // Both pixels of a pair share this chroma; 128 is the neutral value and becomes 0, leaving
        // a grey set by luma alone.
        const int u = p[0] - 128, v = p[2] - 128;
        yuv_pixel_to_rgb32(p[1], u, v, alpha ? alpha[2 * k] : 255, m, order, dst + 8 * k);
        yuv_pixel_to_rgb32(p[3], u, v, alpha ? alpha[2 * k + 1] : 255, m, order, dst + 8 * k + 4);
    }
}

inline void planar_to_rgb32_plain(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
                                  int chroma_step, const uint8_t* __restrict alpha, uint8_t* __restrict dst,
                                  size_t pairs, const yuv_to_rgb_rows& m, rgb32_order order) {
    const size_t step = static_cast<size_t>(chroma_step);
    for (size_t k = 0; k < pairs; ++k) {
        // With step 2 and v = u + 1, pair 3 takes Cb from byte 6 and Cr from byte 7 of the shared
        // row; with step 1 both planes are read at index 3.
        const int cb = u[k * step] - 128, cr = v[k * step] - 128;
        yuv_pixel_to_rgb32(y[2 * k], cb, cr, alpha ? alpha[2 * k] : 255, m, order, dst + 8 * k);
        yuv_pixel_to_rgb32(y[2 * k + 1], cb, cr, alpha ? alpha[2 * k + 1] : 255, m, order, dst + 8 * k + 4);
    }
}

// The rearranging kernels branch on the chroma step outside the loop so that each loop has
// fixed strides the compiler can vectorise. Interleaved Cb/Cr is byte 2i of a UYVY row for
// chroma byte i, luma byte i is UYVY byte 2i + 1: a plain byte (de)interleave.
inline void planar_to_uyvy_loop(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
                                uint8_t* __restrict dst, size_t pairs) {
    for (size_t k = 0; k < pairs; ++k) {
        dst[4 * k] = u[k];
        dst[4 * k + 1] = y[2 * k];
        dst[4 * k + 2] = v[k];
        dst[4 * k + 3] = y[2 * k + 1];
    }
}

// Works per pixel, not per pair, because uv already alternates Cb and Cr: uv[3], the Cr of pair 1,
// lands at dst[6], and y[3] follows at dst[7].
inline void interleaved_to_uyvy_loop(const uint8_t* __restrict y, const uint8_t* __restrict uv, uint8_t* __restrict dst,
                                     size_t pairs) {
    for (size_t i = 0; i < 2 * pairs; ++i) {
        dst[2 * i] = uv[i];
        dst[2 * i + 1] = y[i];
    }
}

inline void planar_to_uyvy_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chroma_step, uint8_t* dst,
                                 size_t pairs) {
    // At step 2 v is never read: u is taken as the start of the Cb/Cr row, so v must be u + 1. Any
    // other step runs the separate-plane loop, which reads u and v one byte apart per pair.
    if (chroma_step == 2)
        interleaved_to_uyvy_loop(y, u, dst, pairs);
    else
        planar_to_uyvy_loop(y, u, v, dst, pairs);
}

inline void uyvy_to_planar_loop(const uint8_t* __restrict src, uint8_t* __restrict y, uint8_t* __restrict u,
                                uint8_t* __restrict v, size_t pairs) {
    for (size_t k = 0; k < pairs; ++k) {
        u[k] = src[4 * k];
        y[2 * k] = src[4 * k + 1];
        v[k] = src[4 * k + 2];
        y[2 * k + 1] = src[4 * k + 3];
    }
}

inline void uyvy_to_interleaved_loop(const uint8_t* __restrict src, uint8_t* __restrict y, uint8_t* __restrict uv,
                                     size_t pairs) {
    for (size_t i = 0; i < 2 * pairs; ++i) {
        uv[i] = src[2 * i];
        y[i] = src[2 * i + 1];
    }
}

inline void uyvy_to_luma_loop(const uint8_t* __restrict src, uint8_t* __restrict y, size_t pairs) {
    for (size_t k = 0; k < 2 * pairs; ++k) y[k] = src[2 * k + 1];
}

inline void uyvy_to_planar_plain(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int chroma_step,
                                 size_t pairs) {
    // The null test comes first, so a luma-only call may pass anything for v and chroma_step. At
    // step 2 both chroma bytes are written through u and v is ignored.
    if (u == nullptr)
        uyvy_to_luma_loop(src, y, pairs);
    else if (chroma_step == 2)
        uyvy_to_interleaved_loop(src, y, u, pairs);
    else
        uyvy_to_planar_loop(src, y, u, v, pairs);
}

// RGB-to-YCbCr: every sum is exact in 32 bits and the shifts are floor divisions.
template <rgb32_order Order, bool Alpha>
inline bool rgb32_to_uyvy_loop(const uint8_t* __restrict src, uint8_t* __restrict dst, uint8_t* __restrict alpha,
                               size_t pairs, const rgb_to_yuv_rows m) {
    // Order and Alpha are template parameters, so the channel offsets are constants and the loop
    // has no per-pixel branch. Blue and red sit at 0 and 2 for bgra, 2 and 0 for rgba.
    constexpr int ib = Order == rgb32_order::bgra ? 0 : 2, ir = 2 - ib;
    unsigned all = 0xFF;
    for (size_t k = 0; k < pairs; ++k) {
        const uint8_t* p = src + 8 * k;
        const int b0 = p[ib], g0 = p[1], r0 = p[ir];
        const int b1 = p[4 + ib], g1 = p[5], r1 = p[4 + ir];
        // Chroma is not averaged: Cb comes from the first pixel of the pair and Cr from the
        // second. No clamp is needed with the rows in convert_kernels.h: their negative weights
        // add up to at most 113, so results stay within 15 to 239.
        dst[4 * k] = static_cast<uint8_t>((112 * b0 - m.ug * g0 - m.ur * r0 + 32768) >> 8);
        // 2048 is 16 x 128, the luma offset before the shift. The luma weights of both predefined
        // rows add up to 110, so black gives 16 and white gives (28050 + 2048) >> 7 = 235.
        dst[4 * k + 1] = static_cast<uint8_t>((m.yb * b0 + m.yg * g0 + m.yr * r0 + 2048) >> 7);
        dst[4 * k + 2] = static_cast<uint8_t>((112 * r1 - m.vg * g1 - m.vb * b1 + 32768) >> 8);
        dst[4 * k + 3] = static_cast<uint8_t>((m.yb * b1 + m.yg * g1 + m.yr * r1 + 2048) >> 7);
        if constexpr (Alpha) {
            alpha[2 * k] = p[3];
            alpha[2 * k + 1] = p[7];
            // A bit once cleared stays cleared, so a single alpha of 254 leaves 0xFE for the rest
            // of the run.
            all &= static_cast<unsigned>(p[3] & p[7]);
        }
    }
    // Without an alpha output nothing is ANDed in, so the result is true whatever byte 3 of the
    // source holds; zero pairs also give true.
    return all == 0xFF;
}

inline bool rgb32_to_uyvy_plain(const uint8_t* src, uint8_t* dst, uint8_t* alpha, size_t pairs,
                                const rgb_to_yuv_rows& m, rgb32_order order) {
    // Byte order and the null test on alpha are settled once per call by picking one of four loop
    // instances.
    if (order == rgb32_order::bgra)
        return alpha ? rgb32_to_uyvy_loop<rgb32_order::bgra, true>(src, dst, alpha, pairs, m)
                     : rgb32_to_uyvy_loop<rgb32_order::bgra, false>(src, dst, alpha, pairs, m);
    return alpha ? rgb32_to_uyvy_loop<rgb32_order::rgba, true>(src, dst, alpha, pairs, m)
                 : rgb32_to_uyvy_loop<rgb32_order::rgba, false>(src, dst, alpha, pairs, m);
}

// Drops the low byte without rounding: 0x12FF becomes 0x12.
inline void narrow16_plain(const uint16_t* __restrict src, uint8_t* __restrict dst, size_t words) {
    for (size_t i = 0; i < words; ++i) dst[i] = static_cast<uint8_t>(src[i] >> 8);
}

// The low byte is left 0, so 0xFF becomes 0xFF00, not 0xFFFF; narrow16_plain gets the original
// byte back exactly.
inline void widen8_plain(const uint8_t* __restrict src, uint16_t* __restrict dst, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint16_t>(src[i] << 8);
}

// The uv row holds one word per pixel, Cb and Cr in turn, so word i goes straight to byte 2i.
inline void p216_to_uyvy_plain(const uint16_t* __restrict y, const uint16_t* __restrict uv, uint8_t* __restrict dst,
                               size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        dst[2 * i] = static_cast<uint8_t>(uv[i] >> 8);
        dst[2 * i + 1] = static_cast<uint8_t>(y[i] >> 8);
    }
}

// Counts pairs, while its inverse p216_to_uyvy_plain counts pixels: 8 pixels are 4 here and 8
// there.
inline void uyvy_to_p216_plain(const uint8_t* __restrict src, uint16_t* __restrict y, uint16_t* __restrict uv,
                               size_t pairs) {
    for (size_t i = 0; i < 2 * pairs; ++i) {
        uv[i] = static_cast<uint16_t>(src[2 * i] << 8);
        y[i] = static_cast<uint16_t>(src[2 * i + 1] << 8);
    }
}

// Needs separate buffers: in place, the first store would overwrite the byte that the second one
// reads.
inline void swap_bytes16_plain(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        dst[2 * i] = src[2 * i + 1];
        dst[2 * i + 1] = src[2 * i];
    }
}

// Entries are positional and must follow the field order of fxlib_kernel_set; a field added at the
// end but not here would be null. The functions are file-local, so each including file gets
// pointers to copies built with its own flags. The name pointer is stored as is and must outlive
// the set.
constexpr fxlib_kernel_set plain_kernel_set(const char* name) {
    return {name,
            uyvy_to_rgb32_plain,
            planar_to_rgb32_plain,
            planar_to_uyvy_plain,
            rgb32_to_uyvy_plain,
            uyvy_to_planar_plain,
            narrow16_plain,
            widen8_plain,
            p216_to_uyvy_plain,
            uyvy_to_p216_plain,
            swap_bytes16_plain};
}

}  // namespace
