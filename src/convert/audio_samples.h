// Audio sample-format kernels: planar 32-bit float (the library's audio layout) to and from the
// interleaved layouts and the integer sample types, with a gain applied on the way.
//
// Planar: channel c starts at base + c x stride (a byte count). Interleaved: sample j of channel c
// at index j x channels + c. Full scale: 127 around 128 (u8), 32767 (s16), 2^31 (s24, s32;
// s24 is the top 24 bits of the s32 value, stored in 3 little-endian bytes), 1.0 (float).
// Every operation is a 32-bit float step rounded on its own, except the one fused multiply-add of
// the u8 writers; factors from `gain` are computed once per call. Float to integer saturates and
// sends NaN to the top value; nothing converts an out-of-range float.
// `channels` <= 0 or `samples` <= 0 writes nothing.
//
// Stateless and reentrant; arguments are trusted.
#pragma once

#include <cstdint>

void convert_planar_u8_to_planar_float(const uint8_t* src, int src_stride, float* dst, int dst_stride, int samples,
                                       int channels, float gain);
void convert_planar_s16_to_planar_float(const int16_t* src, int src_stride, float* dst, int dst_stride, int samples,
                                        int channels, float gain);
void convert_planar_s32_to_planar_float(const int32_t* src, int src_stride, float* dst, int dst_stride, int samples,
                                        int channels, float gain);
void convert_planar_double_to_planar_float(const double* src, int src_stride, float* dst, int dst_stride, int samples,
                                           int channels, float gain);
// dst may equal src; at a gain of exactly 1 the samples are copied bit for bit (or left alone in
// place). Planes packed end to end (stride 4 x samples on both sides) are one run.
void scale_planar_float(const float* src, int src_stride, float* dst, int dst_stride, int samples, int channels,
                        float gain);

void convert_planar_float_to_interleaved_u8(const float* src, int src_stride, uint8_t* dst, int samples, int channels,
                                            float gain);
void convert_planar_float_to_planar_u8(const float* src, int src_stride, uint8_t* dst, int dst_stride, int samples,
                                       int channels, float gain);
void convert_planar_float_to_interleaved_s16(const float* src, int src_stride, int16_t* dst, int samples, int channels,
                                             float gain);
void convert_planar_float_to_interleaved_s24(const float* src, int src_stride, uint8_t* dst, int samples, int channels,
                                             float gain);
void convert_planar_float_to_interleaved_s32(const float* src, int src_stride, int32_t* dst, int samples, int channels,
                                             float gain);
void convert_planar_float_to_interleaved_float(const float* src, int src_stride, float* dst, int samples, int channels,
                                               float gain);

void convert_interleaved_u8_to_planar_float(const uint8_t* src, float* dst, int dst_stride, int samples, int channels,
                                            float gain);
void convert_interleaved_s16_to_planar_float(const int16_t* src, float* dst, int dst_stride, int samples, int channels,
                                             float gain);
void convert_interleaved_s16_to_planar_u8(const int16_t* src, uint8_t* dst, int dst_stride, int samples, int channels,
                                          float gain);
void convert_interleaved_s32_to_planar_float(const int32_t* src, float* dst, int dst_stride, int samples, int channels,
                                             float gain);
void convert_interleaved_float_to_planar_float(const float* src, float* dst, int dst_stride, int samples, int channels,
                                               float gain);
void convert_interleaved_float_to_planar_u8(const float* src, uint8_t* dst, int dst_stride, int samples, int channels,
                                            float gain);
void convert_interleaved_double_to_planar_float(const double* src, float* dst, int dst_stride, int samples,
                                                int channels, float gain);
