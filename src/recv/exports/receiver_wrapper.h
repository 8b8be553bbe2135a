// The receive handle: the object behind every QELlib_recv_* handle.
//
// A wrapper holds the receiver settings and, at any moment, at most one open receiver: the native
// network receiver or a receiver offered by a receive plug-in. For a direct address it opens one
// inside `connect`; for a name it waits on its own thread "qelr:wrap" until the finder or a
// plug-in lists the source (names compared ignoring case). It keeps what must outlive a change of
// receiver: tally, enabled-stream choices and the connection metadata texts.
//
// Two forms: the self-contained one (made by the create exports) owns a `recv_context` (frame
// allocators, logger, finder, configuration); the redirect form, made by a native receiver that
// follows a routing or failover target, shares its parent's context and claims no name.
//
// Threading: every forwarded call holds the handle lock shared for the length of the call
// (a capture attempt waits at most its slice, 250 ms from the exports); `connect`, opening and
// closing take it exclusively, so a receiver is never destroyed while a call uses it. The handle
// lock prefers writers, so `connect` is not starved by back-to-back captures. Lock order: the
// connection-metadata lock is released before the handle lock is taken when the list changes;
// opening a receiver takes it shared under the exclusive handle lock. No path takes the handle
// lock shared twice on one thread.
// Ownership: frames are given back through the handle's allocators whatever receiver is open by
// then; the allocators recorded whether each frame's metadata text is the library's to release
// or a plug-in's.
// Every timed wait runs on the steady clock, so a step of the wall clock neither stretches nor
// cuts it short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "QELlib_structs.h"
#include "discovery/discovery_server.h"
#include "lib/config_store.h"
#include "lib/context.h"
#include "lib/logger.h"
#include "lib/unique_name.h"
#include "lib/writer_preferring_lock.h"
#include "plugins/plugin_detection.h"
#include "recv/shared/recv_context.h"
#include "recv/shared/recv_metadata_state.h"
#include "recv/pipeline/frame_allocators.h"
#include "recv/pipeline/input_queues.h"

namespace qel::reference::recv {

class receiver;
class receiver_wrapper;

// What the wrapper asks of the receiver it has open. The native and the plug-in receiver are
// each reached through one of these, so the wrapper's rules (locking, stored state, frame
// ownership) do not depend on which kind is open.
class recv_endpoint {
  public:
    virtual ~recv_endpoint() = default;

    // A plug-in receiver whose host made no instance.
    virtual bool failed() const { return false; }
    // Whether the metadata texts of the video and audio frames it delivers are heap blocks the
    // library frees (native) or pointers that stay the plug-in's.
    virtual bool owns_frame_metadata() const = 0;

    virtual recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                                       uint32_t wait_ms) = 0;
    virtual recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                                       uint32_t wait_ms) = 0;

    virtual bool send_metadata(const char* text, int64_t timecode, bool from_application) = 0;
    virtual bool set_tally(bool on_program, bool on_preview) = 0;
    virtual bool set_enabled_streams(const stream_choices& choices) = 0;
    virtual void add_connection_metadata(const char* text) = 0;
    virtual void clear_connection_metadata() = 0;

    virtual int get_no_connections() = 0;
    virtual void get_performance(recv_performance* total, recv_performance* dropped) = 0;
    virtual void get_queue(recv_queue* queue) = 0;

    virtual bool ptz_is_supported() = 0;
    virtual bool recording_is_supported() = 0;
    virtual bool kvm_is_supported() = 0;
    // Empty for none.
    virtual std::string web_control() = 0;
    virtual bool recording_is_recording() = 0;
    virtual std::string recording_filename() = 0;
    virtual std::string recording_error() = 0;
    virtual recv_recording_times recording_times() = 0;

    // Blocks while a routing switch is being set up; true when it had to wait.
    virtual bool wait_for_switch() { return false; }
    virtual void abort_capture_wait() {}
};

// Everything a receiver is opened from.
struct recv_open_request {
    const recv_settings& settings;
    const std::string& address;
    const std::string& display_name;
    recv_context& context;
    stream_choices streams;
};

// How a wrapper makes its receivers and its finder. The library's own is the default; tests
// hand in fakes so the wrapper's rules run without a network or a plug-in host.
struct recv_factories {
    std::function<std::unique_ptr<recv_endpoint>(const recv_open_request&)> open_native;
    std::function<std::unique_ptr<recv_endpoint>(const recv_open_request&)> open_plugin;
    // Tests: a finder in place of the library's mDNS and discovery-server one.
    std::function<std::unique_ptr<mdns::discovery_server_finder>()> make_test_finder;
    // The plug-in host's source list; empty: the wrapper's own `qel_plugin_handler`.
    std::function<QEL_plugin_interface_v2::find_interface*()> plugin_find;

    static const recv_factories& library();
};

// The library's receivers behind `recv_endpoint` (null when none could be made).
std::unique_ptr<recv_endpoint> open_native_receiver(const recv_open_request& request);
std::unique_ptr<recv_endpoint> open_plugin_receiver(const recv_open_request& request);
// The redirect form of the receive handle, as a native receiver nests it.
std::unique_ptr<redirect_handle> make_redirect_handle(recv_context& context, const redirect_request& request);

class receiver_wrapper {
  public:
    struct source_target {
        const char* name = nullptr;
        const char* address = nullptr;
    };

    struct create_settings {
        source_target source;
        const char* recv_name = nullptr;
        const char* json_config = nullptr;
        bool lowest_bandwidth = false;
        bool metadata_only = false;
        bool audio_only = false;
        int32_t color_no_alpha = 0;
        int32_t color_with_alpha = 1;
        bool keep_separate_fields = false;
        bool progressive_only = false;
        int32_t video_passthrough_level = 0;
        int32_t audio_passthrough_level = 0;
    };

    // Self-contained form; ends by connecting to the source.
    explicit receiver_wrapper(const create_settings& settings,
                              const recv_factories& factories = recv_factories::library());
    // Redirect form: shares `context`, copies the enabled-stream choices; ends by connecting to
    // the target. The settings' source fields are ignored (the target is taken instead).
    receiver_wrapper(const std::string& target_name, const std::string& target_address, const recv_settings& settings,
                     receiver* parent, int32_t redirect_depth, recv_context& context, const stream_choices& streams,
                     const recv_factories& factories = recv_factories::library());
    ~receiver_wrapper();
    receiver_wrapper(const receiver_wrapper&) = delete;
    receiver_wrapper& operator=(const receiver_wrapper&) = delete;

    // Stops the source wait, closes the open receiver, then opens one for the new source (null
    // fields or empty strings: none; no source at all leaves the handle disconnected).
    void connect(const source_target* target);

    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               uint32_t wait_ms);
    // `release_frame_text`: a delivered video or audio frame's metadata text is released at once
    // and its field cleared (the first-version records have no place for it).
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               uint32_t wait_ms, bool release_frame_text = false);

    // Frames go back to the handle's allocators, whatever receiver is open now.
    void free_video(const video_frame* frame);
    void free_video_v2(const QELlib_video_frame_v2_t* frame);
    void free_audio(const audio_frame* frame);
    void free_audio_v2(const audio_frame_v2* frame);
    void free_audio_v3(const audio_frame_v3* frame);
    void free_metadata(const metadata_frame* frame);
    static void free_string(const char* text);

    // Zeroed first, then filled by the open receiver.
    void get_performance(recv_performance* total, recv_performance* dropped);
    void get_queue(recv_queue* queue);

    // An application text beginning with "<qel_video " or "<qel_enabled_streams " is answered
    // true and not sent: the library writes those elements itself.
    bool send_metadata(const char* text, int64_t timecode, bool from_application);
    bool set_tally(bool on_program, bool on_preview);
    bool set_enabled_streams(const stream_choices& choices);
    stream_choices get_enabled_streams() const;
    void add_connection_metadata(const char* text);
    void clear_connection_metadata();

    int get_no_connections();
    bool ptz_is_supported();
    bool recording_is_supported();
    bool kvm_is_supported();
    // Heap copies (free with free_string), null for none.
    char* get_web_control();
    bool recording_is_recording();
    char* recording_get_filename();
    char* recording_get_error();
    bool recording_get_times(recv_recording_times& out);

    bool wait_for_switch();
    void abort_capture_wait();

    // For tests and diagnostics.
    const std::string& claimed_name() const { return claimed_name_.name(); }
    const std::string& display_name() const { return display_name_; }
    const std::string& logger_name() const { return logger_name_; }
    recv_context& context() { return *context_; }
    // Whether a receiver is open / the source wait runs now.
    bool has_receiver();
    bool is_waiting() const { return waiting_.load(); }

  private:
    enum class receiver_kind { native, plugin };

    void start(const source_target& target);
    bool try_open_native();
    bool open_native(const std::string& address);
    bool open_plugin(bool already_listed);
    bool open(receiver_kind kind, const std::string& address);
    void close();
    void resolve_app_url();
    void wait_for_source();
    void broadcast_opened();
    recv_frame_type wait_without_receiver(std::shared_lock<writer_preferring_lock>& lock, uint32_t wait_ms);
    void log_line(const char* format, const std::string& name);
    QEL_plugin_interface_v2::find_interface* plugin_find();
    mdns::discovery_server_finder* source_finder();

    qellib_init library_share_;
    recv_settings settings_;
    Processing::QEL::Plugins::Lib::strings::unique_name claimed_name_;
    std::string display_name_;
    std::string logger_name_;
    std::unique_ptr<recv_context> owned_context_;
    recv_context* context_;
    // "qel.networks.apps", each "name" rewritten as "MACHINE (name)"; empty in the redirect form.
    config_object_list apps_;
    std::unique_ptr<mdns::discovery_server_finder> test_finder_;
    const recv_factories factories_;
    std::unique_ptr<qel_plugin_handler> plugin_handler_;
    std::mutex connect_mutex_;

    // Over the open receiver; shared by every forwarded call.
    mutable writer_preferring_lock handle_lock_;
    std::atomic<bool> on_program_{false}, on_preview_{false};
    std::unique_ptr<recv_endpoint> receiver_;
    receiver_kind kind_ = receiver_kind::native;

    mutable std::shared_mutex connection_metadata_lock_;
    std::vector<std::string> connection_metadata_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> waiting_{false};
    std::thread wait_thread_;
    // The source wait's listener on the plug-in sources while the wait lasts, which connect()
    // wakes when it raises stop_.
    std::mutex wait_listener_mutex_;
    QEL_plugin_interface_v2::find_interface::find_changed_interface* wait_listener_ = nullptr;

    // Ends the waits of captures made while no receiver is open; the mutex is never held while
    // the handle lock is being taken.
    std::mutex capture_mutex_;
    std::condition_variable capture_condition_;
    uint64_t opened_generation_ = 0;

    // Enabled-stream choices, stored under the shared lock by concurrent callers: atomics.
    std::atomic<bool> enabled_video_{true}, enabled_audio_{true}, enabled_metadata_{true};
};

}  // namespace qel::reference::recv
