// The genlock: paces an application that sends video and audio to the frame clock of a reference
// source instead of its own. It owns a receiver that takes only the reference's video; a clock
// thread adds up the durations of the reference frames as they arrive (the source clock). Each
// wait returns when the next frame or block is due on that clock, or on the local clock while no
// reference video arrived for 250 ms.
//
// Threads: the clock thread (unnamed) advances `source_clock_` under `clock_mutex_` and broadcasts
// `clock_advanced_`; `last_video_time_` is written by it and read without the lock. Each stream
// state is changed only by its own wait call: one application thread per stream.
// All times are nanoseconds of the monotonic clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "QELlib.h"
#include "helpers/receive_calls.h"

class qel_genlock_type {
  public:
    // Seams for tests: the receive calls, and the clock the waits read and sleep on.
    struct clock {
        int64_t (*now_ns)();
        void (*sleep_ns)(int64_t);
    };
    static const clock& monotonic_clock();

    qel_genlock_type(const source* reference, const char* config_json, const qel::helpers::receive_calls& calls,
                     const clock& time = monotonic_clock());
    ~qel_genlock_type();
    qel_genlock_type(const qel_genlock_type&) = delete;
    qel_genlock_type& operator=(const qel_genlock_type&) = delete;

    void connect(const source* reference);
    bool is_active() const;
    bool wait_video(const QELlib_video_frame_v2_t& frame);
    bool wait_audio(int32_t sample_rate, int32_t sample_count);

    // One reference frame arrived (the clock thread's work after a capture).
    void on_reference_frame(const QELlib_video_frame_v2_t& frame);
    int64_t source_clock();

  private:
    struct stream_state {
        int64_t due_time = 0;
        int64_t position = 0;
    };

    void thread_main();
    bool wait(stream_state& stream, int64_t v, int64_t w);

    stream_state video_stream_;
    stream_state audio_stream_;
    const qel::helpers::receive_calls& calls_;
    const clock& time_;
    QELlib_recv_instance_t recv_ = nullptr;
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;
    std::mutex clock_mutex_;
    std::condition_variable clock_advanced_;
    int64_t source_clock_ = 0;
    // 0 until the first reference frame: inactive from the start whatever the clock reads.
    std::atomic<int64_t> last_video_time_{0};
};
