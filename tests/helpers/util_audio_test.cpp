/*
 * Checks the audio helpers that convert between planar float frames and interleaved 16-bit, 32-bit
 * and float blocks, and the helpers that send interleaved blocks. The scaling tests use single
 * samples or short arrays with results worked out by hand, and the round trip takes one
 * two-channel block out and back through each interleaved type. The remaining tests give
 * incomplete input: destinations without data, null records, negative or huge counts. Several
 * destinations are filled beforehand with marker values, so that a skipped or stray write shows
 * up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "QELlib.h"

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// Converts one sample at a reference level in dB. The stride of 4 bytes is one float. The output
// starts as 0x5555 (21845), a value the table never expects, so a conversion that wrote nothing
// fails the comparison.
int16_t to_16s(float x, int level) {
    int16_t out = 0x5555;
    audio_frame_v2 src{48000, 1, 1, 7, &x, 4, nullptr, 0};
    audio_frame_interleaved_16s dst{0, 0, 0, 0, level, &out};
    QELlib_util_audio_to_interleaved_16s_v2(&src, &dst);
    return out;
}

int32_t to_32s(float x, int level) {
    int32_t out = 0x55555555;
    audio_frame_v2 src{48000, 1, 1, 7, &x, 4, nullptr, 0};
    audio_frame_interleaved_32s dst{0, 0, 0, 0, level, &out};
    QELlib_util_audio_to_interleaved_32s_v2(&src, &dst);
    return out;
}

TEST(UtilAudio, FloatToIntegerTable) {
    struct {
        float in;
        int level;
        int16_t s16;
        int32_t s32;
    } rows[] = {
        {1.0f, 0, 32767, 2147483647},   {-1.0f, 0, -32767, INT32_MIN},   {1.5f, 0, 32767, 2147483647},
        {-1.5f, 0, -32768, INT32_MIN},  {0.00001f, 0, 0, 21474},         {0.1f, 20, 327, 21474836},
        {nan_f, 0, 32767, 2147483647},  {inf_f, 0, 32767, 2147483647},   {-inf_f, 0, -32768, INT32_MIN},
        {10.0f, 20, 32767, 2147483647}, {-10.0f, 20, -32767, INT32_MIN},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(to_16s(r.in, r.level), r.s16) << r.in << " at " << r.level << " dB";
        // 2^31 / g is not exact for every level: the 32-bit value may sit one float step away.
        EXPECT_NEAR(to_32s(r.in, r.level), r.s32, 2.0) << r.in << " at " << r.level << " dB";
    }
}

// In this direction the level multiplies: 327 at 20 dB becomes 327 * 10 / 32767, about 0.0998.
// Floats are not clamped, so full scale comes out as 10.0.
TEST(UtilAudio, IntegerToFloatUsesTheSourceLevel) {
    int16_t s16[] = {32767, 327, -32768};
    float out[3] = {};
    audio_frame_interleaved_16s src{48000, 1, 3, 0, 0, s16};
    audio_frame dst{0, 0, 0, 0, out, 12};
    QELlib_util_audio_from_interleaved_16s(&src, &dst);
    EXPECT_EQ(out[0], 1.0f);
    src.reference_level = 20;
    QELlib_util_audio_from_interleaved_16s(&src, &dst);
    EXPECT_FLOAT_EQ(out[1], 327.0f * 10.0f / 32767.0f);
    EXPECT_FLOAT_EQ(out[0], 10.0f);

    int32_t s32[] = {INT32_MIN, 1 << 30};
    audio_frame_interleaved_32s src32{48000, 1, 2, 0, 0, s32};
    // An interleaved block has no metadata or timestamp to copy, so the conversion has to clear
    // the values planted here.
    audio_frame_v2 dst32{0, 0, 0, 0, out, 8, "stale", 99};
    QELlib_util_audio_from_interleaved_32s_v2(&src32, &dst32);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(dst32.metadata, nullptr);
    EXPECT_EQ(dst32.timestamp, 0);
}

// Two channels of three samples, the planar side with a stride wider than its samples, through
// every interleaved type and back; the header travels with the samples.
TEST(UtilAudio, RoundTripsHonourThePlanarStride) {
    // Three samples in planes of five floats leave two spare floats after each plane. A converter
    // that took the planes as packed would read the filler 9.0 as the first right sample.
    const int stride_floats = 5;
    std::vector<float> planar(2 * stride_floats, 9.0f);
    const float left[] = {0.5f, -0.25f, 0.0f}, right[] = {-1.0f, 0.75f, 0.125f};
    std::memcpy(planar.data(), left, sizeof left);
    std::memcpy(planar.data() + stride_floats, right, sizeof right);
    audio_frame_v2 src{44100, 2, 3, 1234, planar.data(), stride_floats * 4, nullptr, 0};

    std::vector<float> back(2 * stride_floats, -7.0f);
    auto check_back = [&](const char* what, float tolerance) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(back[i], left[i], tolerance) << what;
            EXPECT_NEAR(back[stride_floats + i], right[i], tolerance) << what;
        }
        EXPECT_EQ(back[3], -7.0f) << what << ": wrote between the planes";
    };

    std::vector<float> f32(6);
    audio_frame_interleaved_32f i32f{0, 0, 0, 0, f32.data()};
    QELlib_util_audio_to_interleaved_32f_v2(&src, &i32f);
    EXPECT_EQ((std::vector<float>{0.5f, -1.0f, -0.25f, 0.75f, 0.0f, 0.125f}), f32);
    EXPECT_EQ(i32f.sample_rate, 44100);
    EXPECT_EQ(i32f.timecode, 1234);
    audio_frame_v2 dst{0, 0, 0, 0, back.data(), stride_floats * 4, nullptr, 0};
    QELlib_util_audio_from_interleaved_32f_v2(&i32f, &dst);
    check_back("float", 0.0f);
    // These counts were zero in dst, so they can only have come through the interleaved header.
    EXPECT_EQ(dst.channel_count, 2);
    EXPECT_EQ(dst.sample_count, 3);

    std::vector<int16_t> s16(6);
    audio_frame_interleaved_16s i16{0, 0, 0, 0, 0, s16.data()};
    QELlib_util_audio_to_interleaved_16s_v2(&src, &i16);
    // Refilled so that results left by the previous pass cannot satisfy the checks.
    std::fill(back.begin(), back.end(), -7.0f);
    QELlib_util_audio_from_interleaved_16s_v2(&i16, &dst);
    // Dropping the fraction costs up to one step: 0.5 becomes 16383 and returns as about 0.49998.
    check_back("16-bit", 1.0f / 32767);

    std::vector<int32_t> s32(6);
    audio_frame_interleaved_32s i32{0, 0, 0, 0, 0, s32.data()};
    QELlib_util_audio_to_interleaved_32s_v2(&src, &i32);
    std::fill(back.begin(), back.end(), -7.0f);
    QELlib_util_audio_from_interleaved_32s_v2(&i32, &dst);
    check_back("32-bit", 1e-7f);
}

// Without a buffer the record is cleared instead of taking the source's header: the rate ends as
// 0, not 48000. The second conversion uses the record cleared by the first as its source.
TEST(UtilAudio, DestinationWithoutDataComesBackZero) {
    float x = 0.5f;
    audio_frame_v2 src{48000, 1, 1, 5, &x, 4, nullptr, 0};
    audio_frame_interleaved_16s i16{1, 2, 3, 4, 20, nullptr};
    QELlib_util_audio_to_interleaved_16s_v2(&src, &i16);
    EXPECT_EQ(i16.sample_rate, 0);
    EXPECT_EQ(i16.channel_count, 0);
    EXPECT_EQ(i16.timecode, 0);
    EXPECT_EQ(i16.reference_level, 0);
    audio_frame_v2 planar{1, 2, 3, 4, nullptr, 8, "text", 6};
    QELlib_util_audio_from_interleaved_16s_v2(&i16, &planar);
    EXPECT_EQ(planar.channel_stride, 0);
    EXPECT_EQ(planar.metadata, nullptr);
    EXPECT_EQ(planar.timestamp, 0);
}

TEST(UtilAudio, NullRecordsAndEmptyCountsDoNothing) {
    int16_t out[2] = {11, 11};
    audio_frame_interleaved_16s dst{0, 0, 0, 0, 0, out};
    QELlib_util_audio_to_interleaved_16s(nullptr, &dst);
    QELlib_util_audio_to_interleaved_16s(nullptr, nullptr);
    float x[2] = {0.5f, 0.5f};
    audio_frame src{48000, -2, 1, 0, x, 4};
    QELlib_util_audio_to_interleaved_16s(&src, &dst);
    // The header is copied even when a count is not positive; only the samples are left alone.
    EXPECT_EQ(dst.channel_count, -2);
    EXPECT_EQ(out[0], 11);
    src.channel_count = 1;
    src.sample_count = -5;
    QELlib_util_audio_to_interleaved_16s(&src, &dst);
    EXPECT_EQ(out[0], 11);
    QELlib_util_send_send_audio_interleaved_16s(nullptr, &dst);
}

// Until the sender family exists the send helpers find no sending export: they must refuse
// quietly, also for records whose counts cannot size a buffer.
TEST(UtilAudio, SendHelpersRefuseQuietly) {
    int16_t s16[] = {32767, -32767, 0, 16384};
    audio_frame_interleaved_16s rec{48000, 2, 2, 77, 0, s16};
    QELlib_util_send_send_audio_interleaved_16s(nullptr, &rec);
    // Not a sender: a block that got past the checks would reach the send family with it, which the
    // sanitizer builds report.
    auto not_a_sender = reinterpret_cast<QELlib_send_instance_t>(&rec);
    QELlib_util_send_send_audio_interleaved_16s(not_a_sender, nullptr);
    // Two channels of 2^28 samples need 2^31 bytes as floats, one more than a signed 32-bit size
    // can hold.
    audio_frame_interleaved_16s huge{48000, 2, 1 << 28, 0, 0, s16};
    QELlib_util_send_send_audio_interleaved_16s(not_a_sender, &huge);
    audio_frame_interleaved_32f negative{48000, -1, 2, 0, nullptr};
    QELlib_util_send_send_audio_interleaved_32f(not_a_sender, &negative);
}

}  // namespace
