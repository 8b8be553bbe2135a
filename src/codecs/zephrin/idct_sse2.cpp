// SSE2 form of the inverse transform. Every step maps onto an exact SSE2
// operation: the doubling multiply-high of the column pass is _mm_mulhi_epi16
// with the constant doubled (all doubled constants fit in 16 bits, so its
// saturation can never trigger), and the row pass's 32-bit sums are pmaddwd.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codecs/zephrin/idct.h"

namespace Processing::QEL::Codecs {

namespace zephrin_idct_impl {
namespace {

struct row_constants {
    // Per row table: multiplier pairs for (x0,x2), (x4,x6), (x1,x3), (x5,x7),
    // interleaved so that one pmaddwd yields the four half-sums.
    alignas(16) int16_t pairs[4][4][8];
    row_constants() {
        static const int kPair[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
        for (int t = 0; t < 4; ++t)
            for (int p = 0; p < 4; ++p)
                for (int j = 0; j < 4; ++j) {
                    pairs[t][p][2 * j] = kRowTables[t][kPair[p][0]][j];
                    pairs[t][p][2 * j + 1] = kRowTables[t][kPair[p][1]][j];
                }
    }
};
const row_constants g_rows;

inline __m128i load(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m128i row_pass(const int16_t* block, const int16_t* matrix, int r) {
    __m128i x = _mm_srai_epi16(_mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(matrix + 8 * r))),
                               4);
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    const auto& t = g_rows.pairs[kRowTableOf[r]];
    __m128i e = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(x, 0x00), load(t[0])),
                              _mm_madd_epi16(_mm_shuffle_epi32(x, 0xAA), load(t[1])));
    e = _mm_add_epi32(e, _mm_set1_epi32(kRowBias[r]));
    __m128i o = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(x, 0x55), load(t[2])),
                              _mm_madd_epi16(_mm_shuffle_epi32(x, 0xFF), load(t[3])));
    __m128i lo = _mm_srai_epi32(_mm_add_epi32(e, o), 11);
    __m128i hi = _mm_srai_epi32(_mm_sub_epi32(e, o), 11);
    return _mm_shufflehi_epi16(_mm_packs_epi32(lo, hi), _MM_SHUFFLE(0, 1, 2, 3));
}

inline __m128i mulh(__m128i a, int16_t m) { return _mm_mulhi_epi16(a, _mm_set1_epi16(static_cast<int16_t>(2 * m))); }

}  // namespace

void idct8x8_sse2(int16_t* block, uint16_t row_mask, const int16_t* matrix) {
    __m128i R[8];
    R[0] = (row_mask & 1) ? row_pass(block, matrix, 0)
                          : _mm_set1_epi16(static_cast<int16_t>(8 * block[0] + 32));
    for (int r = 1; r < 8; ++r)
        R[r] = (row_mask & (1u << r)) ? row_pass(block, matrix, r) : _mm_set1_epi16(r <= 2 ? 1 : 0);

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

void idct_batch_sse2(int count, int16_t* const* blocks, const uint16_t* row_masks,
                     const int16_t* matrix) {
    for (int i = 0; i < count; ++i) idct8x8_sse2(blocks[i], row_masks[i], matrix);
}

}  // namespace zephrin_idct_impl

}  // namespace Processing::QEL::Codecs

#endif
