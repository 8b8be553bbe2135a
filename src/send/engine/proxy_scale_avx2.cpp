// The proxy's row on 256-bit vectors (AVX2): eight output pairs at a time, each source sample
// pair fetched by a gather of the 4 bytes that hold it. A pixel pair's weights apply through one
// multiply-add of 16-bit words: the sums are those of the plain kernel, exactly.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "send/engine/proxy_scale.h"

namespace qel::reference::send {

void proxy_scale_row_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t fy, std::int64_t sx,
                          std::int32_t first_pair, std::int32_t pairs, std::uint8_t* out) {
    // Positions are below 65536 pixels in 16.16, so they fit 32 unsigned bits; byte offsets
    // (twice a pixel index) fit the gather's signed 32-bit indices.
    const auto step = static_cast<std::uint32_t>(sx);
    const __m256i lanes = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i byte = _mm256_set1_epi32(255);
    const __m256i full = _mm256_set1_epi32(256);
    const __m256i even_pixel = _mm256_set1_epi32(~1);
    const __m256i weight_bottom = _mm256_set1_epi32(fy);
    const __m256i weight_top = _mm256_set1_epi32(256 - fy);
    const __m256i block_step = _mm256_set1_epi32(static_cast<int>(16 * step));
    const __m256i half_step = _mm256_set1_epi32(static_cast<int>(step));
    const int* top_line = reinterpret_cast<const int*>(row0);
    const int* bottom_line = reinterpret_cast<const int*>(row1);

    // Pixel k's chroma at byte 2k, its luma at 2k + 1: the 4 bytes at 2k hold lumas k and k + 1
    // in their odd bytes, and bytes the plain kernel reads as well.
    const auto luma = [&](__m256i position) {
        const __m256i k = _mm256_srli_epi32(position, 16);
        const __m256i fx = _mm256_and_si256(_mm256_srli_epi32(position, 8), byte);
        // (256 - fx) for luma k in the low word, fx for luma k + 1 in the high word.
        const __m256i weights = _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
        const __m256i offset = _mm256_add_epi32(k, k);
        const __m256i t = _mm256_srli_epi16(_mm256_i32gather_epi32(top_line, offset, 1), 8);
        const __m256i b = _mm256_srli_epi16(_mm256_i32gather_epi32(bottom_line, offset, 1), 8);
        const __m256i top = _mm256_madd_epi16(t, weights);
        const __m256i bottom = _mm256_madd_epi16(b, weights);
        return _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(bottom, weight_bottom), _mm256_mullo_epi32(top, weight_top)), 16);
    };

    std::int32_t p = first_pair;
    __m256i even = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(p) * 2 * step)),
                                    _mm256_mullo_epi32(lanes, half_step));
    for (; p + 8 <= pairs; p += 8, even = _mm256_add_epi32(even, block_step)) {
        const __m256i odd = _mm256_add_epi32(even, half_step);
        // The pair's chroma from the top line, unfiltered, at its even pixel.
        const __m256i pair = _mm256_and_si256(_mm256_srli_epi32(even, 16), even_pixel);
        const __m256i chroma =
            _mm256_and_si256(_mm256_i32gather_epi32(top_line, _mm256_add_epi32(pair, pair), 1), low_bytes);
        const __m256i packed = _mm256_or_si256(
            chroma, _mm256_or_si256(_mm256_slli_epi32(luma(even), 8), _mm256_slli_epi32(luma(odd), 24)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::int64_t{p}), packed);
    }
    proxy_scale_row_plain(row0, row1, fy, sx, p, pairs, out);
}

}  // namespace qel::reference::send

#endif
