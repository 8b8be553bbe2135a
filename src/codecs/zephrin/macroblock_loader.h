// Kernels that read full-width (16-pixel) macroblock rows from UYVY into the encoder's
// macroblock buffer (block numbering as in encoder.h), per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::QEL::Codecs {

using zephrin_load_rows_kernel = void (*)(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride,
                                          int lines);

void zephrin_load_macroblock_rows_scalar(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride,
                                         int lines);
// A whole 16x16 alpha area into blocks 12..15.
using zephrin_load_alpha_kernel = void (*)(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride);
void zephrin_load_alpha_block_rows_scalar(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride);

#if defined(__x86_64__) || defined(__i386__)
void zephrin_load_macroblock_rows_sse2(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride,
                                       int lines);
void zephrin_load_alpha_block_rows_sse2(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride);
void zephrin_load_macroblock_rows_avx2(int chroma_mode, int16_t (*blocks)[64], const uint8_t* uyvy, ptrdiff_t stride,
                                       int lines);
void zephrin_load_alpha_block_rows_avx2(int16_t (*blocks)[64], const uint8_t* alpha, ptrdiff_t alpha_stride);
#endif

// The best kernel for this processor, chosen once, and the list of those it can run (for tests
// and benchmarks).
zephrin_load_rows_kernel zephrin_load_rows_select();
zephrin_load_alpha_kernel zephrin_load_alpha_select();
struct zephrin_load_rows_variant {
    const char* name;
    zephrin_load_rows_kernel kernel;
    zephrin_load_alpha_kernel alpha;
};
int zephrin_load_rows_variants(zephrin_load_rows_variant* out, int capacity);

}  // namespace Processing::QEL::Codecs
