/* libqel: publish and receive live video, audio and metadata over IP.
 *
 * C interface of the shared library. Every exported function starts with
 * "QELlib_"; failures are reported as null, false or 0, never by exceptions,
 * and a null handle is accepted everywhere. */
#ifndef QELLIB_H
#define QELLIB_H

#include <stdbool.h>
#include <stdint.h>

#include "QELlib_structs.h"

#if defined(QEL_BUILDING_LIBRARY)
#define QELLIB_API __attribute__((visibility("default")))
#else
#define QELLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Initialisation family.
 * No call is required before using the library: every object holds its own
 * share of the library's context. QELlib_initialize keeps one extra share
 * alive until the matching last QELlib_destroy; calls nest. */
QELLIB_API bool QELlib_initialize(void);
QELLIB_API void QELlib_destroy(void);
/* Constant version banner; never free it. */
QELLIB_API const char* QELlib_version(void);
QELLIB_API bool QELlib_is_supported_CPU(void);

/* Finder family: the sources on the network (mDNS, discovery servers, external
 * discovery servers, plug-ins and configured applications), sorted by name.
 * The create calls never return null. "qel.sourcefilter.regex" (ECMAScript,
 * case-sensitive, whole name) filters the listed names; an expression that does
 * not compile lists every source.
 *
 * The arrays returned by the list calls, and their texts, stay valid until the
 * next list call on the same handle or its destruction; never free them. Both
 * end with a record whose fields are all null. One thread at a time may list
 * on one handle; QELlib_find_wait_for_sources may be called from any thread.
 * The change flag is shared by every caller of one handle: a change consumed by
 * one wait is not seen by another. */
QELLIB_API QELlib_find_instance_t QELlib_find_create(const find_create_settings* settings);
QELLIB_API QELlib_find_instance_t QELlib_find_create_v2(const find_create_settings_v2* settings);
QELLIB_API QELlib_find_instance_t QELlib_find_create2(const find_create_settings_v2* settings);
/* config_json: a JSON configuration text for this finder only, or null. */
QELLIB_API QELlib_find_instance_t QELlib_find_create_v3(const find_create_settings_v2* settings,
                                                        const char* config_json);
QELLIB_API void QELlib_find_destroy(QELlib_find_instance_t instance);
/* True when the list changed since the last consumed change; 0xFFFFFFFF waits
 * forever. */
QELLIB_API bool QELlib_find_wait_for_sources(QELlib_find_instance_t instance, uint32_t timeout_ms);
QELLIB_API const source* QELlib_find_get_current_sources(QELlib_find_instance_t instance, uint32_t* count);
QELLIB_API const source_v2* QELlib_find_get_current_sources_v2(QELlib_find_instance_t instance, uint32_t* count);
/* Time-out 0: the current list at once. Otherwise waits for a change like
 * QELlib_find_wait_for_sources and lists on a change; null on time-out. */
QELLIB_API const source* QELlib_find_get_sources(QELlib_find_instance_t instance, uint32_t* count, uint32_t timeout_ms);

/* Send family: a named source that publishes video, audio and metadata.
 * Every export may be called from any thread; a null handle does nothing and
 * returns false, 0 or null with its out record zeroed. The application must
 * not use a handle during or after QELlib_send_destroy, which waits for all
 * asynchronous video work of the handle. A routing handle is a send handle. */
QELLIB_API QELlib_send_instance_t QELlib_send_create(const send_create_settings* settings);
/* config_json: a JSON configuration text for this sender only, or null. */
QELLIB_API QELlib_send_instance_t QELlib_send_create_v2(const send_create_settings* settings, const char* config_json);
QELLIB_API void QELlib_send_destroy(QELlib_send_instance_t instance);
/* The sender's own full name; its address is always null. Valid until destroy. */
QELLIB_API const source* QELlib_send_get_source_name(QELlib_send_instance_t instance);

/* Video. Uncompressed FourCCs are converted and compressed by the library;
 * the compressed FourCCs (upper case: the full stream, lower case: the proxy
 * stream of at most 640x640) are wrapped as they are. A null frame flushes:
 * it returns when no earlier frame of the handle is in use any more.
 *
 * Synchronous sends return when the library no longer uses the caller's
 * buffers. Asynchronous sends return at once and keep using the buffers until
 * the frame is released: with a completion callback set, the callback is
 * called exactly once per frame, with a copy of the frame's record, when its
 * buffers are free; without one, the next send or flush of the same kind
 * waits for them.
 *
 * Caller-compressed H.264 and HEVC sends write the frame's 16-bit sequence
 * number into bytes 24-31 of the packet header in the caller's buffer: that
 * buffer is modified, and must be writable. */
QELLIB_API void QELlib_send_send_video(QELlib_send_instance_t instance, const video_frame* frame);
QELLIB_API void QELlib_send_send_video_v2(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame);
QELLIB_API void QELlib_send_send_video_scatter(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame,
                                               const frame_scatter* scatter);
QELLIB_API void QELlib_send_send_video_async(QELlib_send_instance_t instance, const video_frame* frame);
QELLIB_API void QELlib_send_send_video_async_v2(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame);
QELLIB_API void QELlib_send_send_video_scatter_async(QELlib_send_instance_t instance,
                                                     const QELlib_video_frame_v2_t* frame,
                                                     const frame_scatter* scatter);
/* Used by every asynchronous send made afterwards; null removes it. The
 * callback runs on a library thread, possibly one that serves the network:
 * it must not block. It may send or flush on the same handle. */
QELLIB_API void QELlib_send_set_video_async_completion(QELlib_send_instance_t instance, void* opaque,
                                                       video_async_completion_callback callback);

/* Audio and metadata, sent on the caller's thread. Audio is "FLTp" (one
 * block: the size is the channel stride), "Opus" or AAC (255); compressed
 * frames whose framing a receiver cannot decode are dropped. Like compressed
 * video, an AAC send writes the frame's sequence number into bytes 24-31 of
 * the packet header in the caller's buffer, which must be writable (a frame
 * given as several scatter blocks is joined into a copy first). */
QELLIB_API void QELlib_send_send_audio(QELlib_send_instance_t instance, const audio_frame* frame);
QELLIB_API void QELlib_send_send_audio_v2(QELlib_send_instance_t instance, const audio_frame_v2* frame);
QELLIB_API void QELlib_send_send_audio_v3(QELlib_send_instance_t instance, const audio_frame_v3* frame);
QELLIB_API void QELlib_send_send_audio_scatter(QELlib_send_instance_t instance, const audio_frame_v3* frame,
                                               const frame_scatter* scatter);
/* Well-formed XML only; length is ignored. */
QELLIB_API void QELlib_send_send_metadata(QELlib_send_instance_t instance, const metadata_frame* frame);

/* Metadata from receivers: 3 (recv_frame_type_metadata) with a text to give
 * back through QELlib_send_free_metadata, 0 on time-out. At most the 9
 * newest texts are kept. */
QELLIB_API recv_frame_type QELlib_send_capture(QELlib_send_instance_t instance, metadata_frame* metadata,
                                               uint32_t timeout_ms);
QELLIB_API void QELlib_send_free_metadata(QELlib_send_instance_t instance, const metadata_frame* metadata);

/* State. The waits return true as soon as anything reported changed
 * (receivers' tally, connection and stream counts, key-frame requests). */
QELLIB_API bool QELlib_send_get_tally(QELlib_send_instance_t instance, tally* tally, uint32_t timeout_ms);
/* The sender's own tally, echoed to its receivers. */
QELLIB_API bool QELlib_send_set_tally(QELlib_send_instance_t instance, const tally* tally);
QELLIB_API int QELlib_send_get_no_connections(QELlib_send_instance_t instance, uint32_t timeout_ms);
QELLIB_API int QELlib_send_get_no_connections_v2(QELlib_send_instance_t instance, bool* low_quality_video,
                                                 bool* high_quality_video, bool* audio, uint32_t timeout_ms);
/* info->change_counter is the counter last seen. A null info wakes every
 * waiter of the handle and returns true. */
QELLIB_API bool QELlib_send_get_connection_info(QELlib_send_instance_t instance, send_connection_info* info,
                                                uint32_t timeout_ms);

/* Connection metadata goes to every receiver now connected and to every
 * receiver that connects later. */
QELLIB_API void QELlib_send_clear_connection_metadata(QELlib_send_instance_t instance);
QELLIB_API void QELlib_send_add_connection_metadata(QELlib_send_instance_t instance, const metadata_frame* metadata);
/* A null source clears the failover source. */
QELLIB_API void QELlib_send_set_failover(QELlib_send_instance_t instance, const source* failover);

/* Key frames for caller-compressed video: the frame selects the stream by its
 * FourCC's case (null: either stream). The alpha FourCCs answer false. */
QELLIB_API bool QELlib_send_is_keyframe_required(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame);
/* Takes one request: true once per request whose key frame is not yet sent. */
QELLIB_API bool QELlib_send_wait_for_keyframe_request(QELlib_send_instance_t instance, uint32_t timeout_ms,
                                                      const QELlib_video_frame_v2_t* frame);
/* For an application's own encoder: the quality of caller-compressed Zephrin
 * frames of the frame's stream (-1 for other FourCCs), and the bit rate and
 * frame size to aim at. The target queries accept a null handle. */
QELLIB_API int QELlib_send_get_q_factor(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame);
QELLIB_API int QELlib_send_get_target_bit_rate(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame);
QELLIB_API int QELlib_send_get_target_frame_size(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame);

/* Routing family: a source without media of its own that sends every
 * receiver connecting to it on to another source. It is a send handle; null
 * settings give null. */
QELLIB_API QELlib_send_instance_t QELlib_routing_create(const routing_create_settings* settings);
QELLIB_API QELlib_send_instance_t QELlib_routing_create_v2(const routing_create_settings* settings,
                                                           const char* config_json);
QELLIB_API void QELlib_routing_destroy(QELlib_send_instance_t instance);
/* A null source sends receivers nowhere. */
QELLIB_API bool QELlib_routing_change(QELlib_send_instance_t instance, const source* destination);
QELLIB_API bool QELlib_routing_clear(QELlib_send_instance_t instance);
QELLIB_API int QELlib_routing_get_no_connections(QELlib_send_instance_t instance, uint32_t timeout_ms);
QELLIB_API const source* QELlib_routing_get_source_name(QELlib_send_instance_t instance);
QELLIB_API void QELlib_routing_add_connection_metadata(QELlib_send_instance_t instance, const metadata_frame* metadata);
QELLIB_API void QELlib_routing_clear_connection_metadata(QELlib_send_instance_t instance);

/* Receive family: a receive handle connects to one source (by name, waiting
 * until a finder or a receive plug-in lists it, or by address), captures its
 * video, audio and metadata frames, gives them back, and sends metadata, tally
 * and stream choices to the sender. Every export accepts a null handle (it
 * then does nothing and returns false, 0, null or recv_frame_type_error).
 * Any thread may call any export; capturing on one thread while others send
 * metadata, tally or commands is allowed. Captured frames must be given back
 * with the matching free call on the same handle; frames not given back are
 * released when the handle is destroyed.
 *
 * Security: the media transports accept data from any peer that knows the
 * port and the stream id (the protocol has no authentication): offered ports
 * bind only on the allowed adapters and ids are random, but anyone on the
 * network path can inject frames. Camera-control texts and KVM input
 * (clipboard contents included) are only obfuscated on the wire, not
 * encrypted. */

/* Null only for a delivered_format outside the table. A null settings pointer
 * means {no source, format 1, bandwidth 100, fields allowed, default name}. A
 * handle whose name cannot be claimed is still made. config_json: a JSON
 * configuration text for this handle only, or null. */
QELLIB_API QELlib_recv_instance_t QELlib_recv_create_v4(const recv_create_settings_v3* settings,
                                                        const char* config_json);
QELLIB_API QELlib_recv_instance_t QELlib_recv_create_v3(const recv_create_settings_v3* settings);
QELLIB_API QELlib_recv_instance_t QELlib_recv_create_v2(const recv_create_settings_v2* settings);
QELLIB_API QELlib_recv_instance_t QELlib_recv_create2(const recv_create_settings_v2* settings);
QELLIB_API QELlib_recv_instance_t QELlib_recv_create(const recv_create_settings* settings);
QELLIB_API void QELlib_recv_destroy(QELlib_recv_instance_t instance);
/* Retargets the handle; a null source, or one with neither name nor address,
 * leaves it disconnected. */
QELLIB_API void QELlib_recv_connect(QELlib_recv_instance_t instance, const source* src);

/* Results: recv_frame_type_none within the time-out, video, audio, metadata,
 * error for a null handle, status_change when the sender's capabilities or
 * recording state changed. A null record means that kind is not wanted.
 * timeout_ms 0 tests once; 0xFFFFFFFF waits until something comes.
 *
 * recv_frame_type_status_change (100) fills no record and needs no free call:
 * it says that what the sender reported about itself changed (on every
 * connection and reconnection, when its camera-control, recording, KVM or
 * web-control capabilities arrive, and when a recording starts, stops or
 * fails). Read the new state with QELlib_recv_ptz_is_supported,
 * _recording_is_supported, _kvm_is_supported, _get_web_control and the
 * recording queries, then capture again. It comes before any queued frame. */
QELLIB_API recv_frame_type QELlib_recv_capture_v3(QELlib_recv_instance_t instance, QELlib_video_frame_v2_t* video,
                                                  audio_frame_v3* audio, metadata_frame* metadata, uint32_t timeout_ms);
/* Audio only as planar float. */
QELLIB_API recv_frame_type QELlib_recv_capture_v2(QELlib_recv_instance_t instance, QELlib_video_frame_v2_t* video,
                                                  audio_frame_v2* audio, metadata_frame* metadata, uint32_t timeout_ms);
QELLIB_API recv_frame_type QELlib_recv_capture(QELlib_recv_instance_t instance, video_frame* video, audio_frame* audio,
                                               metadata_frame* metadata, uint32_t timeout_ms);
QELLIB_API void QELlib_recv_free_video(QELlib_recv_instance_t instance, const video_frame* frame);
QELLIB_API void QELlib_recv_free_video_v2(QELlib_recv_instance_t instance, const QELlib_video_frame_v2_t* frame);
QELLIB_API void QELlib_recv_free_audio(QELlib_recv_instance_t instance, const audio_frame* frame);
QELLIB_API void QELlib_recv_free_audio_v2(QELlib_recv_instance_t instance, const audio_frame_v2* frame);
QELLIB_API void QELlib_recv_free_audio_v3(QELlib_recv_instance_t instance, const audio_frame_v3* frame);
QELLIB_API void QELlib_recv_free_metadata(QELlib_recv_instance_t instance, const metadata_frame* frame);
/* Strings returned by the web-control and recording queries. */
QELLIB_API void QELlib_recv_free_string(QELlib_recv_instance_t instance, const char* text);

/* False for text that is not well-formed XML, or with no receiver open.
 * "<qel_video " and "<qel_enabled_streams " elements are the library's own:
 * they are answered true and not sent. */
QELLIB_API bool QELlib_recv_send_metadata(QELlib_recv_instance_t instance, const metadata_frame* frame);
/* The tally and stream choices are kept and apply to every receiver the handle
 * opens later; the result is false while no receiver is open. */
QELLIB_API bool QELlib_recv_set_tally(QELlib_recv_instance_t instance, const tally* value);
QELLIB_API bool QELlib_recv_set_enabled_streams(QELlib_recv_instance_t instance, bool video, bool audio, bool metadata);
QELLIB_API bool QELlib_recv_request_keyframe(QELlib_recv_instance_t instance);
/* Texts sent to the sender on every (re)connection, in the order added. */
QELLIB_API void QELlib_recv_clear_connection_metadata(QELlib_recv_instance_t instance);
QELLIB_API void QELlib_recv_add_connection_metadata(QELlib_recv_instance_t instance, const metadata_frame* frame);
QELLIB_API int QELlib_recv_get_no_connections(QELlib_recv_instance_t instance);
/* Records are zeroed first; either may be null. */
QELLIB_API void QELlib_recv_get_performance(QELlib_recv_instance_t instance, recv_performance* total,
                                            recv_performance* dropped);
QELLIB_API void QELlib_recv_get_queue(QELlib_recv_instance_t instance, recv_queue* queue);
/* Both callbacks non-null install them; otherwise the built-in pool returns. */
QELLIB_API void QELlib_recv_set_video_allocator(QELlib_recv_instance_t instance, void* opaque,
                                                video_allocate_callback allocate, video_free_callback free_frame);
QELLIB_API void QELlib_recv_set_audio_allocator(QELlib_recv_instance_t instance, void* opaque,
                                                audio_allocate_callback allocate, audio_free_callback free_frame);

/* Camera control, recording and KVM: each command is a metadata text sent
 * with QELlib_recv_send_metadata (same result). The sender's application acts
 * on them. The recording file name hint is escaped; a null hint asks for no
 * name. */
QELLIB_API bool QELlib_recv_ptz_is_supported(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_recording_is_supported(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_kvm_is_supported(QELlib_recv_instance_t instance);
/* Free with QELlib_recv_free_string; null when the sender gave none. */
QELLIB_API char* QELlib_recv_get_web_control(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_ptz_zoom(QELlib_recv_instance_t instance, float zoom_value);
QELLIB_API bool QELlib_recv_ptz_zoom_speed(QELlib_recv_instance_t instance, float zoom_speed);
QELLIB_API bool QELlib_recv_ptz_pan_tilt(QELlib_recv_instance_t instance, float pan_value, float tilt_value);
QELLIB_API bool QELlib_recv_ptz_pan_tilt_speed(QELlib_recv_instance_t instance, float pan_speed, float tilt_speed);
QELLIB_API bool QELlib_recv_ptz_store_preset(QELlib_recv_instance_t instance, int preset_no);
QELLIB_API bool QELlib_recv_ptz_recall_preset(QELlib_recv_instance_t instance, int preset_no, float speed);
QELLIB_API bool QELlib_recv_ptz_auto_focus(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_ptz_focus(QELlib_recv_instance_t instance, float focus_value);
QELLIB_API bool QELlib_recv_ptz_focus_speed(QELlib_recv_instance_t instance, float focus_speed);
QELLIB_API bool QELlib_recv_ptz_white_balance_auto(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_ptz_white_balance_indoor(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_ptz_white_balance_outdoor(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_ptz_white_balance_oneshot(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_ptz_white_balance_manual(QELlib_recv_instance_t instance, float red, float blue);
QELLIB_API bool QELlib_recv_ptz_exposure_auto(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_ptz_exposure_manual(QELlib_recv_instance_t instance, float exposure_level);
QELLIB_API bool QELlib_recv_ptz_exposure_manual_v2(QELlib_recv_instance_t instance, float iris, float gain,
                                                   float shutter_speed);
QELLIB_API bool QELlib_recv_recording_start(QELlib_recv_instance_t instance, const char* filename_hint);
QELLIB_API bool QELlib_recv_recording_stop(QELlib_recv_instance_t instance);
/* Below -80 dB (or not a number): silence. */
QELLIB_API bool QELlib_recv_recording_set_audio_level(QELlib_recv_instance_t instance, float level_dB);
QELLIB_API bool QELlib_recv_recording_is_recording(QELlib_recv_instance_t instance);
QELLIB_API char* QELlib_recv_recording_get_filename(QELlib_recv_instance_t instance);
QELLIB_API char* QELlib_recv_recording_get_error(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_recording_get_times(QELlib_recv_instance_t instance, recording_times* times);
/* KVM input. A touch count below 0 or above 1024, or null points with a count,
 * is refused; a null clipboard text is refused. */
QELLIB_API bool QELlib_recv_kvm_send_mouse_position(QELlib_recv_instance_t instance, const float posn[2]);
QELLIB_API bool QELlib_recv_kvm_send_left_mouse_click(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_kvm_send_middle_mouse_click(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_kvm_send_right_mouse_click(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_kvm_send_left_mouse_release(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_kvm_send_middle_mouse_release(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_kvm_send_right_mouse_release(QELlib_recv_instance_t instance);
QELLIB_API bool QELlib_recv_kvm_send_vertical_mouse_wheel(QELlib_recv_instance_t instance, float no_units);
QELLIB_API bool QELlib_recv_kvm_send_horizontal_mouse_wheel(QELlib_recv_instance_t instance, float no_units);
QELLIB_API bool QELlib_recv_kvm_send_keyboard_press(QELlib_recv_instance_t instance, int key_sym_value);
QELLIB_API bool QELlib_recv_kvm_send_keyboard_release(QELlib_recv_instance_t instance, int key_sym_value);
QELLIB_API bool QELlib_recv_kvm_send_clipboard_contents(QELlib_recv_instance_t instance,
                                                        const char* clipboard_contents);
QELLIB_API bool QELlib_recv_kvm_send_touch_positions(QELlib_recv_instance_t instance, int no_posns,
                                                     const float posns[]);
QELLIB_API bool QELlib_recv_kvm_send_touch_finish(QELlib_recv_instance_t instance);

/* Utility family: stateless conversions between the library's planar float
 * audio and interleaved 16-bit, 32-bit and float audio, and between V210 and
 * P216 pictures, on the caller's thread and buffers. The destination's data
 * (and its stride) must be set by the caller; a destination with null data
 * comes back with every field zero (audio) or only its descriptive fields set
 * (video). A null record on either side does nothing. Float to integer
 * saturates, NaN giving the top value. */
QELLIB_API void QELlib_util_audio_to_interleaved_16s(const audio_frame* src, audio_frame_interleaved_16s* dst);
QELLIB_API void QELlib_util_audio_to_interleaved_16s_v2(const audio_frame_v2* src, audio_frame_interleaved_16s* dst);
QELLIB_API void QELlib_util_audio_from_interleaved_16s(const audio_frame_interleaved_16s* src, audio_frame* dst);
QELLIB_API void QELlib_util_audio_from_interleaved_16s_v2(const audio_frame_interleaved_16s* src, audio_frame_v2* dst);
QELLIB_API void QELlib_util_audio_to_interleaved_32s_v2(const audio_frame_v2* src, audio_frame_interleaved_32s* dst);
QELLIB_API void QELlib_util_audio_from_interleaved_32s_v2(const audio_frame_interleaved_32s* src, audio_frame_v2* dst);
QELLIB_API void QELlib_util_audio_to_interleaved_32f(const audio_frame* src, audio_frame_interleaved_32f* dst);
QELLIB_API void QELlib_util_audio_to_interleaved_32f_v2(const audio_frame_v2* src, audio_frame_interleaved_32f* dst);
QELLIB_API void QELlib_util_audio_from_interleaved_32f(const audio_frame_interleaved_32f* src, audio_frame* dst);
QELLIB_API void QELlib_util_audio_from_interleaved_32f_v2(const audio_frame_interleaved_32f* src, audio_frame_v2* dst);
/* Converts to planar float in a temporary buffer and sends it on the sender. */
QELLIB_API void QELlib_util_send_send_audio_interleaved_16s(QELlib_send_instance_t instance,
                                                            const audio_frame_interleaved_16s* frame);
QELLIB_API void QELlib_util_send_send_audio_interleaved_32s(QELlib_send_instance_t instance,
                                                            const audio_frame_interleaved_32s* frame);
QELLIB_API void QELlib_util_send_send_audio_interleaved_32f(QELlib_send_instance_t instance,
                                                            const audio_frame_interleaved_32f* frame);
/* Whole pixel pairs only: an odd last pixel is left alone. P216 to V210 writes
 * only the 10-bit fields it converts. */
QELLIB_API void QELlib_util_V210_to_P216(const QELlib_video_frame_v2_t* src, QELlib_video_frame_v2_t* dst);
QELLIB_API void QELlib_util_P216_to_V210(const QELlib_video_frame_v2_t* src, QELlib_video_frame_v2_t* dst);

/* Frame synchroniser: pulls every frame of a receiver the caller made (and
 * destroys after the synchroniser) on its own thread, and hands out the video
 * frame due now and exactly the audio asked for, resampled so that the
 * sender's clock drift is absorbed. Captured frames and audio must be given
 * back with the matching free call; the data of frames not given back is
 * invalid once the synchroniser is destroyed. Any thread may call any export. */
QELLIB_API QELlib_framesync_instance_t QELlib_framesync_create(QELlib_recv_instance_t receiver);
QELLIB_API void QELlib_framesync_destroy(QELlib_framesync_instance_t instance);
/* frame_format: 0 alternates fields 0 and 1, 1 progressive, 2 or 3 one field.
 * An all-zero record before the first frame arrives. */
QELLIB_API void QELlib_framesync_capture_video(QELlib_framesync_instance_t instance, QELlib_video_frame_v2_t* frame,
                                               int frame_format);
QELLIB_API void QELlib_framesync_free_video(QELlib_framesync_instance_t instance, const QELlib_video_frame_v2_t* frame);
/* sample_rate or channels 0: as received. Silence when too little is queued or
 * the format changed. */
QELLIB_API void QELlib_framesync_capture_audio(QELlib_framesync_instance_t instance, audio_frame_v2* frame,
                                               int sample_rate, int channels, int samples);
QELLIB_API void QELlib_framesync_capture_audio_v2(QELlib_framesync_instance_t instance, audio_frame_v3* frame,
                                                  int sample_rate, int channels, int samples);
QELLIB_API void QELlib_framesync_free_audio(QELlib_framesync_instance_t instance, audio_frame_v2* frame);
QELLIB_API void QELlib_framesync_free_audio_v2(QELlib_framesync_instance_t instance, audio_frame_v3* frame);
/* Samples per channel queued; approximate. */
QELLIB_API int QELlib_framesync_audio_queue_depth(QELlib_framesync_instance_t instance);
/* Drops queued video down to one frame and audio down to 2.1 requests. */
QELLIB_API void QELlib_framesync_synchronize(QELlib_framesync_instance_t instance);

/* A/V synchroniser: captures the audio of a receiver the caller made on its
 * own thread; synchronize then cuts the audio of one video frame's time span.
 * On entry audio->sample_rate is the rate required (0: any) and
 * audio->sample_count the count wanted (0: the span's). Results: 1 audio, 2
 * audio of the span's count (the request was more than 2 ms off), -1 no audio
 * format yet, -2 no matching audio, -3 another rate, -4 null instance or
 * record. A null video frame hands out what is queued. Results 1 and 2 are
 * given back with QELlib_avsync_free_audio. */
QELLIB_API QELlib_avsync_instance_t QELlib_avsync_create(QELlib_recv_instance_t receiver);
QELLIB_API void QELlib_avsync_destroy(QELlib_avsync_instance_t instance);
QELLIB_API int QELlib_avsync_synchronize(QELlib_avsync_instance_t instance, const QELlib_video_frame_v2_t* video,
                                         audio_frame_v3* audio);
QELLIB_API void QELlib_avsync_free_audio(QELlib_avsync_instance_t instance, audio_frame_v3* audio);

/* Genlock: paces an application's sending to a reference source's video
 * clock. The waits return when the frame or block is due and report true
 * while reference video arrived within the last 250 ms, false when they paced
 * on the local clock. One thread per stream may wait; video and audio may
 * wait on different threads. The create call never returns null. */
QELLIB_API QELlib_genlock_instance_t QELlib_genlock_create(const source* reference, const char* config_json);
QELLIB_API void QELlib_genlock_destroy(QELlib_genlock_instance_t instance);
QELLIB_API void QELlib_genlock_connect(QELlib_genlock_instance_t instance, const source* reference);
QELLIB_API bool QELlib_genlock_is_active(QELlib_genlock_instance_t instance);
QELLIB_API bool QELlib_genlock_wait_video(QELlib_genlock_instance_t instance, const QELlib_video_frame_v2_t* frame);
/* Reads only sample_rate and sample_count: an audio_frame_v2 serves as well. */
QELLIB_API bool QELlib_genlock_wait_audio(QELlib_genlock_instance_t instance, const audio_frame_v3* frame);

/* Loaders, for applications that load the library at run time: one look-up
 * of a loader gives the addresses of 107 exports in a fixed order, slot 0
 * first (0 QELlib_initialize, 1 QELlib_destroy, 2 QELlib_version, ...). Each
 * slot holds exactly what a look-up of its export's name gives; cast it to
 * the export's own type before calling it. The loaders of every interface
 * generation return the same table, need no QELlib_initialize, never fail
 * and may be called from any threads at once; the table is constant for the
 * life of the loaded library. */
typedef void (*QELlib_export_fn)(void);
QELLIB_API const QELlib_export_fn* QELlib_v5_load(void);
QELLIB_API const QELlib_export_fn* QELlib_v2_load(void);
QELLIB_API const QELlib_export_fn* QELlib_v3_load(void);
QELLIB_API const QELlib_export_fn* QELlib_v4_load(void);
QELLIB_API const QELlib_export_fn* QELlib_v4_5_load(void);

#ifdef __cplusplus
}
#endif

#endif /* QELLIB_H */
