/*
 * Builds the command texts in two ways: camera and recording commands are written straight into an
 * element, while KVM input is first packed byte by byte into a kvm_message and then wrapped as
 * Base64. Nothing here sends anything or keeps state; each function turns its arguments into a
 * string for the caller to pass on. Numbers are mostly written as given: a range is checked here
 * only for the recording level and the touch count.
 */
#include "recv/exports/receiver_commands.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/xml.h"

namespace qel::reference::recv {

namespace {

static_assert(std::endian::native == std::endian::little, "KVM messages are written in host order");

// The sender's application reads "%f" of the value as a float widened to double.
double widened(float value) { return static_cast<double>(value); }

// KVM opcodes of the messages that carry values.
enum class kvm_opcode : uint8_t {
    // The gap from 4 to 9 belongs to kvm_button in the header, whose values are opcodes as well; a
    // new opcode must avoid both sets.
    mouse_position = 3,
    vertical_wheel = 10,
    horizontal_wheel = 11,
    keyboard = 12,
    clipboard = 13,
    touch = 14,
};

// Collects one message: the opcode goes in first through the constructor, then fields are appended
// without padding, so the order of the add calls is the layout the peer reads.
class kvm_message {
  public:
    explicit kvm_message(uint8_t opcode) { bytes_.push_back(opcode); }
    // The type of the argument fixes the width of the field, which is why callers cast: uint8_t(1)
    // adds one byte, int32_t(1) adds four, 01 00 00 00.
    template <class T>
    kvm_message& add(T value) {
        const size_t at = bytes_.size();
        bytes_.resize(at + sizeof value);
        std::memcpy(bytes_.data() + at, &value, sizeof value);
        return *this;
    }
    kvm_message& add_bytes(const void* data, size_t size) {
        const size_t at = bytes_.size();
        bytes_.resize(at + size);
        // With size 0 the pointer may be null, which memcpy does not allow even for no bytes.
        if (size > 0) std::memcpy(bytes_.data() + at, data, size);
        return *this;
    }
    std::string text() const { return "<qel_kvm u=\"" + base64_encode(bytes_) + "\"/>"; }

  private:
    std::vector<uint8_t> bytes_;
};

kvm_message kvm(kvm_opcode opcode) { return kvm_message(static_cast<uint8_t>(opcode)); }

}  // namespace

// ---- camera control ----

std::string ptz_zoom_text(float zoom) { return format_string("<zub_ptz_zoom zoom=\"%f\"/>", widened(zoom)); }

std::string ptz_zoom_speed_text(float zoom_speed) {
    return format_string("<zub_ptz_zoom_speed zoom_speed=\"%f\"/>", widened(zoom_speed));
}

std::string ptz_pan_tilt_text(float pan, float tilt) {
    return format_string("<zub_ptz_pan_tilt pan=\"%f\" tilt=\"%f\"/>", widened(pan), widened(tilt));
}

std::string ptz_pan_tilt_speed_text(float pan_speed, float tilt_speed) {
    return format_string("<zub_ptz_pan_tilt_speed pan_speed=\"%f\" tilt_speed=\"%f\"/>", widened(pan_speed),
                         widened(tilt_speed));
}

std::string ptz_store_preset_text(int index) { return format_string("<zub_ptz_store_preset index=\"%d\"/>", index); }

std::string ptz_recall_preset_text(int index, float speed) {
    return format_string("<zub_ptz_recall_preset index=\"%d\" speed=\"%f\"/>", index, widened(speed));
}

std::string ptz_auto_focus_text() { return "<zub_ptz_focus mode=\"auto\"/>"; }

std::string ptz_focus_text(float distance) {
    return format_string("<zub_ptz_focus mode=\"manual\" distance=\"%f\"/>", widened(distance));
}

// Senders read the focus speed from the attribute named distance.
std::string ptz_focus_speed_text(float speed) {
    return format_string("<zub_ptz_focus_speed mode=\"manual\" distance=\"%f\"/>", widened(speed));
}

std::string ptz_white_balance_auto_text() { return "<zub_ptz_white_balance mode=\"auto\"/>"; }
std::string ptz_white_balance_indoor_text() { return "<zub_ptz_white_balance mode=\"indoor\"/>"; }
std::string ptz_white_balance_outdoor_text() { return "<zub_ptz_white_balance mode=\"outdoor\"/>"; }
std::string ptz_white_balance_oneshot_text() { return "<zub_ptz_white_balance mode=\"one_shot\"/>"; }

std::string ptz_white_balance_manual_text(float red, float blue) {
    return format_string("<zub_ptz_white_balance mode=\"manual\" red=\"%f\" blue=\"%f\"/>", widened(red),
                         widened(blue));
}

std::string ptz_exposure_auto_text() { return "<zub_ptz_exposure mode=\"auto\"/>"; }

std::string ptz_exposure_manual_text(float value) {
    return format_string("<zub_ptz_exposure mode=\"manual\" value=\"%f\"/>", widened(value));
}

std::string ptz_exposure_manual_v2_text(float value, float gain, float shutter) {
    return format_string("<zub_ptz_exposure mode=\"manual\" value=\"%f\" gain=\"%f\" shutter=\"%f\"/>", widened(value),
                         widened(gain), widened(shutter));
}

// ---- recording ----

std::string recording_start_text(const char* file_name_hint) {
    return "<zub_record_start filename=\"" + xml_escape(file_name_hint) + "\"/>";
}

std::string recording_stop_text() { return "<zub_record_stop/>"; }

// A level of -80 is still printed, as -80.000000; -80.5 and NaN become -inf.
std::string recording_set_audio_level_text(float level_db) {
    // Written so that a value that is no number fails the test too.
    if (!(level_db >= -80.0f)) return "<zub_record_set_level level_dB=\"-inf\"/>";
    return format_string("<zub_record_set_level level_dB=\"%f\"/>", widened(level_db));
}

// ---- KVM ----

std::optional<std::string> kvm_mouse_position_text(const float* xy) {
    if (xy == nullptr) return std::nullopt;
    // Ten bytes in all: the opcode, two four-byte floats and a closing byte of 1.
    return kvm(kvm_opcode::mouse_position).add(xy[0]).add(xy[1]).add(uint8_t(1)).text();
}

// The button value is itself the opcode, so the message is that single byte: 4 for a left click, 7
// for its release.
std::string kvm_button_text(kvm_button button) { return kvm_message(static_cast<uint8_t>(button)).text(); }

std::string kvm_vertical_mouse_wheel_text(float amount) { return kvm(kvm_opcode::vertical_wheel).add(amount).text(); }

std::string kvm_horizontal_mouse_wheel_text(float amount) {
    return kvm(kvm_opcode::horizontal_wheel).add(amount).text();
}

// Nine bytes: the opcode, the key code, then 1 for pressed or 0 for released, the last two as
// four-byte integers.
std::string kvm_keyboard_text(int key_code, bool pressed) {
    return kvm(kvm_opcode::keyboard).add(int32_t(key_code)).add(int32_t(pressed ? 1 : 0)).text();
}

// The text "Hi" gives one opcode byte, four zero bytes and three text bytes, eight in all. An
// empty text still sends its terminator.
std::optional<std::string> kvm_clipboard_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    // The text travels with its terminating zero byte.
    return kvm(kvm_opcode::clipboard).add(int32_t(0)).add_bytes(text, std::strlen(text) + 1).text();
}

std::optional<std::string> kvm_touch_positions_text(int count, const float* xy) {
    // Tested before the size is computed, so a negative count never reaches the conversion to
    // size_t below; null coordinates pass only with a count of 0.
    if (count < 0 || count > kvm_max_touch_points || (count > 0 && xy == nullptr)) return std::nullopt;
    // The peer counts the points from the length: two reserved zero bytes, then x, y pairs.
    kvm_message message = kvm(kvm_opcode::touch);
    message.add(uint16_t(0));
    // Two points add 16 bytes to the 3 already there, so the peer finds (19 - 3) / 8 = 2.
    if (count > 0) message.add_bytes(xy, sizeof(float) * 2 * size_t(count));
    return message.text();
}

// A count of 0 with null coordinates passes the checks, so the optional always holds a text and
// may be dereferenced. The message is the opcode and the two zero bytes.
std::string kvm_touch_finish_text() { return *kvm_touch_positions_text(0, nullptr); }

}  // namespace qel::reference::recv
