// The exported frame-sync family: thin, exception-free calls into frame_sync_impl.
#include "helpers/frame_sync.h"
#include "send/frame_records.h"

namespace {

frame_sync_impl* impl(QELlib_framesync_instance_t instance) { return reinterpret_cast<frame_sync_impl*>(instance); }

}  // namespace

QELLIB_API QELlib_framesync_instance_t QELlib_framesync_create(QELlib_recv_instance_t receiver) {
    if (!receiver) return nullptr;
    try {
        return reinterpret_cast<QELlib_framesync_instance_t>(
            new frame_sync_impl(receiver, qel::helpers::library_receive_calls()));
    } catch (...) {
        return nullptr;
    }
}

QELLIB_API void QELlib_framesync_destroy(QELlib_framesync_instance_t instance) { delete impl(instance); }

QELLIB_API void QELlib_framesync_capture_video(QELlib_framesync_instance_t instance, QELlib_video_frame_v2_t* frame,
                                               int frame_format) {
    if (!instance || !frame) return;
    try {
        impl(instance)->capture_video(*frame, frame_format);
    } catch (...) {
        *frame = QELlib_video_frame_v2_t{};
    }
}

QELLIB_API void QELlib_framesync_free_video(QELlib_framesync_instance_t instance,
                                            const QELlib_video_frame_v2_t* frame) {
    if (instance && frame) impl(instance)->free_video(*frame);
}

QELLIB_API void QELlib_framesync_capture_audio(QELlib_framesync_instance_t instance, audio_frame_v2* frame,
                                               int sample_rate, int channels, int samples) {
    if (!instance || !frame) return;
    try {
        impl(instance)->capture_audio(*frame, sample_rate, channels, samples);
    } catch (...) {
        // Out of memory for the output block: no data, as for a request that cannot be served.
        frame->data = nullptr;
        frame->sample_count = 0;
        frame->channel_stride = 0;
    }
}

QELLIB_API void QELlib_framesync_capture_audio_v2(QELlib_framesync_instance_t instance, audio_frame_v3* frame,
                                                  int sample_rate, int channels, int samples) {
    if (!frame) return;
    audio_frame_v2 v2{48000, 2, 0, INT64_MAX, nullptr, 0, nullptr, 0};
    QELlib_framesync_capture_audio(instance, &v2, sample_rate, channels, samples);
    *frame = qel::reference::send::to_latest(v2);
}

QELLIB_API void QELlib_framesync_free_audio(QELlib_framesync_instance_t instance, audio_frame_v2* frame) {
    if (instance && frame) impl(instance)->free_audio(*frame);
}

QELLIB_API void QELlib_framesync_free_audio_v2(QELlib_framesync_instance_t instance, audio_frame_v3* frame) {
    if (!frame) return;
    audio_frame_v2 v2{frame->sample_rate,
                      frame->channel_count,
                      frame->sample_count,
                      frame->timecode,
                      reinterpret_cast<float*>(frame->data),
                      frame->channel_stride_or_size,
                      frame->metadata,
                      frame->timestamp};
    QELlib_framesync_free_audio(instance, &v2);
}

QELLIB_API int QELlib_framesync_audio_queue_depth(QELlib_framesync_instance_t instance) {
    return instance ? impl(instance)->audio_queue_depth() : 0;
}

QELLIB_API void QELlib_framesync_synchronize(QELlib_framesync_instance_t instance) {
    if (instance) impl(instance)->synchronize();
}
