// The vector form of the 6-bit YCbCr-to-RGB rows, written once over a set of vector operations
// (`Ops`) that each instruction-set file provides: SSSE3 works on groups of 8 pixels, AVX2 on
// groups of 16. Include only from those files; everything here is file-local.
//
// The rows run in 16-bit lanes. Every intermediate fits except Y' + 128*u, which can reach
// 33934; the saturating add stops it at 32767, and since any sum above 16383 ends as 255 after
// the shift and the clamp, saturation never changes a byte. The clamp is the unsigned
// saturating pack, the shift an arithmetic one: the bytes are those of the plain rows.
//
// Ops provides, with V a vector of `group` 16-bit lanes in pixel order:
//   load_uyvy(p, y, c)           group pixels of UYVY: luma, and chroma words Cb, Cr, Cb, ...
//   dup_even(c), dup_odd(c)      each pair's Cb (Cr) in both of its lanes
//   load_luma(p, lo, hi)         2 x group bytes widened
//   load_bytes(p)                group bytes widened
//   load_chroma(p, lo, hi)       group bytes, each widened into the two lanes of its pair
//   load_chroma_nv(p, u.., v..)  2 x group interleaved Cb/Cr bytes, as load_chroma for each
//   store_rgb32(dst, c0..c3)     group pixels of bytes c0, c1, c2, c3 (each clamped to 0..255)
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/convert_kernels.h"
#include "convert/convert_rows.h"

namespace {

template <class Ops, class V = typename Ops::V>
inline void simd_yuv_pixels_to_rgb32(V y, V u, V v, V a, const yuv_to_rgb_rows& m, rgb32_order order, uint8_t* dst) {
    const V bias = Ops::splat(128);
    u = Ops::sub(u, bias);
    v = Ops::sub(v, bias);
    const V yp = Ops::sub(Ops::mullo(y, Ops::splat(74)), Ops::splat(1192));
    const V b = Ops::srai6(Ops::adds(yp, Ops::mullo(u, Ops::splat(m.bu))));
    const V g = Ops::srai6(Ops::sub(yp, Ops::add(Ops::mullo(u, Ops::splat(m.gu)), Ops::mullo(v, Ops::splat(m.gv)))));
    const V r = Ops::srai6(Ops::adds(yp, Ops::mullo(v, Ops::splat(m.rv))));
    if (order == rgb32_order::bgra)
        Ops::store_rgb32(dst, b, g, r, a);
    else
        Ops::store_rgb32(dst, r, g, b, a);
}

template <class Ops, class V = typename Ops::V>
void simd_uyvy_to_rgb32(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, size_t pairs, const yuv_to_rgb_rows& m,
                        rgb32_order order) {
    constexpr size_t step = Ops::group / 2;
    const V opaque = Ops::splat(255);
    size_t k = 0;
    for (; k + step <= pairs; k += step) {
        V y, c;
        Ops::load_uyvy(src + 4 * k, y, c);
        const V a = alpha ? Ops::load_bytes(alpha + 2 * k) : opaque;
        simd_yuv_pixels_to_rgb32<Ops>(y, Ops::dup_even(c), Ops::dup_odd(c), a, m, order, dst + 8 * k);
    }
    uyvy_to_rgb32_plain(src + 4 * k, alpha ? alpha + 2 * k : nullptr, dst + 8 * k, pairs - k, m, order);
}

template <class Ops, class V = typename Ops::V>
void simd_planar_to_rgb32(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chroma_step, const uint8_t* alpha,
                          uint8_t* dst, size_t pairs, const yuv_to_rgb_rows& m, rgb32_order order) {
    constexpr size_t step = Ops::group;  // pairs per step: two groups of pixels
    const V opaque = Ops::splat(255);
    const size_t cs = static_cast<size_t>(chroma_step);
    size_t k = 0;
    for (; k + step <= pairs; k += step) {
        V ylo, yhi, ulo, uhi, vlo, vhi, alo = opaque, ahi = opaque;
        Ops::load_luma(y + 2 * k, ylo, yhi);
        if (chroma_step == 2) {
            Ops::load_chroma_nv(u + 2 * k, ulo, uhi, vlo, vhi);
        } else {
            Ops::load_chroma(u + k * cs, ulo, uhi);
            Ops::load_chroma(v + k * cs, vlo, vhi);
        }
        if (alpha) Ops::load_luma(alpha + 2 * k, alo, ahi);
        simd_yuv_pixels_to_rgb32<Ops>(ylo, ulo, vlo, alo, m, order, dst + 8 * k);
        simd_yuv_pixels_to_rgb32<Ops>(yhi, uhi, vhi, ahi, m, order, dst + 8 * k + 4 * Ops::group);
    }
    planar_to_rgb32_plain(y + 2 * k, u + k * cs, v + k * cs, chroma_step, alpha ? alpha + 2 * k : nullptr, dst + 8 * k,
                          pairs - k, m, order);
}

}  // namespace
