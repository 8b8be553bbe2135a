/*
 * Pins the byte layout of the video, audio and metadata info headers and checks that writers and
 * readers agree on it. A writer takes a buffer, its size and a version, and fills exactly the
 * layout of that version; the reader takes the bytes back, using the receive time where the
 * version carries no timestamp. Wrong sizes, missing NULs and random bytes then have to be refused
 * without a read outside the buffer. The text a reader returns points into the bytes it read, so
 * they must outlive the info struct.
 */
#include "network/info_header.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qel::reference;

namespace {

// Copies the bytes out, because an offset need not be aligned for T and reading through a cast
// pointer would be undefined. The offset is not checked against the vector's size.
template <typename T>
T at(const std::vector<std::uint8_t>& b, std::size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Puts the first character in the lowest byte: "ZPN2" gives 0x324E505A. Going through uint8_t
// keeps a character above 0x7F from spreading its sign into the higher bytes, and the array of 5
// admits just four characters and their NUL.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// The values differ between neighbouring fields, and the timecode is negative, so a swapped,
// shifted or badly widened field shows up. The metadata is a view of the caller's characters,
// which must outlive the result.
video_info sample_video(std::string_view text) {
    video_info v;
    v.fourcc = fourcc("ZPN2");
    v.width = 1920;
    v.height = 1080;
    v.frame_rate_n = 60000;
    v.frame_rate_d = 1001;
    v.aspect_ratio = 16.0f / 9.0f;
    v.field_mode = video_field_mode::field_1;
    v.quality = 1;
    v.quality_timestamp = 0x1122334455667788;
    v.timecode = -5;
    v.timestamp = 123456789012345;
    v.metadata = text;
    return v;
}

}  // namespace

// The codes are written into the header, at offset 24 of the video layout, so reordering the enum
// would change the format without a compile error.
TEST(InfoHeader, FieldModeCodes) {
    EXPECT_EQ(static_cast<int>(video_field_mode::progressive), 0);
    EXPECT_EQ(static_cast<int>(video_field_mode::field_0), 1);
    EXPECT_EQ(static_cast<int>(video_field_mode::field_1), 2);
    EXPECT_EQ(static_cast<int>(video_field_mode::interleaved), 3);
}

TEST(InfoHeader, VideoLayoutCurrentAndOld) {
    const std::string text = "abc";
    const auto v = sample_video(text);
    // The fixed fields take 56 bytes and the NUL one more; three characters of text make it 60.
    ASSERT_EQ(video_info_size(0), 57u);
    ASSERT_EQ(video_info_size(text.size()), 60u);

    // The 0xEE fill exposes a byte the writer skips: the checks below cover the offsets from 0 to
    // 60 without a gap.
    std::vector<std::uint8_t> b(60, 0xEE);
    ASSERT_TRUE(write_video_info(b.data(), 60, 5, v));
    EXPECT_EQ(at<std::uint32_t>(b, 0), fourcc("ZPN2"));
    EXPECT_EQ(at<std::int32_t>(b, 4), 1920);
    EXPECT_EQ(at<std::int32_t>(b, 8), 1080);
    EXPECT_EQ(at<std::int32_t>(b, 12), 60000);
    EXPECT_EQ(at<std::int32_t>(b, 16), 1001);
    EXPECT_EQ(at<float>(b, 20), 16.0f / 9.0f);
    EXPECT_EQ(at<std::int32_t>(b, 24), 2);
    EXPECT_EQ(at<std::int32_t>(b, 28), 1);
    EXPECT_EQ(at<std::int64_t>(b, 32), 0x1122334455667788);
    EXPECT_EQ(at<std::int64_t>(b, 40), -5);
    EXPECT_EQ(at<std::int64_t>(b, 48), 123456789012345);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 56), 4), std::string("abc\0", 4));

    video_info r;
    // 777 is the receive time. Version 5 carries its own timestamp, so it must not appear in r.
    ASSERT_TRUE(read_video_info(b.data(), 60, 5, 777, r));
    EXPECT_EQ(r.fourcc, v.fourcc);
    EXPECT_EQ(r.width, v.width);
    EXPECT_EQ(r.height, v.height);
    EXPECT_EQ(r.frame_rate_n, v.frame_rate_n);
    EXPECT_EQ(r.frame_rate_d, v.frame_rate_d);
    EXPECT_EQ(r.aspect_ratio, v.aspect_ratio);
    EXPECT_EQ(r.field_mode, v.field_mode);
    EXPECT_EQ(r.quality, v.quality);
    EXPECT_EQ(r.quality_timestamp, v.quality_timestamp);
    EXPECT_EQ(r.timecode, v.timecode);
    EXPECT_EQ(r.timestamp, v.timestamp);
    EXPECT_EQ(r.metadata, "abc");

    // Without text the header is 57 bytes ending in its NUL.
    std::vector<std::uint8_t> plain(57, 0xEE);
    ASSERT_TRUE(write_video_info(plain.data(), 57, 3, sample_video({})));
    EXPECT_EQ(plain[56], 0);
    // r still holds "abc" from the read above, so an empty text here shows that the reader resets
    // it.
    ASSERT_TRUE(read_video_info(plain.data(), 57, 3, 0, r));
    EXPECT_TRUE(r.metadata.empty());

    // Versions 1 and 2: the first 48 bytes, no timestamp (the receiver's clock
    // stands in), no text.
    for (std::uint16_t version : {1, 2}) {
        std::vector<std::uint8_t> old(48, 0xEE);
        ASSERT_TRUE(write_video_info(old.data(), 48, version, v));
        // The timecode at offset 40 ends at byte 48, so the old layout stops just before the
        // timestamp and the text.
        EXPECT_TRUE(std::equal(old.begin(), old.end(), b.begin())) << "version " << version;
        ASSERT_TRUE(read_video_info(old.data(), 48, version, 777, r));
        EXPECT_EQ(r.timecode, -5);
        EXPECT_EQ(r.timestamp, 777);
        EXPECT_TRUE(r.metadata.empty());
    }
}

TEST(InfoHeader, AudioLayoutCurrentAndOld) {
    audio_info a;
    a.fourcc = fourcc("fowt");
    a.samples = 1602;
    a.channels = 2;
    a.sample_rate = 48000;
    a.timecode = 42;
    a.timestamp = 43;
    // 32 bytes of fields and the NUL. The 24 bytes of version 1 end after the timecode.
    ASSERT_EQ(audio_info_size(0), 33u);

    std::vector<std::uint8_t> b(33, 0xEE);
    ASSERT_TRUE(write_audio_info(b.data(), 33, 4, a));
    EXPECT_EQ(at<std::uint32_t>(b, 0), fourcc("fowt"));
    EXPECT_EQ(at<std::int32_t>(b, 4), 1602);
    EXPECT_EQ(at<std::int32_t>(b, 8), 2);
    EXPECT_EQ(at<std::int32_t>(b, 12), 48000);
    EXPECT_EQ(at<std::int64_t>(b, 16), 42);
    EXPECT_EQ(at<std::int64_t>(b, 24), 43);
    EXPECT_EQ(b[32], 0);

    audio_info r;
    ASSERT_TRUE(read_audio_info(b.data(), 33, 4, 999, r));
    EXPECT_EQ(r.samples, 1602);
    EXPECT_EQ(r.timestamp, 43);
    EXPECT_TRUE(r.metadata.empty());

    // Version 1 is the first 24 bytes of the current header; the timestamp is
    // taken on receipt.
    std::vector<std::uint8_t> old(24, 0xEE);
    ASSERT_TRUE(write_audio_info(old.data(), 24, 1, a));
    EXPECT_TRUE(std::equal(old.begin(), old.end(), b.begin()));
    ASSERT_TRUE(read_audio_info(old.data(), 24, 1, 999, r));
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.timecode, 42);
    EXPECT_EQ(r.timestamp, 999);

    // Audio has the timestamp and text from version 2 on, while video still lacks them there. With
    // four characters the size is 33 + 4 = 37.
    a.metadata = "<x/>";
    std::vector<std::uint8_t> t(audio_info_size(4));
    ASSERT_TRUE(write_audio_info(t.data(), static_cast<std::uint32_t>(t.size()), 2, a));
    ASSERT_TRUE(read_audio_info(t.data(), static_cast<std::uint32_t>(t.size()), 2, 0, r));
    EXPECT_EQ(r.metadata, "<x/>");
}

// The timecode is stored lowest byte first. The writer wants exactly 8 bytes and refuses 9,
// whereas the reader only needs at least 8.
TEST(InfoHeader, MetadataTimecode) {
    std::vector<std::uint8_t> b(8);
    ASSERT_TRUE(write_metadata_info(b.data(), 8, 0x0102030405060708));
    EXPECT_EQ(b[0], 0x08);
    EXPECT_EQ(b[7], 0x01);
    std::int64_t tc = 0;
    ASSERT_TRUE(read_metadata_info(b.data(), 8, tc));
    EXPECT_EQ(tc, 0x0102030405060708);
    EXPECT_FALSE(read_metadata_info(b.data(), 7, tc));
    EXPECT_FALSE(write_metadata_info(b.data(), 9, 0));
}

TEST(InfoHeader, WritersRefuseSizesThatAreNotTheLayout) {
    // The buffer is larger than any size passed below, so the last check finds bytes written by a
    // refused call, inside the given size or past it.
    std::vector<std::uint8_t> b(128, 0xEE);
    const auto v = sample_video("abc");
    EXPECT_FALSE(write_video_info(b.data(), 59, 5, v));
    EXPECT_FALSE(write_video_info(b.data(), 61, 5, v));
    EXPECT_FALSE(write_video_info(b.data(), 57, 2, v));
    EXPECT_FALSE(write_video_info(nullptr, 60, 5, v));
    audio_info a;
    // The sizes are swapped on purpose: 24 belongs to version 1 and 33 to version 2.
    EXPECT_FALSE(write_audio_info(b.data(), 24, 2, a));
    EXPECT_FALSE(write_audio_info(b.data(), 33, 1, a));
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xEE; }));
}

// Headers from a peer: too short for their version, or a text without its NUL
// inside the header, are refused without reading past the given size.
TEST(InfoHeader, ReadersRefuseTruncatedHeaders) {
    std::vector<std::uint8_t> b(60);
    ASSERT_TRUE(write_video_info(b.data(), 60, 5, sample_video("abc")));
    video_info v;
    // 56 bytes miss only the NUL, and 47 are one short even of the oldest layout. Each cut gets a
    // vector of its own, so nothing valid follows it.
    for (std::uint32_t size : {0u, 1u, 47u, 56u}) {
        std::vector<std::uint8_t> cut(b.begin(), b.begin() + size);
        EXPECT_FALSE(read_video_info(cut.data(), size, 5, 0, v)) << size;
    }
    // 59 bytes: the text "abc" lost its NUL.
    std::vector<std::uint8_t> no_nul(b.begin(), b.begin() + 59);
    EXPECT_FALSE(read_video_info(no_nul.data(), 59, 5, 0, v));
    EXPECT_FALSE(read_video_info(b.data(), 47, 1, 0, v));
    EXPECT_FALSE(read_video_info(nullptr, 60, 5, 0, v));

    audio_info a;
    std::vector<std::uint8_t> ab(33, 1);  // no NUL anywhere
    EXPECT_FALSE(read_audio_info(ab.data(), 33, 4, 0, a));
    EXPECT_FALSE(read_audio_info(ab.data(), 32, 4, 0, a));
    EXPECT_FALSE(read_audio_info(ab.data(), 23, 1, 0, a));
    // The same bytes pass as version 1, which has no text and so needs no NUL.
    EXPECT_TRUE(read_audio_info(ab.data(), 24, 1, 0, a));
}

// Random bytes of every length up to 100 in buffers of exactly that size, read
// as every type and version: no read past the end, and any text found lies
// inside the header with its NUL after it.
TEST(InfoHeader, ReadersSurviveRandomInput) {
    std::mt19937 rng(77);
    for (int round = 0; round < 20000; ++round) {
        const std::uint32_t size = rng() % 101;
        std::vector<std::uint8_t> bytes(size);
        // About a quarter of the bytes are forced to 0; with evenly spread values a NUL would turn
        // up once in 256 and the text checks would seldom run.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
        // A block of exactly size bytes, with no spare capacity behind it, so that a memory
        // checker can see a read past the end.
        auto exact = std::make_unique<std::uint8_t[]>(size);
        if (size) std::memcpy(exact.get(), bytes.data(), size);
        const auto version = static_cast<std::uint16_t>(rng() % 8);
        const auto* begin = reinterpret_cast<const char*>(exact.get());
        video_info v;
        if (read_video_info(exact.get(), size, version, 0, v) && !v.metadata.empty()) {
            ASSERT_GE(v.metadata.data(), begin);
            // data() + size() is the position of the NUL, which must itself lie inside the header;
            // hence less than, not less or equal.
            ASSERT_LT(v.metadata.data() + v.metadata.size(), begin + size);
            ASSERT_EQ(v.metadata.data()[v.metadata.size()], '\0');
        }
        audio_info a;
        if (read_audio_info(exact.get(), size, version, 0, a) && !a.metadata.empty()) {
            ASSERT_GE(a.metadata.data(), begin);
            ASSERT_LT(a.metadata.data() + a.metadata.size(), begin + size);
        }
        std::int64_t timecode;
        EXPECT_EQ(read_metadata_info(exact.get(), size, timecode), size >= 8);
    }
}
