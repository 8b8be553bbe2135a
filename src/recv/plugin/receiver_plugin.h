// The receiver a receive handle opens for a source that a receive plug-in offers.
//
// The plug-in host creates a plug-in receive instance and hands it this object as its
// `QEL_recv_callbacks`: the plug-in's own threads take frame buffers from the handle's frame
// allocators, deliver video, audio and metadata, and report how many connections the source has.
// Frames wait in three bounded queues until the application captures them. Towards the plug-in
// the receiver sends the library's version, quality, stream, tally and connection texts (again
// on every report of a connection); from it, it keeps the capabilities and recording state that
// the source reports as metadata, which the application never sees as texts.
//
// Threading: the callbacks run on any plug-in thread at any time; everything else runs on
// application threads under the receive handle's lock. The main mutex guards the three queues
// and the key-frame wait; the condition is signalled after each queued frame and each status
// change. The streams, tally and connection-metadata mutexes each guard their texts and are
// never held together. Counters and flags are atomics.
// Ownership: queued records are owned here until captured; captured frames belong to the
// application until freed. Frame buffers are recorded by the handle's allocators, which outlive
// this receiver; a frame's metadata text stays the plug-in's (the allocator records that, so a
// frame freed after this receiver is gone never releases it). Metadata texts are C heap blocks.
// No callback lets an exception out into the plug-in, and no call into the plug-in lets one out
// to the application.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QELlib_structs.h"
#include "plugins/plugin_detection.h"
#include "qel_plugin.hpp"
#include "recv/shared/recv_context.h"
#include "recv/shared/recv_metadata_state.h"
#include "recv/pipeline/frame_allocators.h"
#include "recv/pipeline/input_queues.h"

namespace qel::reference::recv {

class receiver_plugin final : public QEL_recv_callbacks {
  public:
    // Uncompressed frames of one kind queued at most (a new one beyond is dropped).
    static constexpr size_t uncompressed_queue_limit = 4;
    // A key frame (compressed video) or any frame (compressed audio) that finds more queued
    // flushes the queue.
    static constexpr size_t compressed_flush_limit = 60;
    // Compressed video without key frames stops at this many queued: the queue is then flushed
    // and frames are dropped until the next key frame.
    static constexpr size_t compressed_video_cap = 240;
    static constexpr size_t metadata_queue_limit = 64;

    // `parent_connection_state`, when set, is the native receiver that made the handle: it is told
    // of every connection change and sends its own tally and connection texts.
    receiver_plugin(const std::string& source_name, const std::string& url_address, bool lowest_bandwidth,
                    bool metadata_only, bool audio_only, int32_t color_no_alpha, int32_t video_passthrough_level,
                    int32_t audio_passthrough_level, std::function<void(bool connected)> parent_connection_state,
                    recv_video_allocator& video_allocator, recv_audio_allocator& audio_allocator,
                    stream_choices streams);
    ~receiver_plugin() override;
    receiver_plugin(const receiver_plugin&) = delete;
    receiver_plugin& operator=(const receiver_plugin&) = delete;

    // True when no plug-in made an instance for the source: no frame will ever arrive.
    bool failed() const { return instance_.load() == nullptr; }

    // QEL_recv_callbacks: the plug-in's side.
    QELlib_video_frame_v2_t* alloc_video(const QEL_plugin_video_desc* desc, uint32_t* fourcc, int32_t* stride,
                                         uint8_t** data) override;
    audio_frame_v3* alloc_audio(const QEL_plugin_audio_desc* desc, uint32_t* fourcc, int32_t* stride,
                                uint8_t** data) override;
    char* alloc_metadata(const QEL_plugin_metadata_desc* desc, char** text) override;
    void on_video(QELlib_video_frame_v2_t* frame, bool discard, const QEL_plugin_video_desc* desc) override;
    void on_audio(audio_frame_v3* frame, bool discard, const QEL_plugin_audio_desc* desc) override;
    void on_metadata(char* text, bool discard, const QEL_plugin_metadata_desc* desc) override;
    void on_connection_count(int count) override;
    void reserved(int64_t) override {}

    // The application's side (through the receive handle).
    // Null out pointers mean the kind is not wanted; 0xFFFFFFFF waits without limit. With
    // `planar_float_only` compressed audio is given back instead of being captured.
    recv_frame_type capture(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                            uint32_t wait_ms, bool planar_float_only = false);
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               uint32_t wait_ms);

    // Frames go back through the handle's allocators; with `metadata_only` nothing happens.
    void free_video_v1(const video_frame* frame);
    void free_video_v2(const QELlib_video_frame_v2_t* frame, bool metadata_only);
    void free_audio_v1(const audio_frame* frame);
    void free_audio_v2(const audio_frame_v2* frame, bool metadata_only);
    void free_audio_v3(const audio_frame_v3* frame, bool metadata_only);
    void free_metadata(const metadata_frame* frame);

    void get_performance(recv_performance* total, recv_performance* dropped) const;
    void get_queue(recv_queue* out);

    // False for a null or empty text, without an instance, or while not connected. Otherwise
    // true; the text goes to the plug-in unless the application offered a "<qel_video " or
    // "<qel_enabled_streams " text, which only the library writes.
    bool send_metadata(const char* text, int64_t timecode, bool from_application);
    // Kept and sent again on every connection report.
    void add_connection_metadata(const char* text);
    void clear_connection_metadata();
    bool set_tally(bool on_program, bool on_preview);
    // True when the choices differ from the last ones; the streams text is rebuilt then (and also
    // when `forced`) and sent when `send`.
    bool set_enabled_streams(stream_choices choices, bool send, bool forced);
    bool get_no_connections() const { return connected_.load() != 0; }

    // What the source reported of itself.
    bool ptz_is_supported() const { return status_.ptz_supported(); }
    bool recording_is_supported() const { return status_.record_supported(); }
    bool kvm_is_supported() const { return status_.kvm_supported(); }
    std::string web_control() const { return status_.web_control(); }
    bool recording_is_recording() const { return status_.recording(); }
    std::string recording_filename() const { return status_.recording_filename(); }
    std::string recording_error() const { return status_.recording_error(); }
    recv_recording_times recording_times() const { return status_.get_recording_times(); }

  private:
    bool compressed_video_passes(uint32_t fourcc) const;
    void give_back(QELlib_video_frame_v2_t* frame);
    void give_back(audio_frame_v3* frame);
    // What a queue's rule decides for a new frame, given how many are queued.
    struct admission {
        bool flush;  // give back every queued frame first (counted as dropped)
        bool queue;  // queue the new frame (else it is dropped)
    };
    // False when the frame was discarded or came without a buffer (it is then given back).
    template <class Frame>
    bool arrived(Frame* frame, bool discard, std::atomic<int64_t>& total, std::atomic<int64_t>& dropped);
    // Counts the frame as received and applies `rule` under the main mutex.
    template <class Frame, class Rule>
    void admit(std::deque<Frame*>& queue, Frame* frame, std::atomic<int64_t>& total, std::atomic<int64_t>& dropped,
               Rule rule);
    void queue_metadata(char* text, const QEL_plugin_metadata_desc* desc);
    recv_frame_type take_frame(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               bool planar_float_only);

    recv_video_allocator& video_allocator_;
    recv_audio_allocator& audio_allocator_;
    const std::string source_name_;
    const std::string url_address_;
    const bool lowest_bandwidth_;
    const bool metadata_only_;
    const bool audio_only_;
    const int32_t color_no_alpha_;
    const int32_t video_passthrough_level_;
    const int32_t audio_passthrough_level_;
    const std::function<void(bool)> parent_connection_state_;

    std::atomic<uint16_t> video_sequence_{0};
    std::atomic<uint16_t> audio_sequence_{0};
    std::atomic<int> connected_{0};
    // Set once create returns, while plug-in threads may already call back.
    std::atomic<QEL_plugin_recv_instance*> instance_{nullptr};

    std::mutex mutex_;
    std::condition_variable condition_;
    std::atomic<int64_t> video_total_{0}, video_dropped_{0};
    std::atomic<int64_t> audio_total_{0}, audio_dropped_{0};
    std::atomic<int64_t> metadata_total_{0}, metadata_dropped_{0};
    std::deque<QELlib_video_frame_v2_t*> video_queue_;
    std::deque<audio_frame_v3*> audio_queue_;
    std::deque<metadata_frame> metadata_queue_;
    bool video_waits_for_key_ = false;

    std::string version_text_;
    std::string quality_text_;
    std::mutex streams_mutex_;
    std::string streams_text_;
    stream_choices last_streams_;
    std::mutex tally_mutex_;
    std::string tally_text_;
    std::atomic<bool> last_on_program_{false};
    std::atomic<bool> last_on_preview_{false};
    std::mutex connection_metadata_mutex_;
    std::vector<std::string> connection_metadata_;

    // Capabilities and recording state, read and changed as the native receiver's are.
    recv_metadata_state status_;
    qel_plugin_handler plugins_;
};

}  // namespace qel::reference::recv
