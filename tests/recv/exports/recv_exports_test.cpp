/*
 * Drives the C receive exports from plain refusals up to a live loopback stream. Handles come from
 * make_handle and are destroyed when their scope ends. The early tests need no sender: they check
 * the format table, null handles and a handle that has no source. The later ones start a local
 * sender, send it frames until a capture returns one, and then compare what the sender's side
 * recorded with what the receiver's calls should have produced. Arrival is asynchronous there, so
 * those checks poll instead of reading once.
 */
#include "recv/exports/recv_exports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "QELlib.h"
#include "lib/base64.h"
#include "recv/scripted_sender.h"
#include "send/sender_fixture.h"
#include "support/uyvy_frame.h"

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct handle_deleter {
    // unique_ptr skips its deleter for a null pointer, so a refused create that ends up in a
    // handle makes no destroy call.
    void operator()(qellib_recv_instance* h) const { QELlib_recv_destroy(h); }
};
using handle = std::unique_ptr<qellib_recv_instance, handle_deleter>;

// Builds v3 settings for the v4 create call. A null address leaves the handle without a source,
// which the offline tests rely on. The result is null when the create call refuses the format, so
// callers check it before use.
handle make_handle(const char* address, int32_t format = 1, const char* name = nullptr) {
    recv_create_settings_v3 settings{{name, address}, format, 100, true, "recv-exports-test"};
    return handle(QELlib_recv_create_v4(&settings, nullptr));
}

TEST(RecvExports, DeliveredFormatTable) {
    struct row {
        int32_t format;
        bool accepted;
        delivered_format_settings expected;
    };
    // The expected values follow the order color_no_alpha, color_with_alpha, keep_separate_fields,
    // video level, audio level. Format 304, for instance, expects 0, 0, true, 3, 3. The accepted
    // values have gaps: 306 is refused although 305 and 307 are accepted, so a plain range check
    // in the mapping would fail here.
    const row rows[] = {
        {0, true, {2, 1, false, 0, 0}},
        {1, true, {0, 1, false, 0, 0}},
        {2, true, {4, 3, false, 0, 0}},
        {3, true, {0, 3, false, 0, 0}},
        {100, true, {0, 0, true, 0, 0}},
        {101, true, {8, 8, true, 0, 0}},
        {300, true, {0, 0, true, 1, 0}},
        {304, true, {0, 0, true, 3, 3}},
        {305, true, {0, 0, true, 4, 4}},
        {307, true, {0, 0, true, 5, 0}},
        {308, true, {0, 0, true, 5, 5}},
        {4, false, {}},
        {306, false, {}},
        {309, false, {}},
        {-1, false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        // The table is checked twice per row, once through the mapping function and once through
        // the create export, so the two cannot disagree about which formats exist.
        const auto got = delivered_format_settings_of(r.format);
        ASSERT_EQ(got.has_value(), r.accepted);
        handle h = make_handle(nullptr, r.format);
        EXPECT_EQ(h != nullptr, r.accepted);
        // A refused row has an empty optional, and reading through it would be undefined. The
        // assertion on has_value above guarantees a value for the rows that go on.
        if (!r.accepted) continue;
        EXPECT_EQ(got->color_no_alpha, r.expected.color_no_alpha);
        EXPECT_EQ(got->color_with_alpha, r.expected.color_with_alpha);
        EXPECT_EQ(got->keep_separate_fields, r.expected.keep_separate_fields);
        EXPECT_EQ(got->video_passthrough_level, r.expected.video_passthrough_level);
        EXPECT_EQ(got->audio_passthrough_level, r.expected.audio_passthrough_level);
    }
    // The older create calls refuse the same values and accept null.
    const recv_create_settings v1{{nullptr, nullptr}, 306};
    // Formats 306 and 4 are both refused in the table above, so the older entry points are held to
    // the same list.
    EXPECT_EQ(QELlib_recv_create(&v1), nullptr);
    const recv_create_settings_v2 v2{{nullptr, nullptr}, 4, 100, true};
    EXPECT_EQ(QELlib_recv_create_v2(&v2), nullptr);
    EXPECT_EQ(QELlib_recv_create2(&v2), nullptr);
    // Null settings are not an error: the call must still give a usable handle, unlike settings
    // that carry an unknown format.
    handle defaults(QELlib_recv_create_v4(nullptr, nullptr));
    EXPECT_NE(defaults, nullptr);
}

// Every export with a null handle: nothing happens and the failure value comes back.
TEST(RecvExports, NullHandleIsRefusedByEveryExport) {
    QELlib_recv_instance_t none = nullptr;
    QELlib_video_frame_v2_t video{};
    audio_frame_v3 audio3{};
    audio_frame_v2 audio2{};
    video_frame video1{};
    audio_frame audio1{};
    char text[] = "<a/>";
    metadata_frame metadata{0, 0, text};
    const tally t{true, true};
    const float xy[2] = {0.5f, 0.5f};
    // The nonzero values are a marker. The recording_get_times row checks that num_frames is still
    // 1 afterwards, so a refused call must leave this record alone.
    recording_times times{1, 2, 3};

    // Each entry pairs a name with a closure that is true when the export gave its failure value:
    // 4 for the captures, false, zero or null for the others. The closures capture the locals
    // above by reference, so they must run within this test.
    const std::vector<std::pair<const char*, std::function<bool()>>> refusals = {
        {"capture_v3", [&] { return QELlib_recv_capture_v3(none, &video, &audio3, &metadata, 0) == 4; }},
        {"capture_v2", [&] { return QELlib_recv_capture_v2(none, &video, &audio2, &metadata, 10) == 4; }},
        {"capture", [&] { return QELlib_recv_capture(none, &video1, &audio1, &metadata, 10) == 4; }},
        {"send_metadata", [&] { return !QELlib_recv_send_metadata(none, &metadata); }},
        {"set_tally", [&] { return !QELlib_recv_set_tally(none, &t); }},
        {"set_enabled_streams", [&] { return !QELlib_recv_set_enabled_streams(none, true, true, true); }},
        {"request_keyframe", [&] { return !QELlib_recv_request_keyframe(none); }},
        {"get_no_connections", [&] { return QELlib_recv_get_no_connections(none) == 0; }},
        {"ptz_is_supported", [&] { return !QELlib_recv_ptz_is_supported(none); }},
        {"recording_is_supported", [&] { return !QELlib_recv_recording_is_supported(none); }},
        {"kvm_is_supported", [&] { return !QELlib_recv_kvm_is_supported(none); }},
        {"get_web_control", [&] { return QELlib_recv_get_web_control(none) == nullptr; }},
        {"ptz_zoom", [&] { return !QELlib_recv_ptz_zoom(none, 1); }},
        {"ptz_zoom_speed", [&] { return !QELlib_recv_ptz_zoom_speed(none, 1); }},
        {"ptz_pan_tilt", [&] { return !QELlib_recv_ptz_pan_tilt(none, 1, 1); }},
        {"ptz_pan_tilt_speed", [&] { return !QELlib_recv_ptz_pan_tilt_speed(none, 1, 1); }},
        {"ptz_store_preset", [&] { return !QELlib_recv_ptz_store_preset(none, 1); }},
        {"ptz_recall_preset", [&] { return !QELlib_recv_ptz_recall_preset(none, 1, 1); }},
        {"ptz_auto_focus", [&] { return !QELlib_recv_ptz_auto_focus(none); }},
        {"ptz_focus", [&] { return !QELlib_recv_ptz_focus(none, 1); }},
        {"ptz_focus_speed", [&] { return !QELlib_recv_ptz_focus_speed(none, 1); }},
        {"ptz_white_balance_auto", [&] { return !QELlib_recv_ptz_white_balance_auto(none); }},
        {"ptz_white_balance_indoor", [&] { return !QELlib_recv_ptz_white_balance_indoor(none); }},
        {"ptz_white_balance_outdoor", [&] { return !QELlib_recv_ptz_white_balance_outdoor(none); }},
        {"ptz_white_balance_oneshot", [&] { return !QELlib_recv_ptz_white_balance_oneshot(none); }},
        {"ptz_white_balance_manual", [&] { return !QELlib_recv_ptz_white_balance_manual(none, 1, 1); }},
        {"ptz_exposure_auto", [&] { return !QELlib_recv_ptz_exposure_auto(none); }},
        {"ptz_exposure_manual", [&] { return !QELlib_recv_ptz_exposure_manual(none, 1); }},
        {"ptz_exposure_manual_v2", [&] { return !QELlib_recv_ptz_exposure_manual_v2(none, 1, 1, 1); }},
        {"recording_start", [&] { return !QELlib_recv_recording_start(none, "x"); }},
        {"recording_stop", [&] { return !QELlib_recv_recording_stop(none); }},
        {"recording_set_audio_level", [&] { return !QELlib_recv_recording_set_audio_level(none, 0); }},
        {"recording_is_recording", [&] { return !QELlib_recv_recording_is_recording(none); }},
        {"recording_get_filename", [&] { return QELlib_recv_recording_get_filename(none) == nullptr; }},
        {"recording_get_error", [&] { return QELlib_recv_recording_get_error(none) == nullptr; }},
        {"recording_get_times",
         [&] { return !QELlib_recv_recording_get_times(none, &times) && times.num_frames == 1; }},
        {"kvm_send_mouse_position", [&] { return !QELlib_recv_kvm_send_mouse_position(none, xy); }},
        {"kvm_send_left_mouse_click", [&] { return !QELlib_recv_kvm_send_left_mouse_click(none); }},
        {"kvm_send_middle_mouse_click", [&] { return !QELlib_recv_kvm_send_middle_mouse_click(none); }},
        {"kvm_send_right_mouse_click", [&] { return !QELlib_recv_kvm_send_right_mouse_click(none); }},
        {"kvm_send_left_mouse_release", [&] { return !QELlib_recv_kvm_send_left_mouse_release(none); }},
        {"kvm_send_middle_mouse_release", [&] { return !QELlib_recv_kvm_send_middle_mouse_release(none); }},
        {"kvm_send_right_mouse_release", [&] { return !QELlib_recv_kvm_send_right_mouse_release(none); }},
        {"kvm_send_vertical_mouse_wheel", [&] { return !QELlib_recv_kvm_send_vertical_mouse_wheel(none, 1); }},
        {"kvm_send_horizontal_mouse_wheel", [&] { return !QELlib_recv_kvm_send_horizontal_mouse_wheel(none, 1); }},
        {"kvm_send_keyboard_press", [&] { return !QELlib_recv_kvm_send_keyboard_press(none, 65); }},
        {"kvm_send_keyboard_release", [&] { return !QELlib_recv_kvm_send_keyboard_release(none, 65); }},
        {"kvm_send_clipboard_contents", [&] { return !QELlib_recv_kvm_send_clipboard_contents(none, "abc"); }},
        {"kvm_send_touch_positions", [&] { return !QELlib_recv_kvm_send_touch_positions(none, 1, xy); }},
        {"kvm_send_touch_finish", [&] { return !QELlib_recv_kvm_send_touch_finish(none); }},
    };
    // EXPECT rather than ASSERT lets the loop go on after a failure, so one run names all the
    // exports that did not refuse.
    for (const auto& [name, refused] : refusals) EXPECT_TRUE(refused()) << name;

    // The void ones do nothing (and touch no record but the zeroed outputs).
    ::recv_performance total{1, 1, 1}, dropped{1, 1, 1};
    ::recv_queue queue{1, 1, 1};
    // The records start at ones, so the sum below would be 4 if the export returned without
    // writing. Zero shows that a null handle still clears the outputs.
    QELlib_recv_get_performance(none, &total, &dropped);
    QELlib_recv_get_queue(none, &queue);
    EXPECT_EQ(total.video_frames + total.audio_frames + total.metadata_frames + dropped.video_frames, 0);
    EXPECT_EQ(queue.video_frames + queue.audio_frames + queue.metadata_frames, 0);
    // This has to be a direct call, because the handle type never passes null to the destroy
    // export.
    QELlib_recv_destroy(none);
    QELlib_recv_connect(none, nullptr);
    QELlib_recv_free_video(none, &video1);
    QELlib_recv_free_video_v2(none, &video);
    QELlib_recv_free_audio(none, &audio1);
    QELlib_recv_free_audio_v2(none, &audio2);
    QELlib_recv_free_audio_v3(none, &audio3);
    QELlib_recv_free_metadata(none, &metadata);
    QELlib_recv_free_string(none, nullptr);
    QELlib_recv_add_connection_metadata(none, &metadata);
    QELlib_recv_clear_connection_metadata(none);
    QELlib_recv_set_video_allocator(none, nullptr, nullptr, nullptr);
    QELlib_recv_set_audio_allocator(none, nullptr, nullptr, nullptr);
}

// With no source, a capture reports that nothing came, which differs from the 4 that a null handle
// gives, and calls that need a connection return false.
TEST(RecvExports, DisconnectedHandleWaitsOutItsTimeoutAndRefusesSends) {
    handle h = make_handle(nullptr);
    ASSERT_NE(h, nullptr);
    QELlib_video_frame_v2_t video{};
    metadata_frame metadata{};

    auto start = steady::now();
    // A zero timeout must act as a poll. The one second bound is loose so that a busy machine does
    // not fail the test.
    EXPECT_EQ(QELlib_recv_capture_v3(h.get(), &video, nullptr, &metadata, 0), recv_frame_type_none);
    EXPECT_LT(steady::now() - start, 1s);

    // Never shorter than asked; the upper bound only catches a wait that never ends.
    start = steady::now();
    EXPECT_EQ(QELlib_recv_capture_v3(h.get(), &video, nullptr, &metadata, 1000), recv_frame_type_none);
    const auto waited = steady::now() - start;
    // The lower bound leaves 50 ms of slack under the 1000 ms asked for.
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 10s);

    // The first text never closes its element and the second is well formed. Both are refused
    // here, so good text alone is not enough without a connection.
    char ill_formed[] = "<a>";
    char fine[] = "<a/>";
    metadata_frame bad{0, 0, ill_formed}, good{0, 0, fine};
    EXPECT_FALSE(QELlib_recv_send_metadata(h.get(), &bad));
    EXPECT_FALSE(QELlib_recv_send_metadata(h.get(), &good));
    EXPECT_FALSE(QELlib_recv_set_enabled_streams(h.get(), true, false, true));
    EXPECT_EQ(QELlib_recv_get_no_connections(h.get()), 0);
    ::recv_performance total{9, 9, 9};
    ::recv_queue queue{9, 9, 9};
    // The nines must be overwritten with zeros, and the null second output must be accepted.
    QELlib_recv_get_performance(h.get(), &total, nullptr);
    QELlib_recv_get_queue(h.get(), &queue);
    EXPECT_EQ(total.video_frames + total.audio_frames + total.metadata_frames, 0);
    EXPECT_EQ(queue.video_frames + queue.audio_frames + queue.metadata_frames, 0);
    // Strings and metadata texts are still taken back.
    QELlib_recv_free_string(h.get(), strdup("x"));
    metadata_frame owned{5, 0, strdup("<b/>")};
    QELlib_recv_free_metadata(h.get(), &owned);
}

using qel::test::uyvy_frame;

// Captures until a video frame comes (metadata texts given back on the way), at most `limit`.
bool capture_video(QELlib_recv_instance_t h, send::sender& sender, QELlib_video_frame_v2_t& video,
                   std::chrono::seconds limit) {
    const int width = 64, height = 36;
    // UYVY takes two bytes per pixel, so 64 by 36 needs 4608 bytes.
    std::vector<uint8_t> picture(2 * width * height, 0x80);
    const auto end = steady::now() + limit;
    for (int64_t n = 0; steady::now() < end; ++n) {
        // A fresh frame goes out on each pass, because one sent before the connection is up may
        // reach nobody. The 20 ms capture below paces the loop.
        sender.send_video(uyvy_frame(picture, width, height, n), colorspace_type::uyvy, nullptr);
        metadata_frame metadata{};
        const auto type = QELlib_recv_capture_v3(h, &video, nullptr, &metadata, 20);
        // The caller now owns the frame and has to give it back with QELlib_recv_free_video_v2.
        if (type == recv_frame_type_video) return true;
        // A metadata text left here would leak, since the next pass starts with an empty record.
        // Other results simply lead to another try.
        if (type == recv_frame_type_metadata) QELlib_recv_free_metadata(h, &metadata);
    }
    return false;
}

// What the sender's application saw of one command.
std::string received_after(test::recording_callbacks& owner, size_t before) {
    // Waits for the list to grow past `before` and takes the first new entry: with 3 entries
    // before, it waits for a fourth and returns index 3. If none comes, the text stays empty and
    // the caller's comparison fails.
    std::string text;
    test::eventually([&] {
        auto all = owner.copy_metadata();
        if (all.size() <= before) return false;
        text = all[before];
        return true;
    });
    return text;
}

// Strips the 12 character prefix and the 3 closing characters, then decodes the base64 between
// them. An element of 19 characters holding BA== leaves 4 to decode, which give the single byte
// 0x04. The length check keeps the unsigned subtraction from wrapping.
std::string kvm_bytes(const std::string& element) {
    const std::string prefix = "<qel_kvm u=\"";
    if (element.rfind(prefix, 0) != 0 || element.size() < prefix.size() + 3) return "(not a KVM element)";
    const std::vector<uint8_t> bytes = base64_decode(element.substr(prefix.size(), element.size() - prefix.size() - 3));
    return std::string(bytes.begin(), bytes.end());
}

// A handle made through the exports connects to our sender by address, captures its video, and
// what it sends (metadata, commands, tally) reaches the sender's application as written.
TEST(RecvExports, EndToEndWithALocalSender) {
    // Declared before the handle, so the sender is still there when the handle is destroyed at the
    // end of the test.
    test::sender_under_test sender;
    ASSERT_TRUE(sender.engine);
    const std::string address = "127.0.0.1:" + std::to_string(sender.engine->port());
    // Given a name as well, the handle takes only the sender that gives it.
    handle h = make_handle(address.c_str(), 1, sender.engine->name().c_str());
    ASSERT_NE(h, nullptr);
    char connection_text[] = "<hello from=\"receiver\"/>";
    metadata_frame connection{0, 0, connection_text};
    // Registered before the first capture; the text is expected to reach the sender without any
    // explicit send call.
    QELlib_recv_add_connection_metadata(h.get(), &connection);

    QELlib_video_frame_v2_t video{};
    ASSERT_TRUE(capture_video(h.get(), *sender.engine, video, 20s));
    EXPECT_EQ(video.width, 64);
    EXPECT_EQ(video.fourcc, static_cast<uint32_t>(QELlib_FourCC_UYVY));
    QELlib_recv_free_video_v2(h.get(), &video);
    EXPECT_EQ(QELlib_recv_get_no_connections(h.get()), 1);
    // This wait must come before the commands. A connection text arriving late would be the first
    // new entry and be mistaken for the answer to the first command.
    EXPECT_TRUE(test::eventually([&] {
        auto all = sender.owner.copy_metadata();
        return std::find(all.begin(), all.end(), connection_text) != all.end();
    }));

    struct command {
        const char* what;
        std::function<bool()> send;
        std::string text;  // as the sender's application reads it; KVM: the decoded bytes
        bool kvm;
    };
    auto* r = h.get();
    const float xy[4] = {0.25f, 0.75f, 1.0f, 0.0f};
    // Expected bytes that contain zeros are built with an explicit length, since a plain C string
    // would stop at the first one. Key 65 gives 0x0c, 0x41 and seven zeros, 9 bytes in total. Two
    // touch points give 3 bytes plus four floats of 4 bytes, 19 in total.
    const std::vector<command> commands = {
        {"zoom", [&] { return QELlib_recv_ptz_zoom(r, 0.5f); }, "<zub_ptz_zoom zoom=\"0.500000\"/>", false},
        {"recall", [&] { return QELlib_recv_ptz_recall_preset(r, 3, 0.25f); },
         "<zub_ptz_recall_preset index=\"3\" speed=\"0.250000\"/>", false},
        {"focus speed", [&] { return QELlib_recv_ptz_focus_speed(r, 2.0f); },
         "<zub_ptz_focus_speed mode=\"manual\" distance=\"2.000000\"/>", false},
        {"one shot", [&] { return QELlib_recv_ptz_white_balance_oneshot(r); },
         "<zub_ptz_white_balance mode=\"one_shot\"/>", false},
        {"exposure v2", [&] { return QELlib_recv_ptz_exposure_manual_v2(r, 0.5f, 1.0f, 0.125f); },
         "<zub_ptz_exposure mode=\"manual\" value=\"0.500000\" gain=\"1.000000\" shutter=\"0.125000\"/>", false},
        {"left click", [&] { return QELlib_recv_kvm_send_left_mouse_click(r); }, std::string(1, '\x04'), true},
        {"key release 65", [&] { return QELlib_recv_kvm_send_keyboard_release(r, 65); },
         std::string("\x0c\x41\0\0\0\0\0\0\0", 9), true},
        {"touch finish", [&] { return QELlib_recv_kvm_send_touch_finish(r); }, std::string("\x0e\0\0", 3), true},
        {"clipboard abc", [&] { return QELlib_recv_kvm_send_clipboard_contents(r, "abc"); },
         std::string("\x0d\0\0\0\0abc\0", 9), true},
        {"touch two points", [&] { return QELlib_recv_kvm_send_touch_positions(r, 2, xy); },
         std::string("\x0e\0\0", 3) + std::string(reinterpret_cast<const char*>(xy), 16), true},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        // Counted before sending; counting afterwards could already include the new entry, and the
        // wait would then look for one too many.
        const size_t before = sender.owner.copy_metadata().size();
        ASSERT_TRUE(c.send());
        const std::string got = received_after(sender.owner, before);
        EXPECT_EQ(c.kvm ? kvm_bytes(got) : got, c.text);
    }

    // Refused arguments send nothing.
    EXPECT_FALSE(QELlib_recv_kvm_send_touch_positions(r, -1, xy));
    EXPECT_FALSE(QELlib_recv_kvm_send_touch_positions(r, 2, nullptr));
    // The array holds only two points, so this count of 1048576 has to be refused before any
    // position is read.
    EXPECT_FALSE(QELlib_recv_kvm_send_touch_positions(r, 1 << 20, xy));
    EXPECT_FALSE(QELlib_recv_kvm_send_clipboard_contents(r, nullptr));
    EXPECT_FALSE(QELlib_recv_kvm_send_mouse_position(r, nullptr));

    // The library's own elements from the application are answered but not sent.
    char keyframe_text[] = "<qel_video request_keyframe=\"true\"/>";
    metadata_frame keyframe{0, 0, keyframe_text};
    EXPECT_TRUE(QELlib_recv_send_metadata(r, &keyframe));

    const tally on_air{true, false};
    EXPECT_TRUE(QELlib_recv_set_tally(r, &on_air));
    EXPECT_TRUE(test::eventually([&] {
        // The lock lives inside the predicate, so it is released between tries and the sender's
        // side can add the tally being waited for.
        std::lock_guard lock(sender.owner.mutex);
        return !sender.owner.tallies.empty() && sender.owner.tallies.back() == std::make_pair(true, false);
    }));
}

// The first-version capture gives the data to the older record and releases the text at once.
TEST(RecvExports, FirstVersionCaptureKeepsTheDataUntilFreed) {
    test::sender_under_test sender;
    ASSERT_TRUE(sender.engine);
    const std::string address = "127.0.0.1:" + std::to_string(sender.engine->port());
    handle h = make_handle(address.c_str());
    ASSERT_NE(h, nullptr);

    const int width = 32, height = 16;
    std::vector<uint8_t> picture(2 * width * height, 0x40);
    video_frame video{};
    bool got = false;
    // With up to 10 ms of waiting in each capture, 2000 tries give the connection about 20 seconds
    // to come up.
    for (int64_t n = 0; n < 2000 && !got; ++n) {
        sender.engine->send_video(uyvy_frame(picture, width, height, n), colorspace_type::uyvy, "<frame_text/>");
        got = QELlib_recv_capture(h.get(), &video, nullptr, nullptr, 10) == recv_frame_type_video;
    }
    ASSERT_TRUE(got);
    ASSERT_NE(video.data, nullptr);
    EXPECT_EQ(video.width, width);
    // The picture is one flat value, so the first byte is known. It is read before the free call,
    // while the record still holds the data.
    EXPECT_EQ(video.data[0], 0x40);
    QELlib_recv_free_video(h.get(), &video);
}

}  // namespace
}  // namespace qel::reference::recv
