/*
 * Feeds synthetic messages to a receive-side video decode stage and checks the frames that come
 * out: passed through compressed, decoded, woven from two fields, or withheld. Most tests go
 * through a fixture that pairs one stage with one allocator, drains what each message produces and
 * keeps the frames until the end. The fixture then hands them back and expects the allocator's
 * outstanding count to reach zero, so those tests also check for leaks. State inside a stage
 * carries over between messages (pending field, sequence gate, current decoder, last timestamp),
 * so the order of feeds within a test matters.
 */
#include "recv/pipeline/video_decode_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/zephrin/stored_pictures.h"
#include "recv/recv_test_messages.h"

namespace qel::reference::recv {
namespace {

using test::code_of;
using test::item_ptr;
using test::video_fields;

// Peak signal-to-noise ratio in decibels: 255 squared over the mean squared error. If every byte
// is off by 1 the mean is 1 and the result is about 48.1. A zero sum would divide by zero, so
// identical buffers report 99 instead. An empty range also gives 99, so callers need to pass real
// data.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Takes the four bytes in memory order. The explicit length is needed because the code has no
// terminator.
std::string fourcc_text(uint32_t f) { return std::string(reinterpret_cast<const char*>(&f), 4); }

// The stage is built from the allocator, so the allocator is declared first: it is constructed
// before the stage and destroyed after it.
struct stage_fixture {
    recv_video_allocator allocator;
    recv_video_decode_stage stage;
    std::vector<QELlib_video_frame_v2_t> frames;

    stage_fixture(int32_t code, int32_t code_alpha, bool separate, int32_t level)
        : stage(allocator, code, code_alpha, separate, level) {}
    // This body runs while both members are still alive. A field still pending in the stage counts
    // as outstanding too, so a test must not end with one held.
    ~stage_fixture() {
        for (auto& f : frames) stage.free_frame(f);
        EXPECT_EQ(allocator.outstanding(), 0u);
    }

    // Every frame the message produced, kept until the fixture ends.
    size_t feed(buffer_item& m) {
        // Returns how many frames this one message added, not the running total. When decode
        // refuses the message, the stage is not asked for further frames.
        const size_t before = frames.size();
        QELlib_video_frame_v2_t f{};
        if (!stage.decode(m, f)) return 0;
        frames.push_back(f);
        // The stream's FourCC is the first four bytes of the info header. Copying them out avoids
        // assuming the header is aligned for a 32-bit read.
        uint32_t fourcc;
        std::memcpy(&fourcc, m.info_data(), 4);
        // The frame is zeroed before each call so nothing from the previous one carries into the
        // next.
        for (QELlib_video_frame_v2_t g{}; stage.next(fourcc, g); g = {}) frames.push_back(g);
        return frames.size() - before;
    }
};

// Built once and shared by the tests. At 64x32, a single field of it is 16 lines high, which is
// why the field tests set height 16.
const qel::test::test_card& small_card() {
    static const auto card = qel::test::make_test_card(64, 32);
    return card;
}

// Each level adds to what the lower ones pass. H264 shows the progression: nothing at level 1,
// decoded at 2, delivered compressed from 3. HEVC follows at 4 and the A264 and AEVC variants at
// 5, and level 9 still passes AEVC. Quality 0 turns the delivered FourCC to lower case.
TEST(VideoDecodeStage, PassThroughLevelsDecidePerFamily) {
    const auto zpn = test::zephrin_picture(small_card(), 0);
    ASSERT_FALSE(zpn.empty());
    struct {
        int level;
        const char* code;
        int quality;
        const char* expect;  // "decoded", "none" or the delivered FourCC
    } const cases[] = {
        {0, "ZPN2", 1, "decoded"}, {1, "ZPN2", 1, "ZPN2"}, {1, "ZPN2", 0, "zpn2"},    {1, "H264", 1, "none"},
        {2, "H264", 1, "decoded"}, {2, "ZPN2", 1, "ZPN2"}, {3, "H264", 1, "H264"},    {3, "H264", 0, "h264"},
        {3, "HEVC", 1, "decoded"}, {4, "HEVC", 0, "hevc"}, {4, "A264", 1, "decoded"}, {5, "A264", 0, "a264"},
        {5, "AEVC", 1, "AEVC"},    {9, "AEVC", 0, "aevc"}, {1, "VP90", 1, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.code + " q" + std::to_string(c.quality));
        // A fresh stage per row keeps sequence and decoder state from leaking between cases, and
        // the leak check runs for each row.
        stage_fixture s(0, 0, false, c.level);
        const bool zephrin = c.code[0] == 'Z';
        // The long-GOP unit is a key frame with sequence 1, so the sequence gate lets it in as the
        // start of a stream.
        const auto payload = zephrin ? zpn : test::long_gop_unit(c.code, 1, true);
        video_fields v;
        v.fourcc = code_of(c.code);
        v.quality = c.quality;
        v.field_mode = 3;
        v.metadata = "<m/>";
        auto m = test::video_message(v, payload);
        const size_t n = s.feed(*m);
        if (std::string(c.expect) == "none") {
            EXPECT_EQ(n, 0u);
            continue;
        }
        // A failed ASSERT leaves the whole test, not just this row. It has to come before the
        // indexing below.
        ASSERT_EQ(n, 1u);
        const auto& f = s.frames[0];
        ASSERT_NE(f.metadata, nullptr);
        EXPECT_STREQ(f.metadata, "<m/>");
        if (std::string(c.expect) == "decoded") {
            EXPECT_EQ(fourcc_text(f.fourcc), "UYVY");
            if (!zephrin) {
                EXPECT_EQ(f.width, 1920) << "the default picture stands in";
            }
            continue;
        }
        EXPECT_EQ(fourcc_text(f.fourcc), c.expect);
        EXPECT_EQ(f.frame_format, QELlib_frame_format_interleaved);
        // For a compressed frame this member holds the byte count of the payload, not a line
        // stride.
        ASSERT_EQ(f.stride_or_size, int32_t(payload.size()));
        EXPECT_EQ(std::memcmp(f.data, payload.data(), payload.size()), 0);
    }
}

TEST(VideoDecodeStage, PassedFieldsKeepTheirFrameFormat) {
    const auto zpn = test::zephrin_picture(small_card(), 2);
    // Weaving is allowed here, yet a lone field 1 is still delivered: compressed fields are passed
    // on at once and not paired.
    stage_fixture s(0, 0, false, 1);
    video_fields v;
    v.field_mode = 2;
    v.height = 16;
    auto m = test::video_message(v, zpn);
    ASSERT_EQ(s.feed(*m), 1u);
    EXPECT_EQ(s.frames[0].frame_format, QELlib_frame_format_field_1);
    EXPECT_EQ(s.frames[0].metadata, nullptr);
}

TEST(VideoDecodeStage, ColourCodesPickTheDeliveredLayout) {
    const auto card = small_card();
    const auto zpn2 = test::zephrin_picture(card, 0);
    const auto zpn7 = test::zephrin_picture(card, 0, true);
    ASSERT_FALSE(zpn2.empty());
    ASSERT_FALSE(zpn7.empty());
    // Codes 1 and 2 share one RGB order and 3 and 4 the other, with the alpha stream getting the
    // matching layout with alpha. Code 8 gives 16-bit planar for Zephrin, but the H264 row falls
    // back to UYVY.
    struct {
        const char* stream;
        int code;
        const char* expect;  // "" for nothing
    } const cases[] = {
        {"ZPN2", 0, "UYVY"}, {"ZPN2", 1, "BGRX"}, {"ZPN2", 2, "BGRX"}, {"ZPN2", 3, "RGBX"}, {"ZPN2", 4, "RGBX"},
        {"ZPN2", 8, "P216"}, {"ZPN2", 5, ""},     {"ZPN7", 0, "UYVA"}, {"ZPN7", 2, "BGRA"}, {"ZPN7", 4, "RGBA"},
        {"ZPN7", 8, "PA16"}, {"H264", 8, "UYVY"}, {"H264", 1, "BGRX"}, {"H264", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + " code " + std::to_string(c.code));
        stage_fixture s(c.code, c.code, false, 0);
        const std::string stream = c.stream;
        video_fields v;
        v.fourcc = code_of(c.stream);
        // The last arm is a temporary, so the whole expression yields one. Binding it to a const
        // reference keeps it alive until the end of the loop body.
        const auto& payload = stream == "ZPN2" ? zpn2 : stream == "ZPN7" ? zpn7 : test::long_gop_unit("H264", 1, true);
        auto m = test::video_message(v, payload);
        const size_t n = s.feed(*m);
        if (!*c.expect) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(n, 1u);
        const auto& f = s.frames[0];
        EXPECT_EQ(fourcc_text(f.fourcc), c.expect);
        EXPECT_EQ(f.frame_format, QELlib_frame_format_progressive);
        if (std::string(c.expect) == "UYVY" && stream == "ZPN2") {
            // Rows are copied without stride padding, two bytes per pixel: 64 x 2 x 32 is 4096
            // bytes. The codec is lossy, so the check asks for more than 30 dB, a mean squared
            // error below about 65, and not equality.
            std::vector<uint8_t> rows;
            for (int y = 0; y < f.height; ++y)
                rows.insert(rows.end(), f.data + y * f.stride_or_size, f.data + y * f.stride_or_size + 2 * f.width);
            EXPECT_GT(psnr(rows.data(), card.uyvy.data(), rows.size()), 30.0);
        }
    }
}

// Rows of the decoded pictures, without the stride padding.
std::vector<uint8_t> rows_of(const QELlib_video_frame_v2_t& f, int bytes_per_pixel, int first, int step) {
    std::vector<uint8_t> out;
    for (int y = first; y < f.height; y += step) {
        const uint8_t* row = f.data + ptrdiff_t(y) * f.stride_or_size;
        out.insert(out.end(), row, row + bytes_per_pixel * f.width);
    }
    return out;
}

TEST(VideoDecodeStage, FieldsWeaveIntoOneFrame) {
    const auto& card = small_card();
    const auto field0 = test::zephrin_picture(card, 1);
    const auto field1 = test::zephrin_picture(card, 2);
    ASSERT_FALSE(field0.empty());
    ASSERT_FALSE(field1.empty());
    video_fields v0, v1;
    v0.height = v1.height = 16;
    v0.field_mode = 1;
    v1.field_mode = 2;
    v0.metadata = "<first/>";
    v0.timestamp = 1000;
    v1.timestamp = 2000;

    // Reference: each field decoded on its own.
    stage_fixture separate(1, 1, true, 0);
    ASSERT_EQ(separate.feed(*test::video_message(v0, field0)), 1u);
    ASSERT_EQ(separate.feed(*test::video_message(v1, field1)), 1u);
    EXPECT_EQ(separate.frames[0].frame_format, QELlib_frame_format_field_0);
    EXPECT_EQ(separate.frames[1].frame_format, QELlib_frame_format_field_1);

    // Same colour code as the reference but with separate fields off, so the first field is held
    // and only the second message yields a frame. Timestamp and metadata come from the first
    // field.
    stage_fixture woven(1, 1, false, 0);
    EXPECT_EQ(woven.feed(*test::video_message(v0, field0)), 0u);
    EXPECT_TRUE(woven.stage.has_pending_field());
    ASSERT_EQ(woven.feed(*test::video_message(v1, field1)), 1u);
    const auto& f = woven.frames[0];
    EXPECT_EQ(f.width, 64);
    EXPECT_EQ(f.height, 32);
    EXPECT_EQ(f.frame_format, QELlib_frame_format_interleaved);
    EXPECT_EQ(f.timestamp, 1000);
    ASSERT_NE(f.metadata, nullptr);
    EXPECT_STREQ(f.metadata, "<first/>");
    // Field 0 supplies the even lines and field 1 the odd ones. Four bytes per pixel matches
    // colour code 1, and equality can be exact because both stages decode the same payloads.
    EXPECT_EQ(rows_of(f, 4, 0, 2), rows_of(separate.frames[0], 4, 0, 1));
    EXPECT_EQ(rows_of(f, 4, 1, 2), rows_of(separate.frames[1], 4, 0, 1));
}

TEST(VideoDecodeStage, UnmatchedFieldsDeliverNothingAndLeakNothing) {
    const auto& card = small_card();
    const auto field0 = test::zephrin_picture(card, 1);
    const auto field1 = test::zephrin_picture(card, 2);
    const auto progressive = test::zephrin_picture(card, 0);
    video_fields v0, v1, vp;
    v0.height = v1.height = 16;
    v0.field_mode = 1;
    v1.field_mode = 2;

    stage_fixture s(0, 0, false, 0);
    EXPECT_EQ(s.feed(*test::video_message(v1, field1)), 0u) << "field 1 alone";
    EXPECT_EQ(s.feed(*test::video_message(v0, field0)), 0u);
    // The one outstanding buffer is the held field 0. After the progressive message the count is
    // again 1, but now it is the delivered frame.
    EXPECT_EQ(s.allocator.outstanding(), 1u);
    ASSERT_EQ(s.feed(*test::video_message(vp, progressive)), 1u);
    EXPECT_FALSE(s.stage.has_pending_field());
    EXPECT_EQ(s.allocator.outstanding(), 1u) << "the pending field went back";
    EXPECT_EQ(s.frames[0].frame_format, QELlib_frame_format_progressive);

    // A field of another rate does not complete the pending one.
    EXPECT_EQ(s.feed(*test::video_message(v0, field0)), 0u);
    v1.rate_n = 50;
    v1.rate_d = 1;
    EXPECT_EQ(s.feed(*test::video_message(v1, field1)), 0u);
    // Only the progressive frame kept by the fixture remains, so neither the pending field nor the
    // mismatched one is still held.
    EXPECT_EQ(s.allocator.outstanding(), 1u);
}

TEST(VideoDecodeStage, PlanarLayoutsAreNotWoven) {
    // Interleaving a planar layout by doubling the line length would put its further planes a
    // line off: such fields are delivered one by one.
    const auto& card = small_card();
    video_fields v0, v1;
    v0.height = v1.height = 16;
    v0.field_mode = 1;
    v1.field_mode = 2;
    stage_fixture s(8, 8, false, 0);
    ASSERT_EQ(s.feed(*test::video_message(v0, test::zephrin_picture(card, 1))), 1u);
    ASSERT_EQ(s.feed(*test::video_message(v1, test::zephrin_picture(card, 2))), 1u);
    EXPECT_EQ(fourcc_text(s.frames[0].fourcc), "P216");
    EXPECT_EQ(s.frames[0].frame_format, QELlib_frame_format_field_0);
    EXPECT_EQ(s.frames[1].frame_format, QELlib_frame_format_field_1);
    EXPECT_EQ(s.frames[1].height, 16);
}

TEST(VideoDecodeStage, RefusedStreamShowsTheDefaultPictureUntilAFormatIsAccepted) {
    const auto stored =
        Processing::QEL::Codecs::get_stored_picture(Processing::QEL::Codecs::stored_picture::default_picture);
    ASSERT_FALSE(stored.bytes.empty());
    stage_fixture s(0, 0, false, 0);
    video_fields v;
    v.fourcc = code_of("H264");
    v.field_mode = 1;
    v.rate_n = 25;
    v.rate_d = 1;
    // Only the first unit is a key frame. The second follows in sequence, so both pass the gate
    // and each yields one picture.
    for (uint16_t seq = 1; seq <= 2; ++seq)
        ASSERT_EQ(s.feed(*test::video_message(v, test::long_gop_unit("H264", seq, seq == 1))), 1u);
    for (const auto& f : s.frames) {
        EXPECT_EQ(f.width, stored.width);
        EXPECT_EQ(f.height, stored.height);
        // At 25 frames per second with one field per message, pictures are shown 25 x 2 = 50 times
        // per second.
        EXPECT_EQ(f.frame_rate_num, 50) << "one field per message";
        EXPECT_EQ(f.frame_rate_den, 1);
        EXPECT_EQ(f.frame_format, QELlib_frame_format_progressive);
    }
    ASSERT_NE(s.stage.decoder(), nullptr);
    EXPECT_TRUE(s.stage.decoder()->shows_default_picture());

    video_fields z;
    ASSERT_EQ(s.feed(*test::video_message(z, test::zephrin_picture(small_card(), 0))), 1u);
    EXPECT_EQ(s.frames.back().width, 64);
    EXPECT_FALSE(s.stage.decoder()->shows_default_picture());
}

TEST(VideoDecodeStage, GateRefusesOutOfSequenceUnitsAndAsksForAKeyFrame) {
    // Level 3 passes H264 through, so the frame count reflects the gate alone and no decoder is
    // involved.
    stage_fixture s(0, 0, false, 3);
    video_fields v;
    v.fourcc = code_of("H264");
    // After 2 the gate expects 3, so 4 is refused. The 5 that follows is refused as well, because
    // a gap can only be closed by a key frame. Key frame 9 is then accepted despite its jump, and
    // 10 continues from it.
    struct {
        uint16_t sequence;
        bool key;
        size_t payload;
        bool in_sequence;
    } const steps[] = {
        {5, false, 16, false},  // a new stream starts at a key frame
        {1, true, 16, true},   {2, false, 16, true}, {4, false, 16, false},
        {5, false, 16, false}, {9, true, 16, true},  {10, false, 16, true},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.sequence);
        const size_t n = s.feed(*test::video_message(v, test::long_gop_unit("H264", st.sequence, st.key, st.payload)));
        EXPECT_EQ(n, st.in_sequence ? 1u : 0u);
        EXPECT_EQ(s.stage.key_frame_request(), !st.in_sequence);
    }
    // A unit too short for its packet header is never read past its end: it is refused.
    auto unit = test::long_gop_unit("H264", 11, false);
    unit.resize(20);
    EXPECT_EQ(s.feed(*test::video_message(v, unit)), 0u);
    EXPECT_TRUE(s.stage.key_frame_request());
}

TEST(VideoDecodeStage, HostileHeadersProduceNothing) {
    // At level 1 a Zephrin message is passed through undecoded, so it is the header checks that
    // must stop these sizes.
    stage_fixture s(0, 0, false, 1);
    const auto zpn = test::zephrin_picture(small_card(), 0);
    video_fields v;
    for (auto [w, h] : {std::pair{0, 32}, {64, 0}, {-64, 32}}) {
        v.width = w;
        v.height = h;
        EXPECT_EQ(s.feed(*test::video_message(v, zpn)), 0u);
    }
    // An info header shorter than its version's layout.
    item_ptr m(buffer_item::make(message_video, 5, 40, 16, 0, true));
    EXPECT_EQ(s.feed(*m), 0u);
    // Decoding a hostile Zephrin unit of the right format fails cleanly.
    stage_fixture d(0, 0, false, 0);
    video_fields ok;
    EXPECT_EQ(d.feed(*test::video_message(ok, std::vector<uint8_t>(3, 90))), 0u);
}

TEST(VideoDecodeStage, OlderHeadersTakeTheReceiversClock) {
    stage_fixture s(0, 0, false, 1);
    video_fields v;
    v.version = 2;
    v.timestamp = 5;  // not carried by the older layout
    ASSERT_EQ(s.feed(*test::video_message(v, test::zephrin_picture(small_card(), 0))), 1u);
    // Timestamps count 100 ns units, ten million per second. The bound is 1.6 billion seconds
    // after the Unix epoch, so neither zero nor the 5 set above could pass.
    EXPECT_GT(s.frames[0].timestamp, 1'600'000'000LL * 10'000'000LL);
    EXPECT_EQ(s.frames[0].metadata, nullptr);
}

TEST(VideoDecodeStage, RepeatedTimestampsAreSpacedByTheFrameRate) {
    recv_video_allocator allocator;
    recv_video_decode_stage stage(allocator, 0, 0, false, 0);
    QELlib_video_frame_v2_t f{};
    f.frame_rate_num = 60000;
    f.frame_rate_den = 1001;
    // One frame lasts 10,000,000 x 1001 / 60000 = 166833 units, rounded down. Repeats of 0 become
    // 166833 and 333666. A new value, 500, is kept as given and restarts the spacing, so its
    // repeat becomes 500 + 166833 = 167333.
    const int64_t given[] = {0, 0, 0, 500, 500};
    const int64_t expected[] = {0, 166833, 333666, 500, 167333};
    for (size_t i = 0; i < std::size(given); ++i) {
        f.timestamp = given[i];
        stage.synthesize_timestamp(f);
        EXPECT_EQ(f.timestamp, expected[i]) << i;
    }
}

TEST(VideoDecodeStage, ANewPreferenceMakesANewDecoder) {
    stage_fixture s(0, 0, false, 0);
    video_fields v;
    const auto zpn = test::zephrin_picture(small_card(), 0);
    ASSERT_EQ(s.feed(*test::video_message(v, zpn)), 1u);
    const video_decoder* first = s.stage.decoder();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(s.feed(*test::video_message(v, zpn)), 1u);
    // The same decoder serves successive messages while stream and preference stay the same.
    EXPECT_EQ(s.stage.decoder(), first);
    EXPECT_EQ(first->preference(), 4u);
    // The next message replaces the decoder, so the earlier pointer must not be used from here on.
    // The replacement is recognised by its preference, 4 | 2 = 6, and not by its address.
    s.stage.set_decoder_preference(4 | 2);
    ASSERT_EQ(s.feed(*test::video_message(v, zpn)), 1u);
    ASSERT_NE(s.stage.decoder(), nullptr);
    EXPECT_EQ(s.stage.decoder()->preference(), 6u);
    // A pass-through message drops the decoder.
    stage_fixture p(0, 0, false, 2);
    ASSERT_EQ(p.feed(*test::video_message(v, zpn)), 1u);
    EXPECT_EQ(p.stage.decoder(), nullptr);
}

}  // namespace
}  // namespace qel::reference::recv
