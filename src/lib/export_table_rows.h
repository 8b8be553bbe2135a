// The rows of the export table, slot 0 first: X(name) once per slot. Applications index the table
// by slot number, so a row is never moved, removed or inserted.
#pragma once

// clang-format off
#define QEL_EXPORT_TABLE_ROWS(X) \
    X(QELlib_initialize) /* 0 */ \
    X(QELlib_destroy) /* 1 */ \
    X(QELlib_version) /* 2 */ \
    X(QELlib_is_supported_CPU) /* 3 */ \
    X(QELlib_find_create) /* 4 */ \
    X(QELlib_find_create_v2) /* 5 */ \
    X(QELlib_find_destroy) /* 6 */ \
    X(QELlib_find_get_sources) /* 7 */ \
    X(QELlib_send_create) /* 8 */ \
    X(QELlib_send_destroy) /* 9 */ \
    X(QELlib_send_send_video) /* 10 */ \
    X(QELlib_send_send_video_async) /* 11 */ \
    X(QELlib_send_send_audio) /* 12 */ \
    X(QELlib_send_send_metadata) /* 13 */ \
    X(QELlib_send_capture) /* 14 */ \
    X(QELlib_send_free_metadata) /* 15 */ \
    X(QELlib_send_get_tally) /* 16 */ \
    X(QELlib_send_get_no_connections) /* 17 */ \
    X(QELlib_send_clear_connection_metadata) /* 18 */ \
    X(QELlib_send_add_connection_metadata) /* 19 */ \
    X(QELlib_send_set_failover) /* 20 */ \
    X(QELlib_recv_create_v2) /* 21 */ \
    X(QELlib_recv_create) /* 22 */ \
    X(QELlib_recv_destroy) /* 23 */ \
    X(QELlib_recv_capture) /* 24 */ \
    X(QELlib_recv_free_video) /* 25 */ \
    X(QELlib_recv_free_audio) /* 26 */ \
    X(QELlib_recv_free_metadata) /* 27 */ \
    X(QELlib_recv_send_metadata) /* 28 */ \
    X(QELlib_recv_set_tally) /* 29 */ \
    X(QELlib_recv_get_performance) /* 30 */ \
    X(QELlib_recv_get_queue) /* 31 */ \
    X(QELlib_recv_clear_connection_metadata) /* 32 */ \
    X(QELlib_recv_add_connection_metadata) /* 33 */ \
    X(QELlib_recv_get_no_connections) /* 34 */ \
    X(QELlib_routing_create) /* 35 */ \
    X(QELlib_routing_destroy) /* 36 */ \
    X(QELlib_routing_change) /* 37 */ \
    X(QELlib_routing_clear) /* 38 */ \
    X(QELlib_util_send_send_audio_interleaved_16s) /* 39 */ \
    X(QELlib_util_audio_to_interleaved_16s) /* 40 */ \
    X(QELlib_util_audio_from_interleaved_16s) /* 41 */ \
    X(QELlib_find_wait_for_sources) /* 42 */ \
    X(QELlib_find_get_current_sources) /* 43 */ \
    X(QELlib_util_audio_to_interleaved_32f) /* 44 */ \
    X(QELlib_util_audio_from_interleaved_32f) /* 45 */ \
    X(QELlib_util_send_send_audio_interleaved_32f) /* 46 */ \
    X(QELlib_recv_free_video_v2) /* 47 */ \
    X(QELlib_recv_free_audio_v2) /* 48 */ \
    X(QELlib_recv_capture_v2) /* 49 */ \
    X(QELlib_send_send_video_v2) /* 50 */ \
    X(QELlib_send_send_video_async_v2) /* 51 */ \
    X(QELlib_send_send_audio_v2) /* 52 */ \
    X(QELlib_util_audio_to_interleaved_16s_v2) /* 53 */ \
    X(QELlib_util_audio_from_interleaved_16s_v2) /* 54 */ \
    X(QELlib_util_audio_to_interleaved_32f_v2) /* 55 */ \
    X(QELlib_util_audio_from_interleaved_32f_v2) /* 56 */ \
    X(QELlib_recv_free_string) /* 57 */ \
    X(QELlib_recv_ptz_is_supported) /* 58 */ \
    X(QELlib_recv_recording_is_supported) /* 59 */ \
    X(QELlib_recv_get_web_control) /* 60 */ \
    X(QELlib_recv_ptz_zoom) /* 61 */ \
    X(QELlib_recv_ptz_zoom_speed) /* 62 */ \
    X(QELlib_recv_ptz_pan_tilt) /* 63 */ \
    X(QELlib_recv_ptz_pan_tilt_speed) /* 64 */ \
    X(QELlib_recv_ptz_store_preset) /* 65 */ \
    X(QELlib_recv_ptz_recall_preset) /* 66 */ \
    X(QELlib_recv_ptz_auto_focus) /* 67 */ \
    X(QELlib_recv_ptz_focus) /* 68 */ \
    X(QELlib_recv_ptz_focus_speed) /* 69 */ \
    X(QELlib_recv_ptz_white_balance_auto) /* 70 */ \
    X(QELlib_recv_ptz_white_balance_indoor) /* 71 */ \
    X(QELlib_recv_ptz_white_balance_outdoor) /* 72 */ \
    X(QELlib_recv_ptz_white_balance_oneshot) /* 73 */ \
    X(QELlib_recv_ptz_white_balance_manual) /* 74 */ \
    X(QELlib_recv_ptz_exposure_auto) /* 75 */ \
    X(QELlib_recv_ptz_exposure_manual) /* 76 */ \
    X(QELlib_recv_recording_start) /* 77 */ \
    X(QELlib_recv_recording_stop) /* 78 */ \
    X(QELlib_recv_recording_set_audio_level) /* 79 */ \
    X(QELlib_recv_recording_is_recording) /* 80 */ \
    X(QELlib_recv_recording_get_filename) /* 81 */ \
    X(QELlib_recv_recording_get_error) /* 82 */ \
    X(QELlib_recv_recording_get_times) /* 83 */ \
    X(QELlib_recv_create_v3) /* 84 */ \
    X(QELlib_recv_connect) /* 85 */ \
    X(QELlib_framesync_create) /* 86 */ \
    X(QELlib_framesync_destroy) /* 87 */ \
    X(QELlib_framesync_capture_audio) /* 88 */ \
    X(QELlib_framesync_free_audio) /* 89 */ \
    X(QELlib_framesync_capture_video) /* 90 */ \
    X(QELlib_framesync_free_video) /* 91 */ \
    X(QELlib_util_send_send_audio_interleaved_32s) /* 92 */ \
    X(QELlib_util_audio_to_interleaved_32s_v2) /* 93 */ \
    X(QELlib_util_audio_from_interleaved_32s_v2) /* 94 */ \
    X(QELlib_send_get_source_name) /* 95 */ \
    X(QELlib_send_send_audio_v3) /* 96 */ \
    X(QELlib_util_V210_to_P216) /* 97 */ \
    X(QELlib_util_P216_to_V210) /* 98 */ \
    X(QELlib_routing_get_no_connections) /* 99 */ \
    X(QELlib_routing_get_source_name) /* 100 */ \
    X(QELlib_recv_capture_v3) /* 101 */ \
    X(QELlib_recv_free_audio_v3) /* 102 */ \
    X(QELlib_framesync_capture_audio_v2) /* 103 */ \
    X(QELlib_framesync_free_audio_v2) /* 104 */ \
    X(QELlib_framesync_audio_queue_depth) /* 105 */ \
    X(QELlib_recv_ptz_exposure_manual_v2) /* 106 */
// clang-format on

namespace qel::lib {

// Each row expands to the bare tokens +1 and its name is dropped, so counting needs no declaration
// of the exports, and this header can be included without QELlib.h. The slot numbers beside the
// rows are block comments because a backslash joins the lines before comments are removed: a //
// comment there would swallow every row after it. Those numbers are for the reader only; a slot is
// the row's position in the list. The last row has no backslash, so appending one means adding a
// backslash to the row before it.
#define QEL_EXPORT_TABLE_COUNT_ROW(name) +1
// The rows unfold to 0 +1 +1 and so on, so three rows would give 3, and the full list, slots 0 to
// 106, gives 107. The leading 0 keeps the expression valid even for an empty list. As a constant
// expression it can stand in static_assert: export_table.cpp checks that its struct is exactly
// this many function pointers long, 856 bytes where a pointer has 8. That struct's members and its
// initialisers are expanded from the same list, so the row at position n becomes entry n.
inline constexpr int export_table_slots = 0 QEL_EXPORT_TABLE_ROWS(QEL_EXPORT_TABLE_COUNT_ROW);
#undef QEL_EXPORT_TABLE_COUNT_ROW
// Stops the build of any file that includes this header when a row is lost or added by accident. A
// row appended on purpose takes slot 107 and makes the count 108, so this number changes in the
// same edit. Only the count is checked, not the order: with rows 47 and 48 swapped it would still
// be 107, yet an application calling through slot 47 would reach the audio free instead of the
// video one. A name listed twice fails in export_table.cpp, where it would declare the same member
// twice.
static_assert(export_table_slots == 107, "the number of slots is part of the binary interface");

}  // namespace qel::lib
