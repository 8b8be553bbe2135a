/*
 * Checks audio sample converters between float and integer formats, between planar and interleaved
 * layouts, and a planar float gain. Small wrappers push one sample through each float-to-integer
 * converter for a table of edge values. Later tests cover the opposite direction, bit-exact
 * copying, empty input and round trips. Strides are given in bytes and belong to the planar side,
 * while lengths count samples per channel.
 */
#include "convert/audio_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// The output is prefilled with a value that no row of the table expects, so a converter that
// writes nothing fails. The other wrappers do the same.
uint8_t to_u8(float s) {
    uint8_t out = 0xAA;
    convert_planar_float_to_interleaved_u8(&s, 4, &out, 1, 1, 1.0f);
    return out;
}
int16_t to_s16(float s) {
    int16_t out = 0x5555;
    convert_planar_float_to_interleaved_s16(&s, 4, &out, 1, 1, 1.0f);
    return out;
}
int32_t to_s32(float s) {
    int32_t out = 0x55555555;
    convert_planar_float_to_interleaved_s32(&s, 4, &out, 1, 1, 1.0f);
    return out;
}
// A sample is three packed bytes, lowest first; the fourth byte is a guard. The result holds the
// raw 24 bits without sign extension, so -1 reads as 0xFFFFFF.
uint32_t to_s24(float s) {
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    convert_planar_float_to_interleaved_s24(&s, 4, out, 1, 1, 1.0f);
    EXPECT_EQ(0xAA, out[3]) << "wrote past the last sample";
    return uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16;
}

TEST(AudioSamples, FloatToIntegerValueTable) {
    struct {
        float in;
        // u8 is 128 + 127 * x and s16 is 32767 * x, both with the fraction cut off: 0.5 gives
        // 191.5, stored as 191, and 16383.5, stored as 16383. Out-of-range input clamps, and NaN
        // gives the maximum.
        int u8, s16;
        // Scaled by 2^31, so 1.0 does not fit and clamps to 2147483647, while -1.0 is exactly the
        // minimum.
        int64_t s32;
        // Equals the s32 value shifted right by 8: 1073741824 is 0x40000000 and becomes 0x400000.
        uint32_t s24;
    } cases[] = {
        {0.0f, 128, 0, 0, 0x000000},
        {0.5f, 191, 16383, 1073741824, 0x400000},
        {-0.5f, 64, -16383, -1073741824, 0xC00000},
        {1.0f, 255, 32767, 2147483647, 0x7FFFFF},
        {-1.0f, 1, -32767, -2147483647 - 1, 0x800000},
        {1.5f, 255, 32767, 2147483647, 0x7FFFFF},
        {-1.5f, 0, -32768, -2147483647 - 1, 0x800000},
        {nan_f, 255, 32767, 2147483647, 0x7FFFFF},
        {inf_f, 255, 32767, 2147483647, 0x7FFFFF},
        {-inf_f, 0, -32768, -2147483647 - 1, 0x800000},
        {-1e-9f, 128, 0, -2, 0xFFFFFF},  // the arithmetic shift sends tiny negatives to -1
        {1e-9f, 128, 0, 2, 0x000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.u8, to_u8(c.in)) << c.in;
        EXPECT_EQ(c.s16, to_s16(c.in)) << c.in;
        EXPECT_EQ(c.s32, to_s32(c.in)) << c.in;
        EXPECT_EQ(c.s24, to_s24(c.in)) << c.in;
    }
}

TEST(AudioSamples, IntegerToFloatValueTable) {
    const uint8_t u8[3] = {128, 255, 0};
    float f[3];
    convert_interleaved_u8_to_planar_float(u8, f, 12, 3, 1, 1.0f);
    EXPECT_EQ(0.0f, f[0]);
    EXPECT_EQ(1.0f, f[1]);
    // The scale is (x - 128) / 127, which makes 255 exactly 1 and lets byte 0 fall slightly below
    // -1. s16 does likewise with 32767.
    EXPECT_FLOAT_EQ(-128.0f / 127.0f, f[2]);
    const int16_t s16[2] = {32767, -32768};
    convert_interleaved_s16_to_planar_float(s16, f, 8, 2, 1, 1.0f);
    EXPECT_EQ(1.0f, f[0]);
    EXPECT_FLOAT_EQ(-1.0000305f, f[1]);
    const int16_t s16u8[4] = {1, -1, -32768, 32767};
    uint8_t out[4];
    convert_interleaved_s16_to_planar_u8(s16u8, out, 4, 4, 1, 1.0f);
    // Matches (x >> 8) + 128 with a shift that rounds down: -1 >> 8 is -1, so -1 gives 127 while 1
    // gives 128.
    const uint8_t want[4] = {128, 127, 0, 255};
    EXPECT_EQ(0, std::memcmp(out, want, 4));
    const int32_t s32[2] = {INT32_MIN, 1 << 30};
    convert_planar_s32_to_planar_float(s32, 8, f, 8, 2, 1, 1.0f);
    // s32 divides by 2^31, so here the minimum is exactly -1.
    EXPECT_EQ(-1.0f, f[0]);
    EXPECT_EQ(0.5f, f[1]);
    const double d[1] = {0.1};
    convert_interleaved_double_to_planar_float(d, f, 4, 1, 1, 3.0f);
    EXPECT_EQ(static_cast<float>(0.1) * 3.0f, f[0]);  // rounded to float first, then scaled
    // The gain is applied after the scale factor: gain 0.5 halves.
    convert_planar_float_to_interleaved_s16(std::vector<float>{1.0f}.data(), 4, reinterpret_cast<int16_t*>(out), 1, 1,
                                            0.5f);
    int16_t half;
    std::memcpy(&half, out, 2);
    EXPECT_EQ(16383, half);
}

TEST(AudioSamples, ScalePlanarFloat) {
    // Gain 1 copies every bit (NaN payloads, -0.0); in place it writes nothing; 0.5 halves.
    uint32_t payload = 0x7FC01234;
    float odd_nan;
    std::memcpy(&odd_nan, &payload, 4);
    std::vector<float> src = {odd_nan, -0.0f, 1.5f, -inf_f}, dst(4, 9.0f);
    scale_planar_float(src.data(), 16, dst.data(), 16, 4, 1, 1.0f);
    // Compares bytes because NaN is unequal to itself and -0.0 equals 0.0, so a float comparison
    // could not prove a bit copy.
    EXPECT_EQ(0, std::memcmp(src.data(), dst.data(), 16));
    scale_planar_float(src.data(), 16, src.data(), 16, 4, 1, 1.0f);
    EXPECT_EQ(0, std::memcmp(src.data(), dst.data(), 16));
    std::vector<float> halves = {2.0f, -3.0f, 0.25f, 8.0f};
    scale_planar_float(halves.data(), 8, halves.data(), 8, 2, 2, 0.5f);
    EXPECT_EQ((std::vector<float>{1.0f, -1.5f, 0.125f, 4.0f}), halves);
    // Two channels of 13 samples packed (one run) and padded (channel by channel) agree.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> packed(26), padded(40, 0.0f), out_packed(26), out_padded(40, 7.0f);
    // Padded channels start 20 floats apart and hold 13 samples: i = 13, the first sample of
    // channel 1, goes to padded[20].
    for (int i = 0; i < 26; ++i) packed[i] = padded[(i / 13) * 20 + i % 13] = dist(rng);
    scale_planar_float(packed.data(), 52, out_packed.data(), 52, 13, 2, 0.3f);
    scale_planar_float(padded.data(), 80, out_padded.data(), 80, 13, 2, 0.3f);
    for (int i = 0; i < 26; ++i) ASSERT_EQ(out_packed[i], out_padded[(i / 13) * 20 + i % 13]) << i;
    EXPECT_EQ(7.0f, out_padded[13]);  // the gap stays
}

TEST(AudioSamples, NothingToConvertWritesNothing) {
    std::vector<uint8_t> out(16, 0xAA);
    const float in[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    // Covers zero samples, zero channels and, for the gain function, a negative channel count.
    convert_planar_float_to_interleaved_s24(in, 16, out.data(), 0, 2, 1.0f);
    convert_planar_float_to_interleaved_s24(in, 16, out.data(), 4, 0, 1.0f);
    convert_planar_float_to_interleaved_u8(in, 16, out.data(), 0, 1, 1.0f);
    scale_planar_float(in, 16, reinterpret_cast<float*>(out.data()), 16, 4, -1, 0.5f);
    EXPECT_EQ(std::vector<uint8_t>(16, 0xAA), out);
}

TEST(AudioSamples, PlanarInterleavedRoundTripsAreExact) {
    const int samples = 37, channels = 3, stride = 4 * 40;  // padded planes
    std::mt19937 rng(9);
    // The 5.0 prefill lies outside the random range of -1.5 to 1.5, so a write into the gap after
    // sample 36 shows up.
    std::vector<float> planar(40 * channels, 0.0f), inter(samples * channels), back(40 * channels, 5.0f);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < samples; ++j) planar[c * 40 + j] = dist(rng);
    convert_planar_float_to_interleaved_float(planar.data(), stride, inter.data(), samples, channels, 1.0f);
    // Samples beyond 1 in magnitude must survive too: float to float does not clamp.
    for (int j = 0; j < samples; ++j)
        for (int c = 0; c < channels; ++c) ASSERT_EQ(planar[c * 40 + j], inter[j * channels + c]);
    convert_interleaved_float_to_planar_float(inter.data(), back.data(), stride, samples, channels, 1.0f);
    for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < samples; ++j) ASSERT_EQ(planar[c * 40 + j], back[c * 40 + j]);
        ASSERT_EQ(5.0f, back[c * 40 + samples]);
    }
    // s16 -> float -> s16 over the full range stays within one step (the way back truncates).
    std::vector<int16_t> all(65536), again(65536);
    for (int i = 0; i < 65536; ++i) all[i] = int16_t(i - 32768);
    std::vector<float> f(65536);
    convert_interleaved_s16_to_planar_float(all.data(), f.data(), 4 * 65536, 65536, 1, 1.0f);
    convert_planar_float_to_interleaved_s16(f.data(), 4 * 65536, again.data(), 65536, 1, 1.0f);
    int off = 0;
    // Counts the misses, so a bad converter gives one failure instead of thousands. Starting at 1
    // leaves out -32768, which maps below -1.
    for (int i = 1; i < 65536; ++i) off += std::abs(all[i] - again[i]) > 1;
    EXPECT_EQ(0, off) << "s16 round trip drifts by more than one step";
    // u8 through planar float and back, two channels, stays within one step.
    std::vector<uint8_t> bytes(256), bytes_back(256);
    for (int i = 0; i < 256; ++i) bytes[i] = uint8_t(i);
    std::vector<float> fb(256);
    // Byte i is sample i / 2 of channel i % 2, and 512 bytes is one channel of 128 floats, so byte
    // 5 lands in fb[130].
    convert_interleaved_u8_to_planar_float(bytes.data(), fb.data(), 512, 128, 2, 1.0f);
    convert_planar_float_to_interleaved_u8(fb.data(), 512, bytes_back.data(), 128, 2, 1.0f);
    // Byte 0 is left out, as its float value is -128 / 127, below -1.
    for (int i = 1; i < 256; ++i) EXPECT_NEAR(bytes[i], bytes_back[i], 1) << i;
}

}  // namespace
