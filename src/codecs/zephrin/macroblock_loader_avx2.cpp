// Full-width macroblock rows from UYVY on 256-bit vectors (AVX2): one row of 16 pixels is one
// load, whose 128-bit halves are the left and the right 8x8 blocks. Two rows go together, so
// that 4:2:0 averages its line pair in registers instead of reading back what it stored.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "codecs/zephrin/macroblock_loader.h"

namespace Processing::QEL::Codecs {

namespace {

struct row_samples {
    __m256i luma;    // pixels 0..7 in the low half, 8..15 in the high half, times 8
    __m256i chroma;  // the 8 Cb samples in the low half, the 8 Cr samples in the high half, times 8
};

inline row_samples split_row(const uint8_t* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i c = _mm256_and_si256(a, _mm256_set1_epi16(0x00FF));
    // Within each half: Cb Cr Cb Cr ... as 16-bit words; the pack keeps the halves apart, so
    // the 64-bit quarters come back in the order Cb(0-3) Cr(0-3) Cb(4-7) Cr(4-7).
    const __m256i packed = _mm256_packs_epi32(_mm256_and_si256(c, _mm256_set1_epi32(0x0000FFFF)),
                                              _mm256_srli_epi32(c, 16));
    const __m256i ordered = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
    return {_mm256_slli_epi16(_mm256_srli_epi16(a, 8), 3), _mm256_slli_epi16(ordered, 3)};
}

inline void store_halves(int16_t* low, int16_t* high, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

inline void store_row(int chroma_mode, int16_t (*blocks)[64], const row_samples& s, int i) {
    const int half = i >> 3, r = (i & 7) * 8;
    store_halves(blocks[half] + r, blocks[2 + half] + r, s.luma);
    switch (chroma_mode) {
        case 0:
        case 1:
            break;  // 4:2:0 chroma is stored by the caller, from a line pair
        case 2:
        case 3:
            store_halves(blocks[4 + half] + r, blocks[6 + half] + r, s.chroma);
            break;
        default: {
            // 4:4:4 from 4:2:2: each chroma sample twice.
            store_halves(blocks[4 + half] + r, blocks[6 + half] + r, _mm256_unpacklo_epi16(s.chroma, s.chroma));
            store_halves(blocks[8 + half] + r, blocks[10 + half] + r, _mm256_unpackhi_epi16(s.chroma, s.chroma));
            break;
        }
    }
}

}  // namespace

void zephrin_load_macroblock_rows_avx2(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride,
                                       int lines) {
    const bool subsampled = chroma_mode <= 1;
    int i = 0;
    for (; i + 1 < lines; i += 2) {
        const row_samples even = split_row(uyvy + i * stride);
        const row_samples odd = split_row(uyvy + (i + 1) * stride);
        store_row(chroma_mode, blocks, even, i);
        store_row(chroma_mode, blocks, odd, i + 1);
        if (subsampled) {
            // The exact mean of the two lines, as the scalar kernel forms it.
            const __m256i mean = _mm256_srai_epi16(_mm256_add_epi16(even.chroma, odd.chroma), 1);
            store_halves(blocks[4] + (i >> 1) * 8, blocks[6] + (i >> 1) * 8, mean);
        }
    }
    if (i < lines) {
        // An odd count: the last line alone (its chroma line has no partner).
        const row_samples last = split_row(uyvy + i * stride);
        store_row(chroma_mode, blocks, last, i);
        if (subsampled) store_halves(blocks[4] + (i >> 1) * 8, blocks[6] + (i >> 1) * 8, last.chroma);
    }
}

void zephrin_load_alpha_block_rows_avx2(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride) {
    for (int i = 0; i < 16; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + i * alpha_stride));
        const int half = i >> 3, r = (i & 7) * 8;
        store_halves(blocks[12 + half] + r, blocks[14 + half] + r, _mm256_slli_epi16(_mm256_cvtepu8_epi16(a), 3));
    }
}

}  // namespace Processing::QEL::Codecs

#endif
