// The receive family of the exported interface: thin calls onto the receive handle, each inside
// the export guard, so no exception reaches the caller.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "QELlib.h"
#include "lib/export_guard.h"
#include "lib/fault_point.h"
#include "lib/xml.h"
#include "recv/exports/receiver_wrapper.h"
#include "recv/exports/recv_exports.h"

using qel::reference::recv::receiver_wrapper;

namespace qel::reference::recv {

// Looks the value up in a fixed table by linear search. For example, 304 gives both color settings
// 0, separate fields kept, and passthrough level 3 for video and audio; 302 differs only in its
// audio level of 0. The numbers have gaps, 306 for one, so the format cannot serve as an index.
std::optional<delivered_format_settings> delivered_format_settings_of(int32_t delivered_format) {
    struct row {
        int32_t format;
        delivered_format_settings settings;
    };
    static constexpr row table[] = {
        {0, {2, 1, false, 0, 0}},  {1, {0, 1, false, 0, 0}},  {2, {4, 3, false, 0, 0}},  {3, {0, 3, false, 0, 0}},
        {100, {0, 0, true, 0, 0}}, {101, {8, 8, true, 0, 0}}, {300, {0, 0, true, 1, 0}}, {301, {0, 0, true, 2, 0}},
        {302, {0, 0, true, 3, 0}}, {303, {0, 0, true, 4, 0}}, {304, {0, 0, true, 3, 3}}, {305, {0, 0, true, 4, 4}},
        {307, {0, 0, true, 5, 0}}, {308, {0, 0, true, 5, 5}},
    };
    for (const auto& r : table)
        if (r.format == delivered_format) return r.settings;
    return std::nullopt;
}

// A plain cast that checks nothing; it undoes the cast made in QELlib_recv_create_v4. Callers must
// test the handle for null before they use the result.
receiver_wrapper* wrapper_of(QELlib_recv_instance_t instance) { return reinterpret_cast<receiver_wrapper*>(instance); }

namespace {

// Attempts of at most one slice each, so the handle lock is given up between them and a connect
// or a routing switch gets in; the deadline is on the steady clock.
template <class Capture>
recv_frame_type capture_loop(receiver_wrapper& wrapper, uint32_t timeout_ms, Capture attempt) {
    using clock = std::chrono::steady_clock;
    constexpr uint32_t slice_ms = 250;
    qel::lib::fault_point("recv.capture");
    // Comes before the zero test, so a pure poll goes through it too. The deadline is taken
    // afterwards, so time spent here does not count against the timeout.
    wrapper.wait_for_switch();
    if (timeout_ms == 0) return attempt(0);
    // The largest 32-bit value means no time limit; the deadline is still computed but no longer
    // looked at.
    const bool forever = timeout_ms == 0xFFFFFFFFu;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Without a time limit each attempt gets a full slice. With one, a timeout of 600 ms gives
        // attempts of about 250, 250 and 100 ms if nothing arrives.
        int64_t remaining = slice_ms;
        if (!forever)
            remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // The cast cuts to whole milliseconds, so 0.4 ms left counts as 0. Polling without waiting
        // until the deadline has really passed keeps the call from returning early, and a frame
        // that came at the last moment is still picked up.
        if (remaining <= 0) {
            const recv_frame_type result = attempt(0);
            if (result != recv_frame_type_none) return result;
            if (clock::now() >= deadline) return recv_frame_type_none;
            continue;
        }
        // The cap of one slice is what bounds how long a single attempt may wait, however long the
        // caller's timeout is.
        const recv_frame_type result = attempt(static_cast<uint32_t>(std::min<int64_t>(remaining, slice_ms)));
        // Any result other than none ends the loop, an error included, so errors are not retried.
        if (result != recv_frame_type_none) return result;
        // After an empty slice, the loop waits for a switch again and gives up the processor if
        // there was one, before it tries once more.
        if (wrapper.wait_for_switch()) sched_yield();
        if (!forever && clock::now() >= deadline) return recv_frame_type_none;
    }
}

}  // namespace

}  // namespace qel::reference::recv

using namespace qel::reference::recv;
using qel::lib::export_guard;
using qel::lib::export_guard_void;

extern "C" {

// The other create calls all end up here, so defaults and the mapping of settings live in one
// place.
QELLIB_API QELlib_recv_instance_t QELlib_recv_create_v4(const recv_create_settings_v3* settings,
                                                        const char* config_json) {
    return export_guard(static_cast<QELlib_recv_instance_t>(nullptr), [&]() -> QELlib_recv_instance_t {
        // Null settings mean no source, delivered format 1, bandwidth mode 100, fields allowed and
        // no receiver name.
        recv_create_settings_v3 defaults{{nullptr, nullptr}, 1, 100, true, nullptr};
        const recv_create_settings_v3& s = settings ? *settings : defaults;
        const auto format = delivered_format_settings_of(s.delivered_format);
        // An unknown format is refused before a receiver exists, so nothing has to be undone.
        if (!format) return nullptr;
        receiver_wrapper::create_settings create;
        // An empty name or address is treated as not given, so the wrapper sees just one form of
        // absence: null.
        create.source.name = s.source_to_connect.name && *s.source_to_connect.name ? s.source_to_connect.name : nullptr;
        create.source.address =
            s.source_to_connect.address && *s.source_to_connect.address ? s.source_to_connect.address : nullptr;
        create.recv_name = s.recv_name;
        create.json_config = config_json;
        // At most one of these three flags is set. Any other mode, such as the default 100, leaves
        // all three false, and so does an unknown number: it is not refused.
        create.lowest_bandwidth = s.bandwidth_mode == 0;
        create.metadata_only = s.bandwidth_mode == -10;
        create.audio_only = s.bandwidth_mode == 10;
        create.color_no_alpha = format->color_no_alpha;
        create.color_with_alpha = format->color_with_alpha;
        create.keep_separate_fields = format->keep_separate_fields;
        // The sense is turned round here: fields_allowed false makes the receiver progressive
        // only.
        create.progressive_only = !s.fields_allowed;
        create.video_passthrough_level = format->video_passthrough_level;
        create.audio_passthrough_level = format->audio_passthrough_level;
        // If the constructor throws, the language frees the memory and the guard returns null, so
        // no half-built receiver gets out.
        return reinterpret_cast<QELlib_recv_instance_t>(new receiver_wrapper(create));
    });
}

QELLIB_API QELlib_recv_instance_t QELlib_recv_create_v3(const recv_create_settings_v3* settings) {
    return export_guard(static_cast<QELlib_recv_instance_t>(nullptr),
                        [&] { return QELlib_recv_create_v4(settings, nullptr); });
}

QELLIB_API QELlib_recv_instance_t QELlib_recv_create_v2(const recv_create_settings_v2* settings) {
    return export_guard(static_cast<QELlib_recv_instance_t>(nullptr), [&] {
        // Null is passed on instead of being filled in here, so the defaults stay those of
        // QELlib_recv_create_v4.
        if (!settings) return QELlib_recv_create_v3(nullptr);
        // The older record has no receiver name, hence the null at the end. The source pointers
        // are copied, not the strings, which the caller must keep valid during the call.
        const recv_create_settings_v3 v3{settings->source_to_connect, settings->delivered_format,
                                         settings->bandwidth_mode, settings->fields_allowed, nullptr};
        return QELlib_recv_create_v3(&v3);
    });
}

// A second name for QELlib_recv_create_v2 with the same behaviour.
QELLIB_API QELlib_recv_instance_t QELlib_recv_create2(const recv_create_settings_v2* settings) {
    return export_guard(static_cast<QELlib_recv_instance_t>(nullptr), [&] { return QELlib_recv_create_v2(settings); });
}

QELLIB_API QELlib_recv_instance_t QELlib_recv_create(const recv_create_settings* settings) {
    return export_guard(static_cast<QELlib_recv_instance_t>(nullptr), [&] {
        if (!settings) return QELlib_recv_create_v3(nullptr);
        // The oldest record holds only source and format; the bandwidth mode 100 and allowed
        // fields match the defaults used for null settings.
        const recv_create_settings_v3 v3{settings->source_to_connect, settings->delivered_format, 100, true, nullptr};
        return QELlib_recv_create_v3(&v3);
    });
}

// Deleting null does nothing, so a null handle needs no test. The handle must not be used
// afterwards, nor by another thread during the call.
QELLIB_API void QELlib_recv_destroy(QELlib_recv_instance_t instance) {
    export_guard_void([&] { delete wrapper_of(instance); });
}

QELLIB_API void QELlib_recv_connect(QELlib_recv_instance_t instance, const source* src) {
    export_guard_void([&] {
        if (!instance) return;
        // A null source is passed on as null and not ignored, so the wrapper can tell it from a
        // source with null fields.
        if (!src) return wrapper_of(instance)->connect(nullptr);
        // A view of the caller's two strings that lasts only for this call. Unlike in the create
        // call, empty strings are passed on unchanged.
        const receiver_wrapper::source_target target{src->name, src->address};
        wrapper_of(instance)->connect(&target);
    });
}

// A null handle is an error; a failure inside is reported as nothing captured.
QELLIB_API recv_frame_type QELlib_recv_capture_v3(QELlib_recv_instance_t instance, QELlib_video_frame_v2_t* video,
                                                  audio_frame_v3* audio, metadata_frame* metadata,
                                                  uint32_t timeout_ms) {
    return export_guard(
        recv_frame_type_none,
        [&] {
            if (!instance) return recv_frame_type_error;
            receiver_wrapper& wrapper = *wrapper_of(instance);
            // The caller's records go straight to each attempt; the loop only chooses how long an
            // attempt may wait.
            return capture_loop(wrapper, timeout_ms,
                                [&](uint32_t wait) { return wrapper.capture_v3(video, audio, metadata, wait); });
        },
        video, audio, metadata);
}

// Differs from the v3 call only in the audio record, so its audio goes back through
// QELlib_recv_free_audio_v2.
QELLIB_API recv_frame_type QELlib_recv_capture_v2(QELlib_recv_instance_t instance, QELlib_video_frame_v2_t* video,
                                                  audio_frame_v2* audio, metadata_frame* metadata,
                                                  uint32_t timeout_ms) {
    return export_guard(
        recv_frame_type_none,
        [&] {
            if (!instance) return recv_frame_type_error;
            receiver_wrapper& wrapper = *wrapper_of(instance);
            return capture_loop(wrapper, timeout_ms,
                                [&](uint32_t wait) { return wrapper.capture_v2(video, audio, metadata, wait); });
        },
        video, audio, metadata);
}

QELLIB_API recv_frame_type QELlib_recv_capture(QELlib_recv_instance_t instance, video_frame* video, audio_frame* audio,
                                               metadata_frame* metadata, uint32_t timeout_ms) {
    return export_guard(
        recv_frame_type_none,
        [&] {
            if (!instance) return recv_frame_type_error;
            receiver_wrapper& wrapper = *wrapper_of(instance);
            // The wrapper fills these newer records and the result is copied into the caller's
            // older ones afterwards.
            QELlib_video_frame_v2_t video_v2{};
            audio_frame_v2 audio_v2{};
            // The older records have no metadata field: the frame's text goes back at once, the
            // data with QELlib_recv_free_video / QELlib_recv_free_audio.
            const recv_frame_type result = capture_loop(wrapper, timeout_ms, [&](uint32_t wait) {
                // A stream is asked for only if the caller gave a record for it; passing the local
                // regardless would take a frame that nobody could free.
                return wrapper.capture_v2(video ? &video_v2 : nullptr, audio ? &audio_v2 : nullptr, metadata, wait,
                                          true);
            });
            // Only the record that matches the result is written. Metadata needs no copy, since
            // its record is the same in all capture calls and was passed through directly. The
            // data pointer is copied, not the data, so the caller must still free it.
            if (result == recv_frame_type_video && video) {
                *video = video_frame{video_v2.width,          video_v2.height,         video_v2.fourcc,
                                     video_v2.frame_rate_num, video_v2.frame_rate_den, video_v2.aspect_ratio,
                                     video_v2.frame_format,   video_v2.timecode,       video_v2.data,
                                     video_v2.stride_or_size};
            } else if (result == recv_frame_type_audio && audio) {
                *audio = audio_frame{audio_v2.sample_rate, audio_v2.channel_count, audio_v2.sample_count,
                                     audio_v2.timecode,    audio_v2.data,          audio_v2.channel_stride};
            }
            return result;
        },
        video, audio, metadata);
}

QELLIB_API void QELlib_recv_free_video(QELlib_recv_instance_t instance, const video_frame* frame) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->free_video(frame);
    });
}

// Serves both the v2 and the v3 capture, which share this video record.
QELLIB_API void QELlib_recv_free_video_v2(QELlib_recv_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->free_video_v2(frame);
    });
}

QELLIB_API void QELlib_recv_free_audio(QELlib_recv_instance_t instance, const audio_frame* frame) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->free_audio(frame);
    });
}

QELLIB_API void QELlib_recv_free_audio_v2(QELlib_recv_instance_t instance, const audio_frame_v2* frame) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->free_audio_v2(frame);
    });
}

QELLIB_API void QELlib_recv_free_audio_v3(QELlib_recv_instance_t instance, const audio_frame_v3* frame) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->free_audio_v3(frame);
    });
}

// One call is enough for all three capture forms, as they use the same metadata record.
QELLIB_API void QELlib_recv_free_metadata(QELlib_recv_instance_t instance, const metadata_frame* frame) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->free_metadata(frame);
    });
}

// The handle is only tested for null; the freeing is a static function and uses no state of the
// receiver.
QELLIB_API void QELlib_recv_free_string(QELlib_recv_instance_t instance, const char* text) {
    export_guard_void([&] {
        if (instance) receiver_wrapper::free_string(text);
    });
}

QELLIB_API bool QELlib_recv_send_metadata(QELlib_recv_instance_t instance, const metadata_frame* frame) {
    return export_guard(false, [&] {
        if (!instance || !frame || !frame->data) return false;
        // Tested before the receiver is touched, so a malformed text is refused whether or not
        // there is a connection.
        if (!xml_is_well_formed(frame->data)) return false;
        return wrapper_of(instance)->send_metadata(frame->data, frame->timecode, true);
    });
}

QELLIB_API bool QELlib_recv_set_tally(QELlib_recv_instance_t instance, const tally* value) {
    return export_guard(false, [&] {
        // The result is the wrapper's own; a null handle or null value gives false without a
        // change of tally.
        return instance && value && wrapper_of(instance)->set_tally(value->on_program, value->on_preview);
    });
}

QELLIB_API bool QELlib_recv_set_enabled_streams(QELlib_recv_instance_t instance, bool video, bool audio,
                                                bool metadata) {
    return export_guard(false, [&] {
        return instance && wrapper_of(instance)->set_enabled_streams(stream_choices{video, audio, metadata});
    });
}

QELLIB_API bool QELlib_recv_request_keyframe(QELlib_recv_instance_t instance) {
    return export_guard(false, [&] {
        // Goes to the wrapper directly, as a fixed text needs no well-formedness test. The last
        // argument is false here but true for the application's own metadata, so the wrapper can
        // tell the two apart.
        return instance && wrapper_of(instance)->send_metadata("<qel_video request_keyframe=\"true\"/>", 0, false);
    });
}

QELLIB_API void QELlib_recv_clear_connection_metadata(QELlib_recv_instance_t instance) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->clear_connection_metadata();
    });
}

QELLIB_API void QELlib_recv_add_connection_metadata(QELlib_recv_instance_t instance, const metadata_frame* frame) {
    export_guard_void([&] {
        // Only the text is used; the frame's timecode has no effect here.
        if (instance && frame) wrapper_of(instance)->add_connection_metadata(frame->data);
    });
}

// Zero is also the answer for a null handle or a failure, so it does not prove that the receiver
// is merely unconnected.
QELLIB_API int QELlib_recv_get_no_connections(QELlib_recv_instance_t instance) {
    return export_guard(0, [&] { return instance ? wrapper_of(instance)->get_no_connections() : 0; });
}

QELLIB_API void QELlib_recv_get_performance(QELlib_recv_instance_t instance, ::recv_performance* total,
                                            ::recv_performance* dropped) {
    export_guard_void(
        [&] {
            // Cleared first, so with a null handle the caller reads zeros and not leftovers from
            // an earlier call.
            if (total) *total = ::recv_performance{};
            if (dropped) *dropped = ::recv_performance{};
            if (!instance) return;
            // The receiver has its own type of the same name, hence the full qualification. Locals
            // for both let the caller pass null for either one.
            qel::reference::recv::recv_performance t{}, d{};
            wrapper_of(instance)->get_performance(&t, &d);
            if (total) *total = ::recv_performance{t.video_frames, t.audio_frames, t.metadata_frames};
            if (dropped) *dropped = ::recv_performance{d.video_frames, d.audio_frames, d.metadata_frames};
        },
        total, dropped);
}

QELLIB_API void QELlib_recv_get_queue(QELlib_recv_instance_t instance, ::recv_queue* queue) {
    export_guard_void(
        [&] {
            // Cleared before the handle test for the same reason as in
            // QELlib_recv_get_performance.
            if (queue) *queue = ::recv_queue{};
            if (!instance || !queue) return;
            qel::reference::recv::recv_queue q{};
            wrapper_of(instance)->get_queue(&q);
            *queue = ::recv_queue{q.video_frames, q.audio_frames, q.metadata_frames};
        },
        queue);
}

QELLIB_API void QELlib_recv_set_video_allocator(QELlib_recv_instance_t instance, void* opaque,
                                                ::video_allocate_callback allocate, ::video_free_callback free_frame) {
    export_guard_void([&] {
        // The three values are handed over in one call, so the callbacks are set together with the
        // opaque pointer meant for them.
        if (instance) wrapper_of(instance)->context().video_allocator.set_callbacks(opaque, allocate, free_frame);
    });
}

QELLIB_API void QELlib_recv_set_audio_allocator(QELlib_recv_instance_t instance, void* opaque,
                                                ::audio_allocate_callback allocate, ::audio_free_callback free_frame) {
    export_guard_void([&] {
        if (instance) wrapper_of(instance)->context().audio_allocator.set_callbacks(opaque, allocate, free_frame);
    });
}

}  // extern "C"
