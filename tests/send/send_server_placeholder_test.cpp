// The stored placeholder pictures: what they are made into, and who is offered
// them once the application sends video that older receivers cannot show.
#include <gtest/gtest.h>

#include "codecs/zephrin/stored_pictures.h"
#include "send_server_fixtures.h"

namespace qel::reference::send {
namespace {

using namespace server_fixtures;
using Processing::QEL::Codecs::get_stored_picture;
using Processing::QEL::Codecs::stored_picture;

std::vector<std::uint8_t> payload_of(const buffer_item& m) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; m.payload_data(i) != nullptr && m.payload_size(i) > 0; ++i)
        out.insert(out.end(), m.payload_data(i), m.payload_data(i) + m.payload_size(i));
    return out;
}

TEST(SendServerPlaceholders, FramesDescribeTheStoredPictures) {
    recording_owner owner;
    auto s = make_server(owner);
    for (const bool high : {true, false}) {
        SCOPED_TRACE(high ? "high" : "low");
        const auto stored =
            get_stored_picture(high ? stored_picture::placeholder_high : stored_picture::placeholder_low);
        message_ref m = s->make_placeholder_frame(high);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header().type, message_video);
        EXPECT_EQ(m->header().version_number(), 5);
        video_info info;
        ASSERT_TRUE(read_video_info(m->info_data(), m->info_size(), 5, 0, info));
        EXPECT_EQ(info.fourcc, fourcc_zpn2);
        EXPECT_EQ(info.width, stored.width);
        EXPECT_EQ(info.height, stored.height);
        EXPECT_EQ(info.frame_rate_n, 30000);
        EXPECT_EQ(info.frame_rate_d, 1001);
        std::uint32_t aspect_bits = 0;
        std::memcpy(&aspect_bits, &info.aspect_ratio, sizeof aspect_bits);
        EXPECT_EQ(aspect_bits, 0x3FE38E39u);
        EXPECT_EQ(info.field_mode, video_field_mode::progressive);
        EXPECT_EQ(info.quality, high ? 1 : 0);
        EXPECT_EQ(info.timecode, 0);
        EXPECT_EQ(info.timestamp, 0);
        EXPECT_TRUE(info.metadata.empty());
        EXPECT_EQ(m->transport_hint().numerator, 1001);
        EXPECT_EQ(m->transport_hint().denominator, 30000);
        EXPECT_EQ(m->flag0() | m->flag1() | m->flag2(), 0);
        // The payload is the stored bitstream itself, not a copy.
        EXPECT_EQ(m->payload_data(0), stored.bytes.data());
        EXPECT_EQ(payload_of(*m), std::vector<std::uint8_t>(stored.bytes.begin(), stored.bytes.end()));
    }
}

// The quality of the next video message, or -1 when none comes in time.
std::int32_t next_video_quality(test::raw_receiver& r, int ms) {
    for (int i = 0; i < 20; ++i) {
        auto m = r.read_message(ms);
        if (!m) return -1;
        if (m->header.type != message_video) continue;
        video_info info;
        if (!read_video_info(m->message->info_data(), m->message->info_size(), 5, 0, info)) return -2;
        return info.fourcc == fourcc_zpn2 ? info.quality : -3;
    }
    return -1;
}

TEST(SendServerPlaceholders, OfferedOnceToOldReceiversAndAtOnceToLaterOnes) {
    recording_owner owner;
    auto s = std::make_unique<server>(nullptr, &owner, false, "P", server::options{true, nullptr});
    auto old_low = video_receiver(*s, owner, "low", "<pl/>", 4);
    auto old_high = video_receiver(*s, owner, "high", "<ph/>", 3);
    auto current = video_receiver(*s, owner, "high", "<pc/>", 5);
    ASSERT_TRUE(old_low && old_high && current);

    s->start_placeholder_mode();
    s->start_placeholder_mode();  // only the first call offers them
    EXPECT_EQ(next_video_quality(*old_low, 5000), 0);
    EXPECT_EQ(next_video_quality(*old_high, 5000), 1);
    // A receiver that reads the application's video is not shown the placeholder.
    EXPECT_EQ(next_video_quality(*current, 300), -1);
    EXPECT_EQ(next_video_quality(*old_low, 300), -1);

    // Later, an old receiver that starts video gets it at once; a current one waits for a key frame.
    const auto before = owner.copy(owner.keyframes).size();
    auto later_old = video_receiver(*s, owner, "high", "<plo/>", 4);
    ASSERT_TRUE(later_old);
    EXPECT_EQ(next_video_quality(*later_old, 5000), 1);
    auto later_current = video_receiver(*s, owner, "low", "<plc/>", 5);
    ASSERT_TRUE(later_current);
    EXPECT_TRUE(eventually([&] { return owner.copy(owner.keyframes).size() > before; }));
    EXPECT_EQ(next_video_quality(*later_current, 300), -1);
}

}  // namespace
}  // namespace qel::reference::send
