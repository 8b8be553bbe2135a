/*
 * Tests the layer that decides which coded units reach a decoder and keeps that decoder between
 * units. The gate admits or refuses a unit from its format, key flag and sequence number, and
 * remembers the format it last admitted. The holders make a codec for the incoming format, keep it
 * while the format stays the same and remember the last format even when it was refused. Real
 * pictures for decoding come from running the matching encoder on a test card; H264 units are only
 * a header and zero bytes. Decoding takes two calls in order: set_input describes the output, then
 * get_output fills a buffer sized from that.
 */
#include "codecs/decoder_holder.h"

#include <gtest/gtest.h>

#include <vector>

#include "codecs/codec_factory.h"
#include "codecs/zephrin_compress_port.h"
#include "support/zephrin_test_card.h"

namespace Processing::QEL::Codecs {
namespace {

// The 16 payload bytes are zeros and no real H264 data, which is enough for the gate because its
// decisions here follow from the header and the description.
std::vector<uint8_t> h264_unit(uint16_t sequence, bool key) {
    std::vector<uint8_t> u(compressed_packet_header_size + 16, 0);
    compressed_packet_header h;
    h.header_size = 44;
    h.fourcc = make_fourcc("H264");
    h.sequence = sequence;
    h.flags = key ? compressed_packet_key_frame : 0;
    h.payload_size = 16;
    write_compressed_packet_header(h, u.data());
    return u;
}

video_frame_desc desc(const char (&code)[5], int w, int h) {
    video_frame_desc d;
    d.fourcc = make_fourcc(code);
    d.width = w;
    d.height = h;
    return d;
}

// A coded Zephrin picture of the test card.
std::vector<uint8_t> zephrin_picture(int w, int h, video_frame_desc* coded) {
    const auto card = qel::test::make_test_card(w, h);
    video_frame_desc in = desc("UYVY", w, h);
    // The metadata names the coded format wanted, while the description itself stays that of the
    // raw UYVY input.
    in.metadata = "<compress><FourCC>ZPN2</FourCC></compress>";
    // UYVY takes two bytes per pixel, so a row is 2 * w bytes, 128 for a width of 64.
    auto codec = make_video_codec(&in, card.uyvy.data(), 2 * w, 0);
    video_frame_desc out, next;
    // set_input must come first: it fills out, and out.data_size is what sizes the buffer for
    // get_output. The checks are not fatal because ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(codec && codec->set_input(&out, &in, card.uyvy.data(), 2 * w));
    std::vector<uint8_t> bytes(out.data_size);
    EXPECT_TRUE(codec->get_output(&next, &out, bytes.data(), int64_t(bytes.size())));
    *coded = out;
    return bytes;
}

TEST(VideoStreamGate, LongGopStreamStartsAtAKeyFrameAndKeepsItsSequence) {
    video_stream_gate gate;
    const video_frame_desc hd = desc("H264", 1280, 720);
    struct step {
        video_frame_desc d;
        uint16_t sequence;
        bool key;
        bool accepted;
        uint16_t expected_after;
    };
    // The steps run on one gate, so each depends on those before. Refusing 12 keeps the count at
    // 10, which lets 11 in afterwards. The 1920 wide unit numbered 12 would be next in sequence,
    // yet it is refused because its size is new and it is no key frame.
    const step steps[] = {
        {hd, 3, false, false, 0},                          // fresh gate: not a key frame
        {hd, 9, true, true, 9},                            // key frame sets the count
        {hd, 10, false, true, 10},                         // in sequence
        {hd, 12, false, false, 10},                        // a gap
        {hd, 11, false, true, 11},                         // the missing one
        {desc("H264", 1920, 1080), 12, false, false, 11},  // new size needs a key frame
        {desc("H264", 1920, 1080), 40, true, true, 40},
    };
    for (const step& s : steps) {
        const auto u = h264_unit(s.sequence, s.key);
        EXPECT_EQ(gate.accept(s.d, u.data(), int64_t(u.size())), s.accepted) << s.sequence;
        EXPECT_EQ(gate.expected(), s.expected_after) << s.sequence;
    }
    EXPECT_EQ(gate.current_format().width, 1920);

    // The size change refused above left the old format in place.
    video_stream_gate other;
    // One unit with the key flag and the following one without it; only the size in the
    // description changes between the two calls.
    auto key = h264_unit(1, true), delta = h264_unit(2, false);
    ASSERT_TRUE(other.accept(hd, key.data(), int64_t(key.size())));
    EXPECT_FALSE(other.accept(desc("H264", 1920, 1080), delta.data(), int64_t(delta.size())));
    EXPECT_EQ(other.current_format().width, 1280);
    // A key frame whose header does not fit its unit is no key frame.
    EXPECT_FALSE(other.accept(desc("HEVC", 1280, 720), key.data(), 43));
}

TEST(VideoStreamGate, IntraStreamsAlwaysPassOtherCodesNever) {
    video_stream_gate gate;
    const uint8_t junk[4] = {};
    // Sizes repeat and change freely here with no key frame or valid header in the data, which a
    // long-GOP stream would not be allowed.
    for (int w : {640, 640, 1920, 1280}) EXPECT_TRUE(gate.accept(desc("ZPN2", w, 360), junk, 4)) << w;
    EXPECT_TRUE(gate.accept(desc("UYVY", 64, 64), junk, 4));
    // Asked twice with the same format, so that a refused format is not let through the second
    // time as one already known.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(gate.accept(desc("P216", 64, 64), junk, 4));
    EXPECT_FALSE(gate.accept(desc("zpn2", 64, 64), junk, 4));
}

TEST(DecoderHolder, DecodesAndRemakesTheCodecOnAFormatChange) {
    video_decoder_holder holder(codec_flag_ffmpeg);
    video_frame_desc out, next;
    EXPECT_FALSE(holder.get_output(&next, &out, nullptr, 0)) << "no codec yet";
    // The first size makes a codec, the second repeats the format, and the third changes it, which
    // calls for a new codec without a reset by the caller.
    for (auto [w, h] : {std::pair{64, 32}, {64, 32}, {128, 48}}) {
        video_frame_desc coded;
        auto unit = zephrin_picture(w, h, &coded);
        ASSERT_TRUE(holder.set_input(&out, &coded, unit.data(), int64_t(unit.size()))) << w;
        EXPECT_EQ(out.fourcc, make_fourcc("UYVY"));
        EXPECT_EQ(holder.last().width, w);
        std::vector<uint8_t> dst(size_t(2) * w * h);
        // A wanted size the codec refuses leaves the caller's description as it was.
        video_frame_desc wrong = out, kept = out;
        // Half the height no longer matches the decoded picture, so get_output must refuse. The
        // correct request further down still succeeds, so a refusal does not use up the picture.
        wrong.height = h / 2;
        EXPECT_FALSE(holder.get_output(&kept, &wrong, dst.data(), 2 * w));
        EXPECT_EQ(kept.height, h);
        // Set to 7 so that the 0 expected afterwards must have been written by get_output.
        next.width = 7;
        ASSERT_TRUE(holder.get_output(&next, &out, dst.data(), 2 * w));
        EXPECT_EQ(next.width, 0);
    }
}

TEST(DecoderHolder, RefusedFormatStaysRefusedUntilReset) {
    video_decoder_holder holder(codec_flag_software | codec_flag_ffmpeg);
    const auto unit = h264_unit(1, true);
    const video_frame_desc h264 = desc("H264", 1280, 720);
    // The second round offers the format just refused. It must fail in the same way, with the
    // output description cleared, the format remembered in last() and no codec held.
    for (int i = 0; i < 2; ++i) {
        video_frame_desc out;
        EXPECT_FALSE(holder.set_input(&out, &h264, unit.data(), int64_t(unit.size())));
        EXPECT_EQ(out.struct_size, 0u);
        EXPECT_EQ(holder.last().fourcc, h264.fourcc);
        EXPECT_FALSE(holder.holds_codec());
    }
    // Forgets the remembered format as well as any codec, so last() goes back to a fourcc of 0.
    holder.reset();
    EXPECT_EQ(holder.last().fourcc, 0u);

    // A held codec that refuses a unit of the same format keeps the codec.
    video_frame_desc coded, out;
    auto picture = zephrin_picture(64, 32, &coded);
    ASSERT_TRUE(holder.set_input(&out, &coded, picture.data(), int64_t(picture.size())));
    // A length of -1 makes the unit unusable while the format stays the same. The output
    // description is cleared, but the codec is kept for the next unit.
    EXPECT_FALSE(holder.set_input(&out, &coded, picture.data(), -1));
    EXPECT_EQ(out.struct_size, 0u);
    EXPECT_TRUE(holder.holds_codec());

    // The codec passes to the new holder. The old one is read on purpose after the move: it must
    // be left empty, with no codec and no remembered format, so a move has to reset its source.
    video_decoder_holder moved(std::move(holder));
    EXPECT_TRUE(moved.holds_codec());
    EXPECT_FALSE(holder.holds_codec());
    EXPECT_EQ(holder.last().width, 0);
}

TEST(DecoderHolder, AudioFormatsWithoutACodecAreRefused) {
    audio_decoder_holder holder(codec_flag_ffmpeg);
    audio_frame_desc in, out;
    in.fourcc = fourcc_aac;
    const uint8_t unit[64] = {};
    // The audio holder follows the same rule as the video one: a refusal clears the output
    // description, while last() still names the format that was offered.
    EXPECT_FALSE(holder.set_input(&out, &in, unit, sizeof unit));
    EXPECT_EQ(out.struct_size, 0u);
    EXPECT_EQ(holder.last().fourcc, fourcc_aac);
}

}  // namespace
}  // namespace Processing::QEL::Codecs
