/*
 * Checks how one message of a pack is picked for a receiver and turned into the bytes sent to it.
 * A table drives select_message with a receiver's state, the sender's transports and a force flag,
 * then looks at the chosen message, its transport and the flags the call leaves behind in the
 * state. The later tests pass the selection on to prepare_item and join the item's ranges into one
 * run of bytes, to show that version, quality and scrambling are applied per receiver while the
 * shared message stays unchanged. Messages are reference counted, so several tests end by checking
 * that the counts return to where they began.
 */
#include "send/server/selection.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/info_header.h"
#include "network/scramble.h"
#include "support/test_receiver.h"

namespace qel::reference::send {
namespace {

// Puts the first letter in the lowest byte: "ZPN2" gives 0x324E505A, with 'Z' (0x5A) lowest and
// '2' (0x32) highest. The parameter is a reference to an array of five, so a literal that isn't
// exactly four letters and its terminator doesn't compile.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
    return static_cast<std::uint32_t>(c[0]) | static_cast<std::uint32_t>(c[1]) << 8 |
           static_cast<std::uint32_t>(c[2]) << 16 | static_cast<std::uint32_t>(c[3]) << 24;
}

// Static storage, so the part list in make_message can point here without the bytes going away.
// The 59 elements after the first five are zero.
std::uint8_t payload_bytes[64] = {1, 2, 3, 4, 5};

// A message of one pack slot by code: 'k' Zephrin key frame, 'd' Zephrin frame
// that is not a key frame, 'H'/'h' H.264 key/other, 'E'/'e' HEVC key/other,
// 'a' "fowt" audio, 'c' compressed audio, 'o' optional metadata (flag0), 'q'
// the library's own metadata.
buffer_item* make_message(char code) {
    // The starting values already describe 'k', so its case only breaks and the others set just
    // what differs. flag1 marks the compressed formats (H264, HEVC, Opus), flag2 is cleared for
    // frames that are not key frames, and flag0 is cleared for 'q' alone.
    std::uint16_t type = message_video;
    std::uint32_t code4 = fourcc("ZPN2");
    bool flag1 = false, flag2 = true, flag0 = true;
    switch (code) {
        case 'k':
            break;
        case 'd':
            flag2 = false;
            break;
        case 'H':
            code4 = fourcc("H264"), flag1 = true;
            break;
        case 'h':
            code4 = fourcc("H264"), flag1 = true, flag2 = false;
            break;
        case 'E':
            code4 = fourcc("HEVC"), flag1 = true;
            break;
        case 'e':
            code4 = fourcc("HEVC"), flag1 = true, flag2 = false;
            break;
        case 'a':
            type = message_audio, code4 = fourcc("fowt");
            break;
        case 'c':
            type = message_audio, code4 = fourcc("Opus"), flag1 = true;
            break;
        case 'o':
            type = message_metadata;
            break;
        case 'q':
            type = message_metadata, flag0 = false;
            break;
        // '-' ends here and becomes an empty slot. So does any unlisted code, which means a
        // mistyped letter in a row quietly tests an empty slot.
        default:
            return nullptr;
    }
    const part_list parts{{payload_bytes, sizeof payload_bytes}};
    buffer_item* m = buffer_item::make_with_parts(type, 0, 0, parts, nullptr, flag1, flag2, flag0);
    // The code goes into the first four info bytes, which is where selection has to find the
    // format. Metadata is built without one, so nothing is written for it.
    if (type != message_metadata) std::memcpy(m->info_data(), &code4, 4);
    return m;
}

// One case of the choice table: what the pack holds, how the receiver and sender are set up, and
// what select_message must return and leave in the state.
struct row {
    const char* name;
    std::uint16_t kind;
    const char* slots;  // four codes, '-' for an empty slot
    std::function<void(receiver_state&, send_transports&)> setup;
    bool force;
    int expected;  // slot index, -1 nothing, 9 the placeholder
    // Compared only when a message is chosen, so in rows that expect nothing the value has no
    // effect.
    item_transport transport;
    // Checked in every row, audio and metadata included. A row that expects nothing still has to
    // say whether the wait for a key frame goes on.
    bool keyframe_required_after;
};

constexpr int nothing = -1;
// Lies outside the slot indexes 0 to 3, so it can't be taken for a slot.
constexpr int placeholder = 9;

// The baseline for video rows. The SDK version is written as major * 10000 + minor * 100 + patch,
// as the rows show with 40199 for 4.1.99, so 50501 is 5.5.1, above the 4.2.0 from which HEVC
// passes.
void video_on(receiver_state& s, send_transports&) {
    s.video_enabled = true;
    s.video_version = 5;
    s.sdk_version = 50501;
}
// Runs video_on first so that the row's own change wins, for example lowering video_version from 5
// to 2. The function is captured by value because the returned lambda outlives this call.
auto video_on_and(std::function<void(receiver_state&, send_transports&)> more) {
    return [more](receiver_state& s, send_transports& t) {
        video_on(s, t);
        more(s, t);
    };
}
void audio_on(receiver_state& s, send_transports&) {
    s.audio_enabled = true;
    s.audio_version = 4;
}

// Each row gets a fresh pack, state and placeholder, so rows don't affect one another and can be
// added in any order. Take the row for an HEVC key frame to 4.1.99: video_on sets 50501, the row
// lowers it to 40199, slot 0 holds 'E', and the message returned must be the placeholder instead
// of slot 0.
TEST(Selection, ChoiceTable) {
    const row rows[] = {
        {"delta frames while a key frame is due give nothing", message_video, "-d--",
         video_on_and([](auto& s, auto&) { s.keyframe_required = true; }), false, nothing, item_transport::control,
         true},
        {"the key frame goes and ends the wait", message_video, "k---",
         video_on_and([](auto& s, auto&) { s.keyframe_required = true; }), false, 0, item_transport::control, false},
        {"the delta frame when nothing is due", message_video, "-d--", video_on, false, 1, item_transport::control,
         false},
        {"low quality takes the low pair", message_video, "k-k-",
         video_on_and([](auto& s, auto&) { s.quality = video_quality::low; }), false, 2, item_transport::control,
         false},
        {"video disabled", message_video, "k---", [](auto&, auto&) {}, false, nothing, item_transport::control, false},
        {"multicast receiver gets no item and keeps waiting", message_video, "k---",
         video_on_and([](auto& s, auto& t) { s.video_multicast = t.multicast = s.keyframe_required = true; }), false,
         nothing, item_transport::control, true},
        {"video version 2 gets nothing", message_video, "k---",
         video_on_and([](auto& s, auto&) { s.video_version = 2, s.keyframe_required = true; }), false, nothing,
         item_transport::control, true},
        {"H264 to version 4 is withheld and ends the wait", message_video, "H---",
         video_on_and([](auto& s, auto&) { s.video_version = 4, s.keyframe_required = true; }), false, nothing,
         item_transport::control, false},
        {"H264 to version 5", message_video, "H---", video_on, false, 0, item_transport::control, false},
        {"forced to version 5 gives nothing and keeps the wait", message_video, "k---",
         video_on_and([](auto& s, auto&) { s.keyframe_required = true; }), true, nothing, item_transport::control,
         true},
        {"forced to version 3 goes on the control connection whatever was chosen", message_video, "k---",
         video_on_and([](auto& s, auto& t) { s.video_version = 3, s.video_tcp = t.tcp = true; }), true, 0,
         item_transport::control, false},
        {"HEVC key frame to 4.1.99 becomes the placeholder", message_video, "E---",
         video_on_and([](auto& s, auto&) { s.sdk_version = 40199; }), false, placeholder, item_transport::control,
         false},
        {"HEVC other frame to 4.1.99 is withheld", message_video, "-e--",
         video_on_and([](auto& s, auto&) { s.sdk_version = 40199; }), false, nothing, item_transport::control, false},
        {"HEVC to 4.2.0 passes", message_video, "-e--", video_on_and([](auto& s, auto&) { s.sdk_version = 40200; }),
         false, 1, item_transport::control, false},
        {"H264 is not replaced for old receivers", message_video, "H---",
         video_on_and([](auto& s, auto&) { s.sdk_version = 0; }), false, 0, item_transport::control, false},
        {"UDP unicast", message_video, "k---",
         video_on_and([](auto& s, auto& t) { s.video_unicast = t.unicast = true; }), false, 0,
         item_transport::udp_unicast, false},
        {"multi-TCP", message_video, "k---", video_on_and([](auto& s, auto& t) { s.video_tcp = t.tcp = true; }), false,
         0, item_transport::multi_tcp, false},
        {"QUIC", message_video, "k---", video_on_and([](auto& s, auto& t) { s.video_quic = t.rudp = true; }), false, 0,
         item_transport::quic, false},
        {"an offer the sender has switched off falls back to the control connection", message_video, "k---",
         video_on_and([](auto& s, auto&) { s.video_tcp = s.video_quic = s.video_unicast = true; }), false, 0,
         item_transport::control, false},
        {"audio disabled", message_audio, "a---", [](auto&, auto&) {}, false, nothing, item_transport::control, false},
        {"audio version 1 is dropped", message_audio, "a---",
         [](auto& s, auto& t) { audio_on(s, t), s.audio_version = 1; }, false, nothing, item_transport::control, false},
        {"compressed audio to version 3 is dropped", message_audio, "c---",
         [](auto& s, auto& t) { audio_on(s, t), s.audio_version = 3; }, false, nothing, item_transport::control, false},
        {"compressed audio to version 4", message_audio, "c---", audio_on, false, 0, item_transport::control, false},
        {"audio version 2 takes fowt", message_audio, "a---",
         [](auto& s, auto& t) { audio_on(s, t), s.audio_version = 2; }, false, 0, item_transport::control, false},
        {"audio by multicast gives no item", message_audio, "a---",
         [](auto& s, auto& t) { audio_on(s, t), s.audio_multicast = t.multicast = true; }, false, nothing,
         item_transport::control, false},
        {"audio by multi-TCP", message_audio, "a---",
         [](auto& s, auto& t) { audio_on(s, t), s.audio_tcp = t.tcp = true; }, false, 0, item_transport::multi_tcp,
         false},
        {"application metadata to a receiver without text", message_metadata, "o---",
         [](auto& s, auto&) { s.metadata_enabled = false; }, false, nothing, item_transport::control, false},
        {"the library's own text still goes", message_metadata, "q---",
         [](auto& s, auto&) { s.metadata_enabled = false; }, false, 0, item_transport::control, false},
        {"metadata ignores the stream transports", message_metadata, "o---",
         [](auto& s, auto& t) { s.video_tcp = s.audio_tcp = t.tcp = true; }, false, 0, item_transport::control, false},
    };
    for (const auto& r : rows) {
        buffer_pack pack(r.kind);
        for (int i = 0; i < 4; ++i) pack.items[i] = message_ref::adopt(make_message(r.slots[i]));
        // Held through a raw pointer with one reference of its own, which the release at the end
        // of the loop gives back. The callback shares it, so a selection that returns it holds a
        // second reference.
        buffer_item* placeholder_frame = make_message('k');
        receiver_state state;
        send_transports transports;
        r.setup(state, transports);
        // Set after the row's setup, so every row starts with a request pending whatever its setup
        // did.
        state.resend_requested = true;
        // Read before the call, since select_message may change the state it is given.
        const bool video_enabled = state.video_enabled;
        bool asked_high = false;
        // The callback stands for the source of placeholder frames and records which quality was
        // asked for.
        selection chosen = select_message(pack, state, transports, r.force, [&](bool high) {
            asked_high = high;
            return message_ref::share(placeholder_frame);
        });

        const buffer_item* expected = r.expected == nothing       ? nullptr
                                      : r.expected == placeholder ? placeholder_frame
                                                                  : pack.items[r.expected].get();
        // Compares addresses, not contents: two 'k' messages hold the same bytes, so only identity
        // tells slot 0 from slot 2 or from the placeholder.
        EXPECT_EQ(chosen.message.get(), expected) << r.name;
        if (chosen.message) {
            EXPECT_EQ(chosen.transport, r.transport) << r.name;
        }
        EXPECT_EQ(state.keyframe_required, r.keyframe_required_after) << r.name;
        // Selecting video for a receiver with video enabled uses up the resend request even when
        // no message comes out, as in the multicast and version 2 rows. Rows with video disabled,
        // or of another kind, make no claim about it.
        if (r.kind == message_video && video_enabled) {
            EXPECT_FALSE(state.resend_requested) << r.name;
        }
        // The placeholder row leaves the quality at its default, so the high form must be
        // requested.
        if (r.expected == placeholder) {
            EXPECT_TRUE(asked_high) << r.name;
        }
        // The selection has to let go first; otherwise the count below would be 2 in the row that
        // returns the placeholder.
        chosen.message.reset();
        EXPECT_EQ(placeholder_frame->reference_count(), 1) << r.name;
        placeholder_frame->release();
    }
}

TEST(Selection, VideoCarriesTheReceiversQualityAndTimestamp) {
    buffer_pack pack(message_video);
    pack.items[2] = message_ref::adopt(make_message('k'));
    video_info info;
    info.fourcc = fourcc("ZPN2");
    info.metadata = "<x/>";
    // The info size leaves room for the 4 characters of "<x/>", so the metadata can be checked
    // after the receiver's quality has been written beside it.
    buffer_item* m = buffer_item::make(message_video, 5, video_info_size(4), 16, 0, true);
    ASSERT_TRUE(write_video_info(m->info_data(), m->info_size(), 5, info));
    pack.items[2] = message_ref::adopt(m);
    // The pack now owns the message and keeps it alive, so m stays usable here and in the last
    // check.
    const auto shared_before = test::wire_bytes(*m);

    receiver_state state;
    state.video_enabled = true;
    state.video_version = 5;
    // Low quality is what leads to slot 2, the only one filled, and to the low_video stream
    // expected below.
    state.quality = video_quality::low;
    state.quality_timestamp = 0x0123456789ABCDEF;
    item_ptr item = prepare_item(select_message(pack, state, {}, false, {}));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->stream_index, item_stream::low_video);
    const auto wire_ranges = send_item::to_iovec(*item);
    std::vector<std::uint8_t> wire;
    // Joins the ranges in order, giving the bytes as a receiver would read them. The ranges are
    // only views, so the item must live until they have been copied.
    for (const auto& r : wire_ranges)
        wire.insert(wire.end(), static_cast<std::uint8_t*>(r.iov_base),
                    static_cast<std::uint8_t*>(r.iov_base) + r.iov_len);
    bool scrambled = false;
    auto copy = test::from_wire(wire.data(), wire.size(), &scrambled);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(scrambled);
    video_info read;
    ASSERT_TRUE(read_video_info(copy->info_data(), copy->info_size(), 5, 0, read));
    // Low quality is written as 0. The timestamp has eight different bytes, so a cut or swapped
    // half would show in the next check.
    EXPECT_EQ(read.quality, 0);
    EXPECT_EQ(read.quality_timestamp, 0x0123456789ABCDEF);
    EXPECT_EQ(read.metadata, "<x/>");
    EXPECT_EQ(test::wire_bytes(*m), shared_before) << "the shared message is never changed";
}

// Three receivers that read different metadata versions get their own
// scrambled copies of one message, each restoring to the original text; the
// message itself stays byte-identical.
TEST(Selection, EachReceiverGetsItsOwnScrambledCopy) {
    buffer_pack pack(message_metadata);
    const std::string text = "<zub_ptz_zoom value=\"0.5\"/>";
    pack.items[0] = message_ref::adopt(test::make_text_message(text, 3).release());
    const auto shared_before = test::wire_bytes(*pack.items[0]);

    std::vector<std::vector<std::uint8_t>> copies;
    for (std::int32_t version : {1, 2, 3}) {
        receiver_state state;
        state.metadata_version = version;
        item_ptr item = prepare_item(select_message(pack, state, {}, false, {}));
        ASSERT_TRUE(item);
        std::vector<std::uint8_t> wire;
        for (const auto& r : send_item::to_iovec(*item))
            wire.insert(wire.end(), static_cast<std::uint8_t*>(r.iov_base),
                        static_cast<std::uint8_t*>(r.iov_base) + r.iov_len);
        // Read from the sent bytes before they are restored, because both the scrambled mark and
        // the version must reach the receiver in the header.
        const auto header = buffer_item_header::from_bytes(wire.data());
        EXPECT_TRUE(header.scrambled());
        EXPECT_EQ(header.version_number(), version);
        bool scrambled = false;
        auto restored = test::from_wire(wire.data(), wire.size(), &scrambled);
        ASSERT_TRUE(restored);
        EXPECT_EQ(test::text_of(*restored), text) << "version " << version;
        copies.push_back(wire);
    }
    EXPECT_EQ(test::wire_bytes(*pack.items[0]), shared_before);
    if (scrambler_for(message_metadata, 1) != scrambler_for(message_metadata, 3)) {
        EXPECT_NE(copies[0], copies[2]) << "versions with different scramblers get different bytes";
    }
    // copies[2] is for version 3, the version the message was made with, so lowering the version
    // can't explain a difference. The first 12 bytes are left out on both sides, so a difference
    // there can't satisfy the check either.
    EXPECT_NE(std::vector<std::uint8_t>(copies[2].begin() + 12, copies[2].end()),
              std::vector<std::uint8_t>(shared_before.begin() + 12, shared_before.end()))
        << "the copy is scrambled, the message is not";
}

// Returns a copy of the item's ranges joined in order, so two items can be compared however each
// splits its bytes.
std::vector<std::uint8_t> wire_of(const send_item& item) {
    std::vector<std::uint8_t> wire;
    for (const auto& r : send_item::to_iovec(item))
        wire.insert(wire.end(), static_cast<std::uint8_t*>(r.iov_base),
                    static_cast<std::uint8_t*>(r.iov_base) + r.iov_len);
    return wire;
}

// A stored text goes out to every receiver exactly as its own copy would, but
// the receivers whose versions scramble it alike refer to one form of it.
TEST(Selection, ReceiversOfAStoredTextShareOneScrambledForm) {
    for (std::size_t size : {std::size_t{5}, std::size_t{65000}, std::size_t{300000}}) {
        std::string text = "<t>";
        // Stops 4 short of the size to leave room for the closing tag: 65000 gets 64993 letters
        // between the tags. For size 5 the loop adds nothing and the text is the 7 characters of
        // the two tags. The letters run a, h, o, v, c and repeat after 26.
        for (std::size_t i = 0; text.size() + 4 < size; ++i) text += static_cast<char>('a' + i * 7 % 26);
        text += "</t>";
        const shared_text stored(message_ref::adopt(test::make_text_message(text, 3).release()));
        buffer_pack pack(message_metadata);
        pack.items[0] = message_ref::share(stored.message());
        const auto message_before = test::wire_bytes(*stored.message());

        // Indexed by metadata version, 0 to 3. The pointers are only compared, not read through.
        const byte_buffer* form_of[4] = {};
        // Versions 3 and 1 come twice, so the "one form per version" check runs for them on their
        // second visit; 2 and 0 are seen once and are compared after the loop.
        for (std::int32_t version : {3, 1, 2, 0, 3, 1}) {
            receiver_state state;
            state.metadata_version = version;
            item_ptr own = prepare_item(select_message(pack, state, {}, false, {}));
            // The same selection is prepared twice, once with a copy of its own and once with the
            // stored text, so the first serves as the expected result for the second.
            item_ptr shared = prepare_item(select_message(pack, state, {}, false, {}), &stored);
            ASSERT_TRUE(own && shared);
            EXPECT_EQ(wire_of(*shared), wire_of(*own)) << "version " << version << ", " << size << " bytes";
            EXPECT_EQ(shared->payload_copy.capacity(), 0u) << "the text is not copied";
            ASSERT_TRUE(shared->shared_payload);
            // A reference to the array element, so the assignment at the end of the loop body
            // stores the form for the next visit.
            const byte_buffer*& form = form_of[version];
            if (form != nullptr) {
                EXPECT_EQ(shared->shared_payload.get(), form) << "one form per version";
            }
            form = shared->shared_payload.get();
        }
        EXPECT_EQ(form_of[1], form_of[2]) << "versions scrambled alike share a form";
        EXPECT_EQ(form_of[3], form_of[0]) << "a receiver of unknown version reads the message's own";
        // Unlike the test above, this takes it as given that versions 1 and 3 scramble
        // differently; it would fail if they came to share a scrambler.
        EXPECT_NE(form_of[1], form_of[3]);
        EXPECT_EQ(test::wire_bytes(*stored.message()), message_before) << "the stored text stays as it was";
        EXPECT_EQ(outstanding_send_items(), 0);
    }
}

TEST(Selection, AdaptationOnlyLowersTheVersion) {
    buffer_pack pack(message_audio);
    pack.items[0] = message_ref::adopt(make_message('a'));  // version 4
    // The version sent is the smaller of the receiver's and the message's: 2 with 4 gives 2, 4
    // with 4 gives 4, and 9 with 4 stays 4.
    for (auto [receiver, expected] : {std::pair{2, 2}, {4, 4}, {9, 4}}) {
        receiver_state state;
        state.audio_enabled = true;
        state.audio_version = receiver;
        item_ptr item = prepare_item(select_message(pack, state, {}, false, {}));
        ASSERT_TRUE(item);
        EXPECT_EQ(buffer_item_header::from_bytes(item->header_copy.data()).version_number(), expected);
        EXPECT_EQ(item->info_copy.size(), pack.items[0]->info_size()) << "the info header keeps its layout";
        EXPECT_EQ(item->payload_copy.size(), 0u) << "audio payload is not copied";
        EXPECT_EQ(item->stream_index, item_stream::audio_or_metadata);
    }
    // Each item went out of scope at the end of its pass, so none may be left, and the message is
    // back to the pack's single reference.
    EXPECT_EQ(outstanding_send_items(), 0);
    EXPECT_EQ(pack.items[0]->reference_count(), 1);
}

}  // namespace
}  // namespace qel::reference::send
