// Table rows whose export this tree does not define yet. Each is declared weak so that the library
// links with a null slot in its place; a line goes as soon as its export is declared in QELlib.h
// (the compiler then reports the placeholder's conflicting declaration here, and the export table
// test fails for any name of this list that the library exports).
//
// Included by the export table and its test only.
#pragma once

#include "QELlib.h"

// clang-format off
#define QEL_PENDING_EXPORTS(X) \
    X(QELlib_send_create) \
    X(QELlib_send_destroy) \
    X(QELlib_send_send_video) \
    X(QELlib_send_send_video_async) \
    X(QELlib_send_send_audio) \
    X(QELlib_send_send_metadata) \
    X(QELlib_send_capture) \
    X(QELlib_send_free_metadata) \
    X(QELlib_send_get_tally) \
    X(QELlib_send_get_no_connections) \
    X(QELlib_send_clear_connection_metadata) \
    X(QELlib_send_add_connection_metadata) \
    X(QELlib_send_set_failover) \
    X(QELlib_recv_create_v2) \
    X(QELlib_recv_create) \
    X(QELlib_recv_destroy) \
    X(QELlib_recv_capture) \
    X(QELlib_recv_free_video) \
    X(QELlib_recv_free_audio) \
    X(QELlib_recv_free_metadata) \
    X(QELlib_recv_send_metadata) \
    X(QELlib_recv_set_tally) \
    X(QELlib_recv_get_performance) \
    X(QELlib_recv_get_queue) \
    X(QELlib_recv_clear_connection_metadata) \
    X(QELlib_recv_add_connection_metadata) \
    X(QELlib_recv_get_no_connections) \
    X(QELlib_routing_create) \
    X(QELlib_routing_destroy) \
    X(QELlib_routing_change) \
    X(QELlib_routing_clear) \
    X(QELlib_recv_free_video_v2) \
    X(QELlib_recv_free_audio_v2) \
    X(QELlib_recv_capture_v2) \
    X(QELlib_send_send_video_v2) \
    X(QELlib_send_send_video_async_v2) \
    X(QELlib_send_send_audio_v2) \
    X(QELlib_recv_free_string) \
    X(QELlib_recv_ptz_is_supported) \
    X(QELlib_recv_recording_is_supported) \
    X(QELlib_recv_get_web_control) \
    X(QELlib_recv_ptz_zoom) \
    X(QELlib_recv_ptz_zoom_speed) \
    X(QELlib_recv_ptz_pan_tilt) \
    X(QELlib_recv_ptz_pan_tilt_speed) \
    X(QELlib_recv_ptz_store_preset) \
    X(QELlib_recv_ptz_recall_preset) \
    X(QELlib_recv_ptz_auto_focus) \
    X(QELlib_recv_ptz_focus) \
    X(QELlib_recv_ptz_focus_speed) \
    X(QELlib_recv_ptz_white_balance_auto) \
    X(QELlib_recv_ptz_white_balance_indoor) \
    X(QELlib_recv_ptz_white_balance_outdoor) \
    X(QELlib_recv_ptz_white_balance_oneshot) \
    X(QELlib_recv_ptz_white_balance_manual) \
    X(QELlib_recv_ptz_exposure_auto) \
    X(QELlib_recv_ptz_exposure_manual) \
    X(QELlib_recv_recording_start) \
    X(QELlib_recv_recording_stop) \
    X(QELlib_recv_recording_set_audio_level) \
    X(QELlib_recv_recording_is_recording) \
    X(QELlib_recv_recording_get_filename) \
    X(QELlib_recv_recording_get_error) \
    X(QELlib_recv_recording_get_times) \
    X(QELlib_recv_create_v3) \
    X(QELlib_recv_connect) \
    X(QELlib_send_get_source_name) \
    X(QELlib_send_send_audio_v3) \
    X(QELlib_routing_get_no_connections) \
    X(QELlib_routing_get_source_name) \
    X(QELlib_recv_capture_v3) \
    X(QELlib_recv_free_audio_v3) \
    X(QELlib_recv_ptz_exposure_manual_v2) \
    /* every line above ends in a backslash, so that any of them can go */
// clang-format on

#define QEL_DECLARE_PENDING_EXPORT(name) extern "C" QELLIB_API void name(void) __attribute__((weak));
QEL_PENDING_EXPORTS(QEL_DECLARE_PENDING_EXPORT)
#undef QEL_DECLARE_PENDING_EXPORT
