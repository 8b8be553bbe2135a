/*
 * Runs receivers' texts through the value parsers and through a live connection, and checks what
 * reaches the connection's state, its host and its transports. The ReceiverText tests call the
 * parsers directly; the others join a raw_receiver to a connection over a loopback TCP pair,
 * mostly by way of session. There say sends a text followed by a marker and returns once the
 * marker took effect, so the checks after it read settled state without waiting. Where a message
 * should end the connection, or a transport is held half made, the tests wait for the close or for
 * the state itself instead.
 */
#include <arpa/inet.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/receiver_text.h"
#include "network/metadata_kind.h"
#include "send/send_fakes.h"

namespace qel::reference::send {
namespace {

using test::eventually;
using test::fake_host;
using test::fake_mode;
using test::fake_transports;
using test::raw_receiver;

// A version a.b.c becomes a * 10000 + b * 100 + c, with each part held to 0..99: "100.200.3" gives
// 99, 99 and 3, so 999903, and "-3.2.1" gives 0, 2 and 1, so 201. A part that is no number, or too
// large to read, ends the parse and the parts after it are dropped: "4.x.9" is 40000 and not
// 40009. Such a part is not capped either, which is why the row that starts with a huge number
// gives 0.
TEST(ReceiverText, SdkVersions) {
    const struct {
        const char* text;
        std::int32_t expected;
    } rows[] = {
        {"5.5.1", 50501},
        {"4", 40000},
        {"100.200.3", 999903},
        {"4.x.9", 40000},
        {"", 0},
        {"4.1.99", 40199},
        {"4.2", 40200},
        {"-3.2.1", 201},
        {"99999999999999999999999.1.1", 0},
        {"4.99999999999999999999999.1", 40000},
        {"x", 0},
    };
    // The quotes make the row with the empty text visible in a failure message.
    for (const auto& r : rows) EXPECT_EQ(sdk_version_value(r.text), r.expected) << '"' << r.text << '"';
}

// A value is false only when it is empty or a beginning of "false" in any case; "0" and "no"
// therefore count as true, and so does "falsey", which runs past the word. Quality works the same
// way with "high" (1) and "low" (0). The empty text begins both words and gives high, and a text
// that begins neither has no value, so the caller can leave its setting alone.
TEST(ReceiverText, TruthAndQualityValues) {
    for (const char* v : {"", "f", "FA", "false", "False"}) EXPECT_FALSE(truth_value(v)) << v;
    for (const char* v : {"true", "1", "0", "no", "falsey", "x"}) EXPECT_TRUE(truth_value(v)) << v;
    for (const char* v : {"", "h", "HIGH", "hi"}) EXPECT_EQ(quality_value(v), 1) << v;
    for (const char* v : {"l", "LoW", "low"}) EXPECT_EQ(quality_value(v), 0) << v;
    for (const char* v : {"lowest", "medium", "higher"}) EXPECT_FALSE(quality_value(v).has_value()) << v;
    // A port has to be the whole text, in decimal, from 1 to 65535. Anything else, even a trailing
    // space, gives 0, the same result as an offer of port 0.
    EXPECT_EQ(port_value("7000"), 7000);
    for (const char* v : {"0", "65536", "-1", "70 ", "0x10", ""}) EXPECT_EQ(port_value(v), 0) << v;
    // 4294967295 is the largest 32-bit value; one more must give no value rather than wrap round
    // to 0.
    EXPECT_EQ(uint32_value("4294967295"), 4294967295u);
    EXPECT_FALSE(uint32_value("4294967296").has_value());
}

// A connection on loopback with a raw receiver at the other end.
struct session {
    // Sends nothing itself, so the first text the connection reads is the test's own. That matters
    // for the test about a first element other than the version.
    explicit session(fake_mode mode = fake_mode::complete_true, send_transports enabled = {}) {
        host.transports = enabled;
        transports.mode = mode;
        auto [server_fd, client_fd] = test::loopback_tcp_pair();
        receiver = std::make_unique<raw_receiver>(client_fd);
        c = host.open(server_fd, &transports);
    }
    // Closing the receiver's end makes the connection finish, and the wait lets it do so before
    // the members it uses are destroyed.
    ~session() {
        receiver->close();
        host.wait_removed(1);
    }
    // Sends the text, then a tally change as a marker, and waits until the
    // marker was handled: everything before it has been read.
    bool say(const std::string& xml) {
        // Flipping the marker makes each call wait for a preview value the call before did not
        // leave; with a fixed value the second call would return before its text was read. The
        // marker names only on_preview, so the program tally stays free for tests to check, while
        // preview does not.
        marker = !marker;
        receiver->send_text(xml);
        receiver->send_text(std::string("<qel_tally on_preview=\"") + (marker ? "true" : "false") + "\"/>");
        return eventually([&] { return host.read(host.preview) == (marker ? 1 : 0); });
    }
    // Returns by value, so a result kept in a variable does not follow later messages.
    receiver_state state() { return c->state(); }

    fake_transports transports;  // outlives the host, which waits for its connections
    fake_host host;
    std::unique_ptr<raw_receiver> receiver;
    connection* c = nullptr;
    bool marker = false;
};

// The versions fall back to 1 because the connection has been given none. say sends two tallies,
// the test's and the marker, so the echoes are checked only as at least one.
TEST(ReceiverMessagesConcurrency, AFirstElementOtherThanVersionServesVersionsOneOneOne) {
    session s;
    ASSERT_TRUE(s.say("<qel_tally on_program=\"true\"/>"));
    std::int32_t v = 0, a = 0, m = 0;
    EXPECT_TRUE(s.c->receiver_versions(v, a, m));
    EXPECT_EQ(std::tie(v, a, m), std::make_tuple(1, 1, 1));
    EXPECT_GE(s.host.read(s.host.version_updates), 1);
    EXPECT_EQ(s.host.read(s.host.program), 1);
    EXPECT_GE(s.host.read(s.host.echoes), 1);
    EXPECT_TRUE(s.c->has_tally());
}

// Each attribute stands alone: "x" and a number too large for 32 bits leave video and audio at 5
// and 4, while text in the same message still moves from 3 to 2. The sdk attribute is absent from
// the second message and keeps its value too.
TEST(ReceiverMessagesConcurrency, VersionsThatDoNotParseKeepThePreviousValue) {
    session s;
    ASSERT_TRUE(s.say("<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"4.1.99\"/>"));
    ASSERT_TRUE(s.say("<qel_version video=\"x\" audio=\"99999999999\" text=\"2\"/>"));
    const receiver_state st = s.state();
    EXPECT_EQ(st.video_version, 5);
    EXPECT_EQ(st.audio_version, 4);
    EXPECT_EQ(st.metadata_version, 2);
    EXPECT_EQ(st.sdk_version, 40199);
    EXPECT_EQ(s.host.read(s.host.version_updates), 2) << "the first message and the text change";
}

TEST(ReceiverMessagesConcurrency, TransportChoice) {
    // Each offer has its own port and, where it has one, its own id, so a created transport's
    // configuration shows which offer it came from. The three addresses are there to be ignored.
    const std::string every_offer =
        "<qel_enabled_streams video=\"true\" video_unicast_port_v2=\"6001\" video_unicast_id_v2=\"11\" "
        "video_tcp_port_v1=\"6002\" video_quic_port_v1=\"6003\" video_quic_id_v1=\"13\" "
        "address=\"10.9.9.9\" video_address=\"10.9.9.9\" ip=\"10.9.9.9\"/>";
    // After the first member, the order is UDP unicast, multi-TCP, QUIC, as the rows below show by
    // switching them off in turn.
    const send_transports all{false, true, true, true};
    struct row {
        const char* name;
        std::string xml;
        send_transports enabled;
        fake_mode quic_mode;
        transport_slot slot;  // slot_count: none
        bool tcp, unicast, quic;
    };
    // With everything on offer QUIC is preferred, then multi-TCP, then UDP unicast. That order
    // applies only to what is switched on and offered in full: once QUIC has been chosen and
    // fails, the stream goes to the control connection although a multi-TCP offer is there. A row
    // with slot_count and three false flags means the control connection.
    const row rows[] = {
        {"every offer: QUIC", every_offer, all, fake_mode::complete_true, slot_video_quic, false, false, true},
        {"QUIC fails: the control connection, not multi-TCP", every_offer, all, fake_mode::fail_to_start, slot_count,
         false, false, false},
        {"QUIC switched off: multi-TCP",
         every_offer,
         {false, true, true, false},
         fake_mode::complete_true,
         slot_video_tcp,
         true,
         false,
         false},
        {"only UDP unicast on",
         every_offer,
         {false, true, false, false},
         fake_mode::complete_true,
         slot_video_udp,
         false,
         true,
         false},
        {"TCP port 0: the control connection", "<qel_enabled_streams video=\"true\" video_tcp_port_v1=\"0\"/>", all,
         fake_mode::complete_true, slot_count, false, false, false},
        {"UDP offer without its id", "<qel_enabled_streams video=\"true\" video_unicast_port_v2=\"6001\"/>", all,
         fake_mode::complete_true, slot_count, false, false, false},
    };
    for (const auto& r : rows) {
        session s(fake_mode::complete_true, r.enabled);
        // Setting this after the session is built is early enough, since a transport is made only
        // when a text asks for streams.
        s.transports.quic_mode = r.quic_mode;
        ASSERT_TRUE(s.say(r.xml)) << r.name;
        ASSERT_TRUE(s.say(r.xml)) << r.name;  // the same again changes nothing
        const receiver_state st = s.state();
        EXPECT_TRUE(st.video_enabled) << r.name;
        EXPECT_EQ(st.video_tcp, r.tcp) << r.name;
        EXPECT_EQ(st.video_unicast, r.unicast) << r.name;
        EXPECT_EQ(st.video_quic, r.quic) << r.name;
        // slot_count is never reached by the loop, so a row that has it requires every slot to be
        // empty.
        for (int slot = 0; slot < slot_count; ++slot)
            EXPECT_EQ(s.c->slot_occupied(static_cast<transport_slot>(slot)), slot == r.slot) << r.name << " " << slot;
        const auto created = s.transports.created();
        // One at most although the text came twice; rows that stay on the control connection may
        // have none.
        EXPECT_LE(created.size(), 1u) << r.name;
        for (const auto& config : created) {
            EXPECT_EQ(config.address, htonl(INADDR_LOOPBACK)) << r.name << ": only ever the control peer's address";
            const int expected_port = config.kind == transport_kind::quic          ? 6003
                                      : config.kind == transport_kind::udp_unicast ? 6001
                                                                                   : 6002;
            // Multi-TCP offers carry no id, so 0 is expected there.
            const std::uint32_t expected_id = config.kind == transport_kind::quic          ? 13
                                              : config.kind == transport_kind::udp_unicast ? 11
                                                                                           : 0;
            EXPECT_EQ(config.port, expected_port) << r.name;
            EXPECT_EQ(config.id, expected_id) << r.name;
        }
        // Both stay at one after the repeated text: the receiver is not counted again and no
        // second resend is asked for.
        EXPECT_EQ(s.host.read(s.host.counts)[count_high_video], 1) << r.name;
        EXPECT_EQ(s.host.read(s.host.resends).size(), 1u) << r.name;
    }
}

// A receiver that asks for video and audio by QUIC is counted at once, while the QUIC handshake
// may still take its time; the handshake is told the control connection's round trip. When the
// video's handshake fails, the audio's, to the same server, is not tried for as long again: both
// streams take the control connection.
TEST(ReceiverMessagesConcurrency, QuicStreamsAreCountedWhileMadeAndFallBackTogether) {
    // Both streams name the same port, so only the ids tell them apart; the media check further
    // down relies on 14 being audio.
    const std::string both =
        "<qel_enabled_streams video=\"true\" video_quic_port_v1=\"6003\" video_quic_id_v1=\"13\" audio=\"true\" "
        "audio_quic_port_v1=\"6003\" audio_quic_id_v1=\"14\"/>";
    for (const fake_mode quic : {fake_mode::complete_true, fake_mode::fail_to_start}) {
        const bool comes_up = quic == fake_mode::complete_true;
        const std::string name = comes_up ? "QUIC comes up: " : "QUIC fails: ";
        fake_transports transports;  // outlives the host, which waits for its connections
        transports.quic_mode = quic;
        // Has to be set before the text is sent, or the handshake could be over before the counts
        // are read.
        transports.hold_quic_creation = true;
        fake_host host;
        host.transports = {false, true, true, true};
        auto [server_fd, client_fd] = test::loopback_tcp_pair();
        raw_receiver receiver(client_fd);
        connection* c = host.open(server_fd, &transports);
        ASSERT_NE(c, nullptr);
        // Sent without a marker to wait for, because the counts are to be read while the transport
        // is still being made.
        receiver.send_text(both);
        ASSERT_TRUE(eventually([&] { return transports.creating.load() == 1; })) << name;
        const auto counts = host.read(host.counts);
        EXPECT_EQ(counts[count_high_video], 1) << name << "the receiver is counted while its transport is made";
        EXPECT_EQ(counts[count_audio], 1) << name;
        transports.open_creation();
        const transport_slot last = comes_up ? slot_audio_quic : slot_count;
        // Audio comes after video, so its slot being filled means both are up. On failure no slot
        // fills, and the wait is for both QUIC flags to be down.
        ASSERT_TRUE(eventually([&] {
            const receiver_state st = c->state();
            return comes_up ? c->slot_occupied(slot_audio_quic) : !st.video_quic && !st.audio_quic;
        })) << name;
        const auto created = transports.created();
        ASSERT_EQ(created.size(), comes_up ? 2u : 1u) << name << "no second handshake after a failed one";
        for (const auto& config : created) {
            EXPECT_GT(config.round_trip.count(), 0) << name << "the control connection's round trip";
            EXPECT_LT(config.round_trip.count(), 1000000) << name;
            // A stalled receiver's audio is kept for a while, its video only newest first.
            EXPECT_EQ(config.media, config.id == 14 ? transport_media::audio : transport_media::video) << name;
        }
        EXPECT_EQ(c->slot_occupied(slot_video_quic), comes_up) << name;
        EXPECT_EQ(c->slot_occupied(slot_audio_quic), last == slot_audio_quic) << name;
        // Compared with the copy taken during the handshake: falling back to the control
        // connection must neither count the receiver twice nor drop it.
        EXPECT_EQ(host.read(host.counts), counts) << name << "the counts stay";
        receiver.close();
        ASSERT_TRUE(host.wait_removed(1)) << name;
    }
}

// Video and audio choose separately: here video takes multi-TCP and audio, which offers only UDP,
// takes unicast. Turning both off must empty the slots, bring all six counts to zero and clear the
// key-frame and resend flags that turning video on had set.
TEST(ReceiverMessagesConcurrency, TurningStreamsOffRemovesTheirTransportsAndCounts) {
    session s(fake_mode::complete_true, {false, true, true, false});
    ASSERT_TRUE(
        s.say("<qel_enabled_streams video=\"true\" video_tcp_port_v1=\"6002\" audio=\"true\" "
              "audio_unicast_port_v2=\"6004\" audio_unicast_id_v2=\"3\"/>"));
    EXPECT_TRUE(s.c->slot_occupied(slot_video_tcp));
    EXPECT_TRUE(s.c->slot_occupied(slot_audio_udp));
    EXPECT_EQ(s.host.read(s.host.counts)[count_audio], 1);
    ASSERT_TRUE(s.say("<qel_enabled_streams video=\"false\" audio=\"false\"/>"));
    EXPECT_FALSE(s.c->slot_occupied(slot_video_tcp));
    EXPECT_FALSE(s.c->slot_occupied(slot_audio_udp));
    EXPECT_EQ(s.host.read(s.host.counts), (std::array<std::int32_t, 6>{}));
    const receiver_state st = s.state();
    EXPECT_FALSE(st.video_tcp || st.audio_unicast || st.keyframe_required || st.resend_requested);
}

TEST(ReceiverMessagesConcurrency, QualityAndKeyFrameRequests) {
    session s;
    // With video off the quality is only remembered and nothing is counted. The timestamp does not
    // fit in 32 bits, so a narrower type would show here.
    ASSERT_TRUE(s.say("<qel_video quality=\"low\" quality_timestamp=\"1234567890123\"/>"));
    EXPECT_EQ(s.state().quality, video_quality::low);
    EXPECT_EQ(s.state().quality_timestamp, 1234567890123);
    EXPECT_EQ(s.host.read(s.host.counts), (std::array<std::int32_t, 6>{}));

    // The attribute's presence is the request; its value may be empty.
    ASSERT_TRUE(s.say("<qel_video request_keyframe=\"\"/>"));
    EXPECT_EQ(s.host.keyframe_requests.load(), 1) << "video off: straight to the server";
    EXPECT_TRUE(s.host.read(s.host.resends).empty());

    // The receiver is counted under the low quality it chose while video was off.
    ASSERT_TRUE(s.say("<qel_enabled_streams video=\"true\"/>"));
    EXPECT_EQ(s.host.read(s.host.counts)[count_low_video], 1);
    EXPECT_EQ(s.host.read(s.host.counts)[count_high_video], 0);
    receiver_state st = s.state();
    EXPECT_TRUE(st.keyframe_required && st.resend_requested);

    ASSERT_TRUE(s.say("<qel_video quality=\"HIGH\"/>"));
    EXPECT_EQ(s.host.read(s.host.counts)[count_low_video], 0);
    EXPECT_EQ(s.host.read(s.host.counts)[count_high_video], 1);

    // "medium" is no quality, so it changes nothing and asks for no resend of its own; the
    // key-frame request in the same element still counts. As video is on, it becomes a resend and
    // the host's direct counter stays at 1.
    ASSERT_TRUE(s.say("<qel_video request_keyframe=\"1\" quality=\"medium\"/>"));
    EXPECT_EQ(s.host.keyframe_requests.load(), 1);
    EXPECT_EQ(s.host.read(s.host.resends).size(), 3u) << "video on, quality change, key-frame request";
    // Starts as low so that finding high proves the call wrote it.
    video_quality quality = video_quality::low;
    EXPECT_TRUE(s.c->pending_keyframe_request(quality));
    EXPECT_EQ(quality, video_quality::high);
    EXPECT_TRUE(s.c->needs_resend());
}

TEST(ReceiverMessagesConcurrency, TextsThatAreNotTheLibrarysOwnGoToTheApplication) {
    session s;
    ASSERT_TRUE(s.say("<zub_ptz_zoom value=\"0.5\"/>"));
    ASSERT_TRUE(s.say("<qel_kvm x=\"1\"/>"));
    ASSERT_TRUE(s.say("<qel_identify name=\"r\"/>"));
    ASSERT_TRUE(s.say("<qel_ quality=\"low\" request_keyframe=\"\"/>"));  // whole names only
    // Does not parse as an element, so it is missing from the expected list, as are the tally
    // markers that say adds.
    ASSERT_TRUE(s.say("plain text"));
    const std::vector<std::string> expected{"<zub_ptz_zoom value=\"0.5\"/>", "<qel_kvm x=\"1\"/>",
                                            "<qel_identify name=\"r\"/>",
                                            "<qel_ quality=\"low\" request_keyframe=\"\"/>"};
    EXPECT_EQ(s.host.read(s.host.forwarded), expected);
    EXPECT_TRUE(is_internal_metadata("<qel_identify name=\"r\"/>")) << "kept from the application further up";
    EXPECT_EQ(s.state().quality, video_quality::high);
    EXPECT_EQ(s.host.keyframe_requests.load(), 0);
}

// Builds a bare 12-byte header (2 + 2 + 4 + 4) with no body after it. The values are not checked,
// so tests can build headers that must be refused.
std::vector<std::uint8_t> header_bytes(std::uint16_t version, std::uint16_t type, std::uint32_t info,
                                       std::uint32_t payload) {
    std::vector<std::uint8_t> out(12);
    buffer_item_header{version, type, info, payload}.to_bytes(out.data());
    return out;
}

// Messages the sender drops while keeping the connection.
TEST(ReceiverMessagesConcurrency, HostileMessagesThatAreDropped) {
    session s;
    // A text without its NUL: read up to the payload size, no further.
    {
        auto m = test::make_text_message("<qel_tally on_program=\"true\"/>");
        // Takes the last byte, the NUL, out of the payload. The tally must still be applied, which
        // the wait below sees without a marker.
        m->set_payload_size(m->payload_size(0) - 1);
        m->finalize_header();
        s.receiver->send_bytes(test::wire_bytes(*m));
        EXPECT_TRUE(eventually([&] { return s.host.read(s.host.program) == 1; }));
    }
    // Nesting far beyond what the parser is allowed to recurse into.
    std::string deep;
    // 100000 elements of 3 bytes make about 300 KB, well below the 16 MiB payload limit, so the
    // text reaches the parser instead of being refused by its header.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    ASSERT_TRUE(s.say(deep));
    // Unscrambled, and a version the sender does not know.
    {
        auto m = test::make_text_message("<qel_tally on_program=\"false\"/>");
        s.receiver->send_bytes(test::wire_bytes(*m));
    }
    // Also a wait: once its marker is handled, the unscrambled message before it has been read.
    // The "<broken" text does the same for the message of version 4, so an unchanged program tally
    // at the end means ignored and not merely late.
    ASSERT_TRUE(s.say("x"));
    s.receiver->send_bytes(test::text_wire("<qel_tally on_program=\"false\"/>", 4));
    ASSERT_TRUE(s.say("<broken"));
    EXPECT_EQ(s.host.read(s.host.program), 1) << "neither changed the tally";
    EXPECT_TRUE(s.c->is_open());
    EXPECT_TRUE(s.host.read(s.host.forwarded).empty()) << "texts that do not parse are not forwarded";
}

// Headers that end the connection; nothing is allocated for them.
TEST(ReceiverMessagesConcurrency, HostileHeadersEndTheConnection) {
    // The first five rows each spoil one field of a header that is otherwise acceptable. The HTTP
    // rows are exactly 12 characters, so the connection has a whole header to judge and does not
    // wait for more.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } rows[] = {
        {"type 0", header_bytes(0x8003, 0, 8, 10)},
        {"version 0", header_bytes(0x8000, 2, 8, 10)},
        {"info size 7", header_bytes(0x8003, 2, 7, 10)},
        {"info size 1025", header_bytes(0x8003, 2, 1025, 10)},
        {"payload 16 MiB + 1", header_bytes(0x8003, 2, 8, 16 * 1024 * 1024 + 1)},
        {"GET", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}},
        {"POST", {'P', 'O', 'S', 'T', ' ', '/', 'x', ' ', 'H', 'T', 'T', 'P'}},
    };
    for (const auto& r : rows) {
        session s;
        // Shows that the connection worked until the bad header, so the close that follows is due
        // to that header.
        ASSERT_TRUE(s.say("<qel_version video=\"5\"/>")) << r.name;
        s.receiver->send_bytes(r.bytes);
        EXPECT_TRUE(s.receiver->wait_closed()) << r.name;
        EXPECT_TRUE(s.host.wait_removed(1)) << r.name;
    }
    // The largest acceptable payload is read whole.
    session s;
    std::string text = "<zub_x v=\"";
    // The payload counts the NUL: 10 characters before the filling, 3 after it and the NUL leave
    // 16777216 - 10 - 4 = 16777202 letters, which makes exactly 16 MiB.
    text.append(16 * 1024 * 1024 - text.size() - 4, 'a');
    text += "\"/>";
    ASSERT_TRUE(s.say(text));
    EXPECT_EQ(s.host.read(s.host.forwarded).size(), 1u);
}

// Random damage to valid messages: the sender neither crashes nor hangs, and
// a fresh connection always works.
TEST(ReceiverMessagesConcurrency, RandomlyDamagedMessages) {
    // The seed is fixed, but a round that stops early draws fewer numbers, so later rounds can see
    // different damage from one run to the next.
    std::mt19937 random(2026);
    const std::vector<std::string> texts{"<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>",
                                         "<qel_enabled_streams video=\"true\" audio=\"true\" text=\"false\"/>",
                                         "<qel_video quality=\"low\" request_keyframe=\"\"/>",
                                         "<qel_tally on_program=\"true\" on_preview=\"false\"/>",
                                         "<zub_ptz_zoom value=\"0.5\"><a b='1'/></zub_ptz_zoom>"};
    int messages = 0;
    for (int round = 0; round < 40; ++round) {
        session s;
        for (int i = 0; i < 60; ++i, ++messages) {
            auto bytes = test::text_wire(texts[random() % texts.size()]);
            // Zero to three bit flips, so some messages stay whole and valid ones are mixed with
            // damaged ones.
            const int damage = static_cast<int>(random() % 4);
            for (int d = 0; d < damage; ++d)
                bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            // Cuts the message to anything from nothing to one byte short. The next message's
            // bytes then land inside the unfinished one, which puts the reader out of step.
            if (random() % 8 == 0) bytes.resize(random() % bytes.size());
            // Leaving here skips the loop's increment, so a message that could not be sent is not
            // counted.
            if (!s.receiver->send_bytes(bytes)) break;
        }
        // The connection may be waiting for the rest of a cut message; the close must end that
        // wait as well.
        s.receiver->close();
        EXPECT_TRUE(s.host.wait_removed(1));
    }
    // How many a round gets out depends on when the sender drops the connection over a damaged
    // header (on a loaded machine it reads later): only that rounds went past their first message.
    EXPECT_GT(messages, 40);
    session fresh;
    EXPECT_TRUE(fresh.say("<qel_tally on_program=\"true\"/>"));
    // The forty damaged connections are gone by now, so any send item they failed to release would
    // still be counted here.
    EXPECT_EQ(outstanding_send_items(), 0);
}

}  // namespace
}  // namespace qel::reference::send
