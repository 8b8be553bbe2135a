// The send handle's exports: create and destroy, the state queries and the
// video sends. Each one refuses a null handle without touching it, and
// nothing thrown inside crosses into the application: a failure comes back as
// the export's failure value, with its out record zeroed.
#include <cstring>

#include "QELlib.h"
#include "send/frame_records.h"
#include "send/send_context.h"
#include "send/zpn_settings.h"

namespace {

// Runs `body` for a handle; `failed` is the answer for a null handle or a
// failure inside.
template <class Result, class Body>
Result guarded(QELlib_send_instance_t instance, Result failed, Body body) {
    if (instance == nullptr) return failed;
    try {
        return body(*instance);
    } catch (...) {
        return failed;
    }
}

// The form for exports without a result: a failure inside is dropped, and the caller gets no sign
// of it.
template <class Body>
void guarded(QELlib_send_instance_t instance, Body body) {
    if (instance == nullptr) return;
    try {
        body(*instance);
    } catch (...) {}
}

// The bit rate a frame's format is given; 0 for a null frame.
std::int32_t target_bits(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame, std::int32_t& fps) {
    // Set before the null check, so that the callers can use it whatever the frame is.
    fps = 0;
    if (frame == nullptr) return 0;
    // Adding half the denominator rounds to the nearest whole rate: 60000/1001 gives 60500/1001
    // and so 60, where plain division would give 59. A zero denominator leaves the rate at 0.
    if (frame->frame_rate_den != 0)
        fps = static_cast<std::int32_t>((static_cast<std::int64_t>(frame->frame_rate_num) + frame->frame_rate_den / 2) /
                                        frame->frame_rate_den);
    // Formats 2 and 3 carry one field, so the bit rate is worked out for the full picture: a
    // height of 540 counts as 1080 lines. The doubling is done in 64 bits and capped before it is
    // narrowed again.
    const bool single_field = frame->frame_format == 2 || frame->frame_format == 3;
    const std::int64_t lines = static_cast<std::int64_t>(frame->height) * (single_field ? 2 : 1);
    const std::int32_t bits = qel::reference::send::target_bit_rate(
        frame->width, static_cast<std::int32_t>(std::min<std::int64_t>(lines, INT32_MAX)), fps, frame->fourcc);
    // A null handle is allowed here and gives the plain target; a live one has its codec settings
    // applied on top.
    if (instance == nullptr) return bits;
    return qel::reference::send::scale_target_by_quality(instance->codec_settings, frame->fourcc, bits);
}

}  // namespace

extern "C" {

QELLIB_API QELlib_send_instance_t QELlib_send_create_v2(const send_create_settings* settings, const char* config_json) {
    try {
        return qellib_send_context::create(settings, config_json, false);
    } catch (...) {
        return nullptr;
    }
}

QELLIB_API QELlib_send_instance_t QELlib_send_create(const send_create_settings* settings) {
    return QELlib_send_create_v2(settings, nullptr);
}

QELLIB_API void QELlib_send_destroy(QELlib_send_instance_t instance) {
    // Deletes the context itself, so the handle is dead afterwards, and no other thread may still
    // be inside a call on it.
    guarded(instance, [](qellib_send_context& c) { delete &c; });
}

QELLIB_API const source* QELlib_send_get_source_name(QELlib_send_instance_t instance) {
    return guarded(instance, static_cast<const source*>(nullptr),
                   [](qellib_send_context& c) { return c.source_name(); });
}

QELLIB_API bool QELlib_send_set_tally(QELlib_send_instance_t instance, const tally* value) {
    return guarded(instance, false, [&](qellib_send_context& c) { return c.set_tally(value); });
}

QELLIB_API bool QELlib_send_get_tally(QELlib_send_instance_t instance, tally* out, uint32_t timeout_ms) {
    if (out != nullptr) *out = tally{};
    return guarded(instance, false, [&](qellib_send_context& c) {
        // The context fills a local record, so the caller may pass null, and a failure part of the
        // way leaves the zeroed record in place. The values are copied out even when the result is
        // false.
        tally seen{};
        const bool changed = c.get_tally(&seen, timeout_ms);
        if (out != nullptr) *out = seen;
        return changed;
    });
}

QELLIB_API int QELlib_send_get_no_connections(QELlib_send_instance_t instance, uint32_t timeout_ms) {
    return guarded(instance, 0, [&](qellib_send_context& c) { return c.get_no_connections(timeout_ms); });
}

QELLIB_API int QELlib_send_get_no_connections_v2(QELlib_send_instance_t instance, bool* low_quality_video,
                                                 bool* high_quality_video, bool* audio, uint32_t timeout_ms) {
    for (bool* flag : {low_quality_video, high_quality_video, audio})
        if (flag != nullptr) *flag = false;
    // Each flag may be null on its own. The context always gets three real ones, and the caller's
    // are written only after it has returned without a failure.
    return guarded(instance, 0, [&](qellib_send_context& c) {
        bool low = false;
        bool high = false;
        bool sound = false;
        const std::int32_t count = c.get_no_connections_v2(&low, &high, &sound, timeout_ms);
        if (low_quality_video != nullptr) *low_quality_video = low;
        if (high_quality_video != nullptr) *high_quality_video = high;
        if (audio != nullptr) *audio = sound;
        return count;
    });
}

QELLIB_API bool QELlib_send_get_connection_info(QELlib_send_instance_t instance, send_connection_info* info,
                                                uint32_t timeout_ms) {
    // Does not go through guarded, because the context writes straight into the caller's record: a
    // failure may leave it half filled, so it has to be zeroed on that path as well as for a null
    // handle.
    if (instance == nullptr) {
        if (info != nullptr) *info = send_connection_info{};
        return false;
    }
    try {
        return instance->get_connection_info(info, timeout_ms);
    } catch (...) {
        if (info != nullptr) *info = send_connection_info{};
        return false;
    }
}

QELLIB_API bool QELlib_send_is_keyframe_required(QELlib_send_instance_t instance,
                                                 const QELlib_video_frame_v2_t* frame) {
    return guarded(instance, false, [&](qellib_send_context& c) { return c.is_keyframe_required(frame); });
}

QELLIB_API bool QELlib_send_wait_for_keyframe_request(QELlib_send_instance_t instance, uint32_t timeout_ms,
                                                      const QELlib_video_frame_v2_t* frame) {
    return guarded(instance, false,
                   [&](qellib_send_context& c) { return c.wait_for_keyframe_request(timeout_ms, frame); });
}

QELLIB_API recv_frame_type QELlib_send_capture(QELlib_send_instance_t instance, metadata_frame* metadata,
                                               uint32_t timeout_ms) {
    if (metadata != nullptr) *metadata = metadata_frame{};
    return guarded(instance, recv_frame_type_none, [&](qellib_send_context& c) {
        // Into a record of our own, so that a failure leaves the caller's zeroed.
        metadata_frame taken{};
        // A null record is passed on as null and not as the local one, since metadata taken into
        // the local would have no caller left to free it.
        const recv_frame_type type = c.capture(metadata != nullptr ? &taken : nullptr, timeout_ms);
        if (metadata != nullptr) *metadata = taken;
        return type;
    });
}

QELLIB_API void QELlib_send_free_metadata(QELlib_send_instance_t instance, const metadata_frame* metadata) {
    // The handle is only checked for null, as the release itself is a static call that needs no
    // context.
    if (instance == nullptr || metadata == nullptr || metadata->data == nullptr) return;
    // The release works on a copy and leaves the caller's const record as it was. Its data pointer
    // is still set afterwards but must not be used or freed again.
    metadata_frame copy = *metadata;
    qellib_send_context::free_metadata(&copy);
}

QELLIB_API void QELlib_send_clear_connection_metadata(QELlib_send_instance_t instance) {
    guarded(instance, [](qellib_send_context& c) { c.clear_connection_metadata(); });
}

QELLIB_API void QELlib_send_add_connection_metadata(QELlib_send_instance_t instance, const metadata_frame* metadata) {
    guarded(instance, [&](qellib_send_context& c) { c.add_connection_metadata(metadata); });
}

QELLIB_API void QELlib_send_set_failover(QELlib_send_instance_t instance, const source* failover) {
    guarded(instance, [&](qellib_send_context& c) { c.set_failover(failover); });
}

// The synchronous sends all end here, the older forms after filling in what they lack: no scatter
// list, or a record converted to the latest layout.
QELLIB_API void QELlib_send_send_video_scatter(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame,
                                               const frame_scatter* scatter) {
    guarded(instance, [&](qellib_send_context& c) { c.send_video_frame(frame, scatter, false); });
}

QELLIB_API void QELlib_send_send_video_v2(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    QELlib_send_send_video_scatter(instance, frame, nullptr);
}

QELLIB_API void QELlib_send_send_video(QELlib_send_instance_t instance, const video_frame* frame) {
    // Passed on as null, because the conversion below needs a real frame and a null one has a
    // meaning of its own: send_video_frame flushes on it.
    if (frame == nullptr) {
        QELlib_send_send_video_v2(instance, nullptr);
        return;
    }
    const QELlib_video_frame_v2_t v2 = qel::reference::send::to_latest(*frame);
    QELlib_send_send_video_v2(instance, &v2);
}

QELLIB_API void QELlib_send_send_video_scatter_async(QELlib_send_instance_t instance,
                                                     const QELlib_video_frame_v2_t* frame,
                                                     const frame_scatter* scatter) {
    guarded(instance, [&](qellib_send_context& c) { c.send_video_frame(frame, scatter, true); });
}

QELLIB_API void QELlib_send_send_video_async_v2(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    QELlib_send_send_video_scatter_async(instance, frame, nullptr);
}

QELLIB_API void QELlib_send_send_video_async(QELlib_send_instance_t instance, const video_frame* frame) {
    if (frame == nullptr) {
        QELlib_send_send_video_async_v2(instance, nullptr);
        return;
    }
    // The completion hands back this record's copy, not the caller's first form.
    const QELlib_video_frame_v2_t v2 = qel::reference::send::to_latest(*frame);
    // The converted record is gone when this returns, while the job may still be running. That
    // works because send_video_frame copies the record into the slot when a callback will want it;
    // the picture itself stays in the caller's buffer.
    QELlib_send_send_video_async_v2(instance, &v2);
}

QELLIB_API void QELlib_send_set_video_async_completion(QELlib_send_instance_t instance, void* opaque,
                                                       video_async_completion_callback callback) {
    guarded(instance, [&](qellib_send_context& c) { c.set_video_async_completion(opaque, callback); });
}

QELLIB_API int QELlib_send_get_q_factor(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    return guarded(instance, -1, [&](qellib_send_context& c) { return c.get_q_factor(frame); });
}

QELLIB_API int QELlib_send_get_target_bit_rate(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    // Does not use guarded, because a null handle still gets an answer here, the target without
    // quality scaling.
    try {
        std::int32_t fps = 0;
        return target_bits(instance, frame, fps);
    } catch (...) {
        return 0;
    }
}

QELLIB_API int QELlib_send_get_target_frame_size(QELlib_send_instance_t instance,
                                                 const QELlib_video_frame_v2_t* frame) {
    try {
        std::int32_t fps = 0;
        const std::int32_t bits = target_bits(instance, frame, fps);
        // Turns bits per second into bytes per frame: 120,000,000 bits at 60 frames is 120,000,000
        // / 480 = 250,000 bytes. With a rate of 0 there is nothing to divide by and the bit rate
        // is returned as it is; a null frame gives 0.
        const std::int64_t per_frame = 8 * static_cast<std::int64_t>(fps);
        return static_cast<int>(per_frame > 0 ? bits / per_frame : bits);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
