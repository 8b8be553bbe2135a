// Full-width macroblock rows from UYVY on 128-bit vectors (SSE2): one row of 16 pixels is two
// loads; luma is the high byte of each 16-bit lane, Cb and Cr alternate in the low bytes.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codecs/zephrin/macroblock_loader.h"

namespace Processing::QEL::Codecs {

// Each pass reads 32 bytes, so a row needs 16 whole pixels, and lines must not exceed 16, since i
// >> 3 may only pick the upper or the lower block. Samples are stored times 8, from 0 up to 2040.
void zephrin_load_macroblock_rows_sse2(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride,
                                       int lines) {
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i low_words = _mm_set1_epi32(0x0000FFFF);
    for (int i = 0; i < lines; ++i) {
        const uint8_t* p = uyvy + i * stride;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const int half = i >> 3, r = (i & 7) * 8;
        // Shifting right by 8 first drops the chroma byte; a single shift by 5 would leave its top
        // three bits below the luma.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[half] + r), _mm_slli_epi16(_mm_srli_epi16(a, 8), 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[2 + half] + r), _mm_slli_epi16(_mm_srli_epi16(b, 8), 3));
        const __m128i ca = _mm_and_si128(a, low_bytes), cb = _mm_and_si128(b, low_bytes);
        // The masked values stay under 256, so the signed saturation of the pack cannot alter
        // them, and packing the left load before the right keeps the eight samples in pixel order.
        const __m128i u =
            _mm_slli_epi16(_mm_packs_epi32(_mm_and_si128(ca, low_words), _mm_and_si128(cb, low_words)), 3);
        const __m128i v = _mm_slli_epi16(_mm_packs_epi32(_mm_srli_epi32(ca, 16), _mm_srli_epi32(cb, 16)), 3);
        switch (chroma_mode) {
            case 0:
            case 1: {
                auto* cbp = reinterpret_cast<__m128i*>(blocks[4] + (i >> 1) * 8);
                auto* crp = reinterpret_cast<__m128i*>(blocks[6] + (i >> 1) * 8);
                if ((i & 1) == 0) {
                    _mm_storeu_si128(cbp, u);
                    _mm_storeu_si128(crp, v);
                } else {
                    // The even line's samples are read back from the block, so lines must be taken
                    // in order. Samples 10 and 13 are held as 80 and 104 and give 92, which is
                    // 11.5 times 8: the half is kept.
                    _mm_storeu_si128(cbp, _mm_srai_epi16(_mm_add_epi16(_mm_loadu_si128(cbp), u), 1));
                    _mm_storeu_si128(crp, _mm_srai_epi16(_mm_add_epi16(_mm_loadu_si128(crp), v), 1));
                }
                break;
            }
            case 2:
            case 3:
                _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[4 + half] + r), u);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[6 + half] + r), v);
                break;
            default:
                // Eight samples cover 16 pixels, so the first four, doubled, fill the left block
                // and the last four the right one.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[4 + half] + r), _mm_unpacklo_epi16(u, u));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[8 + half] + r), _mm_unpackhi_epi16(u, u));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[6 + half] + r), _mm_unpacklo_epi16(v, v));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[10 + half] + r), _mm_unpackhi_epi16(v, v));
                break;
        }
    }
}

// There is no line count here: 16 rows of 16 readable bytes are required.
void zephrin_load_alpha_block_rows_sse2(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride) {
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 16; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + i * alpha_stride));
        const int half = i >> 3, r = (i & 7) * 8;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[12 + half] + r),
                         _mm_slli_epi16(_mm_unpacklo_epi8(a, zero), 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks[14 + half] + r),
                         _mm_slli_epi16(_mm_unpackhi_epi8(a, zero), 3));
    }
}

}  // namespace Processing::QEL::Codecs

#endif
