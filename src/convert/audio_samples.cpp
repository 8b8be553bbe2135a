/*
 * Converts blocks of audio between planar and interleaved layouts and between integer, float and
 * double samples, applying a gain on the way. Most functions fold the gain and the format's
 * full-scale factor into one multiplier, then hand a per-sample function to one of three loop
 * templates that deal with the layout. Plain float scaling and 24-bit output have loops of their
 * own. Integer results made from float saturate instead of wrapping. Plane strides are in bytes,
 * interleaved data has no padding, and a sample or channel count of zero or less does nothing.
 */
#include "convert/audio_samples.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

template <class T>
T* plane(T* base, int stride, int c) {
    using byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    // The stride is in bytes, so the step is taken on a byte pointer before casting back to the
    // sample type. Widening first keeps the product out of int: a stride of 2000000 at channel
    // 1100 is 2.2 billion, beyond its range.
    return reinterpret_cast<T*>(reinterpret_cast<byte*>(base) + static_cast<ptrdiff_t>(stride) * c);
}

// Must be tested before the counts are cast to size_t, where a negative value would become a huge
// loop bound.
bool nothing_to_do(int samples, int channels) { return samples <= 0 || channels <= 0; }

template <class T, class U, class F>
void planar_to_planar(const T* src, int src_stride, U* dst, int dst_stride, int samples, int channels, F f) {
    if (nothing_to_do(samples, channels)) return;
    for (int c = 0; c < channels; ++c) {
        // The __restrict pointers promise that a source plane and its output do not overlap, so
        // the functions built on this template cannot convert in place.
        const T* __restrict s = plane(src, src_stride, c);
        U* __restrict d = plane(dst, dst_stride, c);
        for (size_t j = 0; j < static_cast<size_t>(samples); ++j) d[j] = f(s[j]);
    }
}

template <class T, class U, class F>
void planar_to_interleaved(const T* src, int src_stride, U* dst, int samples, int channels, F f) {
    if (nothing_to_do(samples, channels)) return;
    const size_t n = static_cast<size_t>(channels);
    for (int c = 0; c < channels; ++c) {
        const T* __restrict s = plane(src, src_stride, c);
        // Each channel is written in its own pass, stepping over the others' slots: with 2
        // channels, sample 3 of channel 1 goes to dst[3 * 2 + 1], which is dst[7].
        for (size_t j = 0; j < static_cast<size_t>(samples); ++j) dst[j * n + static_cast<size_t>(c)] = f(s[j]);
    }
}

template <class T, class U, class F>
void interleaved_to_planar(const T* src, U* dst, int dst_stride, int samples, int channels, F f) {
    if (nothing_to_do(samples, channels)) return;
    const size_t n = static_cast<size_t>(channels);
    for (int c = 0; c < channels; ++c) {
        U* __restrict d = plane(dst, dst_stride, c);
        // The mirror of planar_to_interleaved, with the same index formula on the read side.
        for (size_t j = 0; j < static_cast<size_t>(samples); ++j) d[j] = f(src[j * n + static_cast<size_t>(c)]);
    }
}

// A power of two is exact in float, while 2147483647 is not and would round up to this value. The
// range tests therefore compare against 2^31 itself.
constexpr float two_pow_31 = 2147483648.0f;

// The u8 byte of a value already scaled and offset: 255 at or above 255 (NaN included),
// 0 at or below 0, else truncated.
uint8_t u8_of(float t) {
    // The negated comparison is what catches NaN, since a plain t >= 255 would be false for it and
    // let it reach the cast.
    if (!(t < 255.0f)) return 255;
    if (t <= 0.0f) return 0;
    return static_cast<uint8_t>(t);
}

// Range tests come before the cast because converting an out-of-range float to an integer is
// undefined. In-range values are cut toward zero, so 16383.5 gives 16383 and -16383.5 gives
// -16383; NaN gives 32767.
int16_t s16_of(float t) {
    if (!(t < 32767.0f)) return 32767;
    if (t > -32768.0f) return static_cast<int16_t>(t);
    return -32768;
}

int32_t s32_of(float t) {
    // The largest float below 2^31 is 2147483520, so results jump from there straight to
    // 2147483647. NaN also ends up at the maximum.
    if (!(t < two_pow_31)) return 2147483647;
    if (t > -two_pow_31) return static_cast<int32_t>(t);
    return INT32_MIN;
}

struct to_u8 {
    float g;
    // The offset is added before truncation, so values on both sides of silence round down. With g
    // = 127, 0.5 gives 191.5 and then 191, -0.5 gives 64.5 and then 64, and -1.0 gives 1, not 0.
    // The fused multiply-add rounds once instead of twice.
    uint8_t operator()(float s) const { return u8_of(std::fmaf(g, s, 128.0f)); }
};

}  // namespace

void convert_planar_u8_to_planar_float(const uint8_t* src, int src_stride, float* dst, int dst_stride, int samples,
                                       int channels, float gain) {
    // Dividing by 127 puts byte 255 at about the gain and byte 1 at about its negative; byte 0
    // lands slightly beyond, at -128/127 of it.
    const float g = gain / 127.0f;
    planar_to_planar(src, src_stride, dst, dst_stride, samples, channels,
                     [g](uint8_t s) { return static_cast<float>(s - 128) * g; });
}

void convert_planar_s16_to_planar_float(const int16_t* src, int src_stride, float* dst, int dst_stride, int samples,
                                        int channels, float gain) {
    const float g = gain / 32767.0f;
    planar_to_planar(src, src_stride, dst, dst_stride, samples, channels,
                     [g](int16_t s) { return static_cast<float>(s) * g; });
}

void convert_planar_s32_to_planar_float(const int32_t* src, int src_stride, float* dst, int dst_stride, int samples,
                                        int channels, float gain) {
    // The factor 1/2^31 is exact, but the cast of the sample to float keeps 24 significant bits:
    // 2147483647 rounds to 2^31 and comes out as exactly the gain.
    const float g = gain * (1.0f / two_pow_31);
    planar_to_planar(src, src_stride, dst, dst_stride, samples, channels,
                     [g](int32_t s) { return static_cast<float>(s) * g; });
}

void convert_planar_double_to_planar_float(const double* src, int src_stride, float* dst, int dst_stride, int samples,
                                           int channels, float gain) {
    // The sample is narrowed to float first and the gain applied in float, so the extra precision
    // of the double does not reach the multiply.
    planar_to_planar(src, src_stride, dst, dst_stride, samples, channels,
                     [gain](double s) { return static_cast<float>(s) * gain; });
}

void scale_planar_float(const float* src, int src_stride, float* dst, int dst_stride, int samples, int channels,
                        float gain) {
    if (nothing_to_do(samples, channels)) return;
    // When the planes lie back to back they are treated as one long run. With 2 channels of 480
    // samples and both strides 1920, a single pass covers 960 floats. The int64_t casts keep 4 *
    // samples from overflowing.
    const bool one_run = channels >= 2 && src_stride == dst_stride &&
                         static_cast<int64_t>(src_stride) == 4 * static_cast<int64_t>(samples);
    const size_t run =
        one_run ? static_cast<size_t>(samples) * static_cast<size_t>(channels) : static_cast<size_t>(samples);
    const int runs = one_run ? 1 : channels;
    for (int c = 0; c < runs; ++c) {
        // No __restrict here, so the output may be the input itself; each element is read before
        // it is overwritten.
        const float* s = plane(src, src_stride, c);
        float* d = plane(dst, dst_stride, c);
        if (gain == 1.0f) {
            // A copy, not a multiply: NaN payloads and -0.0 come through unchanged.
            if (d != s) std::memmove(d, s, run * sizeof(float));
            continue;
        }
        for (size_t j = 0; j < run; ++j) d[j] = s[j] * gain;
    }
}

void convert_planar_float_to_interleaved_u8(const float* src, int src_stride, uint8_t* dst, int samples, int channels,
                                            float gain) {
    planar_to_interleaved(src, src_stride, dst, samples, channels, to_u8{gain * 127.0f});
}

void convert_planar_float_to_planar_u8(const float* src, int src_stride, uint8_t* dst, int dst_stride, int samples,
                                       int channels, float gain) {
    planar_to_planar(src, src_stride, dst, dst_stride, samples, channels, to_u8{gain * 127.0f});
}

void convert_planar_float_to_interleaved_s16(const float* src, int src_stride, int16_t* dst, int samples, int channels,
                                             float gain) {
    // Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767, so -32768 appears just for
    // input beyond -1.0 after gain.
    const float g = gain * 32767.0f;
    planar_to_interleaved(src, src_stride, dst, samples, channels, [g](float s) { return s16_of(g * s); });
}

void convert_planar_float_to_interleaved_s24(const float* src, int src_stride, uint8_t* dst, int samples, int channels,
                                             float gain) {
    if (nothing_to_do(samples, channels)) return;
    // Scaling goes to the full 32-bit range and the low 8 bits are then dropped, so 24-bit output
    // shares the saturation of s32_of: 1.0 gives 2147483647 >> 8 = 8388607.
    const float g = gain * two_pow_31;
    const size_t n = static_cast<size_t>(channels);
    for (int c = 0; c < channels; ++c) {
        const float* s = plane(src, src_stride, c);
        for (size_t j = 0; j < static_cast<size_t>(samples); ++j) {
            // s32_of gives INT32_MIN at or below -2^31, whose top 24 bits are -8388608.
            const int32_t w = s32_of(g * s[j]) >> 8;
            // Samples are 3 bytes with no padding, so in stereo sample 1 of channel 1 starts at
            // byte 9. Writing single bytes, lowest first, avoids unaligned access and fixes the
            // order on any machine: 0.5 is stored as 00 00 40 in hexadecimal.
            uint8_t* d = dst + 3 * (j * n + static_cast<size_t>(c));
            d[0] = static_cast<uint8_t>(w);
            d[1] = static_cast<uint8_t>(w >> 8);
            d[2] = static_cast<uint8_t>(w >> 16);
        }
    }
}

void convert_planar_float_to_interleaved_s32(const float* src, int src_stride, int32_t* dst, int samples, int channels,
                                             float gain) {
    const float g = gain * two_pow_31;
    planar_to_interleaved(src, src_stride, dst, samples, channels, [g](float s) { return s32_of(g * s); });
}

void convert_planar_float_to_interleaved_float(const float* src, int src_stride, float* dst, int samples, int channels,
                                               float gain) {
    // Float output is not clamped, so samples that the gain lifts past 1.0 keep their value.
    planar_to_interleaved(src, src_stride, dst, samples, channels, [gain](float s) { return s * gain; });
}

void convert_interleaved_u8_to_planar_float(const uint8_t* src, float* dst, int dst_stride, int samples, int channels,
                                            float gain) {
    const float g = gain / 127.0f;
    interleaved_to_planar(src, dst, dst_stride, samples, channels,
                          [g](uint8_t s) { return static_cast<float>(s - 128) * g; });
}

void convert_interleaved_s16_to_planar_float(const int16_t* src, float* dst, int dst_stride, int samples, int channels,
                                             float gain) {
    const float g = gain / 32767.0f;
    interleaved_to_planar(src, dst, dst_stride, samples, channels,
                          [g](int16_t s) { return static_cast<float>(s) * g; });
}

void convert_interleaved_s16_to_planar_u8(const int16_t* src, uint8_t* dst, int dst_stride, int samples, int channels,
                                          float gain) {
    // One factor covers both scales, so no float picture of the signal is stored in between: with
    // gain 1, 0 gives 128, 16384 gives 191, and -32768 gives about 0.996, cut to 0.
    const float g = (gain * 127.0f) / 32767.0f;
    interleaved_to_planar(src, dst, dst_stride, samples, channels,
                          [g](int16_t s) { return u8_of(std::fmaf(g, static_cast<float>(s), 128.0f)); });
}

void convert_interleaved_s32_to_planar_float(const int32_t* src, float* dst, int dst_stride, int samples, int channels,
                                             float gain) {
    const float g = gain * (1.0f / two_pow_31);
    interleaved_to_planar(src, dst, dst_stride, samples, channels,
                          [g](int32_t s) { return static_cast<float>(s) * g; });
}

void convert_interleaved_float_to_planar_float(const float* src, float* dst, int dst_stride, int samples, int channels,
                                               float gain) {
    interleaved_to_planar(src, dst, dst_stride, samples, channels, [gain](float s) { return s * gain; });
}

void convert_interleaved_float_to_planar_u8(const float* src, uint8_t* dst, int dst_stride, int samples, int channels,
                                            float gain) {
    // Shares to_u8 with the planar-source versions, so equal samples and gain give equal bytes
    // whichever layout they arrive in.
    interleaved_to_planar(src, dst, dst_stride, samples, channels, to_u8{gain * 127.0f});
}

void convert_interleaved_double_to_planar_float(const double* src, float* dst, int dst_stride, int samples,
                                                int channels, float gain) {
    interleaved_to_planar(src, dst, dst_stride, samples, channels,
                          [gain](double s) { return static_cast<float>(s) * gain; });
}
