// The sender's control elements at the receiver: one script of texts applied
// in order to one state (the rules depend on what is stored), and a table of
// texts no sender writes.
#include "recv/shared/recv_metadata_state.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using qel::reference::buffer_item;
using qel::reference::recv::recv_metadata_state;

// A received metadata message (already unscrambled) holding exactly `payload`.
buffer_item* metadata_message(const std::string& payload, std::int64_t timecode = 0) {
    // The caller owns the returned item and must call release() on it.
    buffer_item* m = buffer_item::make(2, 0, 0, static_cast<std::uint32_t>(payload.size()), 0, true);
    // The timecode travels in the item's info bytes, not in the payload. It is copied with memcpy,
    // so nothing depends on how those bytes are aligned.
    std::memcpy(m->info_data(), &timecode, sizeof timecode);
    // An empty payload reserves nothing, which makes a different message from z(""), whose payload
    // is one NUL byte. The tests below expect different results for the two.
    if (!payload.empty())
        std::memcpy(m->reserve_payload(static_cast<std::uint32_t>(payload.size())), payload.data(), payload.size());
    return m;
}

// The text as a sender writes it, with its NUL.
std::string z(const std::string& text) { return text + std::string(1, '\0'); }

// A copy of what one parse handed out, valid after the frame and the message are gone. If nothing
// was delivered the other fields keep their defaults, so an empty text means something only
// together with `delivered`.
struct outcome {
    bool delivered = false;
    std::string text;  // what the application got
    std::int32_t length = 0;
    std::int64_t timecode = 0;
};

// Runs one payload through the state and cleans up after it: build the message, parse, copy the
// frame out, free the frame, release the message. The state is the caller's, so consecutive calls
// build on each other.
outcome parse(recv_metadata_state& state, const std::string& payload, bool redirected = false,
              std::int64_t timecode = 0) {
    buffer_item* m = metadata_message(payload, timecode);
    // Zeroed first, so the frame holds no stray pointer if parse leaves it untouched.
    metadata_frame frame{};
    outcome o;
    o.delivered = state.parse(*m, &frame, redirected);
    if (o.delivered) {
        // This copy runs up to the first NUL, so it relies on a delivered frame being terminated
        // even when the payload was not. It must come before the free below.
        o.text = frame.data;
        o.length = frame.length;
        o.timecode = frame.timecode;
        // Frames are freed through the state's own function, and just for a delivered text. It
        // also nulls the data pointer, which the next line checks.
        recv_metadata_state::free_metadata_frame(&frame);
        EXPECT_EQ(frame.data, nullptr);
    }
    // Released on both paths, delivered or not, and after the last use of the frame.
    m->release();
    return o;
}

// The four values take_routing hands out, bundled so a test can compare a whole target at once. A
// default-constructed one stands for a cleared target.
struct routing_target {
    std::string name, address;
    // In network byte order, as inet_addr returns it, while the port is a plain host number such
    // as 5961. Both stay 0 when the address is a host name.
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    bool operator==(const routing_target&) const = default;
};

// Taking clears the state's routing_changed flag but not its stored target, which later elements
// are still compared with.
routing_target take_routing(recv_metadata_state& s) {
    routing_target t;
    s.take_routing(t.name, t.address, t.ip, t.port);
    return t;
}

std::uint32_t ip(const char* dotted) { return ::inet_addr(dotted); }

// One step of the script: the text, then what must hold afterwards.
struct step {
    // Shown by SCOPED_TRACE when a check of this step fails.
    const char* what;
    std::string payload;
    bool delivered;
    // Compared with take_changed(true), which also clears the flag, so `check` can no longer see
    // it.
    bool status_changed;  // read and cleared after the step
    bool routing_changed = false;
    bool failover_changed = false;
    bool multicast_changed = false;
    // Runs after the flags were compared and before the leftovers are drained, so it may take the
    // routing, failover or multicast values itself.
    std::function<void(recv_metadata_state&)> check = nullptr;
    // Last in the struct, so a step that sets it must also spell out `check`, as nullptr if it has
    // none.
    bool redirected = false;
};

TEST(RecvSenderMessages, ParseScript) {
    // The depth must not be 0 here: the routing and failover steps would then be ignored, as the
    // next test shows.
    recv_metadata_state s(2);
    // A new state starts with the change flag set. Passing false peeks and leaves it set, so the
    // next line still sees it; passing true clears it, so the third call returns false.
    EXPECT_TRUE(s.take_changed(false)) << "the first capture reports the status";
    EXPECT_TRUE(s.take_changed(true));
    EXPECT_FALSE(s.take_changed(false));

    // Kept in a variable because two consecutive steps send it: the first must report a change,
    // the repeat must not. The upper-case VMCHQ also shows that the type is matched without regard
    // to case.
    const std::string multicast_all =
        z("<qel_multicast_v2><stream type=\"vmclq\" address=\"239.1.1.1:5000\" id=\"7\"/>"
          "<stream type=\"VMCHQ\" address=\"239.1.1.2:5000\" id=\"8\"/>"
          "<stream type=\"amc\" address=\"239.1.1.3:5002\" id=\"9\"/></qel_multicast_v2>");

    // The order matters. For example, the steps that keep version 2 need the one that sets it, and
    // the unknown recording element is checked against the filename "c" left by an earlier step. A
    // new step has to fit the state at its place.
    const step script[] = {
        {"capabilities: ptz and an escaped web control; consumed",
         z("<qel_capabilities zub_ptz=\"true\" web_control=\"http://%IP%/a?x=1&amp;y=2\"/>"), false, true, false, false,
         false,
         [](recv_metadata_state& s) {
             // The entity is decoded, but %IP% is stored as written. The two capabilities the
             // element doesn't name read as false.
             EXPECT_TRUE(s.ptz_supported());
             EXPECT_FALSE(s.record_supported());
             EXPECT_FALSE(s.kvm_supported());
             EXPECT_EQ(s.web_control(), "http://%IP%/a?x=1&y=2");
         }},
        {"capabilities: t and TRUE are true, yes is not; no web control empties it",
         z("<qel_capabilities zub_record=\"t\" zub_kvm=\"TRUE\" zub_ptz=\"yes\"/>"), false, true, false, false, false,
         [](recv_metadata_state& s) {
             // The step before had set this to true, so a capabilities element replaces the whole
             // set instead of adding to it.
             EXPECT_FALSE(s.ptz_supported());
             EXPECT_TRUE(s.record_supported());
             EXPECT_TRUE(s.kvm_supported());
             EXPECT_EQ(s.web_control(), "");
         }},
        {"capabilities: the empty value is true", z("<qel_capabilities zub_ptz=\"\"/>"), false, true, false, false,
         false, [](recv_metadata_state& s) { EXPECT_TRUE(s.ptz_supported()); }},
        {"version 2", z("<qel_version text=\"2\"/>"), false, false, false, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(s.peer_version(), 2); }},
        {"version that is no number keeps 2", z("<qel_version text=\"x\"/>"), false, false, false, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(s.peer_version(), 2); }},
        {"version beyond int keeps 2", z("<qel_version text=\"99999999999\"/>"), false, false, false, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(s.peer_version(), 2); }},
        {"version without text keeps 2", z("<qel_version/>"), false, false, false, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(s.peer_version(), 2); }},
        {"version 7 is clamped to 3", z("<qel_version text=\"7\"/>"), false, false, false, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(s.peer_version(), 3); }},
        {"version -5 is clamped to 1", z("<qel_version text=\"-5\"/>"), false, false, false, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(s.peer_version(), 1); }},
        {"tally echo reaches the application", z("<qel_tally_echo on_program=\"true\"/>"), true, false},
        {"product reaches the application", z("<qel_product name=\"x\"/>"), true, false},
        {"close is consumed", z("<qel_close/>"), false, false},
        {"other library elements are consumed", z("<qel_something a=\"1\"/>"), false, false},
        {"camera-control elements from the sender are consumed", z("<zub_ptz_zoom zoom=\"1\"/>"), false, false},
        {"application text", z("<my_app value=\"1\"/>"), true, false},
        {"short text", z("<a>"), true, false},
        {"recording started, filename decoded", z("<zub_record_started filename=\"a&amp;b.mov\"/>"), true, true, false,
         false, false,
         [](recv_metadata_state& s) {
             EXPECT_TRUE(s.recording());
             EXPECT_EQ(s.recording_filename(), "a&b.mov");
         }},
        {"the command's name counts as started", z("<zub_record_start filename=\"c\"/>"), true, true, false, false,
         false, [](recv_metadata_state& s) { EXPECT_EQ(s.recording_filename(), "c"); }},
        {"recording times, no status change",
         z("<zub_recording start_timecode=\"10\" last_timecode=\"20\" num_frames=\"3\"/>"), true, false, false, false,
         false,
         [](recv_metadata_state& s) {
             // Times are read directly and have no change flag of their own, hence the false for
             // the status in this step.
             const auto t = s.get_recording_times();
             EXPECT_EQ(t.start_timecode, 10);
             EXPECT_EQ(t.last_timecode, 20);
             EXPECT_EQ(t.num_frames, 3);
         }},
        {"a time that is no number keeps its value, a missing one is 0",
         z("<zub_recording start_timecode=\"x\" num_frames=\"4\"/>"), true, false, false, false, false,
         [](recv_metadata_state& s) {
             // The step before stored 10, 20 and 3. "x" is no number, so 10 stays; last_timecode
             // is absent, so 20 becomes 0; num_frames is replaced by 4.
             const auto t = s.get_recording_times();
             EXPECT_EQ(t.start_timecode, 10);
             EXPECT_EQ(t.last_timecode, 0);
             EXPECT_EQ(t.num_frames, 4);
         }},
        {"recording error", z("<zub_record_error error=\"disk &lt;full&gt;\"/>"), true, true, false, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(s.recording_error(), "disk <full>"); }},
        {"recording stopped", z("<zub_record_stopped/>"), true, true, false, false, false,
         [](recv_metadata_state& s) { EXPECT_FALSE(s.recording()); }},
        {"an unknown recording element changes nothing", z("<zub_recordX filename=\"q\"/>"), true, false, false, false,
         false, [](recv_metadata_state& s) { EXPECT_EQ(s.recording_filename(), "c"); }},
        {"a recording element that does not parse changes nothing", z("<zub_record_started filename=\"q\""), true,
         false, false, false, false, [](recv_metadata_state& s) { EXPECT_FALSE(s.recording()); }},
        {"routing: empty with no stored target changes nothing", z("<qel_routing/>"), false, false, false},
        {"routing: an escaped name and an address",
         z("<qel_routing name=\"STUDIO (Cam &amp; Mic)\" ip=\"10.0.0.5:5961\"/>"), false, false, true, false, false,
         [](recv_metadata_state& s) {
             // The name is stored decoded. The address is kept as text and also split into the
             // binary ip and the port.
             EXPECT_EQ(take_routing(s), (routing_target{"STUDIO (Cam & Mic)", "10.0.0.5:5961", ip("10.0.0.5"), 5961}));
             EXPECT_FALSE(s.routing_changed());
         }},
        {"routing: the same name with a new address is no change",
         z("<qel_routing name=\"STUDIO (Cam &amp; Mic)\" ip=\"10.0.0.9:5961\"/>"), false, false, false},
        {"routing: only the stored address is no change", z("<qel_routing ip=\"10.0.0.5:5961\"/>"), false, false,
         false},
        {"routing: only a new address", z("<qel_routing ip=\"10.0.0.6:5962\"/>"), false, false, true, false, false,
         [](recv_metadata_state& s) {
             EXPECT_EQ(take_routing(s), (routing_target{"", "10.0.0.6:5962", ip("10.0.0.6"), 5962}));
         }},
        {"routing: empty after a target clears it", z("<qel_routing/>"), false, false, true, false, false,
         [](recv_metadata_state& s) { EXPECT_EQ(take_routing(s), routing_target{}); }},
        {"routing: a host name is stored, not resolved", z("<qel_routing name=\"B (c)\" ip=\"studio.invalid:5961\"/>"),
         false, false, true, false, false,
         [](recv_metadata_state& s) {
             // The text survives for whoever resolves it later, while ip and port stay 0. A target
             // must therefore not be judged empty by its ip alone, as the next step checks.
             EXPECT_EQ(take_routing(s), (routing_target{"B (c)", "studio.invalid:5961", 0, 0}));
         }},
        {"routing: a stored target with only a host name is cleared too", z("<qel_routing/>"), false, false, true,
         false, false, [](recv_metadata_state& s) { EXPECT_EQ(take_routing(s), routing_target{}); }},
        {"routing: attributes are read exactly, not as substrings",
         z("<qel_routing xname=\"evil\" ship=\"1.2.3.4:1\" name=\"REAL (a)\" ip=\"10.0.0.9:5961\"/>"), false, false,
         true, false, false,
         [](recv_metadata_state& s) {
             // "xname" ends in "name" and "ship" ends in "ip", and both stand before the real
             // attributes, so a plain substring search would pick the wrong values.
             EXPECT_EQ(take_routing(s), (routing_target{"REAL (a)", "10.0.0.9:5961", ip("10.0.0.9"), 5961}));
         }},
        {"failover target", z("<qel_failover name=\"BACKUP (x)\" ip=\"10.1.1.1:5961\"/>"), false, false, false, true,
         false,
         [](recv_metadata_state& s) {
             // Unlike a routing target, a failover target is handed out as text alone, with no
             // binary ip or port.
             std::string name, address;
             s.take_failover(name, address);
             EXPECT_EQ(name, "BACKUP (x)");
             EXPECT_EQ(address, "10.1.1.1:5961");
             EXPECT_FALSE(s.failover_changed());
         }},
        {"an empty failover element changes nothing", z("<qel_failover/>"), false, false, false, false},
        {"multicast offers", multicast_all, false, false, false, false, true,
         [](recv_metadata_state& s) {
             // The stream type picks the slot: vmclq fills the first, vmchq the second and amc the
             // third, whatever their order in the element.
             multicast_stream_info low, high, audio;
             s.take_multicast(low, high, audio);
             EXPECT_EQ(low.address_text, "239.1.1.1:5000");
             EXPECT_EQ(low.id, 7u);
             EXPECT_EQ(high.address_text, "239.1.1.2:5000");
             // An offer keeps its id both as text and as a number; this checks the text, the lines
             // around it the number.
             EXPECT_EQ(high.id_text, "8");
             EXPECT_EQ(audio.port, 5002);
             EXPECT_EQ(audio.id, 9u);
             EXPECT_FALSE(s.multicast_changed());
         }},
        {"the same offers again are no change", multicast_all, false, false, false, false, false},
        {"an offer of an unknown type or without an id is ignored",
         z("<qel_multicast_v2><stream type=\"xyz\" address=\"239.9.9.9:1\" id=\"1\"/>"
           "<stream type=\"amc\" address=\"239.9.9.9:1\"/><streamX type=\"amc\" address=\"239.9.9.9:1\" "
           "id=\"3\"/></qel_multicast_v2>"),
         false, false, false, false, false},
        {"only the audio offer changed",
         z("<qel_multicast_v2><stream type=\"vmclq\" address=\"239.1.1.1:5000\" id=\"7\"/>"
           "<stream type=\"a\" address=\"239.1.1.3:5004\" id=\"9\"/></qel_multicast_v2>"),
         false, false, false, false, true,
         [](recv_metadata_state& s) {
             // The element names no vmchq stream, yet the second slot keeps id 8: a stream left
             // out is not withdrawn. Type "a" fills the audio slot just as "amc" does, and its
             // port moves from 5002 to 5004, which is the change.
             multicast_stream_info low, high, audio;
             s.take_multicast(low, high, audio);
             EXPECT_EQ(low.id, 7u);
             EXPECT_EQ(high.id, 8u);
             EXPECT_EQ(audio.port, 5004);
         }},
        {"an id that is no number empties the offer",
         z("<qel_multicast_v2><stream type=\"amc\" address=\"239.1.1.3:5004\" id=\"x9\"/></qel_multicast_v2>"), false,
         false, false, false, true,
         [](recv_metadata_state& s) {
             // An id that is present but unreadable empties the slot and counts as a change,
             // whereas the offer without an id two steps earlier was skipped and left the slot
             // alone.
             multicast_stream_info low, high, audio;
             s.take_multicast(low, high, audio);
             EXPECT_EQ(audio.port, 0);
             EXPECT_EQ(audio.id, 0u);
             EXPECT_EQ(audio.id_text, "");
         }},
        {"redirected: application texts are withheld", z("<qel_tally_echo/>"), false, false, false, false, false,
         nullptr, true},
        {"redirected: recording state is still kept", z("<zub_record_started filename=\"r\"/>"), false, true, false,
         false, false, [](recv_metadata_state& s) { EXPECT_EQ(s.recording_filename(), "r"); }, true},
    };
    for (const step& t : script) {
        SCOPED_TRACE(t.what);
        // The same state goes through all steps, while the message and frame are new for each.
        const outcome o = parse(s, t.payload, t.redirected);
        EXPECT_EQ(o.delivered, t.delivered);
        if (o.delivered) {
            // c_str() cuts the expected text at its first NUL, so the terminator added by z() is
            // not compared.
            EXPECT_EQ(o.text, std::string(t.payload.c_str()));
            // The length counts the terminator: "<a>" has 3 characters and is delivered with
            // length 4.
            EXPECT_EQ(o.length, static_cast<std::int32_t>(o.text.size() + 1));
        }
        EXPECT_EQ(s.take_changed(true), t.status_changed);
        // These three getters only look; the flags are cleared by the matching take calls. They
        // must be read before `check`, which may take the values.
        EXPECT_EQ(s.routing_changed(), t.routing_changed);
        EXPECT_EQ(s.failover_changed(), t.failover_changed);
        EXPECT_EQ(s.multicast_changed(), t.multicast_changed);
        if (t.check) t.check(s);
        // Changes not taken by the check are taken here, so each step starts clean.
        std::string a, b;
        // The values land in throwaway variables. The calls matter for clearing the flags, and
        // they are made even when nothing changed.
        std::uint32_t n = 0;
        std::uint16_t p = 0;
        multicast_stream_info m1, m2, m3;
        s.take_routing(a, b, n, p);
        s.take_failover(a, b);
        s.take_multicast(m1, m2, m3);
    }

    s.reset_peer_version();
    EXPECT_EQ(s.peer_version(), 1);
    // The last capabilities element of the script had zub_ptz="", which counts as true, and
    // resetting the peer version must not undo it.
    EXPECT_TRUE(s.ptz_supported()) << "capabilities outlive the connection";
}

TEST(RecvSenderMessages, RedirectsAreIgnoredWithoutDepthLeftAndTimecodesAreDelivered) {
    // With depth 0 both redirect elements are still consumed, so the application doesn't see them,
    // but neither sets its change flag.
    recv_metadata_state s(0);
    EXPECT_FALSE(parse(s, z("<qel_routing name=\"A (b)\" ip=\"10.0.0.1:5961\"/>")).delivered);
    EXPECT_FALSE(parse(s, z("<qel_failover name=\"A (b)\" ip=\"10.0.0.1:5961\"/>")).delivered);
    EXPECT_FALSE(s.routing_changed());
    EXPECT_FALSE(s.failover_changed());

    const outcome o = parse(s, z("<app/>"), false, 1234567);
    // An ASSERT, since the timecode is copied just for a delivered text and would otherwise be the
    // default 0.
    ASSERT_TRUE(o.delivered);
    EXPECT_EQ(o.timecode, 1234567);
}

// Texts no sender writes: each is refused or delivered cleanly, never read
// past its end, and changes no state it should not.
TEST(RecvSenderMessages, HostileTexts) {
    // The opening tag sets zub_ptz to true, followed by 5000 unclosed elements. The loop below
    // expects ptz_supported() to be false, so a capabilities element that fails to parse must not
    // be applied in part.
    const std::string deep = "<qel_capabilities zub_ptz=\"true\">" + [] {
        std::string nest;
        for (int i = 0; i < 5000; ++i) nest += "<a>";
        return nest;
    }();
    // 70 * 1024 is 71680 characters, so each element holding it exceeds 65536. The oversized
    // capabilities element is consumed without effect; the oversized recording element still
    // reaches the application whole, but must not set the recording state.
    const std::string padding(70 * 1024, 'x');
    struct row {
        const char* what;
        std::string payload;
        bool delivered;
        std::string text;  // what the application gets
    };
    // The explicit 17 is 4 characters of "<x/>", the NUL and 12 of "<qel_close/>"; without it the
    // string would end at the NUL. Note also that no bytes deliver nothing, while a single NUL
    // delivers an empty text of length 1.
    const row rows[] = {
        {"no NUL at the end", "<qel_tally_echo/>", true, "<qel_tally_echo/>"},
        {"a NUL inside ends the text", std::string("<x/>\0<qel_close/>", 17), true, "<x/>"},
        {"no bytes at all", "", false, ""},
        {"a single NUL", std::string(1, '\0'), true, ""},
        {"shorter than a prefix", "<qe", true, "<qe"},
        {"deep nesting in a capabilities element", z(deep), false, ""},
        {"capabilities above 64 KiB", z("<qel_capabilities zub_ptz=\"true\" pad=\"" + padding + "\"/>"), false, ""},
        {"recording element above 64 KiB", z("<zub_record_started filename=\"" + padding + "\"/>"), true,
         "<zub_record_started filename=\"" + padding + "\"/>"},
        {"unterminated routing element", "<qel_routing name=\"A (b)\" ip=\"10.0.0.1:5961", false, ""},
        {"routing value without its closing quote", z("<qel_routing name=\"abc"), false, ""},
        {"multicast element that does not parse", z("<qel_multicast_v2><stream type=\"amc\""), false, ""},
        {"version element that does not parse", z("<qel_version text=\"3\""), false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new state per row, so one row's effect can't hide or cause another's.
        recv_metadata_state s(8);
        // Clears the change a new state starts with; otherwise the take_changed check below would
        // fail for every row.
        s.take_changed(true);
        const outcome o = parse(s, r.payload);
        EXPECT_EQ(o.delivered, r.delivered);
        if (o.delivered) {
            EXPECT_EQ(o.text, r.text);
            EXPECT_EQ(o.length, static_cast<std::int32_t>(r.text.size() + 1));
        }
        EXPECT_FALSE(s.take_changed(false));
        EXPECT_FALSE(s.ptz_supported());
        EXPECT_FALSE(s.recording());
        EXPECT_FALSE(s.multicast_changed());
        // 1 is what a new state reports, so the cut-off version element with text="3" must not
        // have been applied.
        EXPECT_EQ(s.peer_version(), 1);
    }

    // A routing element that does not parse is still scanned for its target.
    recv_metadata_state s(8);
    // Just the closing "/>" is missing here. Both attribute values have their closing quotes, so
    // the scan can find them, and it decodes entities as the parser does.
    parse(s, "<qel_routing name=\"A &amp; B (c)\" ip=\"10.0.0.1:5961\"");
    EXPECT_TRUE(s.routing_changed());
    EXPECT_EQ(take_routing(s), (routing_target{"A & B (c)", "10.0.0.1:5961", ip("10.0.0.1"), 5961}));
    // A scan that fails clears the stored target, as an empty element does.
    parse(s, z("<qel_routing name=\"abc"));
    // This counts as a change because the target from the step above is still stored, even though
    // it was taken. With nothing stored, an empty element changes nothing.
    EXPECT_TRUE(s.routing_changed());
    EXPECT_EQ(take_routing(s), routing_target{});
}

}  // namespace

// A receive plug-in's status texts: random damage to real ones is read or
// refused cleanly (ASan watches every read), and a consumed text never shows
// a change it did not make.
TEST(RecvSenderMessages, PluginStatusTextsSurviveRandomDamage) {
    const std::string seeds[] = {
        "<zub_record_started filename=\"a &amp; b.mov\"/>",
        "<zub_recording start_timecode=\"10\" last_timecode=\"20\" num_frames=\"3\"/>",
        "<zub_record_error error=\"disk\"/>",
        "<qel_capabilities zub_ptz=\"true\" zub_record=\"TRUE\" zub_kvm=\"false\" web_control=\"http://x/\"/>",
    };
    // The array ends in two NULs, the written one and the literal's own. Subtracting 1 from sizeof
    // drops the second, so the 16 characters to pick from include one NUL.
    const char alphabet[] = "<>/=\"&; _azAZ09\0";
    // A fixed seed, and plain remainders instead of a library distribution, give the same texts on
    // every run, so a failure can be repeated.
    std::mt19937 random(30);
    // Shared by all 4000 texts on purpose of the check below: damaged texts meet whatever state
    // earlier ones left behind.
    recv_metadata_state s;
    for (int i = 0; i < 4000; ++i) {
        std::string text = seeds[i % 4];
        const int edits = 1 + int(random() % 4);
        // The emptiness test also guards the remainder below, which would divide by zero on an
        // empty text.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    // Removes 1 to 8 characters; erase stops at the end of the text if fewer are
                    // left.
                    text.erase(at, 1 + random() % 8);
                    break;
                default:
                    text.resize(at);
            }
        }
        // Clears what is still pending, including the initial change in the first round, so the
        // flag read below belongs to this text alone.
        s.take_changed(true);
        const auto read = s.read_plugin_text(text);
        // Checked in both directions: the flag must be set when the text is reported as a status
        // change, and must not be set for any other result.
        EXPECT_EQ(s.take_changed(true), read == recv_metadata_state::plugin_text::status_changed) << text;
    }
    // Texts without a status prefix are the application's, whatever they hold.
    EXPECT_EQ(s.read_plugin_text("<Zub_record_started/>"), recv_metadata_state::plugin_text::for_application);
    EXPECT_EQ(s.read_plugin_text(""), recv_metadata_state::plugin_text::for_application);
}

// The name a sender greets with, read from whatever its first messages hold: an empty text has
// no payload storage at all, and damaged identify elements name nobody.
TEST(RecvSenderMessages, SenderIdentityFromAnyFirstMessage) {
    using qel::reference::recv::sender_identity;
    struct row {
        const char* what;
        std::string payload;
        // Two kinds of "no name" are kept apart: nullopt when the message is no readable identify
        // element, and an empty string when it is one without a name attribute.
        std::optional<std::string> name;
    };
    const row rows[] = {
        {"no text at all", "", std::nullopt},
        {"a NUL only", z(""), std::nullopt},
        {"the name", z("<qel_identify name=\"HOST (CAM)\"/>"), "HOST (CAM)"},
        {"entities decoded", z("<qel_identify name=\"A&amp;B (CAM)\"/>"), "A&B (CAM)"},
        {"no name attribute", z("<qel_identify/>"), ""},
        {"without its NUL", "<qel_identify name=\"X (Y)\"/>", "X (Y)"},
        {"cut short", "<qel_identify name=\"X", std::nullopt},
        {"another element", z("<qel_identify_more name=\"X (Y)\"/>"), std::nullopt},
        {"the version element", z("<qel_version text=\"3\"/>"), std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        buffer_item* m = metadata_message(r.payload);
        // Compares two optionals, so an expected nullopt does not match an empty name.
        EXPECT_EQ(sender_identity(*m), r.name);
        m->release();
    }
    const char alphabet[] = "<>/=\"&; _azAZ09\0";
    std::mt19937 random(54);
    // The seed includes its NUL, so an edit can also overwrite or cut off the terminator.
    const std::string seed = z("<qel_identify name=\"HOST (CAM)\"/>");
    for (int i = 0; i < 4000; ++i) {
        std::string text = seed;
        // Edits here either replace one character or cut the text; a cut at 0 leaves it empty and
        // ends the loop.
        for (int e = 0, edits = 1 + int(random() % 4); e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            if (random() % 2 == 0)
                text[at] = alphabet[random() % (sizeof alphabet - 1)];
            else
                text.resize(at);
        }
        buffer_item* m = metadata_message(text);
        const auto name = sender_identity(*m);
        // Decoding can only shorten a name, for example "&amp;" from 5 characters to 1. A name
        // longer than the whole text would have to contain bytes from outside it.
        if (name) {
            EXPECT_LE(name->size(), text.size()) << text;
        }
        m->release();
    }
}

// A receiver that lost its connection has left the groups: the next connection's offer is news
// even when it names the same groups, or the receiver would never join them again.
TEST(RecvSenderMessages, OffersAfterAForgetAreAChangeEvenWhenTheyAreTheSame) {
    const std::string offer =
        z("<qel_multicast_v2><stream type=\"vmclq\" address=\"239.1.1.1:5000\" id=\"7\"/>"
          "<stream type=\"vmchq\" address=\"239.1.1.2:5001\" id=\"8\"/>"
          "<stream type=\"amc\" address=\"239.1.1.3:5002\" id=\"9\"/></qel_multicast_v2>");
    recv_metadata_state s;
    multicast_stream_info low, high, audio;
    // Both passes use the same state, and the order matters: the second sends an offer the state
    // already knows, so it can be news only because of the forget.
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "after a forget" : "first offer");
        if (forget) s.forget_multicast();
        parse(s, offer);
        ASSERT_TRUE(s.multicast_changed());
        // Taking clears the flag; without it the check after the repeated offer would still see
        // the first change.
        s.take_multicast(low, high, audio);
        EXPECT_EQ(low.id, 7u);
        EXPECT_EQ(high.id, 8u);
        EXPECT_EQ(audio.id, 9u);
        EXPECT_EQ(audio.port, 5002);
        // The same offer on the same connection stays no change.
        parse(s, offer);
        EXPECT_FALSE(s.multicast_changed());
    }
    // A forget followed by another element changes nothing by itself.
    s.forget_multicast();
    // The forget drops the remembered offers without raising the flag. The change is reported once
    // a multicast element brings an offer again, so an unrelated element must leave the flag
    // unset.
    parse(s, z("<qel_capabilities zub_ptz=\"true\"/>"));
    EXPECT_FALSE(s.multicast_changed());
}
