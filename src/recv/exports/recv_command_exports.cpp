// Camera control, recording and KVM: each command is a fixed metadata text sent to the sender
// the way the application's own metadata goes (the same well-formedness test and result). The
// query exports read what the open receiver kept of the sender's status reports.
#include <optional>
#include <string>

#include "QELlib.h"
#include "lib/export_guard.h"
#include "recv/exports/receiver_commands.h"
#include "recv/exports/receiver_wrapper.h"
#include "recv/exports/recv_exports.h"

using namespace qel::reference::recv;
using qel::lib::export_guard;

namespace {

// Every command builder may run out of memory; the export guard turns that into a refusal.
bool send_command(QELlib_recv_instance_t instance, const std::optional<std::string>& text) {
    // An empty optional counts as a refusal, so a builder that yields no text ends in false and
    // nothing is sent. The exports below have already tested the handle; the test here keeps the
    // helper correct when it is called on its own.
    if (!instance || !text) return false;
    // The frame only borrows the text, which lives until the caller's full expression ends, and so
    // past the send. The first field stays 0 because QELlib_recv_send_metadata reads just the text
    // and the timecode. The const_cast is needed because the frame's data pointer is not const;
    // the frame itself is passed on as const.
    metadata_frame frame{0, command_timecode, const_cast<char*>(text->c_str())};
    // Going through the export adds the well-formedness test, so a text that a caller's string has
    // broken is refused there with false.
    return QELlib_recv_send_metadata(instance, &frame);
}

}  // namespace

extern "C" {

// False stands for a null handle and for a failure caught by the guard as well as for no support,
// so the caller cannot tell these apart. The ptz commands below do not consult this answer: they
// are sent whatever it says.
QELLIB_API bool QELlib_recv_ptz_is_supported(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && wrapper_of(instance)->ptz_is_supported(); });
}

// Reads the wrapper's state and sends nothing. The recording commands do not depend on it, so an
// application that cares must ask first.
QELLIB_API bool QELlib_recv_recording_is_supported(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && wrapper_of(instance)->recording_is_supported(); });
}

// As with the other two support queries, the answer does not gate the kvm sends further down.
QELLIB_API bool QELlib_recv_kvm_is_supported(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && wrapper_of(instance)->kvm_is_supported(); });
}

// The cast gives the fallback the type char*, where a bare nullptr would be std::nullptr_t. Null
// is returned for a null handle or a failure.
QELLIB_API char* QELlib_recv_get_web_control(QELlib_recv_instance_t instance) {
    return export_guard(static_cast<char*>(nullptr),
                        [&] { return instance ? wrapper_of(instance)->get_web_control() : nullptr; });
}

// The && stops at a null handle, so the text is not even built then. The value reaches the builder
// as given, with no range test here; the commands below follow the same pattern.
QELLIB_API bool QELlib_recv_ptz_zoom(QELlib_recv_instance_t instance, float zoom_value) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_zoom_text(zoom_value)); });
}

// A speed has its own builder, apart from the position form above, so the two must not be swapped:
// both take one float and the compiler would not notice.
QELLIB_API bool QELlib_recv_ptz_zoom_speed(QELlib_recv_instance_t instance, float zoom_speed) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_zoom_speed_text(zoom_speed)); });
}

// Both axes go into one text and so into one send; there is no state in which only one of them was
// accepted.
QELLIB_API bool QELlib_recv_ptz_pan_tilt(QELlib_recv_instance_t instance, float pan_value, float tilt_value) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, ptz_pan_tilt_text(pan_value, tilt_value)); });
}

// Pan comes first and tilt second, in the same order as in the position form.
QELLIB_API bool QELlib_recv_ptz_pan_tilt_speed(QELlib_recv_instance_t instance, float pan_speed, float tilt_speed) {
    return export_guard(
        false, [&] { return instance && send_command(instance, ptz_pan_tilt_speed_text(pan_speed, tilt_speed)); });
}

// The preset number is not checked here; it goes to the builder unchanged, negative values
// included.
QELLIB_API bool QELlib_recv_ptz_store_preset(QELlib_recv_instance_t instance, int preset_no) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_store_preset_text(preset_no)); });
}

// The speed belongs to this recall alone and travels in the same text as the preset number.
QELLIB_API bool QELlib_recv_ptz_recall_preset(QELlib_recv_instance_t instance, int preset_no, float speed) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, ptz_recall_preset_text(preset_no, speed)); });
}

// With no argument to check, only a null handle, a failed send or a caught failure gives false.
QELLIB_API bool QELlib_recv_ptz_auto_focus(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_auto_focus_text()); });
}

QELLIB_API bool QELlib_recv_ptz_focus(QELlib_recv_instance_t instance, float focus_value) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_focus_text(focus_value)); });
}

QELLIB_API bool QELlib_recv_ptz_focus_speed(QELlib_recv_instance_t instance, float focus_speed) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_focus_speed_text(focus_speed)); });
}

// Each white balance mode is a command of its own, and no mode is remembered on this side.
QELLIB_API bool QELlib_recv_ptz_white_balance_auto(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_white_balance_auto_text()); });
}

QELLIB_API bool QELlib_recv_ptz_white_balance_indoor(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_white_balance_indoor_text()); });
}

QELLIB_API bool QELlib_recv_ptz_white_balance_outdoor(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_white_balance_outdoor_text()); });
}

QELLIB_API bool QELlib_recv_ptz_white_balance_oneshot(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_white_balance_oneshot_text()); });
}

// Red comes before blue in both the call and the builder; both are floats, so a swap would
// compile.
QELLIB_API bool QELlib_recv_ptz_white_balance_manual(QELlib_recv_instance_t instance, float red, float blue) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, ptz_white_balance_manual_text(red, blue)); });
}

QELLIB_API bool QELlib_recv_ptz_exposure_auto(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, ptz_exposure_auto_text()); });
}

// Carries a single level, while the v2 form below sends iris, gain and shutter speed as three
// separate values.
QELLIB_API bool QELlib_recv_ptz_exposure_manual(QELlib_recv_instance_t instance, float exposure_level) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, ptz_exposure_manual_text(exposure_level)); });
}

QELLIB_API bool QELlib_recv_ptz_exposure_manual_v2(QELlib_recv_instance_t instance, float iris, float gain,
                                                   float shutter_speed) {
    return export_guard(false, [&] {
        // All three values go out in one text, so they cannot be applied from different calls.
        return instance && send_command(instance, ptz_exposure_manual_v2_text(iris, gain, shutter_speed));
    });
}

// The hint goes to the builder as it is, null included. True means that the send was accepted, not
// that recording has begun; that state is read with QELlib_recv_recording_is_recording.
QELLIB_API bool QELlib_recv_recording_start(QELlib_recv_instance_t instance, const char* filename_hint) {
    return export_guard(false, [&] { return instance && send_command(instance, recording_start_text(filename_hint)); });
}

QELLIB_API bool QELlib_recv_recording_stop(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, recording_stop_text()); });
}

// The level is handed on in the caller's unit, without conversion.
QELLIB_API bool QELlib_recv_recording_set_audio_level(QELlib_recv_instance_t instance, float level_dB) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, recording_set_audio_level_text(level_dB)); });
}

// Answers from what the receiver holds and does not ask the sender, so it need not reflect a start
// or stop sent just before.
QELLIB_API bool QELlib_recv_recording_is_recording(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && wrapper_of(instance)->recording_is_recording(); });
}

// Null covers a null handle and a failure inside, so it does not by itself prove that there is no
// file name.
QELLIB_API char* QELlib_recv_recording_get_filename(QELlib_recv_instance_t instance) {
    return export_guard(static_cast<char*>(nullptr),
                        [&] { return instance ? wrapper_of(instance)->recording_get_filename() : nullptr; });
}

QELLIB_API char* QELlib_recv_recording_get_error(QELlib_recv_instance_t instance) {
    return export_guard(static_cast<char*>(nullptr),
                        [&] { return instance ? wrapper_of(instance)->recording_get_error() : nullptr; });
}

// Fills the caller's record with the frame count and the first and last timecodes, copied field by
// field from the receiver's own type.
QELLIB_API bool QELlib_recv_recording_get_times(QELlib_recv_instance_t instance, recording_times* times) {
    return export_guard(
        false,
        [&] {
            if (!instance || !times) return false;
            // The wrapper fills a local first, so when it reports false the code here returns
            // without writing to the caller's record.
            recv_recording_times got;
            if (!wrapper_of(instance)->recording_get_times(got)) return false;
            *times = recording_times{got.num_frames, got.start_timecode, got.last_timecode};
            return true;
        },
        times);
}

// An array parameter is really a pointer, so the [2] is not enforced: the caller must supply two
// readable floats.
QELLIB_API bool QELlib_recv_kvm_send_mouse_position(QELlib_recv_instance_t instance, const float posn[2]) {
    return export_guard(false, [&] { return instance && send_command(instance, kvm_mouse_position_text(posn)); });
}

// Sends the click event alone. The matching release is a separate call, which lets an application
// send mouse positions in between for a drag.
QELLIB_API bool QELlib_recv_kvm_send_left_mouse_click(QELlib_recv_instance_t instance) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_button_text(kvm_button::left_click)); });
}

QELLIB_API bool QELlib_recv_kvm_send_middle_mouse_click(QELlib_recv_instance_t instance) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_button_text(kvm_button::middle_click)); });
}

QELLIB_API bool QELlib_recv_kvm_send_right_mouse_click(QELlib_recv_instance_t instance) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_button_text(kvm_button::right_click)); });
}

// Nothing here tracks which buttons are down, so a release is sent even if no click came before
// it.
QELLIB_API bool QELlib_recv_kvm_send_left_mouse_release(QELlib_recv_instance_t instance) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_button_text(kvm_button::left_release)); });
}

QELLIB_API bool QELlib_recv_kvm_send_middle_mouse_release(QELlib_recv_instance_t instance) {
    return export_guard(
        false, [&] { return instance && send_command(instance, kvm_button_text(kvm_button::middle_release)); });
}

QELLIB_API bool QELlib_recv_kvm_send_right_mouse_release(QELlib_recv_instance_t instance) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_button_text(kvm_button::right_release)); });
}

// The vertical and horizontal wheels have separate builders, so a diagonal scroll takes two calls.
QELLIB_API bool QELlib_recv_kvm_send_vertical_mouse_wheel(QELlib_recv_instance_t instance, float no_units) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_vertical_mouse_wheel_text(no_units)); });
}

QELLIB_API bool QELlib_recv_kvm_send_horizontal_mouse_wheel(QELlib_recv_instance_t instance, float no_units) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_horizontal_mouse_wheel_text(no_units)); });
}

// Press and release share one builder and differ only in its flag: key 97 gives
// kvm_keyboard_text(97, true) here and kvm_keyboard_text(97, false) below.
QELLIB_API bool QELlib_recv_kvm_send_keyboard_press(QELlib_recv_instance_t instance, int key_sym_value) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_keyboard_text(key_sym_value, true)); });
}

// Must be given the same key value as the press, since no record of pressed keys is kept here.
QELLIB_API bool QELlib_recv_kvm_send_keyboard_release(QELlib_recv_instance_t instance, int key_sym_value) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_keyboard_text(key_sym_value, false)); });
}

// The contents become part of a metadata text, which as a whole must still pass the
// well-formedness test before it is sent.
QELLIB_API bool QELlib_recv_kvm_send_clipboard_contents(QELlib_recv_instance_t instance,
                                                        const char* clipboard_contents) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_clipboard_text(clipboard_contents)); });
}

// The array carries no length of its own, so no_posns is the only bound the builder gets and must
// match what posns really holds.
QELLIB_API bool QELlib_recv_kvm_send_touch_positions(QELlib_recv_instance_t instance, int no_posns,
                                                     const float posns[]) {
    return export_guard(false,
                        [&] { return instance && send_command(instance, kvm_touch_positions_text(no_posns, posns)); });
}

// Carries no positions; it is a separate command from the position updates above.
QELLIB_API bool QELlib_recv_kvm_send_touch_finish(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] { return instance && send_command(instance, kvm_touch_finish_text()); });
}

}  // extern "C"
