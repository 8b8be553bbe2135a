#include "recv/vertical_blend.h"

#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::reference::recv {

namespace {

// `previous` holds the line above as it was before the pass; it takes this line's old bytes as
// they are replaced, so the next line sees them. Loads come before the store of the same bytes,
// which lets the last line be its own neighbour below.
inline void blend_tail(uint8_t* line, const uint8_t* below, uint8_t* previous, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        const unsigned a = previous[i], b = line[i], c = below[i];
        previous[i] = uint8_t(b);
        line[i] = uint8_t((a + 2 * b + c) >> 2);
    }
}

// The line buffer lives as long as the thread: a picture's blend then costs no heap call.
uint8_t* line_buffer(size_t row_length) {
    thread_local std::vector<uint8_t> buffer;
    const size_t padded = (row_length + 16 + 15) & ~size_t(15);
    if (buffer.size() < padded) buffer.resize(padded);
    return buffer.data();
}

}  // namespace

void vertical_blend_121_scalar(uint8_t* bytes, ptrdiff_t stride, size_t row_length, int lines) {
    if (lines <= 1 || row_length == 0) return;
    uint8_t* previous = line_buffer(row_length);
    std::memcpy(previous, bytes, row_length);
    for (int y = 0; y < lines; ++y) {
        uint8_t* line = bytes + y * stride;
        const uint8_t* below = y + 1 < lines ? line + stride : line;
        blend_tail(line, below, previous, 0, row_length);
    }
}

void vertical_blend_121(uint8_t* bytes, ptrdiff_t stride, size_t row_length, int lines) {
#if defined(__SSE2__)
    if (lines <= 1 || row_length == 0) return;
    uint8_t* previous = line_buffer(row_length);
    std::memcpy(previous, bytes, row_length);
    const size_t vector_end = row_length & ~size_t(15);
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < lines; ++y) {
        uint8_t* line = bytes + y * stride;
        const uint8_t* below = y + 1 < lines ? line + stride : line;
        for (size_t i = 0; i < vector_end; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(previous + i), b);
            const __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero)),
                                             _mm_slli_epi16(_mm_unpacklo_epi8(b, zero), 1));
            const __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero)),
                                             _mm_slli_epi16(_mm_unpackhi_epi8(b, zero), 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i),
                             _mm_packus_epi16(_mm_srli_epi16(lo, 2), _mm_srli_epi16(hi, 2)));
        }
        blend_tail(line, below, previous, vector_end, row_length);
    }
#else
    vertical_blend_121_scalar(bytes, stride, row_length, lines);
#endif
}

}  // namespace qel::reference::recv
