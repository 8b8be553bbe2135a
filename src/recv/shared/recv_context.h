// What every receiver under one receive handle shares: the frame allocators,
// the logger, the finder, the configuration store, and the way a native
// receiver opens the nested receive handle of a routing or failover redirect.
//
// Ownership: the self-contained receive handle owns the context; redirect
// handles under it and every receiver they open only point at it, so it
// outlives them all. Threads: the allocators and the finder are thread-safe;
// the other members are set before the first receiver opens and then only read.
#pragma once

#include <strings.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QELlib_structs.h"
#include "discovery/finder.h"
#include "discovery/source_record.h"
#include "lib/config_store.h"
#include "lib/logger.h"
#include "recv/shared/recv_metadata_state.h"
#include "recv/pipeline/frame_allocators.h"
#include "recv/pipeline/input_queues.h"

namespace qel::reference::recv {

class receiver;
class receive_transports;

// The receive handle's settings, copied field by field into every receiver it
// opens.
struct recv_settings {
    std::string source_name;
    // "qel://..." URL, "a.b.c.d:port", a plug-in's URL or "qel-app:..."; may be empty.
    std::string url_address;
    bool lowest_bandwidth = false;
    bool metadata_only = false;
    bool audio_only = false;
    std::int32_t color_no_alpha = 0;
    std::int32_t color_with_alpha = 0;
    bool keep_separate_fields = false;
    bool progressive_only = false;
    std::int32_t video_passthrough_level = 0;
    std::int32_t audio_passthrough_level = 0;
    // The native receiver whose redirect made this handle; null at the top.
    receiver* parent = nullptr;
    // Routing or failover hops that may still be followed.
    std::int32_t redirect_depth = 8;
};

// Which streams a receiver wants from its sender.
struct stream_choices {
    bool video = true;
    bool audio = true;
    bool text = true;
    bool operator==(const stream_choices&) const = default;
};

// The nested receive handle that a redirected receiver forwards to: the
// redirect form of the receive handle. A native receiver calls these with its
// redirect lock held shared (exclusive while it makes or drops the handle).
class redirect_handle {
  public:
    virtual ~redirect_handle() = default;

    virtual bool send_metadata(const char* text, std::int64_t timecode, bool from_application) = 0;
    virtual bool set_enabled_streams(const stream_choices& choices) = 0;
    virtual stream_choices get_enabled_streams() = 0;
    virtual int get_no_connections() = 0;
    virtual bool ptz_is_supported() = 0;
    virtual bool kvm_is_supported() = 0;
    virtual bool recording_is_supported() = 0;
    virtual bool recording_is_recording() = 0;
    // Strings allocated with the C allocator, or null.
    virtual char* get_web_control() = 0;
    virtual char* recording_get_filename() = 0;
    virtual char* recording_get_error() = 0;
    virtual bool recording_get_times(recv_recording_times* times) = 0;
    virtual recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                                       std::uint32_t timeout_ms) = 0;
    virtual recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                                       std::uint32_t timeout_ms) = 0;
    virtual void get_performance(recv_performance* total, recv_performance* dropped) = 0;
    virtual void get_queue(recv_queue* queue) = 0;
    // Wakes the captures waiting in the handle's receiver.
    virtual void abort_capture_wait() = 0;
};

// What a redirect handle is made from: the target, the parent's settings with
// `parent` and the remaining depth filled in, and the stream choices to start
// from.
struct redirect_request {
    std::string name;
    std::string address;
    recv_settings settings;
    stream_choices choices;
};

struct recv_context {
    recv_video_allocator video_allocator;
    recv_audio_allocator audio_allocator;
    std::shared_ptr<Processing::QEL::Config::logger> logger;
    // Null when the handle resolves no names.
    std::unique_ptr<mdns::finder> finder;
    // Null: the process-wide configuration layers.
    std::unique_ptr<config_store> config;

    // Makes the nested handle of a redirect; the receive handle installs it.
    // Null: redirects are not followed.
    std::function<std::unique_ptr<redirect_handle>(recv_context& context, const redirect_request& request)>
        make_redirect;
    // Name look-up in place of the finder (tests and embedders); null: the finder. The first
    // form gives every listing of the name, the second one; the first is used when both are set.
    std::function<std::vector<::source_record>(std::string_view name)> find_sources;
    std::function<bool(std::string_view name, ::source_record& out)> find_source;
    // The transports the receivers open (tests); null: this machine's.
    receive_transports* transports = nullptr;

    bool has_finder() const { return finder != nullptr || find_source != nullptr || find_sources != nullptr; }
    // Every listing of the name (letter case ignored), in the listing order: several origins, or
    // a listing out of date beside the right one, may name it at different addresses.
    std::vector<::source_record> lookup_sources(std::string_view name) {
        if (find_sources) return find_sources(name);
        std::vector<::source_record> found;
        if (find_source) {
            ::source_record one;
            if (find_source(name, one)) found.push_back(std::move(one));
            return found;
        }
        if (finder == nullptr) return found;
        const std::string wanted(name);
        for (::source_record& record : finder->current_sources())
            if (strcasecmp(record.name.c_str(), wanted.c_str()) == 0) found.push_back(std::move(record));
        return found;
    }
};

}  // namespace qel::reference::recv
