/* libqel: the records that every exported family passes frames, settings and
 * state through. Plain C, natural alignment on a 64-bit target, bool is one
 * byte; the layouts are a binary contract with applications built separately,
 * pinned by the assertions at the end.
 *
 * Times are signed 64-bit counts of 100 ns. A timestamp counts from the Unix
 * epoch (1970-01-01 00:00 UTC) on the sending machine's wall clock: on the
 * send side a timestamp of 0 or INT64_MAX means "now" (the clock is read as
 * the frame is handed over), and a received frame carries the timestamp its
 * sender gave it (a sender too old to send one: the receiving machine's wall
 * clock as the frame arrived). Its distance from the receiver's wall clock is
 * a latency only where both clocks agree. A timecode of
 * QELlib_send_timecode_synthesize makes the sender invent one. Timeouts are
 * milliseconds, 0xFFFFFFFF waits without limit.
 *
 * Pointers inside a record handed to the library are borrowed: read during the
 * call (the asynchronous video sends: until the frame is released) and never
 * freed. Pointers inside a record the library returns stay valid until the
 * matching free call or the destruction of the handle.
 *
 * Every stride and size is in bytes; sample counts are per channel. */
#ifndef QELLIB_STRUCTS_H
#define QELLIB_STRUCTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QELlib_send_timecode_synthesize INT64_MAX
#define QELlib_wait_forever 0xFFFFFFFFu

/* Four ASCII letters read as a little-endian 32-bit value. */
#define QELLIB_FOURCC(a, b, c, d)                                                              \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

enum QELlib_FourCC {
    /* Uncompressed pictures; UYVA and PA16 carry an alpha plane after the picture. */
    QELlib_FourCC_UYVY = QELLIB_FOURCC('U', 'Y', 'V', 'Y'),
    QELlib_FourCC_UYVA = QELLIB_FOURCC('U', 'Y', 'V', 'A'),
    QELlib_FourCC_BGRA = QELLIB_FOURCC('B', 'G', 'R', 'A'),
    QELlib_FourCC_BGRX = QELLIB_FOURCC('B', 'G', 'R', 'X'),
    QELlib_FourCC_RGBA = QELLIB_FOURCC('R', 'G', 'B', 'A'),
    QELlib_FourCC_RGBX = QELLIB_FOURCC('R', 'G', 'B', 'X'),
    QELlib_FourCC_I420 = QELLIB_FOURCC('I', '4', '2', '0'),
    QELlib_FourCC_YV12 = QELLIB_FOURCC('Y', 'V', '1', '2'),
    QELlib_FourCC_NV12 = QELLIB_FOURCC('N', 'V', '1', '2'),
    QELlib_FourCC_P216 = QELLIB_FOURCC('P', '2', '1', '6'),
    QELlib_FourCC_PA16 = QELLIB_FOURCC('P', 'A', '1', '6'),
    /* 10-bit 4:2:2 in groups of six pixels; only the utility conversions take it. */
    QELlib_FourCC_V210 = QELLIB_FOURCC('V', '2', '1', '0'),
    /* Compressed video, high-quality stream (upper case) and low-quality proxy
     * stream (lower case). The data begins with the codec's packet header. */
    QELlib_FourCC_ZPN0 = QELLIB_FOURCC('Z', 'P', 'N', '0'),
    QELlib_FourCC_ZPN2 = QELLIB_FOURCC('Z', 'P', 'N', '2'),
    QELlib_FourCC_ZPN7 = QELLIB_FOURCC('Z', 'P', 'N', '7'),
    QELlib_FourCC_H264 = QELLIB_FOURCC('H', '2', '6', '4'),
    QELlib_FourCC_HEVC = QELLIB_FOURCC('H', 'E', 'V', 'C'),
    QELlib_FourCC_A264 = QELLIB_FOURCC('A', '2', '6', '4'),
    QELlib_FourCC_AEVC = QELLIB_FOURCC('A', 'E', 'V', 'C'),
    QELlib_FourCC_zpn0 = QELLIB_FOURCC('z', 'p', 'n', '0'),
    QELlib_FourCC_zpn2 = QELLIB_FOURCC('z', 'p', 'n', '2'),
    QELlib_FourCC_zpn7 = QELLIB_FOURCC('z', 'p', 'n', '7'),
    QELlib_FourCC_h264 = QELLIB_FOURCC('h', '2', '6', '4'),
    QELlib_FourCC_hevc = QELLIB_FOURCC('h', 'e', 'v', 'c'),
    QELlib_FourCC_a264 = QELLIB_FOURCC('a', '2', '6', '4'),
    QELlib_FourCC_aevc = QELLIB_FOURCC('a', 'e', 'v', 'c'),
    /* Audio: planar 32-bit float, Opus, and AAC (which has no letters). */
    QELlib_FourCC_FLTp = QELLIB_FOURCC('F', 'L', 'T', 'p'),
    QELlib_FourCC_Opus = QELLIB_FOURCC('O', 'p', 'u', 's'),
    QELlib_FourCC_AAC = 255
};

/* frame_format of a video frame. height counts the lines of one field for the
 * two single-field formats. */
enum QELlib_frame_format {
    QELlib_frame_format_interleaved = 0,
    QELlib_frame_format_progressive = 1,
    QELlib_frame_format_field_0 = 2,
    QELlib_frame_format_field_1 = 3
};

typedef struct QELlib_video_frame_v2_t {
    int32_t width;
    int32_t height;
    uint32_t fourcc;
    int32_t frame_rate_num; /* 0 on send: the default 60000/1001 */
    int32_t frame_rate_den;
    float aspect_ratio; /* display width / height; 0 on send: square pixels */
    int32_t frame_format;
    int64_t timecode;
    uint8_t* data;
    /* Uncompressed: bytes from the start of one line to the next (of the
     * first plane for the planar layouts, whose other planes follow it); 0 on
     * send: the picture's packed width in bytes. Compressed FourCCs: the byte
     * size of the data. */
    int32_t stride_or_size;
    const char* metadata; /* NUL-terminated XML, or null */
    int64_t timestamp;
} QELlib_video_frame_v2_t;

/* The first video record: without metadata and timestamp. */
typedef struct video_frame {
    int32_t width;
    int32_t height;
    uint32_t fourcc;
    int32_t frame_rate_num;
    int32_t frame_rate_den;
    float aspect_ratio;
    int32_t frame_format;
    int64_t timecode;
    uint8_t* data;
    int32_t stride_or_size; /* bytes per line, or byte size of compressed data */
} video_frame;

typedef struct audio_frame_v3 {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count; /* per channel */
    int64_t timecode;
    uint32_t fourcc; /* FLTp, Opus or 255 (AAC) */
    uint8_t* data;
    /* FLTp: bytes from the first sample of one channel to the first of the
     * next (at least sample_count * 4; the data holds channel_count of them);
     * Opus and AAC: the byte size of the data. */
    int32_t channel_stride_or_size;
    const char* metadata;
    int64_t timestamp;
} audio_frame_v3;

/* Planar float audio; both older records arrive as FLTp. */
typedef struct audio_frame_v2 {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count; /* per channel */
    int64_t timecode;
    float* data;
    int32_t channel_stride; /* bytes from one channel's first sample to the next's */
    const char* metadata;
    int64_t timestamp;
} audio_frame_v2;

typedef struct audio_frame {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count;
    int64_t timecode;
    float* data;
    int32_t channel_stride; /* bytes, as in audio_frame_v2 */
} audio_frame;

typedef struct metadata_frame {
    int32_t length; /* ignored on send; strlen(data) + 1 on frames the library returns */
    int64_t timecode;
    char* data;
} metadata_frame;

typedef struct source {
    const char* name;    /* "MACHINE (source name)" */
    const char* address; /* address text, or null */
} source;

/* Like source; metadata is what an external discovery server announced with the
 * source, an empty text (never null) for every other source. */
typedef struct source_v2 {
    const char* name;
    const char* address;
    const char* metadata;
} source_v2;

/* A null record stands for {true, null}. groups: commas or blanks separate; null
 * or empty means the configured "qel.groups.recv", else "public". */
typedef struct find_create_settings {
    bool include_local_sources;
    const char* groups;
} find_create_settings;

/* A null record stands for {true, null, null}. extra_ips: comma-separated
 * "host[:port]" machines to ask through their discovery servers; null or empty
 * means the configured "qel.networks.ips". */
typedef struct find_create_settings_v2 {
    bool include_local_sources;
    const char* groups;
    const char* extra_ips;
} find_create_settings_v2;

/* The handle of a finder; opaque. */
typedef struct qellib_find_context* QELlib_find_instance_t;

typedef struct tally {
    bool on_program;
    bool on_preview;
} tally;

/* Read pairwise from the first entry up to the first null block or zero size;
 * block_sizes are bytes. */
typedef struct frame_scatter {
    const uint8_t* const* blocks;
    const int32_t* block_sizes;
} frame_scatter;

/* A null record stands for {null, null, true, true}.
 *
 * pace_video: each video send waits until the previous frame's time has
 * passed, so that frames go out no faster than their frame rate whatever the
 * caller does: a send blocks for at most one frame duration,
 * frame_rate_den / frame_rate_num seconds (half that for a single field), and
 * not at all when the caller is late, which starts the schedule again from
 * now. Uncompressed, caller-compressed full and proxy video are paced apart.
 * Turn it off when the frames come from a clock of their own (a capture card,
 * genlock) and a send must not wait.
 * pace_audio: the same for audio sends, for at most sample_count / sample_rate
 * seconds.
 * Sends on one handle from several threads at once also wait for each other. */
typedef struct send_create_settings {
    const char* name;   /* the source's name; the full name is "MACHINE (name)" */
    const char* groups; /* commas separate; null or empty: "qel.groups.send", else "public" */
    bool pace_video;
    bool pace_audio;
} send_create_settings;

/* A routing sender always paces. */
typedef struct routing_create_settings {
    const char* name;
    const char* groups;
} routing_create_settings;

typedef struct send_connection_info {
    int32_t connection_count;
    int32_t low_quality_video_count;
    int32_t high_quality_video_count;
    int32_t audio_count;
    bool keyframe_required_low;
    bool keyframe_required_high;
    bool on_program;
    bool on_preview;
    int32_t change_counter; /* in: the counter last seen; out: the current one */
} send_connection_info;

typedef enum recv_frame_type {
    recv_frame_type_none = 0,
    recv_frame_type_video = 1,
    recv_frame_type_audio = 2,
    recv_frame_type_metadata = 3,
    recv_frame_type_error = 4,
    recv_frame_type_status_change = 100
} recv_frame_type;

/* Receive records. */

/* delivered_format: 0 BGRX/BGRA, 1 UYVY/BGRA, 2 RGBX/RGBA, 3 UYVY/RGBA,
 * 100 UYVY/UYVA with fields as they travel, 101 P216/PA16 (Zephrin video; other
 * video as 100), 300-305, 307 and 308 compressed pass-through; any other value
 * is refused. bandwidth_mode: -10 metadata only, 0 lowest (the low-quality
 * stream), 10 audio only, anything else highest. fields_allowed false asks for
 * progressive frames only. Empty strings in the source count as null. */
typedef struct recv_create_settings {
    source source_to_connect;
    int32_t delivered_format;
} recv_create_settings;

typedef struct recv_create_settings_v2 {
    source source_to_connect;
    int32_t delivered_format; /* as in recv_create_settings_v3 */
    int32_t bandwidth_mode;
    bool fields_allowed;
} recv_create_settings_v2;

/* recv_name: the receiver's name on this machine; null: made from the
 * executable's name.
 *
 * A record zeroed with memset is NOT what a null pointer gives: it asks for
 * BGRX/BGRA, the low-quality stream (bandwidth_mode 0) and progressive frames
 * only. Set bandwidth_mode to 100 for the full-quality stream. */
typedef struct recv_create_settings_v3 {
    source source_to_connect;
    /* 0 BGRX, or BGRA with alpha; 1 UYVY, or BGRA with alpha; 2 RGBX/RGBA;
     * 3 UYVY/RGBA; 100 UYVY/UYVA, fields as they travel; 101 P216/PA16
     * (Zephrin video; other video as 100); 300-305, 307, 308 compressed
     * pass-through. Any other value: the create call returns null. */
    int32_t delivered_format;
    /* 100 (any value but these three): the full-quality stream;
     * 0: the low-quality proxy stream (at most 640x640); 10: audio only;
     * -10: metadata only. */
    int32_t bandwidth_mode;
    bool fields_allowed; /* false: progressive frames only */
    const char* recv_name;
} recv_create_settings_v3;

/* Frames received in total, or dropped, per kind. */
typedef struct recv_performance {
    int64_t video_frames;
    int64_t audio_frames;
    int64_t metadata_frames;
} recv_performance;

/* Frames waiting to be captured, per kind. */
typedef struct recv_queue {
    int32_t video_frames;
    int32_t audio_frames;
    int32_t metadata_frames;
} recv_queue;

/* The sender's latest recording report (100 ns units). */
typedef struct recording_times {
    int64_t num_frames;
    int64_t start_timecode;
    int64_t last_timecode;
} recording_times;

/* Application frame memory. The library fills the frame description (for
 * compressed FourCCs the byte size in stride_or_size / channel_stride_or_size);
 * the allocate callback sets data (and the stride of uncompressed formats);
 * false or null data means no buffer. A frame goes back to the free callback
 * and opaque value that made it, even after the callbacks changed. Allocate
 * callbacks may run on several library threads at once; free callbacks run one
 * at a time. */
typedef bool (*video_allocate_callback)(void* opaque, QELlib_video_frame_v2_t* frame);
typedef bool (*video_free_callback)(void* opaque, const QELlib_video_frame_v2_t* frame);
typedef bool (*audio_allocate_callback)(void* opaque, audio_frame_v3* frame);
typedef bool (*audio_free_callback)(void* opaque, const audio_frame_v3* frame);

/* Interleaved audio for applications that do not keep the library's planar
 * float: sample i of channel c at data[i * channel_count + c]. Integer full
 * scale stands for the float value 10^(reference_level / 20): at 0 dB float
 * +-1.0 is full scale, at 20 dB float +-10.0 is. */
typedef struct audio_frame_interleaved_16s {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count; /* per channel */
    int64_t timecode;
    int32_t reference_level; /* dB */
    int16_t* data;           /* sample_count * channel_count values, no padding */
} audio_frame_interleaved_16s;

typedef struct audio_frame_interleaved_32s {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count;
    int64_t timecode;
    int32_t reference_level;
    int32_t* data;
} audio_frame_interleaved_32s;

typedef struct audio_frame_interleaved_32f {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count;
    int64_t timecode;
    float* data;
} audio_frame_interleaved_32f;

/* Opaque handles. */
typedef struct qellib_send_context* QELlib_send_instance_t;
typedef struct qellib_recv_instance* QELlib_recv_instance_t;
typedef struct qellib_framesync_instance* QELlib_framesync_instance_t;
typedef struct qellib_avsync_instance* QELlib_avsync_instance_t;
typedef struct qellib_genlock_instance* QELlib_genlock_instance_t;

typedef void (*video_async_completion_callback)(void* opaque, const QELlib_video_frame_v2_t* frame);

#ifdef __cplusplus
#define QELLIB_LAYOUT(cond) static_assert(cond, #cond)
#else
#define QELLIB_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
QELLIB_LAYOUT(sizeof(QELlib_video_frame_v2_t) == 72);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, height) == 4);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, fourcc) == 8);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, frame_rate_num) == 12);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, frame_rate_den) == 16);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, aspect_ratio) == 20);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, frame_format) == 24);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, timecode) == 32);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, data) == 40);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, stride_or_size) == 48);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, metadata) == 56);
QELLIB_LAYOUT(offsetof(QELlib_video_frame_v2_t, timestamp) == 64);

QELLIB_LAYOUT(sizeof(video_frame) == 56);
QELLIB_LAYOUT(offsetof(video_frame, timecode) == 32);
QELLIB_LAYOUT(offsetof(video_frame, data) == 40);
QELLIB_LAYOUT(offsetof(video_frame, stride_or_size) == 48);

QELLIB_LAYOUT(sizeof(audio_frame_v3) == 64);
QELLIB_LAYOUT(offsetof(audio_frame_v3, channel_count) == 4);
QELLIB_LAYOUT(offsetof(audio_frame_v3, sample_count) == 8);
QELLIB_LAYOUT(offsetof(audio_frame_v3, timecode) == 16);
QELLIB_LAYOUT(offsetof(audio_frame_v3, fourcc) == 24);
QELLIB_LAYOUT(offsetof(audio_frame_v3, data) == 32);
QELLIB_LAYOUT(offsetof(audio_frame_v3, channel_stride_or_size) == 40);
QELLIB_LAYOUT(offsetof(audio_frame_v3, metadata) == 48);
QELLIB_LAYOUT(offsetof(audio_frame_v3, timestamp) == 56);

QELLIB_LAYOUT(sizeof(audio_frame_v2) == 56);
QELLIB_LAYOUT(offsetof(audio_frame_v2, timecode) == 16);
QELLIB_LAYOUT(offsetof(audio_frame_v2, data) == 24);
QELLIB_LAYOUT(offsetof(audio_frame_v2, channel_stride) == 32);
QELLIB_LAYOUT(offsetof(audio_frame_v2, metadata) == 40);
QELLIB_LAYOUT(offsetof(audio_frame_v2, timestamp) == 48);

QELLIB_LAYOUT(sizeof(audio_frame) == 40);
QELLIB_LAYOUT(offsetof(audio_frame, data) == 24);
QELLIB_LAYOUT(offsetof(audio_frame, channel_stride) == 32);

QELLIB_LAYOUT(sizeof(metadata_frame) == 24);
QELLIB_LAYOUT(offsetof(metadata_frame, timecode) == 8);
QELLIB_LAYOUT(offsetof(metadata_frame, data) == 16);

QELLIB_LAYOUT(sizeof(source) == 16);
QELLIB_LAYOUT(offsetof(source, address) == 8);
QELLIB_LAYOUT(sizeof(source_v2) == 24);
QELLIB_LAYOUT(offsetof(source_v2, metadata) == 16);
QELLIB_LAYOUT(sizeof(find_create_settings) == 16);
QELLIB_LAYOUT(offsetof(find_create_settings, groups) == 8);
QELLIB_LAYOUT(sizeof(find_create_settings_v2) == 24);
QELLIB_LAYOUT(offsetof(find_create_settings_v2, extra_ips) == 16);
QELLIB_LAYOUT(sizeof(tally) == 2);
QELLIB_LAYOUT(offsetof(tally, on_preview) == 1);
QELLIB_LAYOUT(sizeof(frame_scatter) == 16);
QELLIB_LAYOUT(offsetof(frame_scatter, block_sizes) == 8);

QELLIB_LAYOUT(sizeof(send_create_settings) == 24);
QELLIB_LAYOUT(offsetof(send_create_settings, groups) == 8);
QELLIB_LAYOUT(offsetof(send_create_settings, pace_video) == 16);
QELLIB_LAYOUT(offsetof(send_create_settings, pace_audio) == 17);
QELLIB_LAYOUT(sizeof(routing_create_settings) == 16);

QELLIB_LAYOUT(sizeof(audio_frame_interleaved_16s) == 40);
QELLIB_LAYOUT(offsetof(audio_frame_interleaved_16s, timecode) == 16);
QELLIB_LAYOUT(offsetof(audio_frame_interleaved_16s, reference_level) == 24);
QELLIB_LAYOUT(offsetof(audio_frame_interleaved_16s, data) == 32);
QELLIB_LAYOUT(sizeof(audio_frame_interleaved_32s) == 40);
QELLIB_LAYOUT(offsetof(audio_frame_interleaved_32s, data) == 32);
QELLIB_LAYOUT(sizeof(audio_frame_interleaved_32f) == 32);
QELLIB_LAYOUT(offsetof(audio_frame_interleaved_32f, data) == 24);

QELLIB_LAYOUT(sizeof(send_connection_info) == 24);
QELLIB_LAYOUT(offsetof(send_connection_info, low_quality_video_count) == 4);
QELLIB_LAYOUT(offsetof(send_connection_info, high_quality_video_count) == 8);
QELLIB_LAYOUT(offsetof(send_connection_info, audio_count) == 12);
QELLIB_LAYOUT(offsetof(send_connection_info, keyframe_required_low) == 16);
QELLIB_LAYOUT(offsetof(send_connection_info, keyframe_required_high) == 17);
QELLIB_LAYOUT(offsetof(send_connection_info, on_program) == 18);
QELLIB_LAYOUT(offsetof(send_connection_info, on_preview) == 19);
QELLIB_LAYOUT(offsetof(send_connection_info, change_counter) == 20);
QELLIB_LAYOUT(sizeof(recv_create_settings) == 24);
QELLIB_LAYOUT(sizeof(recv_create_settings_v2) == 32);
QELLIB_LAYOUT(offsetof(recv_create_settings_v2, fields_allowed) == 24);
QELLIB_LAYOUT(sizeof(recv_create_settings_v3) == 40);
QELLIB_LAYOUT(offsetof(recv_create_settings_v3, recv_name) == 32);
#endif

QELLIB_LAYOUT(sizeof(recv_frame_type) == 4);
QELLIB_LAYOUT(sizeof(recv_performance) == 24);
QELLIB_LAYOUT(sizeof(recv_queue) == 12);
QELLIB_LAYOUT(sizeof(recording_times) == 24);
QELLIB_LAYOUT(QELlib_FourCC_UYVY == 0x59565955u);

#undef QELLIB_LAYOUT

#ifdef __cplusplus
}
#endif

#endif /* QELLIB_STRUCTS_H */
