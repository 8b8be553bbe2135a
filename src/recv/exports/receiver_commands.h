// The texts a receiver sends to steer its sender: camera control, recording and keyboard, video
// and mouse (KVM) input. The sending application interprets them; only the texts are fixed. Each
// goes out as a metadata frame with length 0 and `command_timecode`.
//
// Numbers are printed as C prints "%f" (six decimals) and "%d". The recording file-name hint is
// XML-escaped, so any hint is carried as it is written instead of becoming part of the element.
// A KVM message is a little-endian byte string whose first byte is its opcode, carried Base64 in
// "<qel_kvm u=\"...\"/>".
//
// Confidentiality: none of these is encrypted. The control connection scrambles what it carries,
// which hides it from a casual look only; clipboard contents and keystrokes sent this way can be
// read by anyone who can watch the network between receiver and sender.
//
// All functions are pure and may be called from any thread. Those returning an optional refuse
// arguments that describe no message (nothing is then to be sent).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qel::reference::recv {

inline constexpr int64_t command_timecode = std::numeric_limits<int64_t>::max();

// Camera control.
std::string ptz_zoom_text(float zoom);
std::string ptz_zoom_speed_text(float zoom_speed);
std::string ptz_pan_tilt_text(float pan, float tilt);
std::string ptz_pan_tilt_speed_text(float pan_speed, float tilt_speed);
std::string ptz_store_preset_text(int index);
std::string ptz_recall_preset_text(int index, float speed);
std::string ptz_auto_focus_text();
std::string ptz_focus_text(float distance);
std::string ptz_focus_speed_text(float speed);
std::string ptz_white_balance_auto_text();
std::string ptz_white_balance_indoor_text();
std::string ptz_white_balance_outdoor_text();
std::string ptz_white_balance_oneshot_text();
std::string ptz_white_balance_manual_text(float red, float blue);
std::string ptz_exposure_auto_text();
std::string ptz_exposure_manual_text(float value);
std::string ptz_exposure_manual_v2_text(float value, float gain, float shutter);

// Recording. A null hint asks for a recording without one (an empty file name).
std::string recording_start_text(const char* file_name_hint);
std::string recording_stop_text();
// Levels below -80 dB, and values that are no number, mean silence ("-inf").
std::string recording_set_audio_level_text(float level_db);

// KVM.
enum class kvm_button : uint8_t {
    left_click = 4,
    middle_click = 5,
    right_click = 6,
    left_release = 7,
    middle_release = 8,
    right_release = 9,
};

// Touch messages carry at most this many points; a count above it describes no real touch.
inline constexpr int kvm_max_touch_points = 1024;

// Refused for null coordinates.
std::optional<std::string> kvm_mouse_position_text(const float* xy);
std::string kvm_button_text(kvm_button button);
std::string kvm_vertical_mouse_wheel_text(float amount);
std::string kvm_horizontal_mouse_wheel_text(float amount);
std::string kvm_keyboard_text(int key_code, bool pressed);
// Refused for a null text.
std::optional<std::string> kvm_clipboard_text(const char* text);
// `xy` holds `count` pairs of x and y. Refused for a negative count, a count above
// kvm_max_touch_points, and null coordinates with a count. A count of 0 ends the touch.
std::optional<std::string> kvm_touch_positions_text(int count, const float* xy);
std::string kvm_touch_finish_text();

}  // namespace qel::reference::recv
