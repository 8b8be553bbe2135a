// The frame synchroniser: lets an application running on its own clock take video and audio from
// a receiver at exactly its own pace. A thread ("fsync") pulls every frame from the receiver as
// it arrives; the application then asks for the video frame due now (the last one repeated when
// nothing newer came, backlog dropped) and for exactly N audio samples, resampled with a ratio
// that is steered so the audio FIFO stays near 2.1 requests deep and the sender's clock drift is
// absorbed without audible drops.
//
// Threads: the "fsync" thread runs on_video and on_audio; any application thread may call the
// other members. `video_lock_` guards the video queue, the frames handed out and the field phase;
// `audio_lock_` guards the FIFO, its counters, formats and resamplers. No path holds both.
// Frames go back to the receiver on whichever thread drops the last reference to them.
// Ownership: the receiver belongs to the caller and must outlive the synchroniser.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QELlib.h"
#include "helpers/audio_resampler.h"
#include "helpers/receive_calls.h"
#include "lib/recycle_pool.h"

class frame_sync_impl {
  public:
    // Tests pass start_thread = false and feed on_video / on_audio themselves.
    frame_sync_impl(QELlib_recv_instance_t recv, const qel::helpers::receive_calls& calls, bool start_thread = true);
    ~frame_sync_impl();
    frame_sync_impl(const frame_sync_impl&) = delete;
    frame_sync_impl& operator=(const frame_sync_impl&) = delete;

    // One frame as the receiver captured it; the synchroniser owns it from here on.
    void on_video(const QELlib_video_frame_v2_t& frame);
    void on_audio(audio_frame_v2& frame);

    void capture_video(QELlib_video_frame_v2_t& out, int wanted_format);
    void free_video(const QELlib_video_frame_v2_t& frame);
    void capture_audio(audio_frame_v2& out, int sample_rate, int channels, int samples);
    void free_audio(const audio_frame_v2& frame);
    int audio_queue_depth() const { return queued_samples_.load(std::memory_order_relaxed); }
    void synchronize();

    // What the drift controller did; for tests and benchmarks.
    struct audio_counters {
        uint64_t underruns = 0;       // requests answered with silence for want of samples
        uint64_t overflow_drops = 0;  // blocks dropped because more than a second was queued
        uint64_t skipped_frames = 0;  // received frames that could not be used
        uint32_t ratio_num = 0;       // the first resampler's reduced ratio (input : output)
        uint32_t ratio_den = 0;
        double drift_error = 0.0;
    };
    audio_counters counters();
    size_t queued_video_frames();

  private:
    struct video_frame_t {
        const qel::helpers::receive_calls* calls;
        QELlib_recv_instance_t recv;
        QELlib_video_frame_v2_t frame;
        video_frame_t(const qel::helpers::receive_calls* c, QELlib_recv_instance_t r, const QELlib_video_frame_v2_t& f)
            : calls(c), recv(r), frame(f) {}
        video_frame_t(const video_frame_t&) = delete;
        video_frame_t& operator=(const video_frame_t&) = delete;
        ~video_frame_t() { calls->free_video_v2(recv, &frame); }
    };
    using video_ref = std::shared_ptr<video_frame_t>;

    void thread_main();
    void release_block(audio_frame_v2& block);
    void drop_audio_fifo();
    bool usable(const audio_frame_v2& frame) const;

    QELlib_recv_instance_t recv_;
    const qel::helpers::receive_calls& calls_;
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;

    // Declared before everything that holds its blocks, so it goes last.
    Processing::QEL::Plugins::Lib::memory::allocator<video_frame_t> video_pool_;
    std::mutex video_lock_;
    std::deque<video_ref> video_queue_;
    std::vector<video_ref> held_frames_;
    video_ref current_frame_;
    int field_phase_ = QELlib_frame_format_field_1;  // the exported frame_format of the field last given

    recycle_pool audio_pool_;
    std::mutex audio_lock_;
    std::deque<audio_frame_v2> audio_fifo_;
    std::atomic<int> queued_samples_{0};
    int read_offset_ = 0;
    double drift_error_ = 0.0;
    int fifo_sample_rate_ = 48000;
    int fifo_channels_ = 4;
    int last_request_samples_ = 1600;
    int source_sample_rate_ = 0;
    int source_channels_ = 0;
    std::vector<audio_resampler> resamplers_;
    audio_counters counters_;
};
