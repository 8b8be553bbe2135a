/*
 * Checks how older video and audio records are turned into the newest form, and how a scatter list
 * becomes a list of blocks. A conversion carries over the values the old record has, passes the
 * data pointer on unchanged, and fills what the record lacks with fixed values.
 */
#include "lib/frame_records.h"

#include <gtest/gtest.h>

#include "QELlib.h"

namespace qel::reference::send {
namespace {

TEST(FrameRecords, OlderVideoRecordArrivesWithoutMetadataAndTimestamp) {
    std::uint8_t pixels[8] = {};
    const video_frame v1{16, 9, QELlib_FourCC_UYVY, 30000, 1001, 1.5f, QELlib_frame_format_field_1, 1234, pixels, 32};
    const QELlib_video_frame_v2_t v2 = to_latest(v1);
    EXPECT_EQ(v2.width, 16);
    EXPECT_EQ(v2.height, 9);
    EXPECT_EQ(v2.fourcc, static_cast<std::uint32_t>(QELlib_FourCC_UYVY));
    EXPECT_EQ(v2.frame_rate_num, 30000);
    EXPECT_EQ(v2.frame_rate_den, 1001);
    EXPECT_EQ(v2.aspect_ratio, 1.5f);
    EXPECT_EQ(v2.frame_format, QELlib_frame_format_field_1);
    EXPECT_EQ(v2.timecode, 1234);
    EXPECT_EQ(v2.data, pixels);
    EXPECT_EQ(v2.stride_or_size, 32);
    EXPECT_EQ(v2.metadata, nullptr);
    EXPECT_EQ(v2.timestamp, 0);
}

// The older audio records have no format field, so the conversion has to supply it; a later stage
// can then read the format from the record whichever version the sender used.
TEST(FrameRecords, OlderAudioRecordsAlwaysArriveAsPlanarFloat) {
    float samples[4] = {};
    const audio_frame_v2 v2{48000, 2, 2, 77, samples, 8, "<a/>", 99};
    const audio_frame_v3 from_v2 = to_latest(v2);
    EXPECT_EQ(from_v2.fourcc, static_cast<std::uint32_t>(QELlib_FourCC_FLTp));
    EXPECT_EQ(from_v2.sample_rate, 48000);
    EXPECT_EQ(from_v2.channel_count, 2);
    EXPECT_EQ(from_v2.sample_count, 2);
    EXPECT_EQ(from_v2.timecode, 77);
    // The address is compared, not the contents: the samples are not copied, so the caller's
    // buffer must outlive the converted record.
    EXPECT_EQ(from_v2.data, reinterpret_cast<std::uint8_t*>(samples));
    EXPECT_EQ(from_v2.channel_stride_or_size, 8);
    EXPECT_STREQ(from_v2.metadata, "<a/>");
    EXPECT_EQ(from_v2.timestamp, 99);

    const audio_frame v1{44100, 1, 4, 5, samples, 16};
    const audio_frame_v3 from_v1 = to_latest(v1);
    EXPECT_EQ(from_v1.fourcc, static_cast<std::uint32_t>(QELlib_FourCC_FLTp));
    EXPECT_EQ(from_v1.sample_rate, 44100);
    EXPECT_EQ(from_v1.channel_stride_or_size, 16);
    EXPECT_EQ(from_v1.metadata, nullptr);
    EXPECT_EQ(from_v1.timestamp, 0);
}

TEST(FrameRecords, ScatterListEndsAtTheFirstNullBlockOrEmptySize) {
    const std::uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
    struct row {
        const char* name;
        const std::uint8_t* blocks[3];
        std::int32_t sizes[3];
        std::size_t expected;
    };
    // A list carries no count, so each row holds its own end within three entries. With sizes 3,
    // 0, 3 the result is one block: the zero ends the list and the third block is not reached.
    const row rows[] = {
        {"two blocks then null", {a, b, nullptr}, {3, 2, 0}, 2},   {"first size 0", {a, b, nullptr}, {0, 2, 0}, 0},
        {"first block null", {nullptr, b, nullptr}, {3, 2, 0}, 0}, {"size 0 in the middle", {a, b, a}, {3, 0, 3}, 1},
        {"negative size", {a, b, nullptr}, {3, -2, 0}, 1},
    };
    for (const auto& r : rows) {
        const frame_scatter scatter{r.blocks, r.sizes};
        const auto blocks = scatter_blocks(&scatter);
        // A fatal check, so that blocks[0] below is not read from an empty result.
        ASSERT_EQ(blocks.size(), r.expected) << r.name;
        if (r.expected > 0) {
            EXPECT_EQ(blocks[0].size(), 3u) << r.name;
        }
    }
    EXPECT_TRUE(scatter_blocks(nullptr).empty());
    const frame_scatter no_arrays{nullptr, nullptr};
    EXPECT_TRUE(scatter_blocks(&no_arrays).empty());
}

}  // namespace
}  // namespace qel::reference::send
