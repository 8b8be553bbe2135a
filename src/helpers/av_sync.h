// The A/V synchroniser: for each video frame the application shows, cuts exactly the received
// audio of that frame's time span. Its own capture thread takes only audio from the receiver and
// queues it per channel with the (smoothed) time of every block; synchronize cuts the span of a
// video frame the application captured itself from the same receiver.
//
// Threads: the capture thread (unnamed) runs on_audio and reset_queue; application threads call
// synchronize and get_queued_audio. They meet under `queue_mutex_`; the capture thread signals
// `audio_arrived_` after every change of the queue. The output blocks come from one pool shared by
// every instance, so records handed out do not depend on the instance that filled them.
// Ownership: the receiver belongs to the caller and must outlive the synchroniser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QELlib.h"
#include "helpers/receive_calls.h"

class QELlib_avsync_impl {
  public:
    enum result : int {
        audio_returned = 1,
        natural_count_returned = 2,
        no_format = -1,
        no_matching_audio = -2,
        other_rate = -3,
        null_argument = -4,
    };

    // Tests pass start_thread = false and feed on_audio / reset_queue themselves.
    QELlib_avsync_impl(QELlib_recv_instance_t recv, const qel::helpers::receive_calls& calls, bool start_thread = true);
    ~QELlib_avsync_impl();
    QELlib_avsync_impl(const QELlib_avsync_impl&) = delete;
    QELlib_avsync_impl& operator=(const QELlib_avsync_impl&) = delete;

    // One captured planar float block (the capture thread's work after a capture).
    void on_audio(const audio_frame_v3& frame);
    // Nothing arrived in time, or audio in another form: the queue forgets its format.
    void reset_queue();

    int synchronize(const QELlib_video_frame_v2_t& video, audio_frame_v3& audio);
    int get_queued_audio(audio_frame_v3& audio);
    static void free_audio(const audio_frame_v3& audio);

    size_t queued_samples();

  private:
    struct block_record {
        int64_t timestamp;
        int64_t timecode;
        int32_t sample_count;
        std::string metadata;
    };

    void capture_thread();
    size_t queued_locked() const { return channel_queues_.empty() ? 0 : channel_queues_[0].size() - head_; }
    void drop_front(size_t samples);
    // Hands out `count` samples from queue index `skip`, then consumes `skip + count` samples.
    void cut(audio_frame_v3& audio, size_t skip, size_t count);
    void write_format(audio_frame_v3& audio) const;

    QELlib_recv_instance_t recv_;
    const qel::helpers::receive_calls& calls_;
    int64_t predicted_video_time_ = 0;
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;
    std::mutex queue_mutex_;
    std::condition_variable audio_arrived_;
    int channels_ = 0;
    int sample_rate_ = 0;
    // One sequence per channel; samples before head_ are already consumed.
    std::vector<std::vector<float>> channel_queues_;
    size_t head_ = 0;
    std::deque<block_record> blocks_;
    // The capture path's prediction of the next block's timestamp.
    int64_t predicted_audio_time_ = 0;
};
