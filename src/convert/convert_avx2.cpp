// fxlib kernels on 256-bit vectors (AVX2): the colour rows by hand, the rearranging loops as the
// compiler vectorises them for this instruction set.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "convert/convert_kernels.h"
#include "convert/convert_rows.h"
#include "convert/yuv_to_rgb_simd.h"

namespace {

// Most AVX2 operations stay inside 128-bit halves; the loads put pixels 0-7 in the low half and
// 8-15 in the high half of each vector, and the store puts the halves back in memory order.
struct avx2_ops {
    using V = __m256i;
    static constexpr size_t group = 16;
    static V splat(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    static V add(V a, V b) { return _mm256_add_epi16(a, b); }
    static V adds(V a, V b) { return _mm256_adds_epi16(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V mullo(V a, V b) { return _mm256_mullo_epi16(a, b); }
    static V srai6(V a) { return _mm256_srai_epi16(a, 6); }
    static void load_uyvy(const uint8_t* p, V& y, V& c) {
        const V w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        y = _mm256_srli_epi16(w, 8);
        c = _mm256_and_si256(w, _mm256_set1_epi16(0xFF));
    }
    static V dup_even(V c) {
        return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(c, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
    }
    static V dup_odd(V c) {
        return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(c, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
    }
    static void load_luma(const uint8_t* p, V& lo, V& hi) {
        const V b = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0xD8);
        lo = _mm256_unpacklo_epi8(b, _mm256_setzero_si256());
        hi = _mm256_unpackhi_epi8(b, _mm256_setzero_si256());
    }
    static V load_bytes(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // 16 chroma values in lanes 0-15 to the lanes of pixels 0-15 and 16-31.
    static void spread(V w, V& lo, V& hi) {
        w = _mm256_permute4x64_epi64(w, 0xD8);
        lo = _mm256_unpacklo_epi16(w, w);
        hi = _mm256_unpackhi_epi16(w, w);
    }
    static void load_chroma(const uint8_t* p, V& lo, V& hi) { spread(load_bytes(p), lo, hi); }
    static void load_chroma_nv(const uint8_t* p, V& ulo, V& uhi, V& vlo, V& vhi) {
        const V b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        spread(_mm256_and_si256(b, _mm256_set1_epi16(0xFF)), ulo, uhi);
        spread(_mm256_srli_epi16(b, 8), vlo, vhi);
    }
    static void store_rgb32(uint8_t* dst, V c0, V c1, V c2, V c3) {
        const V x = _mm256_packus_epi16(c0, c1), z = _mm256_packus_epi16(c2, c3);
        const V a = _mm256_unpacklo_epi8(x, _mm256_srli_si256(x, 8));
        const V b = _mm256_unpacklo_epi8(z, _mm256_srli_si256(z, 8));
        const V lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
};

constexpr fxlib_kernel_set make_set() {
    fxlib_kernel_set s = plain_kernel_set("avx2");
    s.uyvy_to_rgb32 = simd_uyvy_to_rgb32<avx2_ops>;
    s.planar_to_rgb32 = simd_planar_to_rgb32<avx2_ops>;
    return s;
}

}  // namespace

const fxlib_kernel_set fxlib_kernels_avx2 = make_set();

#endif
