// The stored placeholder pictures: what they are made into, and who is offered
// them once the application sends video that older receivers cannot show.
#include <gtest/gtest.h>

#include "codecs/zephrin/stored_pictures.h"
#include "send/send_server_fixtures.h"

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

// What the next video message is: "placeholder high", "placeholder low", the
// fill byte of an application frame, or "none" when nothing comes in time.
std::string next_video_kind(test::raw_receiver& r) {
    const auto high = get_stored_picture(stored_picture::placeholder_high);
    const auto low = get_stored_picture(stored_picture::placeholder_low);
    for (int i = 0; i < 20; ++i) {
        auto m = r.read_message();
        if (!m) return "none";
        if (m->header.type != message_video) continue;
        const std::vector<std::uint8_t> payload = payload_of(*m->message);
        if (payload == std::vector<std::uint8_t>(high.bytes.begin(), high.bytes.end())) return "placeholder high";
        if (payload == std::vector<std::uint8_t>(low.bytes.begin(), low.bytes.end())) return "placeholder low";
        return payload.empty() ? "empty" : std::string(1, static_cast<char>(payload[0]));
    }
    return "none";
}

// An application key frame for every receiver: 'H' at high quality, 'L' at
// low. A receiver's connection sends in the order things were queued, so
// once this frame arrives, anything queued for it before has arrived too.
void send_application_frame(server& s) {
    buffer_pack pack(message_video);
    pack.items[0] = video_message(1, 'H');
    pack.items[2] = video_message(0, 'L');
    s.send(pack, nullptr);
}

TEST(SendServerPlaceholders, OfferedOnceToOldReceiversAndAtOnceToLaterOnes) {
    recording_owner owner;
    auto s = std::make_unique<server>(nullptr, &owner, owner.settings(), false, "P", server::options{true, nullptr});
    auto old_low = video_receiver(*s, owner, "low", "<pl/>", 4);
    auto old_high = video_receiver(*s, owner, "high", "<ph/>", 3);
    auto current = video_receiver(*s, owner, "high", "<pc/>", 5);
    ASSERT_TRUE(old_low && old_high && current);

    s->start_placeholder_mode();
    s->start_placeholder_mode();  // only the first call offers them
    send_application_frame(*s);
    EXPECT_EQ(next_video_kind(*old_low), "placeholder low");
    EXPECT_EQ(next_video_kind(*old_low), "L") << "the placeholder was offered twice";
    EXPECT_EQ(next_video_kind(*old_high), "placeholder high");
    EXPECT_EQ(next_video_kind(*old_high), "H");
    // A receiver that reads the application's video is not shown the placeholder.
    EXPECT_EQ(next_video_kind(*current), "H");

    // Later, an old receiver that starts video gets it at once; a current one waits for a key frame.
    const auto before = owner.copy(owner.keyframes).size();
    auto later_old = video_receiver(*s, owner, "high", "<plo/>", 4);
    ASSERT_TRUE(later_old);
    EXPECT_EQ(next_video_kind(*later_old), "placeholder high");
    auto later_current = video_receiver(*s, owner, "low", "<plc/>", 5);
    ASSERT_TRUE(later_current);
    EXPECT_TRUE(eventually([&] { return owner.copy(owner.keyframes).size() > before; }));
    send_application_frame(*s);
    EXPECT_EQ(next_video_kind(*later_current), "L");
}

}  // namespace
}  // namespace qel::reference::send
