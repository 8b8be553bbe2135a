// The input of a native receiver: what lies between the network and the application.
//
// The receiver's intake pushes each received message into one of three bounded input queues
// (compressed video, audio, metadata). Two threads take them: "qelr:video" runs the video decode
// stage, "qelr:audio" the audio stage and, audio first, the sender's control messages. Frames go
// to three bounded output queues, from which the capture calls take them; the free calls give
// them back to the stage that made them.
//
// Threading: `push` runs on transport and connection threads; capture, the free family and the
// queries on application threads; `drain` on the receiver's reconnect thread. Locks: the video
// mutex guards the video input queue, the audio mutex the audio and metadata input queues, the
// output mutex the three output queues and the abort flag. No thread holds two of them except
// `drain`, which takes all three at once. Decoding, blending and allocator calls run with none
// held. Counters and waiting flags are atomics.
// Ownership: input queues hold one message reference each (an empty one wakes a thread);
// output queues hold frames by value.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "QELlib_structs.h"
#include "network/buffer_item.h"
#include "network/message_ref.h"
#include "recv/pipeline/audio_decode_stage.h"
#include "recv/pipeline/frame_allocators.h"
#include "recv/pipeline/video_decode_stage.h"

namespace qel::reference::recv {

// Frames received in total or dropped, per kind.
struct recv_performance {
    int64_t video_frames;
    int64_t audio_frames;
    int64_t metadata_frames;
};

// Frames waiting to be captured, per kind.
struct recv_queue {
    int32_t video_frames;
    int32_t audio_frames;
    int32_t metadata_frames;
};

// What the input needs of the receiver that owns it.
class input_owner {
  public:
    virtual bool is_redirected() const = 0;
    // Queues a control text to the sender.
    virtual void send_metadata(const char* text) = 0;
    // Called on the audio thread after every sender message: acts on the routing, failover and
    // multicast changes the sender state now holds.
    virtual void apply_sender_changes() = 0;
    // A message failed on an input thread for a reason other than memory (the decoder's state
    // is in doubt): the owner starts the stream afresh. Called on that input thread.
    virtual void on_input_failed() = 0;

  protected:
    ~input_owner() = default;
};

// What the input needs of the state the sender's control messages build up.
class sender_message_state {
  public:
    // Reads one metadata message on the audio thread; true when `out` now holds a text for the
    // application (nothing is delivered while redirected).
    virtual bool parse(buffer_item& message, metadata_frame& out, bool redirected) = 0;
    // Whether the application has a status change to see; the take form also clears it.
    virtual bool status_changed() const = 0;
    virtual bool take_status_changed() = 0;
    virtual void free_frame(metadata_frame& frame) = 0;

  protected:
    ~sender_message_state() = default;
};

struct input_settings {
    int32_t color_no_alpha = 0;
    int32_t color_with_alpha = 0;
    bool keep_separate_fields = false;
    bool progressive_only = false;
    int32_t video_passthrough_level = 0;
    int32_t audio_passthrough_level = 0;
};

class input {
  public:
    static constexpr size_t video_input_limit = 10;
    static constexpr size_t video_output_limit = 10;
    // Audio and metadata queues drop their oldest entry when more than this many wait.
    static constexpr size_t audio_queue_limit = 64;

    input(input_owner& owner, sender_message_state& state, recv_video_allocator& video_allocator,
          recv_audio_allocator& audio_allocator, const input_settings& settings);
    ~input();
    input(const input&) = delete;
    input& operator=(const input&) = delete;

    // Takes its own reference to the message; false only for null (a lost connection).
    bool push(buffer_item* message);

    // A null out pointer means that kind is not wanted. The kind with the longest backlog wins,
    // ties going to video, then audio, then metadata. 0xFFFFFFFF waits without limit.
    recv_frame_type capture(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                            uint32_t timeout_ms, bool fltp_only = false);
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               uint32_t timeout_ms);

    void get_performance(recv_performance* total, recv_performance* dropped) const;
    void get_queue(recv_queue* out);
    // Ends a waiting capture (or the next one) with nothing.
    void abort_capture();
    // Releases every queued message and frees every queued frame.
    void drain();

    void free_video_v1(const video_frame* frame);
    void free_video(const QELlib_video_frame_v2_t* frame);
    void free_audio_v1(const audio_frame* frame);
    void free_audio_v2(const audio_frame_v2* frame);
    void free_audio(const audio_frame_v3* frame);
    void free_metadata(const metadata_frame* frame);

    void set_decoder_preference(uint64_t bits) { video_stage_.set_decoder_preference(bits); }

  private:
    void wake_threads();
    void video_thread();
    void audio_thread();
    // Runs one message's work on an input thread; what it throws other than std::bad_alloc (which
    // loses that message only) is logged and reported to the owner, and the thread goes on.
    template <class Work>
    void run_message(const char* thread_name, Work&& work);
    void decode_video(buffer_item& message);
    void decode_audio(buffer_item& message);
    void push_decoded_video(QELlib_video_frame_v2_t& frame, bool& request);
    void push_decoded_audio(audio_frame_v3& frame);
    void process_metadata(buffer_item& message);
    void request_key_frame();
    void push_limited(std::deque<message_ref>& queue, message_ref message, std::atomic<int64_t>& total,
                      std::atomic<int64_t>& dropped, bool trace_drop);
    void blend_to_progressive(QELlib_video_frame_v2_t& frame);

    input_owner& owner_;
    sender_message_state& state_;
    std::atomic<bool> stop_{false};
    recv_video_decode_stage video_stage_;
    bool progressive_only_;
    recv_audio_decode_stage audio_stage_;

    std::mutex output_mutex_;
    std::condition_variable output_condition_;
    std::atomic<bool> video_waiting_for_key_{false};
    std::atomic<bool> output_waiting_for_key_{false};
    std::atomic<int64_t> video_total_{0}, video_dropped_{0};
    std::atomic<int64_t> audio_total_{0}, audio_dropped_{0};
    std::atomic<int64_t> metadata_total_{0}, metadata_dropped_{0};

    std::deque<message_ref> audio_in_;
    std::deque<audio_frame_v3> audio_out_;
    std::deque<message_ref> metadata_in_;
    std::deque<metadata_frame> metadata_out_;
    std::deque<message_ref> video_in_;
    std::deque<QELlib_video_frame_v2_t> video_out_;
    bool abort_ = false;

    std::mutex video_mutex_;
    std::condition_variable video_condition_;
    std::mutex audio_mutex_;
    std::condition_variable audio_condition_;
    std::thread audio_thread_;
    std::thread video_thread_;
};

}  // namespace qel::reference::recv
