// Column pass and 8-bit store of the inverse transform, shared by the vector
// forms. Internal linkage on purpose: each instruction-set file gets its own
// copy compiled for its own target, so no copy built for a wider set can be
// picked for a narrower processor.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace Processing::QEL::Codecs::zephrin_idct_impl {
namespace {

// The doubling multiply-high: every doubled constant fits in 16 bits, so
// _mm_mulhi_epi16 is exact and its saturation never triggers.
inline __m128i mulh(__m128i a, int16_t m) { return _mm_mulhi_epi16(a, _mm_set1_epi16(static_cast<int16_t>(2 * m))); }

// R: the eight row-pass results (one vector per row, lane = column).
inline void idct_columns_sse2(const __m128i* R, int16_t* block) {
    const __m128i a5 = _mm_add_epi16(R[0], R[4]), a1 = _mm_sub_epi16(R[0], R[4]);
    const __m128i b3 = _mm_sub_epi16(_mm_add_epi16(R[3], mulh(R[3], -10873)), R[5]);
    const __m128i b5 = _mm_add_epi16(_mm_add_epi16(R[5], mulh(R[5], -10873)), R[3]);
    const __m128i c2 = _mm_sub_epi16(mulh(R[2], 13573), R[6]);
    const __m128i c6 = _mm_add_epi16(R[2], mulh(R[6], 13573));
    const __m128i b1 = _mm_sub_epi16(mulh(R[1], 6518), R[7]);
    const __m128i b7 = _mm_add_epi16(R[1], mulh(R[7], 6518));
    const __m128i e0 = _mm_add_epi16(a5, c6), e3 = _mm_sub_epi16(a5, c6);
    const __m128i f1 = _mm_add_epi16(a1, c2), f2 = _mm_sub_epi16(a1, c2);
    const __m128i s = _mm_add_epi16(b5, b7), p = _mm_sub_epi16(b7, b5);
    const __m128i g = _mm_add_epi16(b1, b3), h = _mm_sub_epi16(b1, b3);
    __m128i m1 = mulh(_mm_add_epi16(g, p), 11585);
    __m128i m2 = mulh(_mm_sub_epi16(p, g), 11585);
    m1 = _mm_add_epi16(m1, m1);
    m2 = _mm_add_epi16(m2, m2);

    auto* out = reinterpret_cast<__m128i*>(block);
    auto pack = [](__m128i a, __m128i b) { return _mm_packus_epi16(_mm_srai_epi16(a, 6), _mm_srai_epi16(b, 6)); };
    _mm_storeu_si128(out + 0, pack(_mm_add_epi16(s, e0), _mm_add_epi16(m1, f1)));
    _mm_storeu_si128(out + 2, pack(_mm_add_epi16(m2, f2), _mm_add_epi16(h, e3)));
    _mm_storeu_si128(out + 4, pack(_mm_sub_epi16(e3, h), _mm_sub_epi16(f2, m2)));
    _mm_storeu_si128(out + 6, pack(_mm_sub_epi16(f1, m1), _mm_sub_epi16(e0, s)));
}

}  // namespace
}  // namespace Processing::QEL::Codecs::zephrin_idct_impl
