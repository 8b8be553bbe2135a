// The send handle's exports: create and destroy, the state queries and the
// video sends. Each one refuses a null handle without touching it, and
// nothing thrown inside crosses into the application: a failure comes back as
// the export's failure value, with its out record zeroed.
#include <cstring>
#include <optional>

#include "QELlib.h"
#include "lib/export_guard.h"
#include "lib/fault_point.h"
#include "lib/field_mode.h"
#include "lib/frame_records.h"
#include "send/engine/zpn_settings.h"
#include "send/exports/send_context.h"

namespace {

using qel::lib::export_guard;
using qel::lib::export_guard_void;

// The bit rate a frame's format is given; 0 for a null frame.
std::int32_t target_bits(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame, std::int32_t& fps) {
    // `fps` is set before any return, so callers can use it even when there is no frame.
    fps = 0;
    if (frame == nullptr) return 0;
    // Adding half the denominator rounds to the nearest whole rate: 30000/1001 gives (30000 + 500)
    // / 1001 = 30, where plain division would give 29. A zero denominator leaves the rate at 0
    // instead of dividing by it.
    if (frame->frame_rate_den != 0)
        fps = static_cast<std::int32_t>((static_cast<std::int64_t>(frame->frame_rate_num) + frame->frame_rate_den / 2) /
                                        frame->frame_rate_den);
    const std::optional<qel::reference::video_field_mode> mode =
        qel::reference::field_mode_from_exported(frame->frame_format);
    // A frame holding one field has half the lines of the picture, so 540 lines count as 1080. A
    // format that is not recognised counts as a whole frame.
    const bool single_field = mode && is_single_field(*mode);
    const std::int64_t lines = static_cast<std::int64_t>(frame->height) * (single_field ? 2 : 1);
    // The doubled height is computed in 64 bits and capped at INT32_MAX, since doubling a very
    // large height would overflow 32 bits.
    const std::int32_t bits = qel::reference::send::target_bit_rate(
        frame->width, static_cast<std::int32_t>(std::min<std::int64_t>(lines, INT32_MAX)), fps, frame->fourcc);
    // The quality scaling lives in the handle's codec settings, so without a handle the result is
    // the plain target for the format.
    if (instance == nullptr) return bits;
    return qel::reference::send::scale_target_by_quality(instance->codec_settings, frame->fourcc, bits);
}

}  // namespace

extern "C" {

// A null result covers a name that could not be claimed, an engine that could not be built and an
// exception alike.
QELLIB_API QELlib_send_instance_t QELlib_send_create_v2(const send_create_settings* settings, const char* config_json) {
    return export_guard(static_cast<QELlib_send_instance_t>(nullptr),
                        [&] { return qellib_send_context::create(settings, config_json, false); });
}

QELLIB_API QELlib_send_instance_t QELlib_send_create(const send_create_settings* settings) {
    return export_guard(static_cast<QELlib_send_instance_t>(nullptr),
                        [&] { return QELlib_send_create_v2(settings, nullptr); });
}

// Deleting a null handle does nothing. For a live one this blocks until its asynchronous video is
// finished, and no other thread may use the handle during or after the call.
QELLIB_API void QELlib_send_destroy(QELlib_send_instance_t instance) {
    export_guard_void([&] { delete instance; });
}

// The record and its name are stored inside the handle, so the pointer must not be used after the
// handle is destroyed.
QELLIB_API const source* QELlib_send_get_source_name(QELlib_send_instance_t instance) {
    return export_guard(static_cast<const source*>(nullptr),
                        [&] { return instance != nullptr ? instance->source_name() : nullptr; });
}

// A null `value` is not refused: the context takes it as off for both program and preview.
QELLIB_API bool QELlib_send_set_tally(QELlib_send_instance_t instance, const tally* value) {
    return export_guard(false, [&] { return instance != nullptr && instance->set_tally(value); });
}

QELLIB_API bool QELlib_send_get_tally(QELlib_send_instance_t instance, tally* out, uint32_t timeout_ms) {
    return export_guard(
        false,
        [&] {
            // Cleared before the handle is tested, so a null handle also leaves a defined record
            // behind.
            if (out != nullptr) *out = tally{};
            if (instance == nullptr) return false;
            // The wait fills a local, and the caller's record is written only once it has
            // succeeded. After a timeout the current tally is still copied out, and only the
            // return value says that nothing changed.
            tally seen{};
            const bool changed = instance->get_tally(&seen, timeout_ms);
            if (out != nullptr) *out = seen;
            return changed;
        },
        out);
}

// A result of 0 does not tell a timeout from a null handle or an internal failure.
QELLIB_API int QELlib_send_get_no_connections(QELlib_send_instance_t instance, uint32_t timeout_ms) {
    return export_guard(0, [&] { return instance != nullptr ? instance->get_no_connections(timeout_ms) : 0; });
}

QELLIB_API int QELlib_send_get_no_connections_v2(QELlib_send_instance_t instance, bool* low_quality_video,
                                                 bool* high_quality_video, bool* audio, uint32_t timeout_ms) {
    return export_guard(
        0,
        [&] {
            // All three flags are optional, so each pointer is tested on its own, both here and
            // when the results are copied out.
            for (bool* flag : {low_quality_video, high_quality_video, audio})
                if (flag != nullptr) *flag = false;
            if (instance == nullptr) return 0;
            bool low = false;
            bool high = false;
            bool sound = false;
            // The count is returned whether or not the wait timed out, so the caller learns the
            // present state but not whether it changed.
            const std::int32_t count = instance->get_no_connections_v2(&low, &high, &sound, timeout_ms);
            if (low_quality_video != nullptr) *low_quality_video = low;
            if (high_quality_video != nullptr) *high_quality_video = high;
            if (audio != nullptr) *audio = sound;
            return count;
        },
        low_quality_video, high_quality_video, audio);
}

QELLIB_API bool QELlib_send_get_connection_info(QELlib_send_instance_t instance, send_connection_info* info,
                                                uint32_t timeout_ms) {
    return export_guard(
        false,
        [&] {
            // Unlike the other queries, the record is not cleared first: its change_counter is an
            // input that tells the context what the caller has already seen. Zeroing it here would
            // make the wait return at once whenever the counter is not 0.
            if (instance != nullptr) return instance->get_connection_info(info, timeout_ms);
            if (info != nullptr) *info = send_connection_info{};
            return false;
        },
        info);
}

QELLIB_API bool QELlib_send_is_keyframe_required(QELlib_send_instance_t instance,
                                                 const QELlib_video_frame_v2_t* frame) {
    return export_guard(false, [&] { return instance != nullptr && instance->is_keyframe_required(frame); });
}

// Without a handle this returns false immediately instead of sleeping for the timeout, so a loop
// around it gets no delay from the call.
QELLIB_API bool QELlib_send_wait_for_keyframe_request(QELlib_send_instance_t instance, uint32_t timeout_ms,
                                                      const QELlib_video_frame_v2_t* frame) {
    return export_guard(false,
                        [&] { return instance != nullptr && instance->wait_for_keyframe_request(timeout_ms, frame); });
}

QELLIB_API recv_frame_type QELlib_send_capture(QELlib_send_instance_t instance, metadata_frame* metadata,
                                               uint32_t timeout_ms) {
    return export_guard(
        recv_frame_type_none,
        [&] {
            if (metadata != nullptr) *metadata = metadata_frame{};
            if (instance == nullptr) return recv_frame_type_none;
            // Into a record of our own, so that a failure leaves the caller's zeroed.
            metadata_frame taken{};
            // A null `metadata` is passed on as null, which makes the context remove and free the
            // next text. Passing the local instead would leak it, because nobody would hold the
            // pointer.
            const recv_frame_type type = instance->capture(metadata != nullptr ? &taken : nullptr, timeout_ms);
            if (metadata != nullptr) *metadata = taken;
            return type;
        },
        metadata);
}

// The handle is only tested for null; the text is freed without using the handle's state.
QELLIB_API void QELlib_send_free_metadata(QELlib_send_instance_t instance, const metadata_frame* metadata) {
    export_guard_void([&] {
        if (instance == nullptr || metadata == nullptr || metadata->data == nullptr) return;
        // Freeing needs a record that is not const, hence the copy. The caller's own record keeps
        // its old pointer, so it must not be given back a second time.
        metadata_frame copy = *metadata;
        qellib_send_context::free_metadata(&copy);
    });
}

QELLIB_API void QELlib_send_clear_connection_metadata(QELlib_send_instance_t instance) {
    export_guard_void([&] {
        if (instance != nullptr) instance->clear_connection_metadata();
    });
}

// A null record, one without data or one whose text is not well-formed XML is dropped by the
// context without any sign to the caller.
QELLIB_API void QELlib_send_add_connection_metadata(QELlib_send_instance_t instance, const metadata_frame* metadata) {
    export_guard_void([&] {
        if (instance != nullptr) instance->add_connection_metadata(metadata);
    });
}

QELLIB_API void QELlib_send_set_failover(QELlib_send_instance_t instance, const source* failover) {
    export_guard_void([&] {
        if (instance != nullptr) instance->set_failover(failover);
    });
}

// The other synchronous video exports all end here, so the null test and the fault point are
// passed once per send. A null frame is let through, since it is a request to flush.
QELLIB_API void QELlib_send_send_video_scatter(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame,
                                               const frame_scatter* scatter) {
    export_guard_void([&] {
        if (instance == nullptr) return;
        // Placed inside the guard, so anything thrown at this point stops here like any other
        // failure of a send.
        qel::lib::fault_point("send.video");
        instance->send_video_frame(frame, scatter, false);
    });
}

QELLIB_API void QELlib_send_send_video_v2(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    export_guard_void([&] { QELlib_send_send_video_scatter(instance, frame, nullptr); });
}

QELLIB_API void QELlib_send_send_video(QELlib_send_instance_t instance, const video_frame* frame) {
    export_guard_void([&] {
        // Null has to be handled before the conversion, which dereferences the frame; passing it
        // on keeps its meaning as a flush.
        if (frame == nullptr) return QELlib_send_send_video_v2(instance, nullptr);
        const QELlib_video_frame_v2_t v2 = qel::reference::send::to_latest(*frame);
        QELlib_send_send_video_v2(instance, &v2);
    });
}

// Mirrors the synchronous form except for the last argument. The asynchronous video exports below
// lead here, so both frame layouts take the same path.
QELLIB_API void QELlib_send_send_video_scatter_async(QELlib_send_instance_t instance,
                                                     const QELlib_video_frame_v2_t* frame,
                                                     const frame_scatter* scatter) {
    export_guard_void([&] {
        if (instance == nullptr) return;
        qel::lib::fault_point("send.video");
        instance->send_video_frame(frame, scatter, true);
    });
}

QELLIB_API void QELlib_send_send_video_async_v2(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    export_guard_void([&] { QELlib_send_send_video_scatter_async(instance, frame, nullptr); });
}

QELLIB_API void QELlib_send_send_video_async(QELlib_send_instance_t instance, const video_frame* frame) {
    export_guard_void([&] {
        if (frame == nullptr) return QELlib_send_send_video_async_v2(instance, nullptr);
        // The completion hands back this record's copy, not the caller's first form.
        const QELlib_video_frame_v2_t v2 = qel::reference::send::to_latest(*frame);
        // `v2` ends with this call while the send may still be running, so the context must keep
        // its own copy of the record and never this address.
        QELlib_send_send_video_async_v2(instance, &v2);
    });
}

QELLIB_API void QELlib_send_set_video_async_completion(QELlib_send_instance_t instance, void* opaque,
                                                       video_async_completion_callback callback) {
    export_guard_void([&] {
        if (instance != nullptr) instance->set_video_async_completion(opaque, callback);
    });
}

// Failure is -1 rather than 0, for a null handle as well as for an exception.
QELLIB_API int QELlib_send_get_q_factor(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    return export_guard(-1, [&] { return instance != nullptr ? instance->get_q_factor(frame) : -1; });
}

// Works without a handle too, in which case no quality scaling is applied. A null frame gives 0.
QELLIB_API int QELlib_send_get_target_bit_rate(QELlib_send_instance_t instance, const QELlib_video_frame_v2_t* frame) {
    return export_guard(0, [&] {
        std::int32_t fps = 0;
        return target_bits(instance, frame, fps);
    });
}

// Turns bits per second into bytes per frame by dividing by 8 times the rate: 100,000,000 bits at
// 25 frames per second give 100,000,000 / 200 = 500,000 bytes.
QELLIB_API int QELlib_send_get_target_frame_size(QELlib_send_instance_t instance,
                                                 const QELlib_video_frame_v2_t* frame) {
    return export_guard(0, [&] {
        std::int32_t fps = 0;
        const std::int32_t bits = target_bits(instance, frame, fps);
        const std::int64_t per_frame = 8 * static_cast<std::int64_t>(fps);
        // The test keeps a rate of 0 from causing a division by zero; the bit rate is then
        // returned undivided, which is 0 for a null frame.
        return static_cast<int>(per_frame > 0 ? bits / per_frame : bits);
    });
}

}  // extern "C"
