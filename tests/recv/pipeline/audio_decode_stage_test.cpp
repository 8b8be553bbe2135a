/*
 * Sends built audio messages through an audio decode stage and checks what comes out: planar float
 * after decoding, the whole packet when the level lets it pass, or nothing when the header is
 * unusable. Most tests use stage_fixture, whose feed() calls decode() once, drains next() and
 * keeps the frames until its destructor frees them and expects the allocator to be empty. Two
 * tests leave that path: one calls synthesize_timestamp() on a bare record, the other takes a
 * frame out of the fixture and frees it as an older record.
 */
#include "recv/pipeline/audio_decode_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codec_factory.h"
#include "recv/recv_test_messages.h"

namespace qel::reference::recv {
namespace {

using test::audio_fields;
using test::code_of;

// The allocator is declared before the stage because the stage is constructed from it; members are
// destroyed in reverse order, so it also outlives the stage.
struct stage_fixture {
    recv_audio_allocator allocator;
    recv_audio_decode_stage stage;
    std::vector<audio_frame_v3> frames;

    explicit stage_fixture(int32_t level) : stage(allocator, level) {}
    ~stage_fixture() {
        for (auto& f : frames) stage.free_frame(f);
        EXPECT_EQ(allocator.outstanding(), 0u);
    }
    // Returns the frames this one message gave, not the total held. When decode() returns false,
    // next() is not asked at all.
    size_t feed(buffer_item& m) {
        const size_t before = frames.size();
        audio_frame_v3 f{};
        if (!stage.decode(m, f)) return 0;
        frames.push_back(f);
        for (audio_frame_v3 g{}; stage.next(g); g = {}) frames.push_back(g);
        return frames.size() - before;
    }
};

// The native payload: one float peak per channel, then 16-bit samples of the channels whose peak
// is not 0, interleaved.
std::vector<uint8_t> fowt_payload(const std::vector<std::vector<float>>& planes) {
    // Channel 0 sets the sample count for the whole block, so there must be at least one channel
    // and none may be shorter than the first.
    const size_t c = planes.size(), n = planes[0].size();
    std::vector<float> peaks(c, 0.0f);
    for (size_t ch = 0; ch < c; ++ch)
        for (float s : planes[ch]) peaks[ch] = std::max(peaks[ch], std::fabs(s));
    std::vector<uint8_t> out(c * 4);
    std::memcpy(out.data(), peaks.data(), c * 4);
    for (size_t i = 0; i < n; ++i) {
        for (size_t ch = 0; ch < c; ++ch) {
            // A silent channel is present only as its zero peak in the header. Skipping it also
            // avoids a division by zero below.
            if (peaks[ch] == 0) continue;
            // Scaling by the channel's own peak uses the full 16-bit range: 0.25 under a peak of
            // 0.5 gives 16383.5, rounded to 16384, and the peak itself gives 32767.
            const int16_t v = int16_t(std::lround(planes[ch][i] / peaks[ch] * 32767.0f));
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 2);
        }
    }
    return out;
}

bool native_decoder_available() {
    Processing::QEL::Codecs::audio_frame_desc d;
    d.fourcc = code_of("fowt");
    d.sample_count = 4;
    return Processing::QEL::Codecs::make_audio_codec(&d, nullptr, 0, 4) != nullptr;
}

TEST(AudioDecodeStage, NativeAudioDecodesToPlanarFloat) {
    if (!native_decoder_available()) GTEST_SKIP() << "the native audio decoder is not in the codec factory";
    std::vector<std::vector<float>> planes(2, std::vector<float>(1920));
    for (int i = 0; i < 1920; ++i) {
        planes[0][i] = 0.5f * std::sin(i * 0.01f);
        planes[1][i] = 0.25f * std::cos(i * 0.03f);
    }
    stage_fixture s(0);
    audio_fields a;
    a.metadata = "<a/>";
    ASSERT_EQ(s.feed(*test::audio_message(a, fowt_payload(planes))), 1u);
    const auto& f = s.frames[0];
    EXPECT_EQ(f.fourcc, code_of("FLTp"));
    EXPECT_EQ(f.channel_stride_or_size, 7680);
    EXPECT_EQ(f.sample_count, 1920);
    EXPECT_EQ(f.channel_count, 2);
    ASSERT_NE(f.metadata, nullptr);
    EXPECT_STREQ(f.metadata, "<a/>");
    for (int ch = 0; ch < 2; ++ch) {
        const auto* out = reinterpret_cast<const float*>(f.data + ch * f.channel_stride_or_size);
        const float peak = ch == 0 ? 0.5f : 0.25f;
        // One 16-bit step is peak / 32767, so the allowed error follows the channel's peak, with
        // 1% added for float rounding.
        for (int i = 0; i < 1920; ++i) ASSERT_NEAR(out[i], planes[ch][i], peak / 32767.0f * 1.01f) << ch << " " << i;
    }
}

TEST(AudioDecodeStage, PassThroughLevelsForCompressedAudio) {
    const std::vector<uint8_t> packet(300, 7);
    // The rows sit on both sides of each threshold: 255 passes at level 3 but not at 2, Opus at 5
    // but not at 4, and fowt not even at 9.
    struct {
        int level;
        uint32_t fourcc;
        bool passed;
    } const cases[] = {
        {2, 255, false},
        {3, 255, true},
        {3, code_of("Opus"), false},
        {4, code_of("Opus"), false},
        {5, code_of("Opus"), true},
        {5, 255, true},
        {9, code_of("fowt"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.fourcc));
        stage_fixture s(c.level);
        audio_fields a;
        a.fourcc = c.fourcc;
        a.samples = 1024;
        a.timestamp = 77;
        const size_t n = s.feed(*test::audio_message(a, packet));
        // The packet is filler, so a decoder may give no frame at all; n is therefore not checked
        // for these rows.
        if (!c.passed) {
            // Decoded instead: only planar float can come out.
            for (const auto& f : s.frames) EXPECT_EQ(f.fourcc, code_of("FLTp"));
            continue;
        }
        ASSERT_EQ(n, 1u);
        const auto& f = s.frames[0];
        EXPECT_EQ(f.fourcc, c.fourcc);
        // For a passed packet this field is the byte size of the packet, not a distance between
        // channels.
        EXPECT_EQ(f.channel_stride_or_size, 300);
        EXPECT_EQ(f.sample_count, 1024);
        EXPECT_EQ(f.timestamp, 77);
        EXPECT_EQ(std::memcmp(f.data, packet.data(), packet.size()), 0);
    }
}

TEST(AudioDecodeStage, EmptyOrOutOfRangeBlocksProduceNothing) {
    stage_fixture s(5);
    const std::vector<uint8_t> packet(64, 1);
    // Each row spoils one value and keeps the other two usable. At level 5 an Opus packet would
    // otherwise pass, so no decoder can be the reason for the zero.
    struct {
        int samples, channels, rate;
    } const cases[] = {{1024, 0, 48000},          {0, 2, 48000},       {-5, 2, 48000}, {1024, -1, 48000},
                       {(1 << 20) + 1, 2, 48000}, {1024, 1025, 48000}, {1024, 2, 0},   {1024, 2, 768001}};
    for (const auto& c : cases) {
        audio_fields a;
        a.fourcc = code_of("Opus");
        a.samples = c.samples;
        a.channels = c.channels;
        a.rate = c.rate;
        EXPECT_EQ(s.feed(*test::audio_message(a, packet)), 0u) << c.samples << " " << c.channels << " " << c.rate;
    }
    test::item_ptr short_info(buffer_item::make(message_audio, 4, 20, 8, 0, true));
    EXPECT_EQ(s.feed(*short_info), 0u);
}

TEST(AudioDecodeStage, RepeatedTimestampsAreSpacedByTheBlockLength) {
    recv_audio_allocator allocator;
    recv_audio_decode_stage stage(allocator, 0);
    audio_frame_v3 f{};
    f.sample_count = 1024;
    f.sample_rate = 48000;
    // The stage has to remember its last stamp, as each input is 0. One block lasts 1024 *
    // 10000000 / 48000 = 213333 units, and two make 426666.
    const int64_t given[] = {0, 0, 0};
    const int64_t expected[] = {0, 213333, 426666};
    for (size_t i = 0; i < std::size(given); ++i) {
        f.timestamp = given[i];
        stage.synthesize_timestamp(f);
        EXPECT_EQ(f.timestamp, expected[i]) << i;
    }
}

TEST(AudioDecodeStage, OlderRecordsFreeThroughTheStage) {
    stage_fixture s(3);
    audio_fields a;
    a.fourcc = 255;
    a.metadata = "<x/>";
    ASSERT_EQ(s.feed(*test::audio_message(a, std::vector<uint8_t>(10, 1))), 1u);
    audio_frame_v3 f = s.frames.back();
    // free_v2() below releases this frame; left in the list, it would be freed a second time by
    // the fixture's destructor.
    s.frames.pop_back();
    audio_frame_v2 v2{f.sample_rate,
                      f.channel_count,
                      f.sample_count,
                      f.timecode,
                      reinterpret_cast<float*>(f.data),
                      f.channel_stride_or_size,
                      f.metadata,
                      f.timestamp};
    EXPECT_TRUE(s.stage.free_v2(v2));  // the metadata copy goes too (ASan: no leak)
}

}  // namespace
}  // namespace qel::reference::recv
