// The audio and metadata send exports, seen through the packs the engine hands
// to its fan-out.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "lib/clock.h"
#include "network/info_header.h"
#include "send/send_handle_fixture.h"
#include "support/compressed_unit.h"

namespace {

using qel::reference::audio_info;
using qel::test::audio_info_of;
using qel::test::export_handle;
using qel::test::payload_bytes;

// Planar float is sent as FLTp, yet the message header is expected to carry this code instead.
constexpr std::uint32_t fourcc_fowt = QELLIB_FOURCC('f', 'o', 'w', 't');

// The bytes step by 7 and wrap at 256: 1, 8, 15 and so on, with no value repeated in the first
// 256, so a shifted payload shows in a comparison.
std::vector<std::uint8_t> opus_packet(std::size_t size = 100) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// An AAC access unit: header, 20 payload bytes, the AudioSpecificConfig.
std::vector<std::uint8_t> aac_unit(std::vector<std::uint8_t> config = {0x11, 0x90}, bool key = true,
                                   std::uint32_t header_fourcc = QELlib_FourCC_AAC) {
    // The default unit comes to 66 bytes: a 44-byte header, these 20 and 2 of configuration. The
    // size rows and the scatter split below rely on those numbers.
    const std::vector<std::uint8_t> payload(20, 0x5A);
    return qel::test::wrap_compressed_unit(header_fourcc, 0, 0, key, payload, config);
}

// Writes the lowest byte first, so 4096 becomes 00 10 00 00. There is no bounds check: the vector
// must already hold at least at + 4 bytes.
void put_le32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads the eight bytes at offsets 24 to 31 as a little-endian number, so FF FF followed by six
// zeros gives 65535. The buffer needs at least 32 bytes.
std::uint64_t sequence_of(const std::uint8_t* header) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | header[24 + i];
    return value;
}

// The frame only borrows the buffer, so data must keep its storage until the send returns. It is
// non-const because the AAC path writes a sequence number into it. The framing table looks for the
// fixed 123 and 456 in the header.
audio_frame_v3 compressed_frame(std::uint32_t fourcc, std::int32_t rate, std::int32_t channels, std::int32_t samples,
                                std::vector<std::uint8_t>& data) {
    return audio_frame_v3{rate,    channels, samples, 123, fourcc, data.data(), static_cast<std::int32_t>(data.size()),
                          nullptr, 456};
}

TEST(SendAudioExports, CompressedFramingTable) {
    export_handle h;
    ASSERT_TRUE(h.context);
    // Only the two size fields change; the unit keeps its real 66 bytes. with_sizes(21, 1) still
    // adds up to the 22 bytes behind the header, so that row is refused for its one-byte
    // configuration, not for a wrong total.
    const auto with_sizes = [](std::uint32_t payload, std::uint32_t extra) {
        std::vector<std::uint8_t> unit = aac_unit();
        put_le32(unit, 36, payload);
        put_le32(unit, 40, extra);
        return unit;
    };
    const std::uint32_t Opus = QELlib_FourCC_Opus, AAC = QELlib_FourCC_AAC;
    // Opus rows are judged by duration and rate: 960 samples at 48000 Hz is 20 ms, 320 at 8000 Hz
    // is 40 ms, but 1000 at 48000 Hz is about 20.8 ms and is refused. 882 at 44100 Hz is an exact
    // 20 ms, so that row fails for its rate.
    const struct {
        const char* name;
        std::uint32_t fourcc;
        // For AAC these must agree with the two configuration bytes, read as 5 bits of object
        // type, 4 of rate index and 4 of channel configuration. 0x11 0x90 is 00010 0011 0010: type
        // 2, index 3 (48000 Hz), 2 channels. 0x12 0x38 gives index 4 (44100 Hz) and configuration
        // 7, which stands for 8 channels.
        std::int32_t rate, channels, samples;
        // In the wrapping row 0xFFFFFFFF + 2 is 1 in 32 bits, which would seem to fit the 22 bytes
        // after the header, so a plain 32-bit sum could not refuse it.
        std::vector<std::uint8_t> data;
        bool sent;
    } rows[] = {
        {"Opus 20 ms", Opus, 48000, 2, 960, opus_packet(), true},
        {"Opus 60 ms", Opus, 48000, 2, 2880, opus_packet(), true},
        {"Opus 2.5 ms", Opus, 48000, 2, 120, opus_packet(), true},
        {"Opus 40 ms at 8 kHz", Opus, 8000, 1, 320, opus_packet(), true},
        {"Opus 1000 samples", Opus, 48000, 2, 1000, opus_packet(), false},
        {"Opus at 44100 Hz", Opus, 44100, 2, 882, opus_packet(), false},
        {"Opus, negative count", Opus, 48000, 2, -960, opus_packet(), false},
        {"Opus without bytes", Opus, 48000, 2, 960, {}, false},
        {"AAC 48 kHz stereo", AAC, 48000, 2, 1024, aac_unit(), true},
        {"AAC 7.1 (configuration 7)", AAC, 44100, 8, 1024, aac_unit({0x12, 0x38}), true},
        {"AAC declared mono", AAC, 48000, 1, 1024, aac_unit(), false},
        {"AAC declared 44100 Hz", AAC, 44100, 2, 1024, aac_unit(), false},
        {"AAC 960 samples", AAC, 48000, 2, 960, aac_unit(), false},
        {"AAC with an ADTS header", AAC, 48000, 2, 1024, aac_unit({0xFF, 0xF1}), false},
        {"AAC configuration 8", AAC, 48000, 2, 1024, aac_unit({0x11, 0xC0}), false},
        {"AAC rate index 13", AAC, 48000, 2, 1024, aac_unit({0x16, 0x90}), false},
        {"AAC not a key frame", AAC, 48000, 2, 1024, aac_unit({0x11, 0x90}, false), false},
        {"AAC header names Opus", AAC, 48000, 2, 1024, aac_unit({0x11, 0x90}, true, Opus), false},
        {"AAC one byte of configuration", AAC, 48000, 2, 1024, with_sizes(21, 1), false},
        {"AAC no configuration", AAC, 48000, 2, 1024, with_sizes(22, 0), false},
        // The sizes point past the caller's bytes: nothing behind them is read.
        {"AAC payload past the end", AAC, 48000, 2, 1024, with_sizes(4096, 2), false},
        {"AAC sizes wrap in 32 bits", AAC, 48000, 2, 1024, with_sizes(0xFFFFFFFFu, 2), false},
        {"AAC configuration past the end", AAC, 48000, 2, 1024, with_sizes(20, 0x10000), false},
        {"AAC shorter than its header", AAC, 48000, 2, 1024, std::vector<std::uint8_t>(43, 0), false},
        {"another FourCC", QELLIB_FOURCC('M', 'P', '3', ' '), 48000, 2, 1152, opus_packet(), false},
    };
    for (const auto& row : rows) {
        // A copy of exactly its own size, so any read past it is caught.
        std::vector<std::uint8_t> data(row.data);
        const audio_frame_v3 frame = compressed_frame(row.fourcc, row.rate, row.channels, row.samples, data);
        QELlib_send_send_audio_v3(h.handle(), &frame);
        const auto packs = h.packs.take();
        // An assertion, because the lines below index packs[0]. take() also empties the list, so
        // each row counts only its own packs.
        ASSERT_EQ(packs.size(), row.sent ? 1u : 0u) << row.name;
        if (!row.sent) continue;
        const audio_info info = audio_info_of(*packs[0]);
        EXPECT_EQ(info.fourcc, row.fourcc) << row.name;
        EXPECT_EQ(info.samples, row.samples) << row.name;
        EXPECT_EQ(info.channels, row.channels) << row.name;
        EXPECT_EQ(info.sample_rate, row.rate) << row.name;
        EXPECT_EQ(info.timecode, 123) << row.name;
        EXPECT_EQ(info.timestamp, 456) << row.name;
        // Compared with data, not row.data: an AAC send writes its sequence number into data
        // first, and the message has to carry the bytes with that number in them.
        EXPECT_EQ(payload_bytes(*packs[0]->items[0]), data) << row.name << ": the bytes as the caller left them";
    }
}

// Compressed frames are numbered one by one, dropped ones included; AAC carries
// its number in its header, zero-extended, in the caller's buffer (or in the
// joined copy of a scattered frame).
TEST(SendAudioExports, SequenceNumbers) {
    export_handle h;
    ASSERT_TRUE(h.context);
    const auto send = [&](std::uint32_t fourcc, std::int32_t samples, std::vector<std::uint8_t>& data) {
        const audio_frame_v3 frame = compressed_frame(fourcc, 48000, 2, samples, data);
        QELlib_send_send_audio_v3(h.handle(), &frame);
        return h.packs.take().size();
    };
    std::vector<std::uint8_t> first = aac_unit(), second = aac_unit(), third = aac_unit(), opus = opus_packet();
    // Filling the field with 0xEE makes a short write visible: storing only two bytes of the
    // number 0 would leave six bytes of 0xEE above them.
    std::memset(first.data() + 24, 0xEE, 8);
    // The five sends take the numbers 0 to 4 in order: first 0, Opus 1, the refused Opus 2, second
    // 3, third 4. Adding or moving a send here changes the numbers expected below.
    EXPECT_EQ(send(QELlib_FourCC_AAC, 1024, first), 1u);
    EXPECT_EQ(send(QELlib_FourCC_Opus, 960, opus), 1u);
    EXPECT_EQ(send(QELlib_FourCC_Opus, 1000, opus), 0u) << "dropped, and still numbered";
    EXPECT_EQ(send(QELlib_FourCC_AAC, 960, second), 0u) << "dropped after its number was written";
    EXPECT_EQ(send(QELlib_FourCC_AAC, 1024, third), 1u);
    EXPECT_EQ(sequence_of(first.data()), 0u) << "all eight bytes written";
    EXPECT_EQ(sequence_of(second.data()), 3u);
    EXPECT_EQ(sequence_of(third.data()), 4u);
    EXPECT_EQ(opus, opus_packet()) << "Opus data is never written";

    // One byte short of the 44-byte header. The number's own bytes, 24 to 31, would fit, so this
    // shows that the whole header must be present before anything is written.
    std::vector<std::uint8_t> short_unit(43, 0xEE);
    send(QELlib_FourCC_AAC, 1024, short_unit);
    EXPECT_EQ(short_unit, std::vector<std::uint8_t>(43, 0xEE)) << "no header to write into";

    // Sets the counter straight to the last 16-bit value instead of sending that many frames. The
    // next frame takes 65535 and the one after it 0, leaving 1 for the scattered frame further
    // down.
    h.context->audio_sequence = 65535;
    EXPECT_EQ(send(QELlib_FourCC_AAC, 1024, first), 1u);
    EXPECT_EQ(send(QELlib_FourCC_AAC, 1024, second), 1u);
    EXPECT_EQ(sequence_of(first.data()), 65535u);
    EXPECT_EQ(sequence_of(second.data()), 0u) << "the number wraps in 16 bits";

    // Three blocks: the header split across two of them. They are joined, and
    // the number goes into the joined copy only.
    const std::vector<std::uint8_t> unit = aac_unit();
    // The cuts at 30 and 50 put six bytes of the number at the end of a and two at the start of b.
    // The header also ends in b, and c gets the last 16 bytes.
    std::vector<std::uint8_t> a(unit.begin(), unit.begin() + 30), b(unit.begin() + 30, unit.begin() + 50),
        c(unit.begin() + 50, unit.end());
    const std::vector<std::uint8_t> a_before = a, b_before = b;
    const std::uint8_t* blocks[] = {a.data(), b.data(), c.data(), nullptr};
    const std::int32_t sizes[] = {30, 20, static_cast<std::int32_t>(c.size()), 0};
    const frame_scatter scatter{blocks, sizes};
    // The frame's own pointer is null and its size 0, so the bytes have to come from the scatter
    // list. Timecode INT64_MAX asks for a synthesised one.
    audio_frame_v3 frame{48000, 2, 1024, INT64_MAX, QELlib_FourCC_AAC, nullptr, 0, nullptr, 0};
    QELlib_send_send_audio_scatter(h.handle(), &frame, &scatter);
    const auto packs = h.packs.take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(a, a_before);
    EXPECT_EQ(b, b_before);
    a.clear();
    b.clear();
    c.clear();
    // Read after the caller's blocks are gone: the message owns its joined copy.
    const std::vector<std::uint8_t> sent = payload_bytes(*packs[0]->items[0]);
    ASSERT_EQ(sent.size(), unit.size());
    // Number 1 follows the wrapped 0. With a and b found unchanged, it can only have been written
    // into the joined copy.
    EXPECT_EQ(sequence_of(sent.data()), 1u);
    EXPECT_TRUE(std::equal(sent.begin() + 32, sent.end(), unit.begin() + 32));
}

// Planar float needs exactly one block, whose size is the distance between channels.
TEST(SendAudioExports, PlanarBlocksTable) {
    export_handle h;
    ASSERT_TRUE(h.context);
    // Two channels of 4 samples, 8 floats apart; their peaks tell them apart.
    std::vector<float> planes(16, 0.0f);
    // Float index 8 is byte 32, where the second channel starts with a stride of 32. A smaller
    // stride would land that channel on zeros and give a peak of 0 instead of 0.25.
    planes[0] = 0.5f;
    planes[8] = 0.25f;
    auto* bytes = reinterpret_cast<std::uint8_t*>(planes.data());
    const std::uint8_t* one_block[] = {bytes, nullptr};
    const std::int32_t one_size[] = {32, 0};
    const std::uint8_t* two_blocks[] = {bytes, bytes + 32, nullptr};
    const std::int32_t two_sizes[] = {32, 32, 0};
    const std::int32_t empty_first[] = {0, 0};
    const frame_scatter one{one_block, one_size}, two{two_blocks, two_sizes}, empty{one_block, empty_first},
        half{one_block, nullptr};
    // The one-block list is sent despite stride 0, so its size of 32 takes the place of the
    // frame's stride; without sizes, the frame's stride of 32 serves. In the overflow row 65536
    // times 65536 samples of 4 bytes make 2 to the 34th, which is 0 in 32 bits.
    const struct {
        const char* name;
        std::int32_t channels, samples, stride;
        const frame_scatter* scatter;
        bool sent;
    } rows[] = {
        {"the frame's own block", 2, 4, 32, nullptr, true},
        {"channel stride 0", 2, 4, 0, nullptr, false},
        {"a scatter list of one block", 2, 4, 0, &one, true},
        {"a scatter list of two blocks", 2, 4, 32, &two, false},
        {"a scatter list whose first size is 0", 2, 4, 32, &empty, false},
        {"a scatter list without sizes", 2, 4, 32, &half, true},
        {"negative sample count", 2, -4, 32, nullptr, false},
        {"negative channel count", -2, 4, 32, nullptr, false},
        {"counts whose payload overflows", 1 << 16, 1 << 16, 32, nullptr, false},
    };
    for (const auto& row : rows) {
        // For planar float, the field that holds the byte count of a compressed frame holds the
        // distance in bytes between channels.
        const audio_frame_v3 frame{48000, row.channels, row.samples, 9,  QELlib_FourCC_FLTp,
                                   bytes, row.stride,   "<m/>",      789};
        QELlib_send_send_audio_scatter(h.handle(), &frame, row.scatter);
        const auto packs = h.packs.take();
        ASSERT_EQ(packs.size(), row.sent ? 1u : 0u) << row.name;
        if (!row.sent) continue;
        const audio_info info = audio_info_of(*packs[0]);
        EXPECT_EQ(info.fourcc, fourcc_fowt) << row.name;
        EXPECT_EQ(info.samples, 4) << row.name;
        EXPECT_EQ(info.channels, 2) << row.name;
        EXPECT_EQ(info.timecode, 9) << row.name;
        EXPECT_EQ(info.timestamp, 789) << row.name;
        EXPECT_EQ(info.metadata, "<m/>") << row.name;
        const std::vector<std::uint8_t> payload = payload_bytes(*packs[0]->items[0]);
        // The payload opens with one float peak per channel, so two channels need 8 bytes before
        // the copy below.
        ASSERT_GE(payload.size(), 8u) << row.name;
        float peaks[2];
        std::memcpy(peaks, payload.data(), sizeof peaks);
        EXPECT_EQ(peaks[0], 0.5f) << row.name;
        EXPECT_EQ(peaks[1], 0.25f) << row.name << ": the second channel one block further";
    }
}

// The older records arrive as planar float with the same values; only the
// newest carries metadata and a timestamp. Pacing follows the create settings.
TEST(SendAudioExports, OlderRecordsArriveAsPlanarFloat) {
    // The second argument asks for pacing; the first deadline check below depends on it.
    export_handle h(export_handle::kind::send, true);
    ASSERT_TRUE(h.context);
    std::vector<float> samples(2 * 48, 0.125f);
    const audio_frame v1{48000, 2, 48, 1000, samples.data(), 48 * 4};
    const audio_frame_v2 v2{48000, 2, 48, 2000, samples.data(), 48 * 4, "<v2/>", 3000};
    // The clock is read on both sides of the sends, so the time stamped on the v1 frame, which has
    // no timestamp of its own, must fall between the two readings.
    const std::int64_t before = utc_now_100ns();
    QELlib_send_send_audio(h.handle(), &v1);
    QELlib_send_send_audio_v2(h.handle(), &v2);
    const std::int64_t after = utc_now_100ns();
    const auto packs = h.packs.take();
    ASSERT_EQ(packs.size(), 2u);
    const audio_info first = audio_info_of(*packs[0]), second = audio_info_of(*packs[1]);
    for (const audio_info& info : {first, second}) {
        EXPECT_EQ(info.fourcc, fourcc_fowt);
        EXPECT_EQ(info.samples, 48);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.sample_rate, 48000);
    }
    EXPECT_EQ(first.timecode, 1000);
    EXPECT_EQ(first.metadata, "");
    EXPECT_GE(first.timestamp, before) << "no timestamp: the time of sending";
    EXPECT_LE(first.timestamp, after);
    EXPECT_EQ(second.timecode, 2000);
    EXPECT_EQ(second.metadata, "<v2/>");
    EXPECT_EQ(second.timestamp, 3000);
    // A deadline other than 0 means the audio pacer ran. The second handle, made with default
    // settings, sends the same frame and stays at 0.
    EXPECT_NE(h.context->pacer_audio.pace.deadline(), 0) << "the caller was paced";

    export_handle unpaced;
    ASSERT_TRUE(unpaced.context);
    QELlib_send_send_audio(unpaced.handle(), &v1);
    EXPECT_EQ(unpaced.packs.take().size(), 1u);
    EXPECT_EQ(unpaced.context->pacer_audio.pace.deadline(), 0);
}

// Timecodes the application gives are kept and re-anchor the clock; synthesised
// ones continue from there, with 64-bit arithmetic that wraps rather than
// overflows at the limits.
TEST(SendAudioExports, TimecodesAndTimestamps) {
    export_handle h;
    ASSERT_TRUE(h.context);
    std::vector<float> samples(480, 0.1f);
    // Returns an empty record unless exactly one pack came out, so a dropped frame fails the
    // caller's comparison instead of indexing an empty list.
    const auto send = [&](std::int64_t timecode, std::int64_t timestamp) {
        const audio_frame_v3 frame{
            48000,   1,       480,      timecode, QELlib_FourCC_FLTp, reinterpret_cast<std::uint8_t*>(samples.data()),
            480 * 4, nullptr, timestamp};
        QELlib_send_send_audio_v3(h.handle(), &frame);
        const auto packs = h.packs.take();
        return packs.size() == 1 ? audio_info_of(*packs[0]) : audio_info{};
    };
    // A timestamp of 0 and one of INT64_MAX both ask for the time of sending; the -5 further down
    // is kept as given.
    const std::int64_t before = utc_now_100ns();
    const audio_info now_0 = send(77, 0), now_max = send(78, INT64_MAX);
    const std::int64_t after = utc_now_100ns();
    EXPECT_EQ(now_0.timecode, 77);
    EXPECT_EQ(now_max.timecode, 78);
    for (const audio_info& info : {now_0, now_max}) {
        EXPECT_GE(info.timestamp, before);
        EXPECT_LE(info.timestamp, after);
    }
    EXPECT_EQ(send(79, -5).timestamp, -5);

    // A synthesised timecode continues from the application's (ten seconds are
    // a margin no scheduler needs).
    const std::int64_t anchor = 1'000'000'000'000;
    ASSERT_EQ(send(anchor, 1).timecode, anchor);
    const std::int64_t next = send(INT64_MAX, 1).timecode;
    EXPECT_GE(next, anchor);
    EXPECT_LT(next, anchor + 100'000'000);
    // Near the limits the clock's arithmetic wraps instead of overflowing (the
    // sanitizer build checks that): every frame still goes out.
    for (const std::int64_t limit : {INT64_MAX - 1, INT64_MIN, std::int64_t{-1}}) {
        // The explicit limit is kept and becomes the new anchor. From INT64_MAX - 1 an advance of
        // two units already passes the end. The synthesised frames are checked by FourCC only,
        // because their timecodes depend on the elapsed time.
        EXPECT_EQ(send(limit, 1).timecode, limit);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(send(INT64_MAX, 1).fourcc, fourcc_fowt) << limit;
    }

    // Metadata borrows a timecode too: never the "synthesise" value itself.
    const metadata_frame text{0, INT64_MAX, const_cast<char*>("<t/>")};
    QELlib_send_send_metadata(h.handle(), &text);
    const auto packs = h.packs.take();
    ASSERT_EQ(packs.size(), 1u);
    std::int64_t timecode = 0;
    ASSERT_TRUE(
        qel::reference::read_metadata_info(packs[0]->items[0]->info_data(), packs[0]->items[0]->info_size(), timecode));
    EXPECT_NE(timecode, INT64_MAX);
}

// The text is measured by its terminator, which travels with it: "<note/>" goes out as 8 bytes
// whatever the length column says. Text that is null or not well-formed XML produces no pack.
TEST(SendAudioExports, MetadataTable) {
    export_handle h;
    ASSERT_TRUE(h.context);
    const struct {
        const char* name;
        const char* text;
        std::int32_t length;
        bool sent;
    } rows[] = {
        {"an element", "<note at=\"1\"/>", 15, true},
        {"its length is never looked at", "<note/>", -1, true},
        {"nor a length of 0", "<note/>", 0, true},
        {"an element never closed", "<note>", 7, false},
        {"not XML", "note", 5, false},
        {"no text", nullptr, 0, false},
    };
    for (const auto& row : rows) {
        const metadata_frame frame{row.length, 42, const_cast<char*>(row.text)};
        QELlib_send_send_metadata(h.handle(), &frame);
        const auto packs = h.packs.take();
        ASSERT_EQ(packs.size(), row.sent ? 1u : 0u) << row.name;
        if (!row.sent) continue;
        const auto& m = *packs[0]->items[0];
        EXPECT_EQ(packs[0]->kind, qel::reference::message_metadata) << row.name;
        std::int64_t timecode = 0;
        ASSERT_TRUE(qel::reference::read_metadata_info(m.info_data(), m.info_size(), timecode)) << row.name;
        EXPECT_EQ(timecode, 42) << row.name;
        const std::vector<std::uint8_t> payload = payload_bytes(m);
        EXPECT_EQ(std::string(payload.begin(), payload.end()), std::string(row.text) + '\0') << row.name;
    }
}

// A null handle or a null frame does nothing; the interleaved helpers reach the
// same refusal.
TEST(SendAudioExports, NullHandlesAndFramesDoNothing) {
    export_handle h;
    ASSERT_TRUE(h.context);
    std::vector<float> samples(96, 0.5f);
    const audio_frame v1{48000, 2, 48, 0, samples.data(), 48 * 4};
    const audio_frame_v2 v2{48000, 2, 48, 0, samples.data(), 48 * 4, nullptr, 0};
    const audio_frame_v3 v3{48000,  2,       48, 0, QELlib_FourCC_FLTp, reinterpret_cast<std::uint8_t*>(samples.data()),
                            48 * 4, nullptr, 0};
    const metadata_frame text{0, 0, const_cast<char*>("<a/>")};
    std::int16_t s16[4] = {1, 2, 3, 4};
    std::int32_t s32[4] = {1, 2, 3, 4};
    float f32[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    const audio_frame_interleaved_16s i16{48000, 2, 2, 0, 0, s16};
    const audio_frame_interleaved_32s i32{48000, 2, 2, 0, 0, s32};
    const audio_frame_interleaved_32f if32{48000, 2, 2, 0, f32};
    const struct {
        const char* name;
        // Each export takes its own frame type, so both calls are wrapped into a signature that
        // needs only the handle. with_frame holds references to the records above.
        std::function<void(QELlib_send_instance_t)> with_frame, without_frame;
    } exports[] = {
        {"QELlib_send_send_audio", [&](auto s) { QELlib_send_send_audio(s, &v1); },
         [](auto s) { QELlib_send_send_audio(s, nullptr); }},
        {"QELlib_send_send_audio_v2", [&](auto s) { QELlib_send_send_audio_v2(s, &v2); },
         [](auto s) { QELlib_send_send_audio_v2(s, nullptr); }},
        {"QELlib_send_send_audio_v3", [&](auto s) { QELlib_send_send_audio_v3(s, &v3); },
         [](auto s) { QELlib_send_send_audio_v3(s, nullptr); }},
        {"QELlib_send_send_audio_scatter", [&](auto s) { QELlib_send_send_audio_scatter(s, &v3, nullptr); },
         [](auto s) { QELlib_send_send_audio_scatter(s, nullptr, nullptr); }},
        {"QELlib_send_send_metadata", [&](auto s) { QELlib_send_send_metadata(s, &text); },
         [](auto s) { QELlib_send_send_metadata(s, nullptr); }},
        {"QELlib_util_send_send_audio_interleaved_16s",
         [&](auto s) { QELlib_util_send_send_audio_interleaved_16s(s, &i16); },
         [](auto s) { QELlib_util_send_send_audio_interleaved_16s(s, nullptr); }},
        {"QELlib_util_send_send_audio_interleaved_32s",
         [&](auto s) { QELlib_util_send_send_audio_interleaved_32s(s, &i32); },
         [](auto s) { QELlib_util_send_send_audio_interleaved_32s(s, nullptr); }},
        {"QELlib_util_send_send_audio_interleaved_32f",
         [&](auto s) { QELlib_util_send_send_audio_interleaved_32f(s, &if32); },
         [](auto s) { QELlib_util_send_send_audio_interleaved_32f(s, nullptr); }},
    };
    for (const auto& e : exports) {
        e.with_frame(nullptr);
        e.without_frame(nullptr);
        e.without_frame(h.handle());
        EXPECT_TRUE(h.packs.take().empty()) << e.name;
    }
    // The same frames with the handle are sent, the interleaved ones through the
    // planar sending export.
    for (const auto& e : exports) e.with_frame(h.handle());
    // Eight packs for eight exports. This is the counterpart to the loop above: it shows the
    // frames were sendable, so the empty results came from the nulls.
    EXPECT_EQ(h.packs.take().size(), std::size(exports));
}

// Concurrent senders share one numbering: every number is used exactly once.
TEST(SendAudioExportsConcurrency, SequenceNumbersAreUniqueAcrossThreads) {
    export_handle h;
    ASSERT_TRUE(h.context);
    constexpr int threads = 4, frames = 50;
    // Sized before the threads start, so each thread appends only to its own inner list and the
    // outer vector never moves.
    std::vector<std::vector<std::vector<std::uint8_t>>> units(threads);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, since the loop changes it while earlier threads run.
        senders.emplace_back([&, t] {
            for (int i = 0; i < frames; ++i) {
                units[t].push_back(aac_unit());
                const audio_frame_v3 frame = compressed_frame(QELlib_FourCC_AAC, 48000, 2, 1024, units[t].back());
                QELlib_send_send_audio_v3(h.handle(), &frame);
            }
        });
    }
    for (auto& s : senders) s.join();
    std::set<std::uint64_t> seen;
    for (const auto& list : units)
        for (const auto& unit : list) seen.insert(sequence_of(unit.data()));
    // 200 distinct numbers with a highest of 199 leave only the set 0 to 199: none skipped, none
    // used twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * frames));
    EXPECT_EQ(*seen.rbegin(), static_cast<std::uint64_t>(threads * frames - 1));
    EXPECT_EQ(h.packs.take().size(), static_cast<std::size_t>(threads * frames));
}

}  // namespace
