// What a receiver keeps of the control elements its sender writes: version,
// capabilities, multicast offers, failover and routing targets, and the
// recording state the sending application reports. `parse` reads every
// metadata message from the sender and decides whether the text also goes on
// to the application.
//
// Threads: `parse` and the take operations run on the one input thread that
// processes metadata; the routing, failover and multicast fields belong to it
// alone. Application threads read the flags and recording times (atomics) and
// copy the strings under the lock; `reset_peer_version` and `forget_multicast`
// run on the reconnection thread. The lock is held only while one element's values are
// stored or read.
//
// Everything here comes from the peer: texts are bounded, parsed with a depth
// limit, and nothing of their contents is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QELlib_structs.h"
#include "lib/net_address.h"
#include "lib/xml.h"
#include "network/buffer_item.h"
#include "recv/pipeline/input_queues.h"

namespace qel::reference::recv {

// The latest "zub_recording" report (zeros until one came).
struct recv_recording_times {
    std::int64_t num_frames = 0;
    std::int64_t start_timecode = 0;
    std::int64_t last_timecode = 0;
};

// Library control texts are tiny; a recognised one above this is not parsed.
inline constexpr std::size_t max_control_text = 64 * 1024;

// Two multicast offers name the same stream when group, port and stream id agree; the
// receiver's open group follows the offer only when they do not.
inline bool same_offer(const multicast_stream_info& a, const multicast_stream_info& b) {
    return a.address == b.address && a.port == b.port && a.id == b.id;
}

// The name a sender gives itself in its identify element (entities decoded; empty when the
// element has no name); nothing when the message is no such element.
std::optional<std::string> sender_identity(const buffer_item& message);

class recv_metadata_state final : public sender_message_state {
  public:
    explicit recv_metadata_state(std::int32_t redirect_depth = 0) { init(redirect_depth); }
    recv_metadata_state(const recv_metadata_state&) = delete;
    recv_metadata_state& operator=(const recv_metadata_state&) = delete;

    // Strings empty, flags false, times 0, offers empty, peer version 1, and
    // a status change pending, so the first capture reports the status.
    void init(std::int32_t redirect_depth);

    // Reads one metadata message from the sender. True when its text goes to
    // the application: `out` then holds a NUL-terminated copy (length =
    // strlen + 1) to give back with free_metadata_frame. Nothing is delivered
    // while `redirected`.
    bool parse(const buffer_item& message, metadata_frame* out, bool redirected);
    static void free_metadata_frame(metadata_frame* frame);

    // The same, as the receiver's input reads the state.
    bool parse(buffer_item& message, metadata_frame& out, bool redirected) override {
        return parse(message, &out, redirected);
    }
    bool status_changed() const override { return status_changed_.load(); }
    bool take_status_changed() override { return status_changed_.exchange(false); }
    void free_frame(metadata_frame& frame) override { free_metadata_frame(&frame); }

    // How a receive plug-in's text was read by `read_plugin_text`.
    enum class plugin_text {
        for_application,  // not a status text: it goes to the application
        consumed,         // a status text that changed nothing
        status_changed,   // a status text that changed the state (the change flag is set)
    };
    // A receive plug-in reports its capabilities and recording state in the same texts, with
    // exact root names (any case) and "true" written in full (any case). Texts beginning with
    // "<zub_record" or "<qel_capabilities" are status texts whether or not they parse.
    plugin_text read_plugin_text(std::string_view text);

    // The capabilities or recording state changed since the flag was cleared.
    bool take_changed(bool clear) { return clear ? status_changed_.exchange(false) : status_changed_.load(); }

    bool routing_changed() const { return routing_changed_; }
    // The routing target (address as the sender wrote it; IPv4 in network
    // byte order and port, both 0 when the address is no numeric IPv4 one).
    void take_routing(std::string& name, std::string& address, std::uint32_t& ip, std::uint16_t& port);
    bool failover_changed() const { return failover_changed_; }
    void take_failover(std::string& name, std::string& address);
    bool multicast_changed() const { return multicast_changed_; }
    void take_multicast(multicast_stream_info& video_low, multicast_stream_info& video_high,
                        multicast_stream_info& audio);

    // The sender's metadata version, 1 to 3.
    std::int32_t peer_version() const { return peer_version_.load(); }
    // After a lost connection: the next sender starts again at version 1.
    void reset_peer_version();
    // After a lost connection the receiver has left every group: the next offers are a change
    // even when they name the groups of the last connection.
    void forget_multicast() { multicast_forgotten_.store(true, std::memory_order_release); }

    bool ptz_supported() const { return ptz_supported_.load(); }
    bool record_supported() const { return record_supported_.load(); }
    bool recording() const { return recording_.load(); }
    bool kvm_supported() const { return kvm_supported_.load(); }
    std::string recording_filename() const;
    std::string recording_error() const;
    std::string web_control() const;
    recv_recording_times get_recording_times() const;

  private:
    enum class element {
        capabilities,
        close,
        multicast,
        version,
        routing,
        failover,
        recording,
        other,
    };
    // A routing or failover target as the sender named it.
    struct connect_target {
        std::string name;
        std::string address;
    };

    static element classify(std::string_view text);
    // The change rule of routing and failover targets: true when `stored`
    // took the new one.
    static bool take_new_target(connect_target& stored, const std::string& name, const std::string& address);
    void on_capabilities(const rapidxml::xml_node<char>& root);
    void on_multicast(const rapidxml::xml_node<char>& root);
    void on_version(const rapidxml::xml_node<char>& root);
    void on_routing(std::string_view text);
    void on_failover(std::string_view text);
    void on_recording(const rapidxml::xml_node<char>& root);
    void store_recording_times(const rapidxml::xml_node<char>& root);

    std::int32_t redirect_depth_ = 0;

    bool routing_changed_ = false;
    connect_target routing_;
    std::uint32_t routing_ip_ = 0;
    std::uint16_t routing_port_ = 0;

    bool failover_changed_ = false;
    connect_target failover_;

    std::atomic<bool> status_changed_{true};
    std::atomic<std::int32_t> peer_version_{1};
    std::atomic<bool> ptz_supported_{false};
    std::atomic<bool> record_supported_{false};
    std::atomic<bool> recording_{false};
    std::atomic<bool> kvm_supported_{false};
    std::string recording_filename_;
    std::string recording_error_;
    std::string web_control_;
    mutable std::mutex lock_;
    std::atomic<std::int64_t> start_timecode_{0};
    std::atomic<std::int64_t> last_timecode_{0};
    std::atomic<std::int64_t> num_frames_{0};

    bool multicast_changed_ = false;
    // Set by the reconnection thread; the input thread clears the offers it keeps when it reads
    // the next offer element.
    std::atomic<bool> multicast_forgotten_{false};
    multicast_stream_info multicast_video_low_;
    multicast_stream_info multicast_video_high_;
    multicast_stream_info multicast_audio_;
};

}  // namespace qel::reference::recv
