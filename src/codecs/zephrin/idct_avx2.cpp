// AVX2 form of the inverse transform: rows that share a multiplier table
// (0/4, 1/7, 2/6, 3/5) go through the row pass together, one per 128-bit
// lane; the column pass runs two blocks of a batch at once. Same bytes as the
// scalar reference.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "codecs/zephrin/idct.h"
#include "codecs/zephrin/idct_vector.h"

namespace Processing::QEL::Codecs::zephrin_idct_impl {
namespace {

struct avx2_ops {
    static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
    static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
    static __m256i mulh(__m256i a, int16_t m) {
        return _mm256_mulhi_epi16(a, _mm256_set1_epi16(static_cast<int16_t>(2 * m)));
    }
};

// What row 0 holds without its mask bit: the DC alone.
inline __m128i dc_row(const int16_t* block) { return _mm_set1_epi16(static_cast<int16_t>(8 * block[0] + 32)); }

inline __m256i load2(const int16_t* lo, const int16_t* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

inline __m256i table(int t, int p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(kRowPairs.v[t][p])); }

// Row pass of one block into R (one vector per row, lane = column). Every
// pair of rows is transformed and the empty-row constants are blended in by
// the mask afterwards: on real pictures which rows are empty is too irregular
// for a branch per pair to pay.
inline void row_pass(const int16_t* block, uint16_t row_mask, const int16_t* matrix, __m128i* R) {
    static const int kRows[4][2] = {{0, 4}, {1, 7}, {2, 6}, {3, 5}};
    // Per pair: each lane's row bit, and the empty-row constants (row 0's
    // depends on the DC and is put in below).
    alignas(32) static const int16_t kBits[4][16] = {{1, 1, 1, 1, 1, 1, 1, 1, 16, 16, 16, 16, 16, 16, 16, 16},
                                                     {2, 2, 2, 2, 2, 2, 2, 2, 128, 128, 128, 128, 128, 128, 128, 128},
                                                     {4, 4, 4, 4, 4, 4, 4, 4, 64, 64, 64, 64, 64, 64, 64, 64},
                                                     {8, 8, 8, 8, 8, 8, 8, 8, 32, 32, 32, 32, 32, 32, 32, 32}};
    alignas(32) static const int16_t kEmpty[4][16] = {{}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {}};
    const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>(row_mask));
    for (int p = 0; p < 4; ++p) {
        const int a = kRows[p][0], b = kRows[p][1];
        __m256i x = _mm256_srai_epi16(
            _mm256_mullo_epi16(load2(block + 8 * a, block + 8 * b), load2(matrix + 8 * a, matrix + 8 * b)), 4);
        x = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
        x = _mm256_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
        const int t = kRowTableOf[a];
        __m256i e = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi32(x, 0x00), table(t, 0)),
                                     _mm256_madd_epi16(_mm256_shuffle_epi32(x, 0xAA), table(t, 1)));
        e = _mm256_add_epi32(e,
                             _mm256_inserti128_si256(_mm256_set1_epi32(kRowBias[a]), _mm_set1_epi32(kRowBias[b]), 1));
        const __m256i o = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi32(x, 0x55), table(t, 2)),
                                           _mm256_madd_epi16(_mm256_shuffle_epi32(x, 0xFF), table(t, 3)));
        const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(e, o), 11);
        const __m256i hi = _mm256_srai_epi32(_mm256_sub_epi32(e, o), 11);
        const __m256i r = _mm256_shufflehi_epi16(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(0, 1, 2, 3));
        const __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(kBits[p]));
        const __m256i keep = _mm256_cmpeq_epi16(_mm256_and_si256(mask, bits), bits);
        const __m256i empty = p == 0 ? _mm256_castsi128_si256(dc_row(block))
                                     : _mm256_load_si256(reinterpret_cast<const __m256i*>(kEmpty[p]));
        const __m256i v = _mm256_blendv_epi8(empty, r, keep);
        R[a] = _mm256_castsi256_si128(v);
        R[b] = _mm256_extracti128_si256(v, 1);
    }
}

// Two blocks whose rows 1..7 are empty (only row 0 may hold AC levels), one
// per lane; A and B may be the same block. With rows 1 and 2 at 1 and rows
// 3..7 at 0 every multiply-high of the column pass is 0, so the output rows
// are R0 + 2, R0, R0, R0 - 1, R0 - 1, R0, R0, R0 (16-bit wrap-around, as in
// the full pass), and only row 0 needs its row transform.
inline void row0_pair(int16_t* A, uint16_t mask_a, int16_t* B, uint16_t mask_b, const int16_t* matrix) {
    __m256i x = _mm256_srai_epi16(_mm256_mullo_epi16(load2(A, B), load2(matrix, matrix)), 4);
    x = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm256_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    __m256i e = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi32(x, 0x00), table(0, 0)),
                                 _mm256_madd_epi16(_mm256_shuffle_epi32(x, 0xAA), table(0, 1)));
    e = _mm256_add_epi32(e, _mm256_set1_epi32(kRowBias[0]));
    const __m256i o = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi32(x, 0x55), table(0, 2)),
                                       _mm256_madd_epi16(_mm256_shuffle_epi32(x, 0xFF), table(0, 3)));
    const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(e, o), 11);
    const __m256i hi = _mm256_srai_epi32(_mm256_sub_epi32(e, o), 11);
    const __m256i r = _mm256_shufflehi_epi16(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(0, 1, 2, 3));
    const __m256i dc = _mm256_inserti128_si256(_mm256_castsi128_si256(dc_row(A)), dc_row(B), 1);
    const __m256i keep = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(-(mask_a & 1))),
                                                 _mm_set1_epi16(-(mask_b & 1)), 1);
    const __m256i r0 = _mm256_blendv_epi8(dc, r, keep);
    const __m256i up = _mm256_srai_epi16(_mm256_add_epi16(r0, _mm256_set1_epi16(2)), 6);
    const __m256i same = _mm256_srai_epi16(r0, 6);
    const __m256i down = _mm256_srai_epi16(_mm256_sub_epi16(r0, _mm256_set1_epi16(1)), 6);
    const __m256i q[4] = {_mm256_packus_epi16(up, same), _mm256_packus_epi16(same, down),
                          _mm256_packus_epi16(down, same), _mm256_packus_epi16(same, same)};
    auto* first = reinterpret_cast<__m128i*>(A);
    auto* second = reinterpret_cast<__m128i*>(B);
    for (int k = 0; k < 4; ++k) {
        _mm_storeu_si128(first + 2 * k, _mm256_castsi256_si128(q[k]));
        _mm_storeu_si128(second + 2 * k, _mm256_extracti128_si256(q[k], 1));
    }
}

}  // namespace

void idct8x8_avx2(int16_t* block, uint16_t row_mask, const int16_t* matrix) {
    __m128i R[8], y[8];
    row_pass(block, row_mask, matrix, R);
    idct_columns<sse2_ops>(R, y);
    store_samples_sse2(y, block);
}

// Blocks of a batch go through the column pass in pairs, one per lane. Blocks
// with AC levels in row 0 alone (common in smooth areas) are set apart
// first, without a branch, and take the short form above.
void idct_batch_avx2(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* matrix) {
    for (int from = 0; from < count; from += 16) {
        const int n = count - from < 16 ? count - from : 16;
        int16_t* full[16];
        int16_t* top[16];
        uint16_t full_masks[16], top_masks[16];
        int nf = 0, nt = 0;
        for (int i = 0; i < n; ++i) {
            int16_t* const b = blocks[from + i];
            const uint16_t m = row_masks[from + i];
            const bool row0_only = (m & 0xFE) == 0;
            full[nf] = top[nt] = b;
            full_masks[nf] = top_masks[nt] = m;
            nf += !row0_only;
            nt += row0_only;
        }
        for (int i = 0; i < nt; i += 2) {
            const int j = i + 1 < nt ? i + 1 : i;
            row0_pair(top[i], top_masks[i], top[j], top_masks[j], matrix);
        }
        int i = 0;
        for (; i + 1 < nf; i += 2) {
            __m128i A[8], B[8];
            row_pass(full[i], full_masks[i], matrix, A);
            row_pass(full[i + 1], full_masks[i + 1], matrix, B);
            __m256i R[8], y[8];
            for (int r = 0; r < 8; ++r) R[r] = _mm256_inserti128_si256(_mm256_castsi128_si256(A[r]), B[r], 1);
            idct_columns<avx2_ops>(R, y);
            auto* first = reinterpret_cast<__m128i*>(full[i]);
            auto* second = reinterpret_cast<__m128i*>(full[i + 1]);
            for (int k = 0; k < 4; ++k) {
                const __m256i v =
                    _mm256_packus_epi16(_mm256_srai_epi16(y[2 * k], 6), _mm256_srai_epi16(y[2 * k + 1], 6));
                _mm_storeu_si128(first + 2 * k, _mm256_castsi256_si128(v));
                _mm_storeu_si128(second + 2 * k, _mm256_extracti128_si256(v, 1));
            }
        }
        if (i < nf) idct8x8_avx2(full[i], full_masks[i], matrix);
    }
}

}  // namespace Processing::QEL::Codecs::zephrin_idct_impl

#endif
