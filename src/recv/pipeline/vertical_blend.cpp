#include "recv/pipeline/vertical_blend.h"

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
    // (a + 2b + c) >> 2 equals (((a + c) >> 1) + b) >> 1 with both halvings truncating, so the
    // sum never leaves 8 bits: the rounding average minus the odd bit it rounded up.
    const __m128i one = _mm_set1_epi8(1);
    const auto floor_average = [one](__m128i x, __m128i y) {
        return _mm_sub_epi8(_mm_avg_epu8(x, y), _mm_and_si128(_mm_xor_si128(x, y), one));
    };
    for (int y = 0; y < lines; ++y) {
        uint8_t* line = bytes + y * stride;
        const uint8_t* below = y + 1 < lines ? line + stride : line;
        for (size_t i = 0; i < vector_end; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(previous + i), b);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i), floor_average(floor_average(a, c), b));
        }
        blend_tail(line, below, previous, vector_end, row_length);
    }
#else
    vertical_blend_121_scalar(bytes, stride, row_length, lines);
#endif
}

}  // namespace qel::reference::recv
