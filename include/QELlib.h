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
