// Caller-compressed video, audio and metadata through the sender.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/info_header.h"
#include "send/engine/sender.h"
#include "send/send_fakes.h"
#include "send/sender_fixture.h"
#include "support/test_receiver.h"

namespace qel::reference::send {
namespace {

using test::eventually;

// Joins the payload blocks in order, stopping at the first index with no data or a size of zero.
// Copied (one block) and referenced (several blocks) messages can then be compared with the same
// expected bytes.
std::vector<std::uint8_t> payload_of(const buffer_item& m) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; m.payload_data(i) != nullptr && m.payload_size(i) > 0; ++i)
        bytes.insert(bytes.end(), m.payload_data(i), m.payload_data(i) + m.payload_size(i));
    return bytes;
}

// Copies the value out with memcpy, so the offset need not be aligned for T. The caller must keep
// at + sizeof(T) within bytes.
template <class T>
T read_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// The packed form is one float peak per channel, then 16-bit samples interleaved over the channels
// whose peak is not zero, each scaled by its own channel's peak. The third channel's 0.5 is its
// peak and so becomes 32767, while the left channel's 0.5 becomes 16384.
TEST(SenderAudio, NativeAudioPacksPeaksThenTheLoudChannels) {
    // Left: its peak, half of it, minus the peak, a quarter; right: silent; third: peak 0.5.
    const float left[4] = {1.0f, 0.5f, -1.0f, 0.25f};
    const float right[4] = {0, 0, 0, 0};
    const float third[4] = {0.5f, -0.5f, 0.25f, 0};
    // The 99.0 filler sits in the padding after each channel's four samples. A packer that ignored
    // the stride or read too far would show it as a wrong peak.
    std::vector<float> planes(3 * 8, 99.0f);  // channels 8 floats apart: the stride is honoured
    std::memcpy(&planes[0], left, sizeof left);
    std::memcpy(&planes[8], right, sizeof right);
    std::memcpy(&planes[16], third, sizeof third);
    // The size function gives an upper bound that counts silent channels too: 12 bytes of peaks
    // and 24 of samples, 36 in all. The packer returns what it really used, here 12 + 16 = 28.
    ASSERT_EQ(native_audio_size(4, 3), 3u * 4 + 4 * 3 * 2);
    std::vector<std::uint8_t> out(native_audio_size(4, 3) + 8, 0xEE);
    EXPECT_EQ(pack_native_audio(planes.data(), 8 * sizeof(float), 4, 3, out.data()), 12u + 4 * 2 * 2);
    EXPECT_EQ(read_at<float>(out, 0), 1.0f);
    EXPECT_EQ(read_at<float>(out, 4), 0.0f);
    EXPECT_EQ(read_at<float>(out, 8), 0.5f);
    // Sample by sample, the left and third channels only.
    const std::int16_t expected[8] = {32767, 32767, 16384, -32766, -32766, 16384, 8192, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(read_at<std::int16_t>(out, 12 + 2 * i), expected[i]) << i;
    EXPECT_EQ(out[12 + 16], 0xEE);  // nothing written past the payload (silent channel costs no samples)
    // Byte 35 is the last one inside the 36-byte bound, so even the reserved but unneeded tail
    // stays untouched.
    EXPECT_EQ(out[12 + 23], 0xEE);
}

TEST(SenderAudio, AudioMessagesAndRefusedCounts) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    std::vector<float> planes(2 * 480);
    // Fills the first plane only. The second keeps the vector's zeros and is the silent channel
    // whose samples must not be sent.
    for (int i = 0; i < 480; ++i) planes[i] = static_cast<float>(i % 50) / 100.0f;
    t.engine->send_audio(planes.data(), 480 * 4, 480, 2, 48000, 77, 88, "<a x=\"1\"/>");
    auto packs = recorder.take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->kind, message_audio);
    const buffer_item& m = *packs[0]->items[0];
    audio_info info;
    ASSERT_TRUE(read_audio_info(m.info_data(), m.info_size(), 4, 0, info));
    EXPECT_EQ(info.fourcc, make_fourcc('f', 'o', 'w', 't'));
    EXPECT_EQ(info.samples, 480);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.timecode, 77);
    EXPECT_EQ(info.timestamp, 88);
    EXPECT_EQ(info.metadata, "<a x=\"1\"/>");
    // The hint is the block's duration in seconds as a fraction: 480 / 48000 is 10 ms of audio.
    EXPECT_EQ(m.transport_hint().numerator, 480);
    EXPECT_EQ(m.transport_hint().denominator, 48000);
    EXPECT_TRUE(m.flag0() && !m.flag1() && m.flag2());
    // The buffer starts at the upper bound and is cut to the size the packer returns. Without the
    // cut the silent channel's unused space would make the comparison fail.
    std::vector<std::uint8_t> expected(native_audio_size(480, 2));
    expected.resize(pack_native_audio(planes.data(), 480 * 4, 480, 2, expected.data()));
    EXPECT_EQ(payload_of(m), expected);
    // The right channel is silent: two peaks and the left channel's samples only.
    EXPECT_EQ(m.header().payload_size, 8u + 480 * 2);

    // No channels: an empty payload. Counts no caller can mean, or a payload past 32 bits: dropped.
    t.engine->send_audio(planes.data(), 0, 480, 0, 48000, 0, 0, "<unclosed");
    packs = recorder.take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->items[0]->header().payload_size, 0u);
    t.engine->send_audio(planes.data(), 0, -1, 2, 48000, 0, 0, nullptr);
    t.engine->send_audio(planes.data(), 0, 480, -2, 48000, 0, 0, nullptr);
    // INT32_MAX / 2 samples of 4 channels at 2 bytes each make 8589934584 bytes, more than 32 bits
    // can count. The call must be dropped before any sample is read, since planes holds just 960
    // floats.
    t.engine->send_audio(planes.data(), 0, INT32_MAX / 2, 4, 48000, 0, 0, nullptr);
    t.engine->send_audio(nullptr, 0, 480, 2, 48000, 0, 0, nullptr);
    EXPECT_TRUE(recorder.take().empty());
}

// The first send passes a holder and true as its last argument and is referenced; the second
// passes neither and is copied. The third has size 0 and makes no message, so three calls leave
// two packs.
TEST(SenderAudio, CompressedAudioIsReferencedThroughItsHolderElseCopied) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    std::vector<std::uint8_t> data(300, 0x42);
    sender::compressed_audio audio{data.data(), 300, 960, 2, 48000, 5, 6};
    bool holder_gone = false;
    // The deleter records the release instead of freeing, because the vector owns the bytes.
    std::shared_ptr<void> holder(data.data(), [&](void*) { holder_gone = true; });
    // The holder is moved in so that the test keeps no share of its own; otherwise clearing the
    // packs could not trigger the deleter.
    t.engine->send_compressed_audio(make_fourcc('O', 'p', 'u', 's'), audio, std::move(holder), nullptr, true);
    t.engine->send_compressed_audio(make_fourcc('O', 'p', 'u', 's'), audio, nullptr, nullptr, false);
    audio.size = 0;
    t.engine->send_compressed_audio(make_fourcc('O', 'p', 'u', 's'), audio, nullptr, nullptr, true);
    auto packs = recorder.take();
    ASSERT_EQ(packs.size(), 2u);
    const buffer_item& referenced = *packs[0]->items[0];
    const buffer_item& copied = *packs[1]->items[0];
    EXPECT_EQ(referenced.payload_data(0), data.data());
    EXPECT_NE(copied.payload_data(0), data.data());
    EXPECT_EQ(payload_of(copied), data);
    EXPECT_TRUE(referenced.flag0() && referenced.flag1() && referenced.flag2());
    EXPECT_TRUE(copied.flag0() && !copied.flag1() && copied.flag2());
    audio_info info;
    ASSERT_TRUE(read_audio_info(copied.info_data(), copied.info_size(), 4, 0, info));
    EXPECT_EQ(info.fourcc, make_fourcc('O', 'p', 'u', 's'));
    EXPECT_EQ(info.samples, 960);
    EXPECT_FALSE(holder_gone);
    // Destroys the messages, so the references referenced and copied must not be used after this
    // line.
    packs.clear();
    EXPECT_TRUE(holder_gone);  // the message owned the holder until its last release
}

// A caller-compressed frame: the 44-byte packet header (key-frame bit in the
// flags word at 32) and its data, in one or more blocks.
struct coded_frame {
    // Owns the data that parts points into. A copy of the struct would still point at the
    // original's bytes, so each frame is used where it was built.
    std::vector<std::uint8_t> bytes;
    std::vector<frame_part> parts;
    frame_type description;

    // The size must reach at least 36 bytes, since the flags word is written at 32, and blocks
    // must be at least 1. The byte pattern repeats after 256 bytes, so blocks joined in the wrong
    // order show up in a comparison.
    coded_frame(std::size_t size, bool key, int blocks = 1) : bytes(size) {
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
        const std::uint32_t flags = key ? 1 : 0;
        // Written after the fill loop, which would otherwise overwrite the key-frame bit.
        std::memcpy(bytes.data() + 32, &flags, 4);
        const std::size_t step = size / blocks;
        for (int b = 0; b < blocks; ++b) {
            // The last block takes the remainder of the division: 100001 bytes in 3 blocks give
            // 33333, 33333 and 33335.
            const std::size_t at = b * step, n = b + 1 == blocks ? size - at : step;
            parts.push_back({bytes.data() + at, static_cast<std::int32_t>(n)});
        }
        description.width = 1920;
        description.height = 1080;
        description.frame_rate_num = 60000;
        description.frame_rate_den = 1001;
        description.aspect_ratio = 1.5f;
        description.timecode = 10;
        description.timestamp = 20;
        description.parts = parts;
        description.total_size = static_cast<std::uint32_t>(size);
    }
};

TEST(SenderCompressedVideo, SlotsAndFlagsByFormatAndKeyFrame) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    const std::uint32_t h264 = make_fourcc('H', '2', '6', '4'), hevc = make_fourcc('H', 'E', 'V', 'C'),
                        a264 = make_fourcc('A', '2', '6', '4');
    // High quality starts at slot 0 and low at slot 2. For H264 and HEVC a delta frame takes the
    // next slot and clears flag2, so a low HEVC delta lands in slot 3. The A264 and fourcc_zpn2
    // rows stay in the first slot of their family with flag2 set, although their key bit is clear.
    const struct {
        std::uint32_t fourcc;
        bool high, key;
        int slot;
        bool flag1, flag2;
    } rows[] = {
        {h264, true, true, 0, true, true},           {h264, true, false, 1, true, false},
        {hevc, false, true, 2, true, true},          {hevc, false, false, 3, true, false},
        {a264, true, false, 0, false, true},         {a264, false, false, 2, false, true},
        {fourcc_zpn2, false, false, 2, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.slot) + (r.key ? " key" : " delta"));
        coded_frame frame(1000, r.key);
        t.engine->send_compressed_video(r.fourcc, r.high ? &frame.description : nullptr, nullptr,
                                        r.high ? nullptr : &frame.description, nullptr, false, "<f/>");
        auto packs = recorder.take();
        ASSERT_EQ(packs.size(), 1u);
        // Checks the empty slots as well, so a frame filed in two places fails.
        for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(packs[0]->items[slot].get() != nullptr, slot == r.slot) << slot;
        const buffer_item& m = *packs[0]->items[r.slot];
        EXPECT_EQ(m.flag1() != 0, r.flag1);
        EXPECT_EQ(m.flag2() != 0, r.flag2);
        EXPECT_TRUE(m.flag0());
        video_info v;
        ASSERT_TRUE(read_video_info(m.info_data(), m.info_size(), 5, 0, v));
        EXPECT_EQ(v.fourcc, r.fourcc);
        EXPECT_EQ(v.quality, r.high ? 1 : 0);
        EXPECT_EQ(v.metadata, "<f/>");
        EXPECT_EQ(payload_of(m), frame.bytes);
    }

    // Both families in one pack; a single field doubles the rate of the hint; no blocks, no pack.
    coded_frame high(500, true), low(200, false);
    // The hint is the frame duration, 1001 / 60000; for a single field the denominator doubles to
    // 120000. The low frame keeps whole frames and so keeps 60000, which shows that the hint is
    // worked out per frame.
    high.description.field_mode = video_field_mode::field_1;
    t.engine->send_compressed_video(h264, &high.description, nullptr, &low.description, nullptr, false, nullptr);
    auto packs = recorder.take();
    ASSERT_EQ(packs.size(), 1u);
    ASSERT_TRUE(packs[0]->items[0] && packs[0]->items[3]);
    EXPECT_EQ(packs[0]->items[0]->transport_hint().numerator, 1001);
    EXPECT_EQ(packs[0]->items[0]->transport_hint().denominator, 120000);
    EXPECT_EQ(packs[0]->items[3]->transport_hint().denominator, 60000);
    frame_type empty;
    t.engine->send_compressed_video(h264, &empty, nullptr, nullptr, nullptr, false, nullptr);
    t.engine->send_compressed_video(h264, nullptr, nullptr, nullptr, nullptr, false, nullptr);
    EXPECT_TRUE(recorder.take().empty());
}

TEST(SenderCompressedVideo, CopiedUpToTheThresholdReferencedAbove) {
    test::pack_recorder recorder;
    test::sender_under_test t(R"("qel.embedded.send.max_copy_size": 100000)", "Cam", nullptr, false, &recorder);
    // Both senders share one recorder. Each row below sends through one of them and takes the pack
    // at once, so their messages do not mix.
    test::sender_under_test always(R"("qel.embedded.send.max_copy_size": 100000,
        "qel.embedded.send.always_copy": true)",
                                   "Cam2", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine && always.engine);
    // A frame is referenced when it is larger than the limit, has a holder, is sent with
    // completion and the sender does not always copy. Each row but the second breaks one of these
    // conditions.
    const struct {
        sender* engine;
        std::size_t size;
        bool completion, holder, referenced;
    } rows[] = {
        {t.engine.get(), 100000, true, true, false},      {t.engine.get(), 100001, true, true, true},
        {t.engine.get(), 100001, false, true, false},     {t.engine.get(), 100001, true, false, false},
        {always.engine.get(), 100001, true, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + (r.completion ? " completion" : "") + (r.holder ? " holder" : ""));
        coded_frame frame(r.size, true, 3);
        int releases = 0;
        std::shared_ptr<void> holder;
        // Counts releases without freeing anything, since frame.bytes owns the memory.
        if (r.holder) holder = std::shared_ptr<void>(frame.bytes.data(), [&](void*) { ++releases; });
        r.engine->send_compressed_video(make_fourcc('H', '2', '6', '4'), &frame.description, std::move(holder), nullptr,
                                        nullptr, r.completion, nullptr);
        auto packs = recorder.take();
        ASSERT_EQ(packs.size(), 1u);
        const buffer_item& m = *packs[0]->items[0];
        EXPECT_EQ(m.payload_data(0) == frame.bytes.data(), r.referenced);
        // A reference keeps the caller's three blocks, while a copy joins them into one. The limit
        // applies to the total, because 33333 bytes per block would be far below it.
        EXPECT_EQ(m.payload_part_count(), r.referenced ? 3u : 1u);
        EXPECT_EQ(payload_of(m), frame.bytes);
        // A copy lets the caller reuse its blocks at once; a reference holds them until the last release.
        EXPECT_EQ(releases, r.holder && !r.referenced ? 1 : 0);
        // Drops the last reference while frame is still alive. The count must then be exactly 1
        // for both ways of sending, so a copied frame's holder is not released a second time.
        packs.clear();
        EXPECT_EQ(releases, r.holder ? 1 : 0);
    }
}

// Six texts go in and three messages come out: the capabilities text is kept for the greeting, and
// the broken and null texts are dropped.
TEST(SenderMetadata, CapabilitiesGoToTheGreetingOtherTextsBecomeMessages) {
    test::pack_recorder recorder;
    test::sender_under_test t("", "Cam", nullptr, false, &recorder);
    ASSERT_TRUE(t.engine);
    t.engine->send_metadata("<qel_capabilities web_control=\"http://%IP%/\"/>", 5);
    t.engine->send_metadata("<qel_capabilities/>", 5);  // no blank after the name: an ordinary text
    t.engine->send_metadata("<qel_own a=\"1\"/>", 6);
    t.engine->send_metadata("<app b=\"2\"/>", 7);
    t.engine->send_metadata("<broken", 8);
    t.engine->send_metadata(nullptr, 9);
    auto packs = recorder.take();
    ASSERT_EQ(packs.size(), 3u);
    const struct {
        const char* text;
        bool flag0;
        std::int64_t timecode;
    } expected[] = {{"<qel_capabilities/>", false, 5}, {"<qel_own a=\"1\"/>", false, 6}, {"<app b=\"2\"/>", true, 7}};
    for (std::size_t i = 0; i < 3; ++i) {
        const buffer_item& m = *packs[i]->items[0];
        EXPECT_EQ(packs[i]->kind, message_metadata);
        EXPECT_EQ(test::text_of(m), expected[i].text);
        EXPECT_EQ(m.header().payload_size, std::strlen(expected[i].text) + 1);  // with its NUL
        // The two texts whose element names begin with qel_ have flag0 clear; the application's
        // own text has it set.
        EXPECT_EQ(m.flag0() != 0, expected[i].flag0);
        std::int64_t timecode = 0;
        ASSERT_TRUE(read_metadata_info(m.info_data(), m.info_size(), timecode));
        EXPECT_EQ(timecode, expected[i].timecode);
    }

    // Connects after the metadata was given, so the greeting must come from what the sender
    // stored.
    auto r = test::connect_to(t.engine->port());
    ASSERT_TRUE(r);
    std::vector<std::string> greeting;
    for (int i = 0; i < 3; ++i) {  // version, identify, capabilities
        auto m = r->read_message();
        if (!m) break;
        greeting.push_back(test::text_of(*m->message));
    }
    ASSERT_GE(greeting.size(), 3u);
    // The %IP% mark is replaced by an address for this connection, here 127.0.0.1.
    EXPECT_EQ(greeting[2], "<qel_capabilities web_control=\"http://127.0.0.1/\"/>");
}

// A raw picture is sent first so that there is something to resend, then a compressed send must
// cancel that. The receiver connects only afterwards, so what it triggers shows which mode the
// sender is in.
TEST(SenderCompressedVideo, AnyCompressedSendEndsResendMode) {
    test::sender_under_test t;
    ASSERT_TRUE(t.engine);
    const std::vector<std::uint8_t> grey(64 * 2 * 64, 128);
    frame_type f;
    f.data = grey.data();
    // The stride is in bytes: 64 pixels at 2 bytes each.
    f.stride = 128;
    f.width = 64;
    f.height = 64;
    f.frame_rate_num = 30;
    f.frame_rate_den = 1;
    t.engine->send_video(f, colorspace_type::uyvy, nullptr);
    // Even an empty send: from now on the application makes its own frames.
    t.engine->send_compressed_video(make_fourcc('H', '2', '6', '4'), nullptr, nullptr, nullptr, nullptr, false,
                                    nullptr);
    auto r = test::connect_to(t.engine->port());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>"));
    ASSERT_TRUE(r->send_text("<qel_video quality=\"high\"/>"));
    ASSERT_TRUE(r->send_text("<qel_enabled_streams video=\"true\"/>"));
    // The stored picture is not sent; the application is asked for a key frame instead.
    EXPECT_TRUE(eventually([&] { return t.owner.keyframe.load() == 1; }));
}

}  // namespace
}  // namespace qel::reference::send
