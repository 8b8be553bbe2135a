// The row kernels of fxlib that exist in more than one instruction-set form, gathered in one
// table. `fxlib_kernels()` is the one dispatch point: it looks at the processor once and the
// frame drivers call through the table it returns. `fxlib_kernel_variants` lists every form the
// processor runs (plain C++ first) so that tests can hold each against the plain one and the
// benchmark can time each.
//
// Pair counts are size_t: a packed picture is converted as one run of width x height pixels.
#pragma once

#include <cstddef>
#include <cstdint>

// The 6-bit YCbCr-to-RGB rows: B = (Y' + bu*u) >> 6, G = (Y' - gu*u - gv*v) >> 6,
// R = (Y' + rv*v) >> 6 with Y' = 74*Y - 1192, u = Cb - 128, v = Cr - 128, each clamped to 0..255.
struct yuv_to_rgb_rows {
    int16_t bu, gu, gv, rv;
};
inline constexpr yuv_to_rgb_rows rows6_bt601{128, 25, 52, 102};
inline constexpr yuv_to_rgb_rows rows6_bt709{128, 14, 34, 115};

// The RGB-to-YCbCr rows: Y = (yb*B + yg*G + yr*R + 2048) >> 7, U = (112*B - ug*G - ur*R + 32768) >> 8,
// V = (112*R - vg*G - vb*B + 32768) >> 8.
struct rgb_to_yuv_rows {
    int32_t yb, yg, yr, ug, ur, vg, vb;
};
inline constexpr rgb_to_yuv_rows rows_rgb_bt709{8, 79, 23, 87, 26, 102, 10};
inline constexpr rgb_to_yuv_rows rows_rgb_bt601{13, 64, 33, 75, 38, 94, 18};

// Byte order of a 32-bit RGB pixel.
enum class rgb32_order { bgra, rgba };

struct fxlib_kernel_set {
    const char* name;
    // `pairs` UYVY pairs to 32-bit pixels; byte 3 from `alpha` (one byte per pixel) or 255 when null.
    void (*uyvy_to_rgb32)(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, size_t pairs,
                          const yuv_to_rgb_rows& m, rgb32_order order);
    // `pairs` pixel pairs of a luma row with one Cb and Cr per pair: Cb of pair k at u[k * chroma_step],
    // Cr at v[k * chroma_step] (step 1 for planar chroma; step 2 for interleaved Cb/Cr, v = u + 1).
    void (*planar_to_rgb32)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chroma_step, const uint8_t* alpha,
                            uint8_t* dst, size_t pairs, const yuv_to_rgb_rows& m, rgb32_order order);
    // The same pairs rearranged into UYVY (no arithmetic).
    void (*planar_to_uyvy)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chroma_step, uint8_t* dst,
                           size_t pairs);
    // `pairs` 32-bit pixel pairs to UYVY with the RGB-to-YCbCr rows; `alpha` (may be null)
    // receives byte 3 of every pixel. Returns whether every alpha byte copied was 255.
    bool (*rgb32_to_uyvy)(const uint8_t* src, uint8_t* dst, uint8_t* alpha, size_t pairs, const rgb_to_yuv_rows& m,
                          rgb32_order order);
    // UYVY split into a luma row and a chroma row (Cb at u[k * chroma_step], Cr at v[k * chroma_step]);
    // a null `u` drops the chroma.
    void (*uyvy_to_planar)(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int chroma_step, size_t pairs);
    // 16-bit samples (value in the high byte) to bytes and back; `words` samples.
    void (*narrow16)(const uint16_t* src, uint8_t* dst, size_t words);
    void (*widen8)(const uint8_t* src, uint16_t* dst, size_t bytes);
    // P216 rows (Y words, UV words) to UYVY bytes, `pixels` pixels.
    void (*p216_to_uyvy)(const uint16_t* y, const uint16_t* uv, uint8_t* dst, size_t pixels);
    void (*uyvy_to_p216)(const uint8_t* src, uint16_t* y, uint16_t* uv, size_t pairs);
    // Exchanges the two bytes of each of `pixels` 16-bit pixels.
    void (*swap_bytes16)(const uint8_t* src, uint8_t* dst, size_t pixels);
};

// The set for this processor, chosen on the first call.
const fxlib_kernel_set& fxlib_kernels();
// Fills `out` with every set this processor runs, plain C++ first, best last; returns the count.
int fxlib_kernel_variants(const fxlib_kernel_set** out, int capacity);

// Instruction-set forms, defined only on x86.
extern const fxlib_kernel_set fxlib_kernels_ssse3;
extern const fxlib_kernel_set fxlib_kernels_avx2;
