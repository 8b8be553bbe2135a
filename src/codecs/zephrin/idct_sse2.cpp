// SSE2 form of the inverse transform. Every step maps onto an exact SSE2
// operation: the doubling multiply-high of the column pass is _mm_mulhi_epi16
// with the constant doubled (all doubled constants fit in 16 bits, so its
// saturation can never trigger), and the row pass's 32-bit sums are pmaddwd.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/idct_columns_sse2.h"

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

}  // namespace

void idct8x8_sse2(int16_t* block, uint16_t row_mask, const int16_t* matrix) {
    __m128i R[8];
    R[0] = (row_mask & 1) ? row_pass(block, matrix, 0)
                          : _mm_set1_epi16(static_cast<int16_t>(8 * block[0] + 32));
    for (int r = 1; r < 8; ++r)
        R[r] = (row_mask & (1u << r)) ? row_pass(block, matrix, r) : _mm_set1_epi16(r <= 2 ? 1 : 0);

    idct_columns_sse2(R, block);
}

void idct_batch_sse2(int count, int16_t* const* blocks, const uint16_t* row_masks,
                     const int16_t* matrix) {
    for (int i = 0; i < count; ++i) idct8x8_sse2(blocks[i], row_masks[i], matrix);
}

}  // namespace zephrin_idct_impl

}  // namespace Processing::QEL::Codecs

#endif
