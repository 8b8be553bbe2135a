// The exact texts and bytes of every camera-control, recording and KVM command.
#include "recv/exports/receiver_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "lib/xml.h"

namespace qel::reference::recv {
namespace {

// The text is already built when a row is created, so the loop over the table only compares
// results.
struct text_case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> expected;  // nothing: refused
};

TEST(ReceiverCommands, CameraAndRecordingTexts) {
    // The level rows use these to pin the lower edge: -80 is still written as a number, while
    // -80.5, NaN and minus infinity all become "-inf". Plus infinity is not clamped and comes out
    // as "inf".
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const text_case cases[] = {
        {"zoom", ptz_zoom_text(0.5f), "<zub_ptz_zoom zoom=\"0.500000\"/>"},
        {"zoom_speed", ptz_zoom_speed_text(-1.0f), "<zub_ptz_zoom_speed zoom_speed=\"-1.000000\"/>"},
        {"pan_tilt", ptz_pan_tilt_text(0.25f, -0.75f), "<zub_ptz_pan_tilt pan=\"0.250000\" tilt=\"-0.750000\"/>"},
        {"pan_tilt_speed", ptz_pan_tilt_speed_text(1.0f, 0.125f),
         "<zub_ptz_pan_tilt_speed pan_speed=\"1.000000\" tilt_speed=\"0.125000\"/>"},
        {"store_preset", ptz_store_preset_text(-3), "<zub_ptz_store_preset index=\"-3\"/>"},
        {"recall_preset", ptz_recall_preset_text(99, 0.1f), "<zub_ptz_recall_preset index=\"99\" speed=\"0.100000\"/>"},
        {"auto_focus", ptz_auto_focus_text(), "<zub_ptz_focus mode=\"auto\"/>"},
        {"focus", ptz_focus_text(2.0f), "<zub_ptz_focus mode=\"manual\" distance=\"2.000000\"/>"},
        {"focus_speed", ptz_focus_speed_text(0.5f), "<zub_ptz_focus_speed mode=\"manual\" distance=\"0.500000\"/>"},
        {"wb_auto", ptz_white_balance_auto_text(), "<zub_ptz_white_balance mode=\"auto\"/>"},
        {"wb_indoor", ptz_white_balance_indoor_text(), "<zub_ptz_white_balance mode=\"indoor\"/>"},
        {"wb_outdoor", ptz_white_balance_outdoor_text(), "<zub_ptz_white_balance mode=\"outdoor\"/>"},
        {"wb_oneshot", ptz_white_balance_oneshot_text(), "<zub_ptz_white_balance mode=\"one_shot\"/>"},
        {"wb_manual", ptz_white_balance_manual_text(0.3f, 0.7f),
         "<zub_ptz_white_balance mode=\"manual\" red=\"0.300000\" blue=\"0.700000\"/>"},
        {"exposure_auto", ptz_exposure_auto_text(), "<zub_ptz_exposure mode=\"auto\"/>"},
        {"exposure_manual", ptz_exposure_manual_text(0.5f), "<zub_ptz_exposure mode=\"manual\" value=\"0.500000\"/>"},
        {"exposure_manual_v2", ptz_exposure_manual_v2_text(0.5f, 12.0f, 0.01f),
         "<zub_ptz_exposure mode=\"manual\" value=\"0.500000\" gain=\"12.000000\" shutter=\"0.010000\"/>"},

        {"record_start", recording_start_text("take1.mov"), "<zub_record_start filename=\"take1.mov\"/>"},
        // The hint is data, never markup: quotes and brackets cannot add attributes or elements.
        {"record_start_escaped", recording_start_text("a\" other=\"b <c> & 'd'"),
         "<zub_record_start filename=\"a&quot; other=&quot;b &lt;c&gt; &amp; &apos;d&apos;\"/>"},
        {"record_start_null", recording_start_text(nullptr), "<zub_record_start filename=\"\"/>"},
        {"record_stop", recording_stop_text(), "<zub_record_stop/>"},
        {"level_-80", recording_set_audio_level_text(-80.0f), "<zub_record_set_level level_dB=\"-80.000000\"/>"},
        {"level_-80.5", recording_set_audio_level_text(-80.5f), "<zub_record_set_level level_dB=\"-inf\"/>"},
        {"level_nan", recording_set_audio_level_text(nan), "<zub_record_set_level level_dB=\"-inf\"/>"},
        {"level_-inf", recording_set_audio_level_text(-inf), "<zub_record_set_level level_dB=\"-inf\"/>"},
        {"level_0", recording_set_audio_level_text(0.0f), "<zub_record_set_level level_dB=\"0.000000\"/>"},
        {"level_+inf", recording_set_audio_level_text(inf), "<zub_record_set_level level_dB=\"inf\"/>"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
        // Stops before the dereference below. It also means that each row of this table must
        // produce a text, so a refused command cannot be listed here.
        ASSERT_TRUE(c.text.has_value());
        // Parsing checks the text independently of the expected string, which matters most for the
        // file name with quotes, brackets and an ampersand.
        EXPECT_TRUE(xml_is_well_formed(*c.text));
    }
}

// The bytes inside "<qel_kvm u=\"...\"/>", or nothing when the text is no such element.
std::optional<std::vector<uint8_t>> kvm_bytes(const std::optional<std::string>& text) {
    const std::string head = "<qel_kvm u=\"", tail = "\"/>";
    // rfind with position 0 is a plain prefix test. The size test keeps head (12 characters) and
    // tail (3) from sharing the quote: the 14 characters of <qel_kvm u="/> begin with head and end
    // with tail, but 14 - 12 - 3 would wrap around to a huge length below.
    if (!text || text->rfind(head, 0) != 0 || text->size() < head.size() + tail.size() ||
        text->compare(text->size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    // For the left click the text has 19 characters, so 19 - 12 - 3 = 4 are cut out, "BA==", which
    // decode to the single byte 4.
    return base64_decode(text->substr(head.size(), text->size() - head.size() - tail.size()));
}

// Copies the float's four bytes in the byte order of the machine running the test. The keyboard
// rows spell out their integers low byte first, so the two kinds of expectation agree on a
// little-endian machine.
std::vector<uint8_t> f32(float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Concatenates the parts without padding or lengths between them. The expected mouse position is 1
// + 4 + 4 + 1 = 10 bytes, and a wheel message is 1 + 4 = 5.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// As in text_case, the text is computed while the table is built. Here a row may also expect a
// refusal, which it states by having no bytes.
struct kvm_case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::vector<uint8_t>> bytes;  // nothing: refused
};

// Compares decoded bytes, so a mismatch shows which byte is off. A keyboard message is 1 + 4 + 4 =
// 9 bytes: the command, the key and the pressed state, with 0x1234 appearing as 34 12 00 00 and -1
// as four ff bytes. The clipboard rows expect the text's terminating zero to be sent too, even for
// an empty text.
TEST(ReceiverCommands, KvmMessages) {
    const float xy[2] = {0.25f, 0.75f};
    // Three points of two floats each, which makes the three-point message 3 + 6 * 4 = 27 bytes.
    // The rows with oversized counts pass this same short array, so the builder has to refuse on
    // the count before it reads any points.
    const float touches[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const kvm_case cases[] = {
        {"mouse_position", kvm_mouse_position_text(xy), join({{3}, f32(0.25f), f32(0.75f), {1}})},
        {"mouse_position_null", kvm_mouse_position_text(nullptr), std::nullopt},
        {"left_click", kvm_button_text(kvm_button::left_click), std::vector<uint8_t>{4}},
        {"middle_click", kvm_button_text(kvm_button::middle_click), std::vector<uint8_t>{5}},
        {"right_click", kvm_button_text(kvm_button::right_click), std::vector<uint8_t>{6}},
        {"left_release", kvm_button_text(kvm_button::left_release), std::vector<uint8_t>{7}},
        {"middle_release", kvm_button_text(kvm_button::middle_release), std::vector<uint8_t>{8}},
        {"right_release", kvm_button_text(kvm_button::right_release), std::vector<uint8_t>{9}},
        {"vertical_wheel", kvm_vertical_mouse_wheel_text(-2.5f), join({{10}, f32(-2.5f)})},
        {"horizontal_wheel", kvm_horizontal_mouse_wheel_text(1.0f), join({{11}, f32(1.0f)})},
        {"keyboard_press", kvm_keyboard_text(0x1234, true), std::vector<uint8_t>{12, 0x34, 0x12, 0, 0, 1, 0, 0, 0}},
        {"keyboard_release", kvm_keyboard_text(65, false), std::vector<uint8_t>{12, 65, 0, 0, 0, 0, 0, 0, 0}},
        {"keyboard_negative", kvm_keyboard_text(-1, true),
         std::vector<uint8_t>{12, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}},
        {"clipboard", kvm_clipboard_text("abc"), std::vector<uint8_t>{13, 0, 0, 0, 0, 'a', 'b', 'c', 0}},
        {"clipboard_empty", kvm_clipboard_text(""), std::vector<uint8_t>{13, 0, 0, 0, 0, 0}},
        {"clipboard_null", kvm_clipboard_text(nullptr), std::nullopt},
        {"touch_three", kvm_touch_positions_text(3, touches),
         join({{14, 0, 0}, f32(0.1f), f32(0.2f), f32(0.3f), f32(0.4f), f32(0.5f), f32(0.6f)})},
        {"touch_finish", kvm_touch_finish_text(), std::vector<uint8_t>{14, 0, 0}},
        {"touch_zero_null", kvm_touch_positions_text(0, nullptr), std::vector<uint8_t>{14, 0, 0}},
        {"touch_negative", kvm_touch_positions_text(-1, touches), std::nullopt},
        {"touch_min_int", kvm_touch_positions_text(std::numeric_limits<int>::min(), touches), std::nullopt},
        {"touch_huge", kvm_touch_positions_text(std::numeric_limits<int>::max(), touches), std::nullopt},
        {"touch_above_limit", kvm_touch_positions_text(kvm_max_touch_points + 1, touches), std::nullopt},
        {"touch_null_with_count", kvm_touch_positions_text(2, nullptr), std::nullopt},
    };
    for (const kvm_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal must give no text at all; an element with empty content would fail here. The
        // continue keeps such rows from the checks below, which need a text.
        if (!c.bytes) {
            EXPECT_FALSE(c.text.has_value());
            continue;
        }
        ASSERT_TRUE(c.text.has_value());
        // The expected side holds a value here, so a text with a wrong wrapper, for which
        // kvm_bytes returns nothing, fails as well.
        EXPECT_EQ(kvm_bytes(c.text), c.bytes);
    }
    // The single byte 4 in standard Base64 with fill characters.
    EXPECT_EQ(kvm_button_text(kvm_button::left_click), "<qel_kvm u=\"BA==\"/>");

    // The largest touch message still goes (the peer counts the points from the length).
    std::vector<float> many(2 * kvm_max_touch_points, 0.5f);
    // The array holds two floats for each allowed point, so the builder can read the full count.
    // One point more is refused in the table above, which pins both sides of the limit.
    const auto most = kvm_bytes(kvm_touch_positions_text(kvm_max_touch_points, many.data()));
    ASSERT_TRUE(most.has_value());
    // Three leading bytes, then two four-byte floats per point.
    EXPECT_EQ(most->size(), 3u + 8u * kvm_max_touch_points);
}

}  // namespace
}  // namespace qel::reference::recv
