// fxlib kernels on 128-bit vectors (SSSE3): the colour rows by hand, the rearranging loops as the
// compiler vectorises them for this instruction set.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "convert/convert_kernels.h"
#include "convert/convert_rows.h"
#include "convert/yuv_to_rgb_simd.h"

namespace {

// Holds pixels as 16-bit lanes, eight to a vector. A 128-bit vector has no halves to reorder, so
// the unpacks already leave pixels in memory order and no permute is needed.
struct ssse3_ops {
    using V = __m128i;
    static constexpr size_t group = 8;
    static V splat(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
    static V add(V a, V b) { return _mm_add_epi16(a, b); }
    // Saturates where add wraps: 17678 + 16256 stops at 32767, which still shifts to 511 and packs
    // to 255, instead of turning negative.
    static V adds(V a, V b) { return _mm_adds_epi16(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
    static V mullo(V a, V b) { return _mm_mullo_epi16(a, b); }
    static V srai6(V a) { return _mm_srai_epi16(a, 6); }
    // In each little-endian 16-bit word of UYVY, the low byte is chroma and the high byte luma.
    static void load_uyvy(const uint8_t* p, V& y, V& c) {
        const V w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        y = _mm_srli_epi16(w, 8);
        c = _mm_and_si128(w, _mm_set1_epi16(0xFF));
    }
    // Lanes Cb0 Cr0 Cb1 Cr1 become Cb0 Cb0 Cb1 Cb1, one copy per pixel; dup_odd does the same for
    // Cr.
    static V dup_even(V c) {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
    }
    static V dup_odd(V c) {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
    }
    static void load_luma(const uint8_t* p, V& lo, V& hi) {
        const V b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        lo = _mm_unpacklo_epi8(b, _mm_setzero_si128());
        hi = _mm_unpackhi_epi8(b, _mm_setzero_si128());
    }
    // Reads exactly 8 bytes, so it does not run past a short chroma row.
    static V load_bytes(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    // Doubles each of 8 chroma values to cover the 16 pixels that load_luma yields.
    static void load_chroma(const uint8_t* p, V& lo, V& hi) {
        const V w = load_bytes(p);
        lo = _mm_unpacklo_epi16(w, w);
        hi = _mm_unpackhi_epi16(w, w);
    }
    static void load_chroma_nv(const uint8_t* p, V& ulo, V& uhi, V& vlo, V& vhi) {
        const V b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const V u = _mm_and_si128(b, _mm_set1_epi16(0xFF)), v = _mm_srli_epi16(b, 8);
        ulo = _mm_unpacklo_epi16(u, u);
        uhi = _mm_unpackhi_epi16(u, u);
        vlo = _mm_unpacklo_epi16(v, v);
        vhi = _mm_unpackhi_epi16(v, v);
    }
    static void store_rgb32(uint8_t* dst, V c0, V c1, V c2, V c3) {
        // The unsigned pack is the clamp to 0..255. x then holds eight c0 bytes followed by eight
        // c1 bytes; interleaving its halves, then a with b, yields c0 c1 c2 c3 per pixel, 32 bytes
        // in all.
        const V x = _mm_packus_epi16(c0, c1), z = _mm_packus_epi16(c2, c3);
        const V a = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8)), b = _mm_unpacklo_epi8(z, _mm_srli_si128(z, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(a, b));
    }
};

constexpr fxlib_kernel_set make_set() {
    // Starts from the plain table so that every entry is filled, then replaces the two colour
    // kernels.
    fxlib_kernel_set s = plain_kernel_set("ssse3");
    s.uyvy_to_rgb32 = simd_uyvy_to_rgb32<ssse3_ops>;
    s.planar_to_rgb32 = simd_planar_to_rgb32<ssse3_ops>;
    return s;
}

}  // namespace

const fxlib_kernel_set fxlib_kernels_ssse3 = make_set();

#endif
