// SSE2 form of the inverse transform. Every step maps onto an exact SSE2
// operation: the doubling multiply-high of the column pass is _mm_mulhi_epi16
// with the constant doubled (all doubled constants fit in 16 bits, so its
// saturation can never trigger), and the row pass's 32-bit sums are pmaddwd.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/idct_vector.h"

namespace Processing::QEL::Codecs {

namespace zephrin_idct_impl {
namespace {

inline __m128i load(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m128i row_pass(const int16_t* block, const int16_t* matrix, int r) {
    __m128i x = _mm_srai_epi16(_mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(matrix + 8 * r))),
                               4);
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    const auto& t = kRowPairs.v[kRowTableOf[r]];
    __m128i e = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(x, 0x00), load(t[0])),
                              _mm_madd_epi16(_mm_shuffle_epi32(x, 0xAA), load(t[1])));
    e = _mm_add_epi32(e, _mm_set1_epi32(kRowBias[r]));
    __m128i o = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(x, 0x55), load(t[2])),
                              _mm_madd_epi16(_mm_shuffle_epi32(x, 0xFF), load(t[3])));
    __m128i lo = _mm_srai_epi32(_mm_add_epi32(e, o), 11);
    __m128i hi = _mm_srai_epi32(_mm_sub_epi32(e, o), 11);
    return _mm_shufflehi_epi16(_mm_packs_epi32(lo, hi), _MM_SHUFFLE(0, 1, 2, 3));
}

}  // namespace

void idct8x8_sse2(int16_t* block, uint16_t row_mask, const int16_t* matrix) {
    __m128i R[8];
    R[0] = (row_mask & 1) ? row_pass(block, matrix, 0) : _mm_set1_epi16(static_cast<int16_t>(8 * block[0] + 32));
    for (int r = 1; r < 8; ++r)
        R[r] = (row_mask & (1u << r)) ? row_pass(block, matrix, r) : _mm_set1_epi16(r <= 2 ? 1 : 0);
    __m128i y[8];
    idct_columns<sse2_ops>(R, y);
    store_samples_sse2(y, block);
}

void idct_batch_sse2(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix) {
    for (int i = 0; i < count; ++i) idct8x8_sse2(blocks[i], row_masks[i], matrix);
}

}  // namespace zephrin_idct_impl

}  // namespace Processing::QEL::Codecs

#endif
