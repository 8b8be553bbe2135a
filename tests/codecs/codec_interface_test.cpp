/*
 * Tests the free functions that read coded video and audio units: finding payload and extradata,
 * recognising key frames and following sequence numbers. The description passed beside the unit
 * decides how its bytes are treated: some codes are read through a 44-byte header, some are taken
 * whole and others are refused. Units are built by writing a header over a filled buffer, then
 * spoiled or randomised to show that sizes in the header are checked against the real length. The
 * sequence count belongs to the caller, who passes it by reference from one unit to the next.
 */
#include "codecs/codec_interface.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace Processing::QEL::Codecs {
namespace {

// Lays out header, payload and extradata in that order, with 0xee in all bytes after the header.
// The fourcc in the header is H264 even when a test describes the unit as HEVC; those tests still
// succeed, as the description's code is the one that counts.
std::vector<uint8_t> unit(uint16_t sequence, bool key, uint32_t payload = 8, uint32_t extradata = 0) {
    std::vector<uint8_t> u(compressed_packet_header_size + payload + extradata, 0xee);
    compressed_packet_header h;
    h.header_size = 44;
    h.fourcc = make_fourcc("H264");
    h.sequence = sequence;
    h.flags = key ? compressed_packet_key_frame : 0;
    h.payload_size = payload;
    h.extradata_size = extradata;
    write_compressed_packet_header(h, u.data());
    return u;
}

// The parameter is a reference to an array of five characters, so only a four-letter literal with
// its terminator compiles. Fields not set here keep their defaults.
video_frame_desc desc(const char (&code)[5]) {
    video_frame_desc d;
    d.fourcc = make_fourcc(code);
    d.width = 1280;
    d.height = 720;
    return d;
}

TEST(CodecInterface, DescriptionsStartFreshAndClearToNothing) {
    video_frame_desc v;
    // This is "UYVY" with the first letter in the lowest byte: U is 0x55, Y is 0x59, V is 0x56, Y
    // is 0x59.
    EXPECT_EQ(v.fourcc, 0x59565955u);
    EXPECT_EQ(v.full_quality, 1);
    EXPECT_EQ(v.frame_rate_num, 30000);
    // A cleared description differs from a fresh one: fourcc and struct_size both become 0. The
    // decoder holder tests use struct_size 0 as the sign of a refused input.
    clear_desc(v);
    EXPECT_EQ(v.fourcc, 0u);
    EXPECT_EQ(v.struct_size, 0u);
    audio_frame_desc a;
    EXPECT_EQ(a.fourcc, make_fourcc("FLTp"));
    EXPECT_EQ(a.channel_count, 2);
}

TEST(CodecInterface, LongGopSequenceFollowsKeyFramesAndGaps) {
    const video_frame_desc d = desc("H264");
    struct step {
        uint16_t sequence;
        bool key;
        frame_sequence result;
        uint16_t expected_after;
    };
    // 5 (key), 6, 8 is a gap and keeps 6, then 7 fills it; 65535 wraps to 0.
    const step steps[] = {
        {5, true, frame_sequence::in_sequence, 5},         {6, false, frame_sequence::in_sequence, 6},
        {8, false, frame_sequence::out_of_sequence, 6},    {7, false, frame_sequence::in_sequence, 7},
        {65535, true, frame_sequence::in_sequence, 65535}, {0, false, frame_sequence::in_sequence, 0},
        {2, false, frame_sequence::out_of_sequence, 0},    {300, true, frame_sequence::in_sequence, 300}};
    // Carried through all the steps, so their order matters. Despite its name it holds the last
    // accepted number: after 6 it is 6, and the next unit without a key frame must be 7. A key
    // frame is accepted with any number and sets the count, as 300 does after the refused 2.
    uint16_t expected = 0;
    for (const step& s : steps) {
        const auto u = unit(s.sequence, s.key);
        EXPECT_EQ(check_frame_sequence(expected, d, u.data(), int64_t(u.size())), s.result) << s.sequence;
        EXPECT_EQ(expected, s.expected_after) << s.sequence;
    }
}

TEST(CodecInterface, FourCcGroupsDecideSequenceAndKeyFrames) {
    // Four bytes are too few for a header, so the codes accepted below must be accepted without
    // one being read.
    const uint8_t junk[4] = {1, 2, 3, 4};
    struct row {
        video_frame_desc d;
        frame_sequence result;
    };
    const row rows[] = {
        {desc("ZPN2"), frame_sequence::in_sequence},     {desc("UYVY"), frame_sequence::in_sequence},
        {desc("zpn2"), frame_sequence::out_of_sequence}, {desc("RGBA"), frame_sequence::out_of_sequence},
        {desc("M2V1"), frame_sequence::out_of_sequence}, {desc("P216"), frame_sequence::out_of_sequence}};
    for (const row& r : rows) {
        // Starts at 77 to show that these codes set the count to 0, whether the unit is accepted
        // or refused. A malformed H264 unit, in contrast, leaves the count as it was.
        uint16_t expected = 77;
        EXPECT_EQ(check_frame_sequence(expected, r.d, junk, sizeof junk), r.result) << r.d.fourcc;
        EXPECT_EQ(expected, 0);
    }
    EXPECT_TRUE(compressed_frame_is_keyframe(desc("ZPN2"), junk, sizeof junk));
    // For this code the answer does not depend on the data, so even a null pointer with length 0
    // is a key frame.
    EXPECT_TRUE(compressed_frame_is_keyframe(desc("UYVY"), nullptr, 0));
    const auto key = unit(1, true), delta = unit(2, false);
    EXPECT_TRUE(compressed_frame_is_keyframe(desc("HEVC"), key.data(), int64_t(key.size())));
    EXPECT_FALSE(compressed_frame_is_keyframe(desc("HEVC"), delta.data(), int64_t(delta.size())));
}

TEST(CodecInterface, MalformedHeadersAreRefusedEverywhere) {
    struct spoil {
        const char* name;
        int32_t header_size;
        uint32_t payload, extradata;
        size_t size;  // bytes handed over
    };
    // Most rows miss by little: 44 + 57 is 101 and 44 + 50 + 7 is 101, one more than the 100 bytes
    // given. In the wrapping row, 44 + 0xffffffff + 0x30 comes to 91 in 32 bits, which would seem
    // to fit, so the sum has to be made in a wider type.
    const spoil spoils[] = {
        {"short unit", 44, 0, 0, 43},
        {"header below 44", 40, 0, 0, 100},
        {"negative header", -44, 0, 0, 100},
        {"payload past the end", 44, 57, 0, 100},
        {"extradata past the end", 44, 50, 7, 100},
        {"huge sizes that wrap in 32 bits", 44, 0xffffffffu, 0x30u, 100},
        {"huge header", 0x7fffffff, 0, 0, 100},
    };
    const video_frame_desc h264 = desc("H264");
    audio_frame_desc aac;
    aac.fourcc = fourcc_aac;
    for (const spoil& s : spoils) {
        // The buffer has at least 44 bytes so that the header can be written in full. For the
        // short unit only the length handed over is 43.
        std::vector<uint8_t> u(std::max<size_t>(s.size, 44), 0);
        compressed_packet_header h;
        h.header_size = s.header_size;
        // Marked as a key frame so that the refusals below come from the sizes; without the flag,
        // compressed_frame_is_keyframe would return false anyway.
        h.flags = compressed_packet_key_frame;
        h.sequence = 1;
        h.payload_size = s.payload;
        h.extradata_size = s.extradata;
        write_compressed_packet_header(h, u.data());
        const int64_t size = int64_t(s.size);
        EXPECT_EQ(video_packet_payload(h264, u.data(), size).data, nullptr) << s.name;
        EXPECT_EQ(video_packet_extradata(h264, u.data(), size).size, 0u) << s.name;
        EXPECT_EQ(audio_packet_payload(aac, u.data(), size).data, nullptr) << s.name;
        EXPECT_EQ(audio_packet_extradata(aac, u.data(), size).data, nullptr) << s.name;
        EXPECT_FALSE(compressed_frame_is_keyframe(h264, u.data(), size)) << s.name;
        // The header carries sequence 1 with the key flag, so a unit accepted by mistake would
        // change the count from 9 to 1.
        uint16_t expected = 9;
        EXPECT_EQ(check_frame_sequence(expected, h264, u.data(), size), frame_sequence::out_of_sequence) << s.name;
        EXPECT_EQ(expected, 9) << s.name;
    }
}

TEST(CodecInterface, PayloadFunctionsFindTheirBytes) {
    const auto u = unit(1, true, 1000, 30);
    const int64_t size = int64_t(u.size());
    const packet_span payload = video_packet_payload(desc("H264"), u.data(), size);
    EXPECT_EQ(payload.data, u.data() + 44);
    EXPECT_EQ(payload.size, 1000u);
    const packet_span extra = video_packet_extradata(desc("HEVC"), u.data(), size);
    // The extradata starts after the payload: 44 + 1000 = 1044.
    EXPECT_EQ(extra.data, u.data() + 1044);
    EXPECT_EQ(extra.size, 30u);
    // The header does announce 30 bytes of extradata, but for this code none is given out. ZPN2
    // below is returned whole, header bytes included, and A264 gives no payload at all.
    EXPECT_EQ(video_packet_extradata(desc("M2V1"), u.data(), size).data, nullptr);
    EXPECT_EQ(video_packet_payload(desc("ZPN2"), u.data(), size).size, u.size());
    EXPECT_EQ(video_packet_payload(desc("A264"), u.data(), size).data, nullptr);
    audio_frame_desc fowt;
    fowt.fourcc = make_fourcc("fowt");
    EXPECT_EQ(audio_packet_payload(fowt, u.data(), size).size, u.size());
    EXPECT_EQ(audio_packet_extradata(fowt, u.data(), size).data, nullptr);
}

// Random headers over random lengths: the readers never point outside the unit.
TEST(CodecInterface, RandomHeadersStayInsideTheUnit) {
    // A fixed seed makes each run produce the same units, so a failure can be repeated.
    std::mt19937 rng(7);
    const video_frame_desc h264 = desc("H264");
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 119, so many units are shorter than a header.
        const size_t size = rng() % 120;
        std::vector<uint8_t> u(size);
        for (auto& b : u) b = uint8_t(rng());
        // Purely random bytes would hardly ever form a believable header size. Half of the units
        // long enough get a little-endian value from 44 to 51, so that the later checks are
        // reached too.
        if (size >= 4 && rng() % 2) u[0] = uint8_t(44 + rng() % 8), u[1] = u[2] = u[3] = 0;
        // Clears the upper three bytes of the two 32-bit fields at offsets 36 and 40, leaving
        // values from 0 to 255. Some of these fit in the unit and some do not.
        if (size >= 44 && rng() % 2) {
            for (int k = 37; k < 40; ++k) u[k] = 0;
            for (int k = 41; k < 44; ++k) u[k] = 0;
        }
        for (const packet_span s : {video_packet_payload(h264, u.data(), int64_t(size)),
                                    video_packet_extradata(h264, u.data(), int64_t(size))}) {
            // A null pointer means the unit was refused, which is a correct result here; only
            // spans that were given out are checked.
            if (!s.data) continue;
            ASSERT_GE(s.data, u.data());
            // The end of the span may equal the end of the unit, since a payload can fill it
            // exactly.
            ASSERT_LE(s.data + s.size, u.data() + size);
        }
        uint16_t expected = 0;
        // The results of these two calls are not compared, as random units have no known answer.
        // They are made so that the functions run over the same bytes.
        check_frame_sequence(expected, h264, u.data(), int64_t(size));
        compressed_frame_is_keyframe(h264, u.data(), int64_t(size));
    }
}

}  // namespace
}  // namespace Processing::QEL::Codecs
