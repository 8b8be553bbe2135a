// The library's two kinds of receiver as the receive handle sees them, and the redirect form of
// the handle as a native receiver nests it.
#include <cstdlib>

#include "recv/exports/receiver_wrapper.h"
#include "recv/native/receiver.h"
#include "recv/plugin/receiver_plugin.h"

namespace qel::reference::recv {
namespace {

// Takes over a string that must be released with free: copies it, then frees it. Null becomes an
// empty string, which heap_copy_or_null in the wrapper turns back into null.
std::string take_string(char* text) {
    std::string copy = text ? text : "";
    std::free(text);
    return copy;
}

// What both receivers answer under the same names.
template <class Receiver>
class forwarding_endpoint : public recv_endpoint {
  public:
    // These forwards are shared because both receiver classes take the same arguments here. Calls
    // whose signature or ownership rules differ are left to the derived endpoints.
    bool set_tally(bool on_program, bool on_preview) override { return receiver_->set_tally(on_program, on_preview); }
    void add_connection_metadata(const char* text) override { receiver_->add_connection_metadata(text); }
    void clear_connection_metadata() override { receiver_->clear_connection_metadata(); }
    void get_performance(recv_performance* total, recv_performance* dropped) override {
        receiver_->get_performance(total, dropped);
    }
    void get_queue(recv_queue* queue) override { receiver_->get_queue(queue); }
    bool ptz_is_supported() override { return receiver_->ptz_is_supported(); }
    bool recording_is_supported() override { return receiver_->recording_is_supported(); }
    bool kvm_is_supported() override { return receiver_->kvm_is_supported(); }
    bool recording_is_recording() override { return receiver_->recording_is_recording(); }
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               uint32_t wait_ms) override {
        return receiver_->capture_v2(video, audio, metadata, wait_ms);
    }

  protected:
    // Set by the derived constructor, not here, and used above without a test, so a derived class
    // must fill it before its constructor returns.
    std::unique_ptr<Receiver> receiver_;
};

// Adapts the library's own receiver. It does not override failed, so the base class's answer
// stands; an exception thrown while the receiver is built is caught by receiver_wrapper::open and
// counts as not opened.
class native_endpoint final : public forwarding_endpoint<receiver> {
  public:
    explicit native_endpoint(const recv_open_request& request) {
        // A copy, since the request is const: the receiver is to see the address of this request,
        // whatever url_address the settings hold.
        recv_settings settings = request.settings;
        settings.url_address = request.address;
        this->receiver_ = std::make_unique<receiver>(settings, request.display_name, request.context, request.streams);
    }

    // Tells receiver_wrapper::capture_v2 that the metadata text of a frame has to be released with
    // std::free when the text is dropped.
    bool owns_frame_metadata() const override { return true; }
    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               uint32_t wait_ms) override {
        return receiver_->capture_v3(video, audio, metadata, wait_ms);
    }
    bool send_metadata(const char* text, int64_t timecode, bool from_application) override {
        return receiver_->send_metadata(text, timecode, from_application, false);
    }
    bool set_enabled_streams(const stream_choices& choices) override { return receiver_->set_enabled_streams(choices); }
    int get_no_connections() override { return receiver_->get_no_connections(); }
    std::string web_control() override { return take_string(receiver_->get_web_control()); }
    std::string recording_filename() override { return take_string(receiver_->recording_get_filename()); }
    std::string recording_error() override { return take_string(receiver_->recording_get_error()); }
    recv_recording_times recording_times() override {
        recv_recording_times times;
        receiver_->recording_get_times(&times);
        return times;
    }
    // Only this endpoint overrides these two calls; a plug-in receiver keeps the base class's
    // behaviour.
    bool wait_for_switch() override { return receiver_->wait_for_switch(); }
    void abort_capture_wait() override { receiver_->abort_capture(); }
};

// Adapts a receiver that runs in a plug-in. Its getters return strings and times by value, so
// nothing has to be freed on the way as in the native endpoint.
class plugin_endpoint final : public forwarding_endpoint<receiver_plugin> {
  public:
    explicit plugin_endpoint(const recv_open_request& request) {
        const recv_settings& s = request.settings;
        std::function<void(bool)> parent_state;
        // The callback holds a bare pointer, so the parent must outlive this receiver. Without a
        // parent the function stays empty.
        if (receiver* parent = s.parent)
            parent_state = [parent](bool connected) { parent->on_connection_state(connected); };
        // The settings are passed one by one and several neighbours are alike in type, so a
        // swapped pair could compile unnoticed; the order must follow the receiver_plugin
        // constructor.
        receiver_ = std::make_unique<receiver_plugin>(
            s.source_name, request.address, s.lowest_bandwidth, s.metadata_only, s.audio_only, s.color_no_alpha,
            s.video_passthrough_level, s.audio_passthrough_level, std::move(parent_state),
            request.context.video_allocator, request.context.audio_allocator, request.streams);
    }

    // A plug-in receiver can be constructed and still be unusable. receiver_wrapper::open asks
    // this right after construction and drops the endpoint when the answer is true.
    bool failed() const override { return receiver_->failed(); }
    // False makes receiver_wrapper::capture_v2 clear the text pointer without freeing the text.
    bool owns_frame_metadata() const override { return false; }
    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               uint32_t wait_ms) override {
        return receiver_->capture(video, audio, metadata, wait_ms);
    }
    bool send_metadata(const char* text, int64_t timecode, bool from_application) override {
        return receiver_->send_metadata(text, timecode, from_application);
    }
    bool set_enabled_streams(const stream_choices& choices) override {
        return receiver_->set_enabled_streams(choices, true, false);
    }
    // The answer serves only as a yes or no, so it becomes 1 or 0.
    int get_no_connections() override { return receiver_->get_no_connections() ? 1 : 0; }
    std::string web_control() override { return receiver_->web_control(); }
    std::string recording_filename() override { return receiver_->recording_filename(); }
    std::string recording_error() override { return receiver_->recording_error(); }
    recv_recording_times recording_times() override { return receiver_->recording_times(); }
};

// A whole receiver_wrapper inside a native receiver, so that a redirected source is opened and
// waited for by the same code as a direct one. It works with the context of the outer handle,
// which therefore has to outlive it.
class redirect_wrapper final : public redirect_handle {
  public:
    // Parent and depth are passed besides the settings because the nested constructor writes both
    // into its own copy. The depth goes on as the request gives it; nothing here lowers it.
    redirect_wrapper(recv_context& context, const redirect_request& request)
        : wrapper_(request.name, request.address, request.settings, request.settings.parent,
                   request.settings.redirect_depth, context, request.choices) {}

    bool send_metadata(const char* text, int64_t timecode, bool from_application) override {
        return wrapper_.send_metadata(text, timecode, from_application);
    }
    bool set_enabled_streams(const stream_choices& choices) override { return wrapper_.set_enabled_streams(choices); }
    stream_choices get_enabled_streams() override { return wrapper_.get_enabled_streams(); }
    int get_no_connections() override { return wrapper_.get_no_connections(); }
    bool ptz_is_supported() override { return wrapper_.ptz_is_supported(); }
    bool kvm_is_supported() override { return wrapper_.kvm_is_supported(); }
    bool recording_is_supported() override { return wrapper_.recording_is_supported(); }
    bool recording_is_recording() override { return wrapper_.recording_is_recording(); }
    // These three hand on a malloc copy or null; whoever gets the pointer has to free it.
    char* get_web_control() override { return wrapper_.get_web_control(); }
    char* recording_get_filename() override { return wrapper_.recording_get_filename(); }
    char* recording_get_error() override { return wrapper_.recording_get_error(); }
    // The wrapper takes a reference, so null has to be refused before it is dereferenced. The
    // result is then false, as it is when no receiver is open.
    bool recording_get_times(recv_recording_times* times) override {
        return times && wrapper_.recording_get_times(*times);
    }
    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               uint32_t timeout_ms) override {
        return wrapper_.capture_v3(video, audio, metadata, timeout_ms);
    }
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               uint32_t timeout_ms) override {
        return wrapper_.capture_v2(video, audio, metadata, timeout_ms);
    }
    void get_performance(recv_performance* total, recv_performance* dropped) override {
        wrapper_.get_performance(total, dropped);
    }
    void get_queue(recv_queue* queue) override { wrapper_.get_queue(queue); }
    void abort_capture_wait() override { wrapper_.abort_capture_wait(); }

  private:
    receiver_wrapper wrapper_;
};

}  // namespace

// The default factory for native receivers; an exception from the constructor passes through to
// receiver_wrapper::open.
std::unique_ptr<recv_endpoint> open_native_receiver(const recv_open_request& request) {
    return std::make_unique<native_endpoint>(request);
}

// May return an endpoint whose failed() is true, so a non-null result does not yet mean success.
std::unique_ptr<recv_endpoint> open_plugin_receiver(const recv_open_request& request) {
    return std::make_unique<plugin_endpoint>(request);
}

// Reached through make_redirect of the context, which the owning receiver_wrapper sets.
std::unique_ptr<redirect_handle> make_redirect_handle(recv_context& context, const redirect_request& request) {
    return std::make_unique<redirect_wrapper>(context, request);
}

}  // namespace qel::reference::recv
