// The exported frame-sync family: thin calls into frame_sync_impl, each inside the export guard.
#include "helpers/frame_sync.h"
#include "lib/export_guard.h"
#include "lib/frame_records.h"

namespace {

// The handle is the object's own address cast to an opaque type, so no table is searched and
// nothing is checked here. A null handle stays null, which is why the callers test it before they
// use the result.
frame_sync_impl* impl(QELlib_framesync_instance_t instance) { return reinterpret_cast<frame_sync_impl*>(instance); }

using qel::lib::export_guard;
using qel::lib::export_guard_void;

}  // namespace

QELLIB_API QELlib_framesync_instance_t QELlib_framesync_create(QELlib_recv_instance_t receiver) {
    return export_guard(static_cast<QELlib_framesync_instance_t>(nullptr), [&]() -> QELlib_framesync_instance_t {
        // Without a receiver there is nothing to pull frames from, so no object is built and no
        // thread started.
        if (!receiver) return nullptr;
        return reinterpret_cast<QELlib_framesync_instance_t>(
            new frame_sync_impl(receiver, qel::helpers::library_receive_calls()));
    });
}

QELLIB_API void QELlib_framesync_destroy(QELlib_framesync_instance_t instance) {
    // Deleting a null pointer does nothing in C++, so this call needs no test of the handle.
    export_guard_void([&] { delete impl(instance); });
}

QELLIB_API void QELlib_framesync_capture_video(QELlib_framesync_instance_t instance, QELlib_video_frame_v2_t* frame,
                                               int frame_format) {
    export_guard_void(
        [&] {
            // With a null handle the caller's record is left exactly as it was passed in.
            if (instance && frame) impl(instance)->capture_video(*frame, frame_format);
        },
        frame);
}

QELLIB_API void QELlib_framesync_free_video(QELlib_framesync_instance_t instance,
                                            const QELlib_video_frame_v2_t* frame) {
    export_guard_void([&] {
        if (instance && frame) impl(instance)->free_video(*frame);
    });
}

// Out of memory for the output block comes back as a record with no data, as
// for a request that cannot be served.
QELLIB_API void QELlib_framesync_capture_audio(QELlib_framesync_instance_t instance, audio_frame_v2* frame,
                                               int sample_rate, int channels, int samples) {
    export_guard_void(
        [&] {
            if (instance && frame) impl(instance)->capture_audio(*frame, sample_rate, channels, samples);
        },
        frame);
}

QELLIB_API void QELlib_framesync_capture_audio_v2(QELlib_framesync_instance_t instance, audio_frame_v3* frame,
                                                  int sample_rate, int channels, int samples) {
    export_guard_void(
        [&] {
            if (!frame) return;
            // These values are what the caller sees when the handle is null: the call below then
            // writes nothing, and the result is a record of 48000 Hz, 2 channels, 0 samples and no
            // data.
            audio_frame_v2 v2{48000, 2, 0, INT64_MAX, nullptr, 0, nullptr, 0};
            QELlib_framesync_capture_audio(instance, &v2, sample_rate, channels, samples);
            *frame = qel::reference::send::to_latest(v2);
        },
        frame);
}

QELLIB_API void QELlib_framesync_free_audio(QELlib_framesync_instance_t instance, audio_frame_v2* frame) {
    export_guard_void([&] {
        if (instance && frame) impl(instance)->free_audio(*frame);
    });
}

QELLIB_API void QELlib_framesync_free_audio_v2(QELlib_framesync_instance_t instance, audio_frame_v3* frame) {
    export_guard_void([&] {
        if (!frame) return;
        // The older record is rebuilt field by field in its declared order, with the
        // size-or-stride field taken as the stride. The data pointer must still be the one the
        // capture handed out.
        audio_frame_v2 v2{frame->sample_rate,
                          frame->channel_count,
                          frame->sample_count,
                          frame->timecode,
                          reinterpret_cast<float*>(frame->data),
                          frame->channel_stride_or_size,
                          frame->metadata,
                          frame->timestamp};
        QELlib_framesync_free_audio(instance, &v2);
    });
}

QELLIB_API int QELlib_framesync_audio_queue_depth(QELlib_framesync_instance_t instance) {
    // The count is read without the audio lock, so it may have changed by the time the caller asks
    // for samples. A null handle reads as an empty queue.
    return export_guard(0, [&] { return instance ? impl(instance)->audio_queue_depth() : 0; });
}

QELLIB_API void QELlib_framesync_synchronize(QELlib_framesync_instance_t instance) {
    export_guard_void([&] {
        if (instance) impl(instance)->synchronize();
    });
}
