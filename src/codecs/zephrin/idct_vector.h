// Pieces shared by the vector forms of the inverse transform. Internal linkage
// on purpose: each instruction-set file gets its own copy compiled for its own
// target, so no copy built for a wider set can be picked for a narrower
// processor.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace Processing::QEL::Codecs::zephrin_idct_impl {
namespace {

// The column pass on eight row vectors (lane = column), for any vector width:
// `Ops` supplies add, sub and mulh, the doubling multiply-high (every doubled
// constant fits in 16 bits, so the vector multiply-high is exact and its
// saturation never triggers). Results land in y[0..7], one per output row.
template <typename Ops, typename V>
inline void idct_columns(const V* R, V* y) {
    const V a5 = Ops::add(R[0], R[4]), a1 = Ops::sub(R[0], R[4]);
    const V b3 = Ops::sub(Ops::add(R[3], Ops::mulh(R[3], -10873)), R[5]);
    const V b5 = Ops::add(Ops::add(R[5], Ops::mulh(R[5], -10873)), R[3]);
    const V c2 = Ops::sub(Ops::mulh(R[2], 13573), R[6]);
    const V c6 = Ops::add(R[2], Ops::mulh(R[6], 13573));
    const V b1 = Ops::sub(Ops::mulh(R[1], 6518), R[7]);
    const V b7 = Ops::add(R[1], Ops::mulh(R[7], 6518));
    const V e0 = Ops::add(a5, c6), e3 = Ops::sub(a5, c6);
    const V f1 = Ops::add(a1, c2), f2 = Ops::sub(a1, c2);
    const V s = Ops::add(b5, b7), p = Ops::sub(b7, b5);
    const V g = Ops::add(b1, b3), h = Ops::sub(b1, b3);
    V m1 = Ops::mulh(Ops::add(g, p), 11585);
    V m2 = Ops::mulh(Ops::sub(p, g), 11585);
    m1 = Ops::add(m1, m1);
    m2 = Ops::add(m2, m2);
    y[0] = Ops::add(s, e0);
    y[1] = Ops::add(m1, f1);
    y[2] = Ops::add(m2, f2);
    y[3] = Ops::add(h, e3);
    y[4] = Ops::sub(e3, h);
    y[5] = Ops::sub(f2, m2);
    y[6] = Ops::sub(f1, m1);
    y[7] = Ops::sub(e0, s);
}

struct sse2_ops {
    static __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
    static __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
    static __m128i mulh(__m128i a, int16_t m) {
        return _mm_mulhi_epi16(a, _mm_set1_epi16(static_cast<int16_t>(2 * m)));
    }
};

// The 8-bit store of one block: rows 2k and 2k+1 side by side at byte 32k.
inline void store_samples_sse2(const __m128i* y, int16_t* block) {
    auto* out = reinterpret_cast<__m128i*>(block);
    for (int k = 0; k < 4; ++k)
        _mm_storeu_si128(out + 2 * k, _mm_packus_epi16(_mm_srai_epi16(y[2 * k], 6), _mm_srai_epi16(y[2 * k + 1], 6)));
}

}  // namespace
}  // namespace Processing::QEL::Codecs::zephrin_idct_impl
