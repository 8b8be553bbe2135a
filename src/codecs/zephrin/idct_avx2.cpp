// AVX2 form of the inverse transform: rows that share a multiplier table
// (0/4, 1/7, 2/6, 3/5) go through the row pass together, one per 128-bit
// lane; the column pass runs two blocks of a batch at once. Same bytes as the
// scalar reference.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/idct_columns_sse2.h"

namespace Processing::QEL::Codecs::zephrin_idct_impl {
namespace {

struct pair_constants {
    // Per row table: multiplier pairs for (x0,x2), (x4,x6), (x1,x3), (x5,x7)
    // in both lanes.
    alignas(32) int16_t pairs[4][4][16];
    pair_constants() {
        static const int kPair[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
        for (int t = 0; t < 4; ++t)
            for (int p = 0; p < 4; ++p)
                for (int lane = 0; lane < 2; ++lane)
                    for (int j = 0; j < 4; ++j) {
                        pairs[t][p][8 * lane + 2 * j] = kRowTables[t][kPair[p][0]][j];
                        pairs[t][p][8 * lane + 2 * j + 1] = kRowTables[t][kPair[p][1]][j];
                    }
    }
};
const pair_constants g_pairs;

inline __m128i empty_row(const int16_t* block, int r) {
    if (r == 0) return _mm_set1_epi16(static_cast<int16_t>(8 * block[0] + 32));
    return _mm_set1_epi16(r <= 2 ? 1 : 0);
}

inline __m256i load2(const int16_t* lo, const int16_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

inline __m256i table(int t, int p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(g_pairs.pairs[t][p])); }

// Row pass of one block into R (one vector per row, lane = column).
inline void row_pass(const int16_t* block, uint16_t row_mask, const int16_t* matrix, __m128i* R) {
    static const int kRows[4][2] = {{0, 4}, {1, 7}, {2, 6}, {3, 5}};
    for (const auto& rows : kRows) {
        const int a = rows[0], b = rows[1];
        const bool has_a = row_mask & (1u << a), has_b = row_mask & (1u << b);
        if (!has_a && !has_b) {
            R[a] = empty_row(block, a);
            R[b] = empty_row(block, b);
            continue;
        }
        __m256i x = _mm256_srai_epi16(
            _mm256_mullo_epi16(load2(block + 8 * a, block + 8 * b), load2(matrix + 8 * a, matrix + 8 * b)), 4);
        x = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
        x = _mm256_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
        const int t = kRowTableOf[a];
        __m256i e = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi32(x, 0x00), table(t, 0)),
                                     _mm256_madd_epi16(_mm256_shuffle_epi32(x, 0xAA), table(t, 1)));
        e = _mm256_add_epi32(e, _mm256_inserti128_si256(_mm256_set1_epi32(kRowBias[a]),
                                                        _mm_set1_epi32(kRowBias[b]), 1));
        const __m256i o = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi32(x, 0x55), table(t, 2)),
                                           _mm256_madd_epi16(_mm256_shuffle_epi32(x, 0xFF), table(t, 3)));
        const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(e, o), 11);
        const __m256i hi = _mm256_srai_epi32(_mm256_sub_epi32(e, o), 11);
        const __m256i r = _mm256_shufflehi_epi16(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(0, 1, 2, 3));
        R[a] = has_a ? _mm256_castsi256_si128(r) : empty_row(block, a);
        R[b] = has_b ? _mm256_extracti128_si256(r, 1) : empty_row(block, b);
    }
}

inline __m256i mulh2(__m256i a, int16_t m) {
    return _mm256_mulhi_epi16(a, _mm256_set1_epi16(static_cast<int16_t>(2 * m)));
}

// The column pass of two blocks at once, one per lane; the same steps as
// idct_columns_sse2.
inline void columns_pair(const __m256i* R, int16_t* first, int16_t* second) {
    const __m256i a5 = _mm256_add_epi16(R[0], R[4]), a1 = _mm256_sub_epi16(R[0], R[4]);
    const __m256i b3 = _mm256_sub_epi16(_mm256_add_epi16(R[3], mulh2(R[3], -10873)), R[5]);
    const __m256i b5 = _mm256_add_epi16(_mm256_add_epi16(R[5], mulh2(R[5], -10873)), R[3]);
    const __m256i c2 = _mm256_sub_epi16(mulh2(R[2], 13573), R[6]);
    const __m256i c6 = _mm256_add_epi16(R[2], mulh2(R[6], 13573));
    const __m256i b1 = _mm256_sub_epi16(mulh2(R[1], 6518), R[7]);
    const __m256i b7 = _mm256_add_epi16(R[1], mulh2(R[7], 6518));
    const __m256i e0 = _mm256_add_epi16(a5, c6), e3 = _mm256_sub_epi16(a5, c6);
    const __m256i f1 = _mm256_add_epi16(a1, c2), f2 = _mm256_sub_epi16(a1, c2);
    const __m256i s = _mm256_add_epi16(b5, b7), p = _mm256_sub_epi16(b7, b5);
    const __m256i g = _mm256_add_epi16(b1, b3), h = _mm256_sub_epi16(b1, b3);
    __m256i m1 = mulh2(_mm256_add_epi16(g, p), 11585);
    __m256i m2 = mulh2(_mm256_sub_epi16(p, g), 11585);
    m1 = _mm256_add_epi16(m1, m1);
    m2 = _mm256_add_epi16(m2, m2);
    auto pack = [](__m256i a, __m256i b) {
        return _mm256_packus_epi16(_mm256_srai_epi16(a, 6), _mm256_srai_epi16(b, 6));
    };
    const __m256i out[4] = {pack(_mm256_add_epi16(s, e0), _mm256_add_epi16(m1, f1)),
                            pack(_mm256_add_epi16(m2, f2), _mm256_add_epi16(h, e3)),
                            pack(_mm256_sub_epi16(e3, h), _mm256_sub_epi16(f2, m2)),
                            pack(_mm256_sub_epi16(f1, m1), _mm256_sub_epi16(e0, s))};
    auto* a = reinterpret_cast<__m128i*>(first);
    auto* b = reinterpret_cast<__m128i*>(second);
    for (int k = 0; k < 4; ++k) {
        _mm_storeu_si128(a + 2 * k, _mm256_castsi256_si128(out[k]));
        _mm_storeu_si128(b + 2 * k, _mm256_extracti128_si256(out[k], 1));
    }
}

}  // namespace

void idct8x8_avx2(int16_t* block, uint16_t row_mask, const int16_t* matrix) {
    __m128i R[8];
    row_pass(block, row_mask, matrix, R);
    idct_columns_sse2(R, block);
}

void idct_batch_avx2(int count, int16_t* const* blocks, const uint16_t* row_masks,
                     const int16_t* matrix) {
    int i = 0;
    for (; i + 1 < count; i += 2) {
        __m128i A[8], B[8];
        row_pass(blocks[i], row_masks[i], matrix, A);
        row_pass(blocks[i + 1], row_masks[i + 1], matrix, B);
        __m256i R[8];
        for (int r = 0; r < 8; ++r) R[r] = _mm256_inserti128_si256(_mm256_castsi128_si256(A[r]), B[r], 1);
        columns_pair(R, blocks[i], blocks[i + 1]);
    }
    if (i < count) idct8x8_avx2(blocks[i], row_masks[i], matrix);
}

}  // namespace Processing::QEL::Codecs::zephrin_idct_impl

#endif
