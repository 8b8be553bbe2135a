// The application-facing half of a sender: what a send handle points to.
//
// A context claims the source name for its whole life, builds the engine
// (`qel::reference::send::sender`), registers it with the process's discovery
// server, and turns the engine's reports (tally, connection and stream
// counts, key-frame requests, metadata from receivers) into state that the
// application polls or waits for under one change counter. It also holds what
// the send operations share between calls: the video, audio and metadata
// locks, the send clocks, the pacers, the caller-compressed rate controllers
// and the asynchronous video slots.
//
// Threads: any application thread calls the public operations; the engine's
// server threads call the five `callbacks` operations at any time until the
// engine is destroyed (step 3 of the destructor). The workers "qels:async",
// "qels:async:q" and "qels:async:Q" start on their first job and are joined by
// the destructor.
//
// Locks: received_lock is innermost; state_lock is taken before the server's
// locks only by the key-frame check (see video_send.cpp). The server calls the
// five operations with none of its own locks held.
//
// Ownership: the context owns the engine, which owns its server. The
// destructor flushes the asynchronous video, withdraws the registration,
// clears the sender's own tally, destroys the engine (which joins every thread
// that could call back) and only then tears down the state those threads use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "QELlib_structs.h"
#include "codecs/zephrin/rate_control.h"
#include "lib/context.h"
#include "lib/logger.h"
#include "lib/owned_mutex.h"
#include "lib/pacer.h"
#include "lib/unique_name.h"
#include "send/engine/frame_type.h"
#include "send/engine/send_clock.h"
#include "send/engine/sender.h"
#include "send/engine/zpn_settings.h"
#include "send/server/server.h"

namespace qel::reference::mdns {
class discovery_server;
}  // namespace qel::reference::mdns
namespace Processing::QEL::Codecs {
struct job_worker;
}  // namespace Processing::QEL::Codecs

struct qellib_send_context : private qellib_init, public qel::reference::send::callbacks {
  public:
    // What tests change about a handle; the defaults are what the exports use.
    struct create_options {
        qel::reference::send::sender::create_options engine;
        // The process's discovery server, or null for none. Empty: the live one.
        std::function<std::shared_ptr<qel::reference::mdns::discovery_server>()> discovery;
        // Where the send clocks and the key-frame timing read the time; it must
        // outlive the handle. Null: the system clocks.
        const qel::reference::send::clock_source* clock = nullptr;
    };

    // Null settings stand for {null, null, true, true}. Null when the name is
    // held already or the engine cannot be built; nothing is then left behind.
    static qellib_send_context* create(const send_create_settings* settings, const char* config_json, bool routing,
                                       const create_options& options);
    static qellib_send_context* create(const send_create_settings* settings, const char* config_json, bool routing);

    // Waits for all asynchronous video of the handle, then takes it down.
    virtual ~qellib_send_context();
    qellib_send_context(const qellib_send_context&) = delete;
    qellib_send_context& operator=(const qellib_send_context&) = delete;

    // Reports from the engine's server threads.
    void on_metadata(const std::uint8_t* info, const char* text) override;
    void on_tally(bool on_program, bool on_preview) override;
    void on_connection_count(std::int32_t count) override;
    void on_stream_connections(std::int32_t low_video, std::int32_t high_video, std::int32_t audio) override;
    void on_keyframe_request(qel::reference::send::keyframe_streams which) override;

    // Timeouts are in milliseconds: 0 tests once, 0xFFFFFFFF waits without end.
    const source* source_name() const { return &own_source; }
    bool set_tally(const tally* value);
    // True when anything reported changed since the last call, not only the tally.
    bool get_tally(tally* out, std::uint32_t timeout_ms);
    std::int32_t get_no_connections(std::uint32_t timeout_ms);
    std::int32_t get_no_connections_v2(bool* low_video, bool* high_video, bool* audio, std::uint32_t timeout_ms);
    // A null record wakes every waiter (applications release their own waiting threads this way).
    bool get_connection_info(send_connection_info* info, std::uint32_t timeout_ms);
    bool is_keyframe_required(const QELlib_video_frame_v2_t* frame);
    bool wait_for_keyframe_request(std::uint32_t timeout_ms, const QELlib_video_frame_v2_t* frame);
    // The video path's report that a key frame of a family went out.
    void keyframe_sent(bool high_quality);
    // recv_frame_type_metadata with a text the caller gives back through free_metadata, else none.
    recv_frame_type capture(metadata_frame* out, std::uint32_t timeout_ms);
    static void free_metadata(metadata_frame* frame);
    void clear_connection_metadata();
    void add_connection_metadata(const metadata_frame* frame);
    void set_failover(const source* failover);
    // Waits until no asynchronous video of the handle is queued or in flight.
    void flush();

    // The video exports: a null frame flushes. The caller's buffers are free
    // on return from the synchronous form; see the header for the other.
    void send_video_frame(const QELlib_video_frame_v2_t* frame, const frame_scatter* scatter, bool async);
    void set_video_async_completion(void* opaque, video_async_completion_callback callback);
    std::int32_t get_q_factor(const QELlib_video_frame_v2_t* frame);

    struct completion_pair {
        video_async_completion_callback callback = nullptr;
        void* opaque = nullptr;
    };

    // An asynchronous video slot: the worker that runs its jobs and the frame
    // handed to it. The export fills the frame only while the slot is idle;
    // the job reads and clears it.
    struct async_data {
        explicit async_data(const char* worker_name);
        virtual ~async_data();
        async_data(const async_data&) = delete;
        async_data& operator=(const async_data&) = delete;
        // Returns at once on the slot's own worker (a completion that sends or
        // flushes would otherwise wait for itself).
        virtual void wait_idle();
        // True on the slot's worker while it runs one of the slot's jobs.
        bool on_own_worker() const;

        Processing::QEL::Codecs::job_worker* worker = nullptr;
        std::unique_ptr<qel::reference::send::frame_type> description;
        // What description->parts points at.
        std::vector<qel::reference::send::frame_part> parts;
        // A caller-coded frame's packet header with this handle's sequence number, which the
        // first part points at; the frame's holder keeps it while the engine may send it.
        std::shared_ptr<std::uint8_t[]> header;
        qel::reference::colorspace_type code = qel::reference::colorspace_type::uyvy;
        std::string metadata;
        completion_pair completion;
        QELlib_video_frame_v2_t frame{};
    };
    // A caller-compressed slot stays busy until the engine lets go of the
    // caller's frame (or, with a completion set, until the job has run).
    struct async_data_compressed final : async_data {
        using async_data::async_data;
        void wait_idle() override;
        // The same wait for a caller that holds `mutex` through `lock`: given back held.
        void wait_idle_locked(std::unique_lock<qel::lib::owned_mutex>& lock);

        qel::lib::owned_mutex mutex;
        std::condition_variable_any condition;
        bool busy = false;
        std::uint16_t sequence = 0;
    };

    // The bridge to the engine. Compressed frames come back with the holder
    // that keeps the caller's blocks referenced; uncompressed with none.
    std::shared_ptr<void> send_video(const qel::reference::send::frame_type& description,
                                     qel::reference::colorspace_type code, const char* metadata, bool compressed,
                                     bool high_family, completion_pair completion,
                                     const QELlib_video_frame_v2_t& frame,
                                     std::shared_ptr<std::uint8_t[]> header = nullptr);
    // The jobs of "qels:async" and of "qels:async:q" / "qels:async:Q".
    static void async_video_job(Processing::QEL::Codecs::job_worker* worker, void* context, void* slot);
    static void async_compressed_job(Processing::QEL::Codecs::job_worker* worker, void* context, void* slot);
    // Hands the slot's frame to its worker, or runs the job here when the
    // worker cannot take it (it cannot start, or this is that worker).
    void post_job(async_data& slot, bool compressed);
    // The release action of a frame holder: runs when the engine's last
    // reference to the caller's blocks goes.
    struct release_compressed_frame {
        void operator()(void* block) const;

        qellib_send_context* context = nullptr;
        bool high_family = false;
        completion_pair completion;
        QELlib_video_frame_v2_t frame{};
        std::shared_ptr<std::uint8_t[]> header;
    };

    struct locked_pacer {
        std::mutex mutex;
        pacer pace;
    };

    struct received_entry {
        std::int64_t timecode = 0;
        char* text = nullptr;
    };
    static constexpr std::size_t max_received = 9;

    Processing::QEL::Plugins::Lib::strings::unique_name claimed_name;
    std::shared_ptr<Processing::QEL::Config::logger> logger;
    std::shared_ptr<qel::reference::mdns::discovery_server> discovery_server;
    std::int32_t discovery_id = -1;
    std::unique_ptr<qel::reference::send::sender> sender;
    std::string full_name;
    source own_source{};
    qel::reference::send::zpn_codec_settings codec_settings;

    std::shared_mutex video_lock;
    std::mutex audio_lock;
    std::mutex metadata_lock;
    std::uint16_t audio_sequence = 0;

    std::mutex received_lock;
    std::condition_variable received_signal;
    std::deque<received_entry> received_queue;

    qel::lib::owned_mutex state_lock;
    std::condition_variable_any state_signal;
    bool receiver_on_program = false;
    bool receiver_on_preview = false;
    std::int32_t tally_seen = 0;
    std::int32_t connection_count = 0;
    std::int32_t low_quality_video_count = 0;
    std::int32_t high_quality_video_count = 0;
    std::int32_t audio_count = 0;
    std::int32_t change_counter = 1;
    // Shared by every caller of get_no_connections_v2 on the handle; read and
    // written outside state_lock, hence atomic.
    std::atomic<std::int32_t> connections_seen{0};
    std::int64_t keyframes_sent_low = 0;
    std::int64_t keyframes_sent_high = 0;
    bool keyframe_warned = false;
    bool keyframe_required_low = false;
    bool keyframe_pending_low = false;
    bool keyframe_required_high = false;
    bool keyframe_pending_high = false;
    std::int64_t keyframe_request_time_low = 0;
    std::int64_t keyframe_request_time_high = 0;

    Processing::QEL::Codecs::zephrin_rate_control rate_control_low;
    Processing::QEL::Codecs::zephrin_rate_control rate_control_high;
    bool pace_video = true;
    bool pace_audio = true;
    // Declared before the clocks, which read it.
    const qel::reference::send::clock_source* time_source = nullptr;
    qel::reference::send::send_clock clock_main{time_source};
    qel::reference::send::send_clock clock_low{time_source};
    qel::reference::send::send_clock clock_high{time_source};

    std::shared_mutex completion_lock;
    completion_pair completion;
    async_data async_uncompressed{"qels:async"};
    async_data_compressed async_low{"qels:async:q"};
    async_data_compressed async_high{"qels:async:Q"};
    locked_pacer pacer_video;
    locked_pacer pacer_low;
    locked_pacer pacer_high;
    locked_pacer pacer_audio;

  private:
    qellib_send_context(std::string name_text, Processing::QEL::Plugins::Lib::strings::unique_name name,
                        const config_store* store, bool pace_video_frames, bool pace_audio_frames,
                        const qel::reference::send::clock_source* clock);

    // The time source's wall clock (the system's without one).
    std::int64_t utc_100ns() const;
    std::int64_t wall_clock_ns() const;
    // Keeps the key-frame state up to date for a caller-compressed frame that
    // will be sent; never refuses it.
    void check_keyframe_timing(qel::reference::colorspace_type code, bool high_family,
                               const qel::reference::send::frame_part& first);
    // The uncompressed and flush waits, under video_lock held exclusively.
    void wait_all_slots();

    void raise_counter_locked();
};
