// 8-bit RGB pictures to the codec's working layouts, UYVY and UYVA (UYVY plus an 8-bit alpha
// plane), and to packed 4:4:4 YUV with alpha.
//
// Integer rows, exact in 32 bits (arithmetic shifts, no clamping needed):
//   BT.709  Y = (8B + 79G + 23R + 2048) >> 7,  U = (112B - 87G - 26R + 32768) >> 8,
//           V = (112R - 102G - 10B + 32768) >> 8
//   BT.601  Y = (13B + 64G + 33R + 2048) >> 7, U = (112B - 75G - 38R + 32768) >> 8,
//           V = (112R - 94G - 18B + 32768) >> 8
// A UYVY pair takes U from its even pixel and V from its odd pixel alone (no averaging). Names
// without a matrix suffix are the BT.709 operation. A 4:2:2 kernel converts whole pairs: an odd
// last pixel is neither read nor written (nor its alpha byte).
//
// `all_opaque` (may be null) receives, after the picture, whether every alpha byte written was
// 255 (true for an empty picture).
//
// Stateless and reentrant; arguments are trusted (planes cover what is read and written).
#pragma once

#include <cstdint>

#define FXLIB_UYVA_OUT_ARGS                                                                                        \
    const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, uint8_t *alpha, int alpha_stride, int width, \
        int height, bool *all_opaque
#define FXLIB_UYVY_OUT_ARGS const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, int width, int height

void convert_bgra_to_uyva_bt601(FXLIB_UYVA_OUT_ARGS);
void convert_bgra_to_uyva_bt709(FXLIB_UYVA_OUT_ARGS);
void convert_bgra_to_uyva(FXLIB_UYVA_OUT_ARGS);
void convert_rgba_to_uyva_bt601(FXLIB_UYVA_OUT_ARGS);
void convert_rgba_to_uyva_bt709(FXLIB_UYVA_OUT_ARGS);
void convert_rgba_to_uyva(FXLIB_UYVA_OUT_ARGS);
void convert_bgrx_to_uyvy_bt601(FXLIB_UYVY_OUT_ARGS);
void convert_bgrx_to_uyvy_bt709(FXLIB_UYVY_OUT_ARGS);
void convert_bgrx_to_uyvy(FXLIB_UYVY_OUT_ARGS);
void convert_rgbx_to_uyvy_bt601(FXLIB_UYVY_OUT_ARGS);
void convert_rgbx_to_uyvy_bt709(FXLIB_UYVY_OUT_ARGS);
void convert_rgbx_to_uyvy(FXLIB_UYVY_OUT_ARGS);
// Alpha-weighted (4 bytes B, G, R, A or R, G, B, A; no alpha plane): each sum is scaled by
// A / 256 before the offset, so A = 0 gives black; the luma G weight is 80.
void convert_bgr_to_uyvy(FXLIB_UYVY_OUT_ARGS);
void convert_rgb_to_uyvy(FXLIB_UYVY_OUT_ARGS);
// 3 bytes B, G, R per pixel; BT.709 with luma weights per 256 (16, 157, 47).
void convert_bgr24_to_uyvy(FXLIB_UYVY_OUT_ARGS);

// Packed 4:4:4: every pixel its own Y, U and V. "ayuv" stores Y, U, V, A; "vuya" V, U, Y, A;
// "yuva444" stores Y, U, V, A too. The X sources write 255 as A.
#define FXLIB_444_MEMBERS(src_name, out_name)                             \
    void convert_##src_name##_to_##out_name##_bt601(FXLIB_UYVY_OUT_ARGS); \
    void convert_##src_name##_to_##out_name##_bt709(FXLIB_UYVY_OUT_ARGS); \
    void convert_##src_name##_to_##out_name(FXLIB_UYVY_OUT_ARGS);
FXLIB_444_MEMBERS(bgra, ayuv)
FXLIB_444_MEMBERS(rgba, ayuv)
FXLIB_444_MEMBERS(bgrx, vuya)
FXLIB_444_MEMBERS(rgbx, vuya)
FXLIB_444_MEMBERS(bgra, yuva444)
FXLIB_444_MEMBERS(rgba, yuva444)
FXLIB_444_MEMBERS(bgrx, yuva444)
FXLIB_444_MEMBERS(rgbx, yuva444)
#undef FXLIB_444_MEMBERS
#undef FXLIB_UYVA_OUT_ARGS
#undef FXLIB_UYVY_OUT_ARGS
