// Routing senders, seen by the packs their engine sends and by a raw receiver
// on the control connection.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "lib/xml.h"
#include "network/info_header.h"
#include "send/send_handle_fixture.h"
#include "support/netns_child.h"
#include "support/zephrin_picture.h"

namespace {

using qel::reference::message_video;
using qel::reference::video_field_mode;
using qel::reference::video_info;
using qel::test::export_handle;
using qel::test::raw_receiver;
using qel::test::texts_until;

// What a receiver that asks for video at full quality is sent, up to and with
// the first video message; the texts before it come back in `texts`.
std::optional<raw_receiver::received> first_video(raw_receiver& r, std::vector<std::string>& texts) {
    r.send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>");
    r.send_text("<qel_video quality=\"high\"/>");
    r.send_text("<qel_enabled_streams video=\"true\"/>");
    for (int i = 0; i < 20; ++i) {
        auto m = r.read_message();
        if (!m) break;
        if (m->header.type == message_video) return m;
        texts.push_back(qel::test::text_of(*m->message));
    }
    return std::nullopt;
}

// The decoded picture's luma and chroma ranges: black is luma 16, chroma 128.
struct picture_range {
    int luma_min = 255, luma_max = 0, chroma_min = 255, chroma_max = 0;
};

std::optional<picture_range> decode_range(const qel::reference::buffer_item& m, const video_info& info) {
    const auto picture =
        qel::test::decode_zephrin_uyvy(qel::test::payload_bytes(m), info.fourcc, info.width, info.height);
    if (!picture) return std::nullopt;
    picture_range range;
    for (std::size_t i = 0; i < picture->size(); ++i) {
        int& lo = i % 2 == 0 ? range.chroma_min : range.luma_min;
        int& hi = i % 2 == 0 ? range.chroma_max : range.luma_max;
        lo = std::min<int>(lo, (*picture)[i]);
        hi = std::max<int>(hi, (*picture)[i]);
    }
    return range;
}

// The one element of a routing text, its attributes as (name, value) pairs after
// unescaping; empty when the text is not exactly one qel_routing element.
std::vector<std::pair<std::string, std::string>> routing_attributes(std::string text, bool* one_element) {
    std::vector<std::pair<std::string, std::string>> attributes;
    rapidxml::xml_document<char> document;
    *one_element = false;
    if (!xml_parse_string_if_tag(text, document, false)) return attributes;
    const rapidxml::xml_node<char>* node = document.first_node();
    *one_element = node != nullptr && std::string(node->name()) == "qel_routing" && node->first_node() == nullptr &&
                   node->next_sibling() == nullptr;
    if (node == nullptr) return attributes;
    for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute())
        attributes.emplace_back(a->name(), a->value());
    return attributes;
}

TEST(RoutingExports, NullSettingsGiveNull) {
    EXPECT_EQ(QELlib_routing_create_v2(nullptr, nullptr), nullptr);
    EXPECT_EQ(QELlib_routing_create(nullptr), nullptr);
}

// A routing source's only video is one black 16 x 9 picture, sent at create
// and sent again to every receiver that asks for video.
TEST(RoutingExports, BlackFrameAtCreate) {
    export_handle h(export_handle::kind::routing);
    ASSERT_TRUE(h.context);
    const auto packs = h.packs.take();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->kind, message_video);

    auto r = qel::test::connect_to(h.port());
    ASSERT_TRUE(r);
    std::vector<std::string> texts;
    const auto video = first_video(*r, texts);
    ASSERT_TRUE(video) << "the stored picture is sent again";
    for (const std::string& text : texts)
        EXPECT_FALSE(text.starts_with("<qel_routing")) << "no route before the first change: " << text;
    const qel::reference::buffer_item& m = *video->message;
    video_info info;
    ASSERT_TRUE(qel::reference::read_video_info(m.info_data(), m.info_size(), m.header().version_number(), 0, info));
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 8) << "the picture's whole line pairs";
    EXPECT_EQ(info.frame_rate_n, 30000);
    EXPECT_EQ(info.frame_rate_d, 1001);
    EXPECT_EQ(info.aspect_ratio, 16.0f / 9.0f);
    EXPECT_EQ(info.field_mode, video_field_mode::progressive);
    EXPECT_NE(info.timecode, INT64_MAX);
    const auto range = decode_range(m, info);
    ASSERT_TRUE(range);
    EXPECT_NEAR(range->luma_min, 16, 2);
    EXPECT_NEAR(range->luma_max, 16, 2);
    EXPECT_NEAR(range->chroma_min, 128, 2);
    EXPECT_NEAR(range->chroma_max, 128, 2);
    EXPECT_TRUE(h.packs.take().empty()) << "sent again from the store, not made again";
}

// The destination is printed as a document, so no name can add attributes or
// elements; a missing address is an empty one.
TEST(RoutingExports, ChangeAndClearReachConnectedReceivers) {
    export_handle h(export_handle::kind::routing);
    ASSERT_TRUE(h.context);
    auto r = qel::test::connect_to(h.port());
    ASSERT_TRUE(r);
    ASSERT_EQ(QELlib_routing_get_no_connections(h.handle(), 10000), 1);

    const struct {
        const char* name;
        const char* address;
    } rows[] = {
        {"CAM (Studio \"A\" <&> 'x')", nullptr},
        {"CAM (B)\" ip=\"10.0.0.66", "192.168.1.20:5961"},
        {"CAM (C)\"/><qel_routing name=\"evil", "10.0.0.1"},
        {nullptr, nullptr},
    };
    for (const auto& row : rows) {
        const source destination{row.name, row.address};
        ASSERT_TRUE(QELlib_routing_change(h.handle(), &destination));
        const std::vector<std::string> texts = texts_until(*r, "<qel_routing");
        ASSERT_FALSE(texts.empty());
        bool one_element = false;
        const auto attributes = routing_attributes(texts.back(), &one_element);
        EXPECT_TRUE(one_element) << texts.back();
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"name", row.name != nullptr ? row.name : ""}, {"ip", row.address != nullptr ? row.address : ""}};
        EXPECT_EQ(attributes, expected) << texts.back();
    }
    EXPECT_TRUE(QELlib_routing_clear(h.handle()));
    EXPECT_EQ(texts_until(*r, "<qel_routing").back(), "<qel_routing/>");
    EXPECT_TRUE(QELlib_routing_change(h.handle(), nullptr));
    EXPECT_EQ(texts_until(*r, "<qel_routing").back(), "<qel_routing/>");
}

// A receiver that connects later is told the route; the route replaces every
// connection text added before it, and texts added after it go along with it.
TEST(RoutingExports, LaterReceiversGetTheRouteWithLaterTexts) {
    export_handle h(export_handle::kind::routing);
    ASSERT_TRUE(h.context);
    const auto newcomer_texts = [&](const std::string& last) {
        auto r = qel::test::connect_to(h.port());
        return r ? texts_until(*r, last) : std::vector<std::string>{};
    };
    const auto has = [](const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    metadata_frame before{0, INT64_MAX, const_cast<char*>("<before/>")};
    QELlib_routing_add_connection_metadata(h.handle(), &before);
    const source destination{"HOST (Program)", "10.1.2.3"};
    ASSERT_TRUE(QELlib_routing_change(h.handle(), &destination));
    auto texts = newcomer_texts("<qel_routing");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "<qel_routing name=\"HOST (Program)\" ip=\"10.1.2.3\"/>");
    EXPECT_FALSE(has(texts, "<before/>")) << "replaced by the route";

    metadata_frame after{0, 5, const_cast<char*>("<after/>")};
    QELlib_routing_add_connection_metadata(h.handle(), &after);
    texts = newcomer_texts("<after");
    EXPECT_TRUE(has(texts, "<qel_routing name=\"HOST (Program)\" ip=\"10.1.2.3\"/>"));
    EXPECT_TRUE(has(texts, "<after/>"));

    ASSERT_TRUE(QELlib_routing_clear(h.handle()));
    texts = newcomer_texts("<qel_routing");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "<qel_routing/>");
    EXPECT_FALSE(has(texts, "<after/>")) << "clearing the route removes the texts added before";

    QELlib_routing_clear_connection_metadata(h.handle());
    QELlib_routing_add_connection_metadata(h.handle(), &after);
    texts = newcomer_texts("<after");
    EXPECT_FALSE(has(texts, "<qel_routing/>")) << "cleared like any connection text";
    EXPECT_TRUE(has(texts, "<after/>"));
}

// Every routing export refuses a null handle; the queries answer for a real one.
TEST(RoutingExports, NullHandleTable) {
    const source destination{"A (B)", "10.0.0.1"};
    metadata_frame text{0, 0, const_cast<char*>("<a/>")};
    QELlib_routing_destroy(nullptr);
    EXPECT_FALSE(QELlib_routing_change(nullptr, &destination));
    EXPECT_FALSE(QELlib_routing_change(nullptr, nullptr));
    EXPECT_FALSE(QELlib_routing_clear(nullptr));
    EXPECT_EQ(QELlib_routing_get_no_connections(nullptr, 0), 0);
    EXPECT_EQ(QELlib_routing_get_source_name(nullptr), nullptr);
    QELlib_routing_add_connection_metadata(nullptr, &text);
    QELlib_routing_clear_connection_metadata(nullptr);

    export_handle h(export_handle::kind::routing);
    ASSERT_TRUE(h.context);
    const source* own = QELlib_routing_get_source_name(h.handle());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(std::string(own->name).ends_with("(" + h.name + ")"));
    EXPECT_EQ(own->address, nullptr);
    EXPECT_EQ(QELlib_routing_get_no_connections(h.handle(), 0), 0);
    QELlib_routing_add_connection_metadata(h.handle(), nullptr);
    h.packs.take();  // the black frame, which holds a block of the engine's pool
    QELlib_routing_destroy(h.context.release());
}

// The exports themselves, on the fixed ports an application gets: inside a
// namespace of the test's own. (Without a configuration the source would be
// announced through the machine's mDNS daemon, which a test must not do.)
TEST(RoutingExportsNetns, CreateAndDestroyThroughTheExports) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (auto failed = qel::test::run_commands({"ip link set lo up"}); !failed.empty()) return failed;
        const std::string name = qel::test::unique_source_name("Router");
        const routing_create_settings settings{name.c_str(), nullptr};
        QELlib_send_instance_t configured =
            QELlib_routing_create_v2(&settings, "{\"qel.networks.discovery\": \"127.0.0.1:9\"}");
        if (configured == nullptr) return "no routing handle";
        if (QELlib_routing_create(&settings) != nullptr) return "the name was claimed twice";
        auto r = qel::test::connect_to(configured->sender->port());
        if (!r) return "no connection";
        if (QELlib_routing_get_no_connections(configured, 10000) != 1) return "the receiver was not counted";
        QELlib_routing_destroy(configured);
        if (!r->wait_closed()) return "the connection outlived the handle";
        return {};
    }));
}

}  // namespace
