// The native network receiver: what a receive handle opens when its source is
// a network sender. It keeps a control connection to that sender alive
// ("qelr:reconn"), asks it for streams over the transports it may use, hands
// every arriving message to its input (queues and decode threads), and queues
// the metadata texts it sends. When the sender routes it elsewhere, or its own
// sender is gone and a failover target was named, it holds a nested receive
// handle and forwards the application's calls to it.
//
// Threads: application threads (metadata, tally, stream choices, captures,
// queries, frees); "qelr:reconn" (connecting, sending, closing transports);
// "qelr:conn" and the transport threads (on_message only); the input threads
// (key-frame requests and the sender's routing, failover and multicast changes);
// "qelr:close" (destroying the transports of a connection that ended).
// Locks, outermost first: the tally or connection-metadata lock, the redirect
// lock (writer-preferring; shared for forwarded calls, exclusive while `nested`
// or the stream choices change), the outgoing lock; the redirect lock before the
// streams lock. Transport threads only try the streams lock. The switch,
// failover, interface-cache and reaper locks are leaves.
// Ownership: the receiver owns its input, its control connection, its transport
// adapters and the nested handle; it shares the receive handle's context and
// never owns its parent. Transport adapters retired by arriving data are handed
// to a reaper that "qelr:reconn" and the destructor empty, never destroyed on a
// transport thread (two transports of one stream could otherwise each join the
// other's thread).
//
// Media transports take data from any peer that knows the port and stream id:
// the protocol has no authentication. Offered ports bind only on the allowed
// adapters and stream ids are drawn at random.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QELlib_structs.h"
#include "lib/logger.h"
#include "lib/net_address.h"
#include "lib/net_interfaces.h"
#include "lib/owned_mutex.h"
#include "lib/writer_preferring_lock.h"
#include "network/buffer_item.h"
#include "network/message_ref.h"
#include "recv/adapter_closer.h"
#include "recv/input_queues.h"
#include "recv/recv_context.h"
#include "recv/sender_elements.h"
#include "recv/stream_adapter.h"

namespace qel::reference::recv {

class connection;

class receiver final : public stream_owner, public input_owner {
  public:
    // Texts the receiver writes on its own.
    static constexpr int protocol_version = 3;
    static constexpr int video_version = 5;
    static constexpr int audio_version = 4;
    // Outgoing messages waiting at most (wake markers included).
    static constexpr std::size_t outgoing_limit = 64;
    static constexpr std::int32_t max_redirect_depth = 8;
    // Routing switches a sender orders closer together than this are coalesced
    // into one, to the latest target.
    static constexpr std::int64_t redirect_interval_ns = 250'000'000;

    // `settings.parent` and `settings.redirect_depth` place the receiver in a
    // redirect chain; `choices` are the receive handle's stream choices.
    receiver(const recv_settings& settings, std::string display_name, recv_context& context,
             const stream_choices& choices);
    ~receiver();
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Metadata to the sender. send_metadata forwards to the nested handle while
    // redirected; queue_metadata always uses the own connection.
    bool send_metadata(const char* text, std::int64_t timecode, bool from_application, bool first_version);
    bool queue_metadata(const char* text, std::int64_t timecode, bool from_application, bool first_version);
    void clear_outgoing_and_wake();
    bool set_tally(bool on_program, bool on_preview);
    void add_connection_metadata(const char* text);
    void clear_connection_metadata();
    void on_connection_state(bool connected);
    bool send_identify();

    // Intake, from the control connection (single-TCP) and every adapter.
    void on_message(buffer_item* message, recv_transport_type kind) override;
    std::string source_name() override;
    std::shared_ptr<Processing::QEL::Config::logger> stream_logger() override { return logger(); }
    std::shared_ptr<Processing::QEL::Config::logger> logger() const { return context_.logger; }
    recv_context& context() { return context_; }
    // The local IPv4 interfaces (no loopback), cached for 15 s.
    std::vector<interface_record> local_interfaces();

    // Forwarded to the nested handle while redirected.
    int get_no_connections();
    bool ptz_is_supported();
    bool kvm_is_supported();
    bool recording_is_supported();
    bool recording_is_recording();
    char* get_web_control();
    char* recording_get_filename();
    char* recording_get_error();
    bool recording_get_times(recv_recording_times* times);
    static void free_string(char* text);
    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio, metadata_frame* metadata,
                               std::uint32_t timeout_ms);
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio, metadata_frame* metadata,
                               std::uint32_t timeout_ms);
    void get_performance(recv_performance* total, recv_performance* dropped);
    void get_queue(recv_queue* queue);
    void abort_capture();

    // Frames go straight back to the input: every receiver of one handle shares
    // its frame allocators.
    void free_video(const QELlib_video_frame_v2_t* frame) { input_->free_video(frame); }
    void free_video_v1(const video_frame* frame) { input_->free_video_v1(frame); }
    void free_audio(const audio_frame_v3* frame) { input_->free_audio(frame); }
    void free_audio_v2(const audio_frame_v2* frame) { input_->free_audio_v2(frame); }
    void free_audio_v1(const audio_frame* frame) { input_->free_audio_v1(frame); }
    void free_metadata(const metadata_frame* frame) { input_->free_metadata(frame); }

    // Stream requests. Without choices: the full request of a new connection.
    // Takes the redirect lock exclusive.
    bool set_enabled_streams(const std::optional<stream_choices>& choices, bool send_now);
    // The receive handle's entry: choices given, sent now.
    bool set_enabled_streams(const stream_choices& choices) { return set_enabled_streams(choices, true); }
    stream_choices enabled_streams();
    void open_multicast(bool video, bool audio);
    void update_multicast(const multicast_stream_info& video_low, const multicast_stream_info& video_high,
                          const multicast_stream_info& audio);
    // After a new connection: whether its sender's groups may be joined; joins those it
    // announced before this was known.
    void allow_multicast(bool allowed);
    void close_multicast();
    void close_streams();

    // Reconnection, failover and routing.
    void parse_address(std::string_view text);
    void record_failover(const std::string& name, const std::string& address);
    // Whether the sender has named a failover target (read on the input thread).
    bool knows_failover_target();
    bool apply_failover();
    void clear_failover();
    void set_redirect(const std::string& name, const std::string& address);
    bool is_redirected() const override;
    bool wait_for_switch();

    // input_owner: key-frame requests from the input, and the sender's changes.
    void send_metadata(const char* text) override { send_metadata(text, 0, false, false); }
    void apply_sender_changes() override;
    // A transport or an input thread failed: the control connection is dropped and made again,
    // which opens fresh transports and starts the streams from a key frame.
    void on_input_failed() override { drop_connection(); }
    void on_transport_failed() override { drop_connection(); }
    void drop_connection();

    // State for the receive handle and for diagnostics.
    bool is_connected() const { return connected_.load(); }
    std::string address_text();
    std::string last_request_text();
    std::int32_t redirect_depth() const { return redirect_depth_; }
    recv_metadata_state& metadata_state() { return metadata_state_; }
    // Video and audio messages that arrived over each transport kind.
    std::int64_t received_over(recv_transport_type kind) const;
    // How long a receiver that asked for multicast waits for its first media
    // before it takes the groups to be dropped on the way and asks for its
    // next transport.
    static constexpr std::int64_t multicast_silence_ns = 5'000'000'000;

  private:
    struct transport_slots;
    enum class media_kind { video, audio };
    // Whether the sender of the current connection has named itself as the source asked for.
    enum class name_check : std::uint8_t { unconfirmed, confirmed, refused };
    using adapter_ptr = std::unique_ptr<tcp_udp_stream>;
    using adapter_list = std::vector<adapter_ptr>;

    void reconnect_thread();
    void reconnect_pass(std::unique_ptr<connection>& current);
    // Waits `pause` on "qelr:reconn", reaping retired transports meanwhile; ends early when stopping.
    void pause_reconnecting(std::chrono::milliseconds pause);
    // Whether a message may go on to the input of a receiver that checks its sender's name; reads
    // the sender's identify element, and drops the connection of a sender that names itself
    // otherwise.
    bool from_named_sender(const buffer_item& message, recv_transport_type kind);
    void forget_address();
    void close_connection(std::unique_ptr<connection>& current);
    void reap();
    std::unique_ptr<redirect_handle> make_nested(const std::string& name, const std::string& address,
                                                 const stream_choices& choices);
    void drain_outgoing();
    void log(log_level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Runs `to_nested` on the nested handle while redirected, else `own`, with
    // the redirect lock held shared throughout.
    template <class Forward, class Own>
    auto forward(Forward&& to_nested, Own&& own);
    // A routing target the sender named, switched to by "qelr:reconn" no sooner
    // than redirect_interval_ns after the previous switch.
    void note_routing(const std::string& name, const std::string& address);
    bool routing_due(std::int64_t now_ns);
    void run_pending_routing();
    // set_enabled_streams' body. Retired adapters are moved onto `retired` for the
    // caller to destroy with no lock held.
    bool set_enabled_streams_locked(const std::optional<stream_choices>& choices, bool send_now,
                                    adapter_list& retired);
    void offer_media(media_kind kind, std::string& request, adapter_list& retired);
    // The transports adapters are opened on: the context's, else the machine's.
    receive_transports& transports();
    // close_streams without the destruction: the UDP unicast, multi-TCP and
    // QUIC adapters move onto `retired`.
    void retire_streams(adapter_list& retired);
    // Video and audio messages that arrived over any transport.
    std::int64_t media_received() const;
    // "qelr:reconn", once the multicast watch is due: when nothing came since
    // multicast was asked for, gives up multicast for this connection and asks
    // again without it (video and audio off, then on), with a warning.
    void check_multicast_silence();

    recv_context& context_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> single_tcp_logged_{false};
    std::atomic<std::int64_t> received_[5] = {};
    std::string source_name_;
    std::string display_name_;
    std::mutex address_lock_;
    std::uint32_t source_address_ = 0;
    std::uint16_t source_port_ = 0;
    std::string address_text_;
    recv_settings settings_;
    std::atomic<bool> connected_{false};
    // Asked for by drop_connection, acted on by "qelr:reconn".
    std::atomic<bool> drop_requested_{false};
    // A receiver that looks its sender up by name takes nothing from a sender that greets it
    // with another name: a listing that is out of date may point at a port another sender has
    // taken since. Until the sender of a connection has named itself, its media are dropped and
    // the connection does not count as one. Receivers given only an address, and the nested
    // receivers of a redirect, take whichever sender answers.
    bool checks_name_ = false;
    std::atomic<name_check> name_check_{name_check::unconfirmed};

    std::mutex outgoing_lock_;
    std::condition_variable outgoing_signal_;
    // Texts for the sender; an empty entry only wakes "qelr:reconn".
    std::deque<message_ref> outgoing_;
    std::string version_text_;
    std::string quality_text_;
    stream_choices want_;
    std::string last_request_text_;

    std::mutex tally_lock_;
    std::string tally_text_;
    std::atomic<bool> on_program_{false};
    std::atomic<bool> on_preview_{false};
    // Held while a new connection is greeted and while connection metadata is
    // added, so that metadata added at that moment never goes out ahead of the
    // version element. Taken before connection_metadata_lock_.
    std::mutex greeting_lock_;
    std::mutex connection_metadata_lock_;
    std::list<std::string> connection_metadata_;

    std::int32_t redirect_depth_;
    receiver* parent_;
    mutable writer_preferring_lock redirect_lock_;
    std::unique_ptr<redirect_handle> nested_;
    // Mirrors `nested_` for the intake, which must not wait for the redirect lock.
    std::atomic<bool> redirected_{false};
    bool forwarding_suspended_ = false;
    std::mutex switch_lock_;
    std::condition_variable switch_signal_;
    bool switching_ = false;
    std::mutex failover_lock_;
    std::string failover_name_;
    std::string failover_address_;
    std::atomic<bool> failover_active_{false};
    // Guarded by the failover lock.
    bool routing_pending_ = false;
    std::string routing_name_;
    std::string routing_address_;
    std::int64_t last_switch_ns_ = 0;
    std::atomic<bool> routing_waiting_{false};

    recv_metadata_state metadata_state_;
    std::unique_ptr<input> input_;

    qel::lib::owned_mutex streams_lock_;
    bool multicast_allowed_ = false;
    // When the last request that asked for multicast is due to have brought
    // media (monotonic ns; 0: nothing is watched), and the media count then
    // (under the streams lock). A sender may grant multicast whose datagrams a
    // firewall or a missing route drops: nothing would come, and nothing else
    // tells.
    std::atomic<std::int64_t> multicast_watch_due_ns_{0};
    std::int64_t multicast_watch_media_ = 0;
    std::unique_ptr<transport_slots> slots_;

    std::mutex interface_lock_;
    std::vector<interface_record> cached_interfaces_;
    std::int64_t interfaces_refreshed_ns_ = 0;
    std::vector<subnet_entry> allowed_adapters_;

    std::mutex reaper_lock_;
    adapter_list reaped_;
    std::atomic<bool> reap_pending_{false};
    // Closes the transports of a connection that ended without holding up
    // "qelr:reconn".
    adapter_closer closer_;

    std::thread reconnect_;
};

}  // namespace qel::reference::recv
