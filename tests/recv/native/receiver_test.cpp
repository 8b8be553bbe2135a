#include "recv/native/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recv/recv_test_messages.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

using qel::test::eventually;
using qel::test::make_recv_context;
using qel::test::read_text_starting;
using qel::test::read_texts;
using qel::test::scripted_sender;
using qel::test::settings_for;

constexpr const char* version_text =
    "<qel_version text=\"3\" video=\"5\" audio=\"4\" sdk=\"5.5.1\" platform=\"LINUX\"/>";
constexpr const char* local_request =
    "<qel_enabled_streams video=\"true\" audio=\"true\" text=\"true\" zpn_skip_block=\"true\" "
    "zpn_short_dc=\"true\"/>";

// Every connection opens with the same messages in the same order: the version
// element (as message version 1), and once the sender has greeted, its name, quality
// and stream request, then the application's tally and connection metadata. The sender listens only once the
// tally and texts are set, so even the first connection must carry them.
TEST(RecvReceiver, ConnectTimeOrderAndTexts) {
    scripted_sender sender{scripted_sender::refusing{}};
    ASSERT_NE(sender.port(), 0);
    auto context = make_recv_context();
    receiver r(settings_for(sender.address(), "HOST (cam)"), "STUDIO (A&B <live>)", *context, {});
    r.set_tally(true, false);
    r.add_connection_metadata("<first one=\"1\"/>");
    r.add_connection_metadata("<second/>");
    r.add_connection_metadata("<qel_enabled_streams video=\"false\"/>");
    EXPECT_FALSE(r.is_connected());
    ASSERT_TRUE(sender.start_listening());

    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        auto peer = sender.accept_and_greet();
        ASSERT_TRUE(peer);
        auto first = peer->read_message();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->scrambled);
        EXPECT_EQ(first->header.version_number(), 1);
        EXPECT_EQ(qel::test::text_of(*first->message), version_text);
        const std::vector<std::string> expected{
            "<qel_identify name=\"STUDIO (A&amp;B &lt;live&gt;)\"/>",
            "<qel_video quality=\"high\"/>",
            local_request,
            "<qel_tally on_program=\"true\" on_preview=\"false\"/>",
            "<first one=\"1\"/>",
            "<second/>",
        };
        EXPECT_EQ(read_texts(*peer, expected.size()), expected);
        EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
        // A sender that announces a higher version gets it on later messages,
        // never on the version element.
        ASSERT_TRUE(peer->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>"));
        if (connection == 0) {
            ASSERT_TRUE(eventually([&] { return r.metadata_state().peer_version() == 3; }));
            r.send_metadata("<later/>", 0, true, false);
            auto later = peer->read_message();
            ASSERT_TRUE(later);
            EXPECT_EQ(later->header.version_number(), 3);
            EXPECT_EQ(qel::test::text_of(*later->message), "<later/>");
        }
        peer->close();
    }
}

// The receiver's own greeting goes ahead of the application's texts on every connection, however
// fast the application sends them, and no text of one connection goes out on the next.
TEST(RecvReceiver, TheApplicationsTextsFollowTheGreetingOnEveryConnection) {
    scripted_sender sender;
    auto context = make_recv_context();
    receiver r(settings_for(sender.address()), "VIEWER", *context, {});
    r.set_tally(true, false);
    r.add_connection_metadata("<stored/>");
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread application([&] {
        for (int n = 0; !stop.load(); ++n) {
            const std::string text = "<app n=\"" + std::to_string(n) + "\"/>";
            if (r.send_metadata(text.c_str(), 0, true, false)) ++sent;
        }
    });
    const std::vector<std::string> greeting{
        "<qel_identify name=\"VIEWER\"/>",
        "<qel_video quality=\"high\"/>",
        local_request,
        "<qel_tally on_program=\"true\" on_preview=\"false\"/>",
        "<stored/>",
    };
    int out_of_order = 0;
    std::string example;
    for (int connection = 0; connection < 40; ++connection) {
        auto peer = sender.accept_and_greet(20000);
        ASSERT_TRUE(peer) << "connection " << connection;
        const auto texts = read_texts(*peer, 1 + greeting.size());
        ASSERT_EQ(texts.size(), 1 + greeting.size());
        EXPECT_EQ(texts[0], version_text);
        if (std::vector<std::string>(texts.begin() + 1, texts.end()) != greeting) {
            ++out_of_order;
            for (const std::string& text : texts) example += text + "\n";
        }
        peer->close();
        ASSERT_TRUE(eventually([&] { return !r.is_connected(); }, std::chrono::seconds(20)));
    }
    stop.store(true);
    application.join();
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(out_of_order, 0) << example;
}

TEST(RecvReceiver, TextsWhileDisconnectedAreRefusedAndLost) {
    std::uint16_t port;
    {
        scripted_sender gone;
        port = gone.port();
    }
    auto context = make_recv_context();
    receiver r(settings_for("127.0.0.1:" + std::to_string(port)), "", *context, {});
    EXPECT_FALSE(r.send_metadata("<early/>", 0, true, false));
    EXPECT_FALSE(r.send_metadata("", 0, true, false));
    EXPECT_FALSE(r.send_metadata(nullptr, 0, true, false));
    // A decoder choice while disconnected changes nothing either.
    EXPECT_FALSE(r.send_metadata("<qel_video_codec type=\"software\"/>", 0, true, false));
    scripted_sender sender(8, port);
    auto peer = sender.accept_and_greet();
    ASSERT_TRUE(peer);
    // No display name: no identify element.
    const auto texts = read_texts(*peer, 4);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[1], "<qel_video quality=\"high\"/>");
    EXPECT_EQ(texts[3], "<qel_tally on_program=\"false\" on_preview=\"false\"/>");
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    r.send_metadata("<now/>", 0, true, false);
    EXPECT_EQ(read_texts(*peer, 1), std::vector<std::string>{"<now/>"});
}

// The application's texts that the library writes itself are swallowed, the
// decoder choice is read and never sent, and the same tally is sent once.
TEST(RecvReceiver, ApplicationTextsFilteredAndTallyOnce) {
    scripted_sender sender;
    auto context = make_recv_context();
    receiver r(settings_for(sender.address()), "", *context, {});
    auto peer = sender.accept_and_greet();
    ASSERT_TRUE(peer);
    read_texts(*peer, 4);
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));

    const char* swallowed[] = {
        "<qel_video quality=\"low\"/>",
        "<qel_enabled_streams video=\"false\"/>",
        "<qel_video_codec type=\"software hardware\"/>",
        "<qel_video_codec type=\"other\"/>",
        "<qel_video_codec kind=\"none\"/>",
        "<qel_video_codec type=\"soft",
    };
    for (const char* text : swallowed) EXPECT_TRUE(r.send_metadata(text, 0, true, false)) << text;
    EXPECT_TRUE(r.set_tally(true, true));
    EXPECT_TRUE(r.set_tally(true, true));
    r.add_connection_metadata("<qel_video quality=\"low\"/>");
    EXPECT_TRUE(r.send_metadata("<marker/>", 0, true, false));
    EXPECT_EQ(read_texts(*peer, 2),
              (std::vector<std::string>{"<qel_tally on_program=\"true\" on_preview=\"true\"/>", "<marker/>"}));
}

TEST(RecvReceiver, OutgoingQueueHoldsSixtyFour) {
    // The sender never reads: sends stall once the socket buffers fill, so the
    // queue fills behind them.
    scripted_sender sender;
    auto context = make_recv_context();
    receiver r(settings_for(sender.address()), "", *context, {});
    auto peer = sender.accept_and_greet();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    const std::string big = "<fill data=\"" + std::string(60000, 'x') + "\"/>";
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i) refused = !r.queue_metadata(big.c_str(), 0, false, false);
    EXPECT_TRUE(refused);
}

// The stream request, exactly, for each kind of receiver; the sender is on
// this machine, so transports are offered only where the loopback key allows.
TEST(RecvReceiver, StreamRequestTexts) {
    struct row {
        const char* what;
        std::string json;
        bool metadata_only;
        bool audio_only;
        std::int32_t passthrough;
        const char* expected;
    };
    const row rows[] = {
        {"local default", "", false, false, 0, local_request},
        {"metadata only", "", true, false, 0,
         "<qel_enabled_streams video=\"false\" audio=\"false\" text=\"true\" zpn_skip_block=\"true\" "
         "zpn_short_dc=\"true\"/>"},
        {"audio only", "", false, true, 0,
         "<qel_enabled_streams video=\"false\" audio=\"true\" text=\"true\" zpn_skip_block=\"true\" "
         "zpn_short_dc=\"true\"/>"},
        {"video pass-through", "", false, false, 3,
         "<qel_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>"},
        {"multi-TCP on loopback", R"("qel.tcp.recv.loopback": true, "qel.rudp.recv.enable": false)", false, false, 1,
         "<qel_enabled_streams video=\"true\" audio=\"true\" text=\"true\" video_tcp_port_v1=\"#\" "
         "audio_tcp_port_v1=\"#\"/>"},
        {"UDP unicast on loopback", R"("qel.unicast.recv.loopback": true, "qel.rudp.recv.enable": false)", false, false,
         1,
         "<qel_enabled_streams video=\"true\" audio=\"true\" text=\"true\" video_unicast_port_v2=\"#\" "
         "video_unicast_id_v2=\"#\" audio_unicast_port_v2=\"#\" audio_unicast_id_v2=\"#\"/>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_sender sender;
        auto context = make_recv_context(r.json);
        auto settings = settings_for(sender.address());
        settings.metadata_only = r.metadata_only;
        settings.audio_only = r.audio_only;
        settings.video_passthrough_level = r.passthrough;
        receiver rx(settings, "", *context, {});
        auto peer = sender.accept_and_greet();
        ASSERT_TRUE(peer);
        std::string request = read_text_starting(*peer, "<qel_enabled_streams ");
        // Ports and ids are drawn at run time: compare the shape.
        std::string shape;
        for (std::size_t i = 0; i < request.size(); ++i) {
            if (request[i] == '"' && i + 1 < request.size() &&
                std::isdigit(static_cast<unsigned char>(request[i + 1]))) {
                shape += "\"#\"";
                i = request.find('"', i + 1);
                continue;
            }
            shape += request[i];
        }
        EXPECT_EQ(shape, r.expected);
    }
}

// Choices that do not change send nothing; switching video off and on again
// offers fresh transports for video only.
TEST(RecvReceiver, ChangedChoicesOnly) {
    scripted_sender sender;
    auto context = make_recv_context(R"("qel.tcp.recv.loopback": true, "qel.rudp.recv.enable": false)");
    receiver r(settings_for(sender.address()), "", *context, {});
    auto peer = sender.accept_and_greet();
    ASSERT_TRUE(peer);
    const std::string full = read_text_starting(*peer, "<qel_enabled_streams ");
    EXPECT_NE(full.find("video_tcp_port_v1"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    read_texts(*peer, 1);  // the tally

    EXPECT_FALSE(r.set_enabled_streams({true, true, true}));
    EXPECT_TRUE(r.set_enabled_streams({false, true, true}));
    EXPECT_EQ(read_texts(*peer, 1), std::vector<std::string>{"<qel_enabled_streams video=\"false\" audio=\"true\" "
                                                             "text=\"true\" zpn_skip_block=\"true\" "
                                                             "zpn_short_dc=\"true\"/>"});
    EXPECT_TRUE(r.set_enabled_streams({true, true, true}));
    const auto again = read_texts(*peer, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("video_tcp_port_v1"), std::string::npos);
    EXPECT_EQ(again[0].find("audio_tcp_port_v1"), std::string::npos);
    EXPECT_NE(again[0], full);
}

// A closed port is tried again at once, a silent one after a pause; a sender
// that comes back is found again.
TEST(RecvReceiver, ReconnectsAfterTheSenderReturns) {
    auto sender = std::make_unique<scripted_sender>();
    const std::uint16_t port = sender->port();
    auto context = make_recv_context();
    receiver r(settings_for("127.0.0.1:" + std::to_string(port)), "", *context, {});
    auto peer = sender->accept_and_greet();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    sender.reset();
    peer->close();
    ASSERT_TRUE(eventually([&] { return !r.is_connected(); }));
    EXPECT_EQ(r.get_no_connections(), 0);

    // The same port again (the receiver keeps its address: it has no name).
    scripted_sender again(4, port);
    ASSERT_EQ(again.port(), port);
    auto back = again.accept_and_greet();
    ASSERT_TRUE(back);
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
}

// The sender's pictures by its connection, each stamped `first_stamp` plus its number (timecode)
// of 60ths of a second.
bool send_pictures(qel::test::raw_receiver& peer, std::int64_t first_stamp, const std::vector<int>& numbers) {
    static const std::vector<std::uint8_t> picture = test::zephrin_picture(qel::test::make_test_card(64, 32), 0);
    for (const int n : numbers) {
        test::video_fields v;
        v.timecode = n;
        v.timestamp = first_stamp + n * 166'667;
        test::item_ptr m = test::video_message(v, picture);
        m->finalize_header();
        if (!peer.send_bytes(qel::test::wire_bytes(*m))) return false;
    }
    return true;
}

// The numbers (timecodes) of the pictures captured until one numbered `last` came, or the bound.
std::vector<int> capture_until(receiver& r, int last) {
    std::vector<int> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((got.empty() || got.back() != last) && std::chrono::steady_clock::now() < end) {
        QELlib_video_frame_v2_t video{};
        if (r.capture_v3(&video, nullptr, nullptr, 100) != recv_frame_type_video) continue;
        got.push_back(static_cast<int>(video.timecode));
        r.free_video(&video);
    }
    return got;
}

// A picture older than one the application got is not handed on, whatever brings it: here a new
// connection to the same sender that brings again the last pictures the one before brought
// (a sender's queue resent), then newer ones.
TEST(RecvReceiver, NoPictureOlderThanOneCapturedComesAfterAReconnectionToTheSameSender) {
    auto sender = std::make_unique<scripted_sender>();
    const std::uint16_t port = sender->port();
    auto context = make_recv_context();
    receiver r(settings_for("127.0.0.1:" + std::to_string(port)), "", *context, {});
    auto peer = sender->accept_and_greet();
    ASSERT_TRUE(peer);
    constexpr std::int64_t first_stamp = 17'000'000'000'000'000;
    ASSERT_TRUE(send_pictures(*peer, first_stamp, {1, 2, 3}));
    const std::vector<int> first = capture_until(r, 3);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back(), 3);
    sender.reset();
    peer->close();
    ASSERT_TRUE(eventually([&] { return !r.is_connected(); }));

    scripted_sender again(4, port);
    ASSERT_EQ(again.port(), port);
    auto back = again.accept_and_greet();
    ASSERT_TRUE(back);
    ASSERT_TRUE(send_pictures(*back, first_stamp, {2, 3, 4, 5}));
    const std::vector<int> after = capture_until(r, 5);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), 5);
    for (const int n : after) EXPECT_GT(n, 3) << "picture " << n << " after picture 3";
}

// Given an address of this machine, the receiver contacts 127.0.0.1; a name
// with an address uses the address until it fails, then looks the name up.
TEST(RecvReceiver, AddressRewrittenAndNameLookedUpAfterFailure) {
    scripted_sender sender;
    auto context = make_recv_context();
    std::atomic<int> lookups{0};
    context->find_source = [&](std::string_view name, ::source_record& out) {
        ++lookups;
        if (strcasecmp(std::string(name).c_str(), "HOST (CAM)") != 0) return false;
        out.url_address = sender.address();
        return true;
    };
    std::uint16_t closed_port;
    {
        scripted_sender gone;
        closed_port = gone.port();
    }
    receiver r(settings_for("qel://127.0.0.5:" + std::to_string(closed_port), "host (cam)"), "", *context, {});
    auto peer = sender.accept_and_greet(5000, "HOST (CAM)");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(eventually([&] { return r.is_connected(); }));
    EXPECT_EQ(r.address_text(), sender.address());
    EXPECT_GT(lookups.load(), 0);
}

// The first metadata text the application gets within the time; empty when none came.
std::string next_text(receiver& r, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        metadata_frame metadata{};
        if (r.capture_v3(nullptr, nullptr, &metadata, 50) != recv_frame_type_metadata) continue;
        std::string text = metadata.data != nullptr ? metadata.data : "";
        r.free_metadata(&metadata);
        return text;
    }
    return {};
}

// A receiver that looks its source up by name takes nothing from a sender that greets it with
// another name (a listing out of date may point at a port another sender took since): it ends
// the connection, never counts it, and looks the name up again, which finds the right one.
// Nothing of the application's (tally, texts, stream request, not even the receiver's own name)
// reaches a sender before it has named itself as the source asked for.
TEST(RecvReceiver, ByNameTheSenderMustNameItselfAsTheSourceAskedFor) {
    scripted_sender other;
    scripted_sender own;
    auto context = make_recv_context();
    std::atomic<bool> moved{false};
    std::atomic<int> lookups{0};
    context->find_source = [&](std::string_view, ::source_record& out) {
        ++lookups;
        out.url_address = moved.load() ? own.address() : other.address();
        return true;
    };
    receiver r(settings_for("", "host (cam)"), "STUDIO (viewer)", *context, {});
    r.set_tally(true, false);
    r.add_connection_metadata("<private key=\"1\"/>");
    auto wrong = other.accept();
    ASSERT_TRUE(wrong);
    // The receiver waits for the greeting: only its version element has come meanwhile.
    EXPECT_EQ(read_texts(*wrong, 1), std::vector<std::string>{version_text});
    EXPECT_FALSE(wrong->read_message(300));
    ASSERT_TRUE(wrong->send_text(version_text, 1));
    ASSERT_TRUE(wrong->send_text("<qel_identify name=\"HOST (OTHER)\"/>", 1));
    ASSERT_TRUE(wrong->send_text("<hello from=\"other\"/>"));
    // Refused, having told it nothing more.
    EXPECT_TRUE(read_texts(*wrong, 1, 5000).empty());
    EXPECT_TRUE(wrong->wait_closed());
    EXPECT_EQ(r.get_no_connections(), 0);
    const int looked_up = lookups.load();
    moved.store(true);

    auto right = own.accept(20000);
    ASSERT_TRUE(right);
    EXPECT_GT(lookups.load(), looked_up);
    EXPECT_EQ(read_texts(*right, 1), std::vector<std::string>{version_text});
    ASSERT_TRUE(right->send_text(version_text, 1));
    ASSERT_TRUE(right->send_text("<qel_identify name=\"HOST (Cam)\"/>", 1));
    ASSERT_TRUE(right->send_text("<hello from=\"cam\"/>"));
    EXPECT_EQ(next_text(r), "<hello from=\"cam\"/>");
    EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
    const auto texts = read_texts(*right, 5);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "<qel_identify name=\"STUDIO (viewer)\"/>");
    EXPECT_TRUE(texts[2].starts_with("<qel_enabled_streams "));
    EXPECT_EQ(texts[3], "<qel_tally on_program=\"true\" on_preview=\"false\"/>");
    EXPECT_EQ(texts[4], "<private key=\"1\"/>");
}

// A listing that points at another sender does not hide the name's other listings: after a
// refusal the receiver tries them before the refused one again.
TEST(RecvReceiver, ByNameARefusedListingIsTriedAfterTheOthers) {
    scripted_sender other;
    scripted_sender own;
    auto context = make_recv_context();
    std::atomic<int> lookups{0};
    context->find_sources = [&](std::string_view name) {
        ++lookups;
        std::vector<::source_record> found(2);
        found[0].name = found[1].name = std::string(name);
        // The false listing sorts first.
        found[0].url_address = other.address();
        found[1].url_address = own.address();
        return found;
    };
    receiver r(settings_for("", "HOST (CAM)"), "", *context, {});
    auto wrong = other.accept_and_greet(5000, "HOST (OTHER)");
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->wait_closed());
    auto right = own.accept_and_greet(20000, "HOST (CAM)");
    ASSERT_TRUE(right);
    EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
    // And the false listing got one connection only.
    EXPECT_FALSE(other.accept(0));
}

// A listing where no sender answers any more (its sender stopped, or the listing is out of date)
// does not hide the name's other listings.
TEST(RecvReceiver, ByNameAListingNobodyAnswersAtIsTriedAfterTheOthers) {
    std::string closed;
    {
        scripted_sender gone;
        closed = gone.address();
    }
    scripted_sender own;
    auto context = make_recv_context();
    context->find_sources = [&](std::string_view name) {
        std::vector<::source_record> found(2);
        found[0].name = found[1].name = std::string(name);
        found[0].url_address = closed;
        found[1].url_address = own.address();
        return found;
    };
    receiver r(settings_for("", "HOST (CAM)"), "", *context, {});
    auto right = own.accept_and_greet(20000, "HOST (CAM)");
    ASSERT_TRUE(right);
    EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
}

// A sender that resets connections before it greets (as one does that already holds its bound of
// connections from the receiver's address) is tried again after a pause, not in a loop.
TEST(RecvReceiver, ASenderThatClosesBeforeGreetingIsTriedAgainAfterAPause) {
    scripted_sender sender;
    auto context = make_recv_context();
    receiver r(settings_for(sender.address()), "", *context, {});
    const auto start = std::chrono::steady_clock::now();
    int closed = 0;
    while (closed < 3) {
        auto peer = sender.accept(10000);
        ASSERT_TRUE(peer);
        peer->close();
        ++closed;
    }
    // Three connections: two pauses of a second at least between them. A busy machine can only
    // make this longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::nanoseconds(2 * receiver::pause_after_refusal_ns) - std::chrono::milliseconds(50));
    // Still trying: one that greets is taken.
    auto greeted = sender.accept_and_greet(10000);
    ASSERT_TRUE(greeted);
    EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
}

// What a greeting must hold before anything of the sender reaches the application: nothing
// for a receiver given only an address; the name asked for, first after the version element,
// for one given a name.
TEST(RecvReceiver, GreetingsAByNameReceiverRefuses) {
    struct row {
        const char* what;
        const char* name;  // the receiver's source name, "" for an address only
        std::vector<std::string> greeting;
        bool kept;
    };
    const std::string identify_other = "<qel_identify name=\"HOST (OTHER)\"/>";
    const row rows[] = {
        {"another name, by address", "", {version_text, identify_other}, true},
        {"no identify element", "HOST (CAM)", {version_text}, false},
        {"identify without a name", "HOST (CAM)", {version_text, "<qel_identify/>"}, false},
        {"the name only as part of another",
         "HOST (CAM)",
         {version_text, "<qel_identify name=\"HOST (CAM) 2\"/>"},
         false},
        {"the name, entities decoded", "A&B (CAM)", {version_text, "<qel_identify name=\"A&amp;B (CAM)\"/>"}, true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        scripted_sender sender;
        auto context = make_recv_context();
        context->find_source = [&](std::string_view, ::source_record& out) {
            out.url_address = sender.address();
            return true;
        };
        receiver r(settings_for(*c.name != '\0' ? "" : sender.address(), c.name), "", *context, {});
        auto peer = sender.accept();
        ASSERT_TRUE(peer);
        for (const std::string& text : c.greeting) ASSERT_TRUE(peer->send_text(text, 1));
        ASSERT_TRUE(peer->send_text("<hello/>"));
        if (c.kept) {
            EXPECT_EQ(next_text(r), "<hello/>");
            EXPECT_TRUE(eventually([&] { return r.get_no_connections() == 1; }));
        } else {
            EXPECT_TRUE(peer->wait_closed());
            EXPECT_EQ(r.get_no_connections(), 0);
        }
    }
}

TEST(RecvReceiver, ParseAddressForms) {
    auto context = make_recv_context();
    receiver r(settings_for(""), "", *context, {});
    struct row {
        const char* text;
        const char* expected;
    };
    const row rows[] = {
        {"qel://127.0.0.1:5961/", "127.0.0.1:5961"},
        {"127.9.9.9:80", "127.0.0.1:80"},
        {"qel://[::1]:5961", ""},
        {"qel://127.0.0.1:x", ""},
        // Ports read as everywhere else: out of range or with anything after the digits, refused.
        {"qel://127.0.0.1:65535", "127.0.0.1:65535"},
        {"qel://127.0.0.1:70000", ""},
        {"127.0.0.1:70000", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:12ab", ""},
        {"127.0.0.1:-1", ""},
        // Port 0: nothing to connect to.
        {"qel://127.0.0.1:0/", ""},
        {"127.0.0.1:0", ""},
        {"", ""},
        {"garbage", ""},
    };
    for (const auto& row : rows) {
        r.parse_address(row.text);
        EXPECT_EQ(r.address_text(), row.expected) << row.text;
    }
}

}  // namespace
}  // namespace qel::reference::recv
