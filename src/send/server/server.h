// The network face of one sender: the listening socket receivers connect to,
// the greeting every receiver gets, the registry of connections and the
// figures derived from it (receiver protocol versions, stream counts, tally),
// and the messages a receiver that connects later must still get.
//
// Threads: "qels:accept" accepts receivers; "qels:resend" re-sends the last
// key frames to receivers that asked for them (or gathers key-frame requests
// once the application makes its own frames) and reaps ended connections;
// each connection runs its own two threads, and the one that ends last hands
// the connection back through `remove_connection` as its very last act. The
// server then joins both threads and destroys the connection from another
// thread (the resend or accept thread, or the destructor), so no thread of the
// server runs library code once the server is destroyed and none is detached.
//
// Locks, in the order they may be taken: `stored_mutex_` (the messages every
// receiver gets on connecting, and the tally), `connections_lock_` (writer-
// preferring read-write; the fan-out holds it shared, and it is held
// exclusively only for short changes of the list and its figures), one of
// `udp_packetize_mutex_` and `quic_packetize_mutex_` (a fan-out's
// packetising), `multicast_lock_` (read-write: the multicast senders and their
// offer, shared while copies go out or a greeting offers them), a connection's
// own locks and a stored text's, and last `address_mutex_` (what each peer
// address holds) or `events_mutex_` (the owner's reports waiting), under which
// nothing is taken. `resend_mutex_` (the resend list and the kept key frames)
// is held while a waiting receiver is sent to, so it comes before that
// receiver's locks and a packetiser's, and it is never held while
// `stored_mutex_` or `connections_lock_` is taken. The owner's reports
// (connection and stream counts, tally, receiver versions) are queued under
// the lock that orders the change they report and delivered, one at a time and
// in that order, after every lock is released: the owner may call back into
// the server from them.
// What the server reads of its sender's configuration comes with it at
// construction (`settings`) and stays fixed.
#pragma once

#include <sys/socket.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/logger.h"
#include "lib/net_address.h"
#include "lib/owned_mutex.h"
#include "lib/writer_preferring_lock.h"
#include "network/buffer_pack.h"
#include "network/tcp/accept_loop.h"
#include "send/server/connection.h"
#include "send/server/item_handles.h"
#include "send/server/shared_text.h"

namespace qel::reference::send {

// Which streams receivers want a key frame on.
enum class keyframe_streams : std::int32_t { low = 0, high = 1, both = 2 };

// What the engine reports to its owner. The defaults do nothing.
class callbacks {
  public:
    // `info` is the message's info header, which starts with its 64-bit timecode.
    virtual void on_metadata(const std::uint8_t* info, const char* text) {
        (void)info;
        (void)text;
    }
    virtual void on_tally(bool on_program, bool on_preview) {
        (void)on_program;
        (void)on_preview;
    }
    virtual void on_connection_count(std::int32_t count) { (void)count; }
    virtual void on_stream_connections(std::int32_t low_video, std::int32_t high_video, std::int32_t audio) {
        (void)low_video;
        (void)high_video;
        (void)audio;
    }
    virtual void on_keyframe_request(keyframe_streams which) { (void)which; }
    // The lowest protocol versions among the receivers, when they change.
    virtual void on_receiver_versions(std::int32_t video, std::int32_t audio, std::int32_t metadata) {
        (void)video;
        (void)audio;
        (void)metadata;
    }

  protected:
    ~callbacks() = default;
};

using reference::writer_preferring_lock;

class server final : public connection_host {
  public:
    // Room for many receivers behind one NAT, or on the sender's own machine,
    // while one peer that opens connections without end cannot take the
    // threads and descriptors every other receiver needs.
    static constexpr std::int32_t default_connections_per_address = 128;

    // What the server reads of its sender's configuration.
    struct settings {
        send_transports transports;
        // Whether the message's rate hint goes with multi-TCP, UDP unicast and
        // multicast copies.
        bool tcp_congestion_control = false;
        bool unicast_congestion_control = false;
        bool multicast_congestion_control = false;
        std::vector<subnet_entry> allowed_adapters;
        // The multicast groups (low-quality video, high-quality video, audio)
        // and the hop limit of each; used only while `transports.multicast`.
        std::array<multicast_stream_info, 3> multicast_groups;
        std::array<std::int32_t, 3> multicast_ttls{1, 1, 1};
        // Run by the resend thread every `pool_trim_interval`, when set.
        std::function<void()> trim_buffer_pools;
        std::chrono::milliseconds pool_trim_interval{300000};
        // Connections one peer address may hold at once; the next are closed
        // as soon as they are accepted. At least 1.
        std::int32_t connections_per_address = default_connections_per_address;
    };

    struct options {
        // Bind to a port the system picks instead of searching from 5961.
        bool system_port = false;
        // Null: the network's transports.
        transport_factory* transports = nullptr;
        // Null: accept4. Tests make accepting fail without starving the process of descriptors.
        int (*accept_call)(int fd, sockaddr* address, socklen_t* length, int flags) = nullptr;
        // Null: listen. Tests put a rival's listen between the search's bind and listen.
        int (*listen_call)(int fd, int backlog) = nullptr;
    };

    // `owner` (null for nobody) gets the reports; it outlives the server.
    server(std::shared_ptr<Processing::QEL::Config::logger> log, callbacks* owner, settings config, bool resend_mode,
           const char* full_name, options opts);
    server(std::shared_ptr<Processing::QEL::Config::logger> log, callbacks* owner, settings config, bool resend_mode,
           const char* full_name)
        : server(std::move(log), owner, std::move(config), resend_mode, full_name, options{}) {}
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    bool is_listening();
    std::uint16_t port() const { return port_; }

    void set_failover(const char* name, const char* ip);
    void add_connection_metadata(const char* text, std::int64_t timecode, bool as_capabilities);
    void replace_connection_metadata(const char* text, std::int64_t timecode);
    void clear_connection_metadata();
    void set_q_change_slow(bool slow);
    std::int32_t connection_count();
    // Whether some receiver takes low-quality video now. Read without a lock on every picture;
    // a receiver that asks for low quality is counted once its request is read.
    bool low_video_wanted() const { return low_video_receivers_.load(std::memory_order_relaxed) > 0; }
    // Bytes booked for receivers' unfinished texts (for tests).
    std::size_t unfinished_text_bytes() const { return peer_messages_.held(); }
    // Unfinished texts ended to make room for another connection's (for tests).
    std::size_t unfinished_texts_given_way() const { return peer_messages_.given_way(); }

    // Fans the pack out to one connection, or to every connection (null).
    void send(const buffer_pack& pack, connection* to);
    // Ends resend mode for good (the application now makes its own frames).
    void stop_resend();
    // From now on receivers that cannot show the application's video get the
    // stored placeholder pictures; every connected receiver is offered them
    // once, here. Only the first call does anything.
    void start_placeholder_mode();
    // Offers one receiver the placeholder pack (it takes the picture of its quality).
    void send_placeholder_frames(connection& c);

    // connection_host
    // Multicast only while its senders exist: a receiver that asks for it
    // otherwise takes its next transport.
    send_transports transport_settings() const override {
        send_transports t = settings_.transports;
        t.multicast = t.multicast && multicast_ready_.load(std::memory_order_acquire);
        return t;
    }
    bool tcp_congestion_control() const override { return settings_.tcp_congestion_control; }
    bool unicast_congestion_control() const override { return settings_.unicast_congestion_control; }
    std::vector<subnet_entry> allowed_adapters() const override { return settings_.allowed_adapters; }
    message_ref make_placeholder_frame(bool high) override;
    void forward_metadata(buffer_item& message) override;
    void update_receiver_versions() override;
    void request_resend(connection& c, std::int32_t video_version) override;
    void forward_keyframe_request() override { forward_keyframe(keyframe_streams::both); }
    void add_tally(std::int32_t program, std::int32_t preview) override;
    void send_tally_echo(connection* c) override;
    void add_stream_counts(const std::array<std::int32_t, 6>& deltas) override;
    void remove_connection(connection& c) override;

  private:
    // A report for the owner, queued under a lock and delivered after it.
    struct owner_event {
        enum class kind { connection_count, tally, stream_connections, receiver_versions };
        kind what;
        std::array<std::int32_t, 3> values;
    };

    // The listening socket on the first port of the search that takes it (or on the system's
    // choice), with port_ set; -1 after logging why there is none.
    int listen_on_first_free_port(const options& opts);
    void accept(int fd);
    // Counts a new connection from `peer` (network byte order) unless that
    // address holds its share already.
    bool admit(std::uint32_t peer);
    // Notes the address a connection was counted under; false without memory.
    bool count_under(const connection& c, std::uint32_t peer);
    // Gives back what `admit` counted.
    void release_address(std::uint32_t peer);
    void release_address(const connection& c);
    void release_address_locked(std::uint32_t peer);
    // The stored messages' variants, for a caller that already holds `stored_mutex_`.
    void add_connection_metadata_locked(const char* text, std::int64_t timecode, bool as_capabilities);
    void clear_connection_metadata_locked();
    void greet_locked(connection& c);
    // Queues one stored message on a connection (nothing for none).
    static void queue_message(connection& c, const message_ref& m);
    void queue_on_all_locked(const message_ref& m);
    void queue_on_all_locked(const shared_text& text);
    message_ref capabilities_for_locked(const connection& c);
    // Joins and destroys the connections that have ended.
    void reap_finished();
    void resend_loop();
    void forward_keyframe(keyframe_streams which);
    void update_versions_locked();
    // Queues a report: the newest of a kind replaces one still waiting.
    void post(owner_event::kind what, std::int32_t a, std::int32_t b = 0, std::int32_t c = 0);
    // Delivers the queued reports unless another thread is at it (which then
    // delivers these too).
    void deliver_events();
    // (Re)creates the three multicast senders unless all exist, and builds the
    // multicast offer the first time.
    void create_multicast_senders();
    // A copy of a message for a multicast group; null when memory runs out.
    static item_ptr multicast_copy(buffer_item* message, item_stream stream_index);
    // A video pack owning both placeholder pictures (slot 0 high, slot 2 low).
    void fill_placeholder_pack(buffer_pack& pack);

    std::shared_ptr<Processing::QEL::Config::logger> log_;
    // What every receiver's unfinished messages hold together; declared early
    // so that it outlives the connections charging it.
    message_budget peer_messages_{message_budget::sender_default};
    callbacks* const owner_;
    const settings settings_;
    transport_factory* transports_;

    std::uint16_t port_ = 0;
    bool searched_port_ = false;
    std::atomic<bool> stop_{false};

    message_ref version_message_;
    std::int32_t min_video_version_;
    std::int32_t min_audio_version_;
    std::int32_t min_metadata_version_;
    message_ref identify_message_;

    qel::lib::owned_mutex stored_mutex_;
    std::string capabilities_text_;
    std::map<std::uint32_t, message_ref> capabilities_cache_;
    message_ref failover_message_;
    std::int32_t tally_program_ = 0;
    std::int32_t tally_preview_ = 0;
    message_ref tally_echo_message_;
    // The server's own: an item that sends one holds a reference to its
    // message and to its shared wire form, never a copy, so a receiver that
    // leaves its greeting unread pins references, not copies.
    std::vector<std::shared_ptr<const shared_text>> connection_metadata_;

    writer_preferring_lock connections_lock_;
    std::condition_variable_any connections_empty_;
    std::list<connection*> connections_;
    std::array<std::int32_t, 6> stream_counts_{};
    // stream_counts_[count_low_video], for the sender's picture path, which takes no lock.
    std::atomic<std::int32_t> low_video_receivers_{0};
    // Connections whose last thread has handed them back, waiting to be
    // joined and destroyed (under connections_lock_).
    std::vector<connection*> finished_;
    // What each peer address holds; an address that holds nothing has no
    // entry, so its next refusal is logged again. The lock is its own, taken
    // last, so that refusing a flood never waits for the fan-out.
    struct address_share {
        std::int32_t connections = 0;
        bool refusal_logged = false;
    };
    qel::lib::owned_mutex address_mutex_;
    std::map<std::uint32_t, address_share> per_address_;
    // The address each connection was counted under (its own reading of the
    // peer may fail once the peer has gone).
    std::map<const connection*, std::uint32_t> counted_under_;

    qel::lib::owned_mutex events_mutex_;
    std::deque<owner_event> events_;
    bool delivering_ = false;

    qel::lib::owned_mutex resend_mutex_;
    std::atomic<bool> resend_mode_;
    std::condition_variable_any resend_wakeup_;
    message_ref last_low_video_;
    message_ref last_high_video_;
    std::list<connection*> waiting_;
    // A connection has ended since the resend thread last reaped.
    bool reap_pending_ = false;
    std::thread resend_thread_;

    std::atomic<bool> placeholder_mode_{false};

    // Multicast: the offer sent to every receiver, and one sender per group
    // (low-quality video, high-quality video, audio), absent when creation failed.
    enum multicast_group : int { group_low_video = 0, group_high_video = 1, group_audio = 2, group_none = 3 };
    writer_preferring_lock multicast_lock_;
    message_ref multicast_message_;
    std::array<std::unique_ptr<QEL_multicast::send>, 3> multicast_senders_;
    // All three senders exist (changed under multicast_lock_ held exclusively).
    std::atomic<bool> multicast_ready_{false};
    // The current run of failures has been logged (under multicast_lock_).
    bool multicast_failure_logged_ = false;

    // The datagram packetisers shared by every fan-out.
    std::mutex udp_packetize_mutex_;
    QEL_multicast::send::packetize udp_packetize_;
    std::mutex quic_packetize_mutex_;
    QEL_quic::send_type::packetize_type quic_packetize_;

    // Last: stopped first on destruction, before anything it reaches goes.
    tcp::accept_loop acceptor_;
};

// A metadata message holding the text and its NUL; null when memory runs out.
message_ref make_text_message(const std::string& text, std::uint16_t version, std::int64_t timecode, bool flag0);

// Where the next server of the process starts its port search.
std::uint32_t next_send_server_port_for_testing();
// The port a search attempt tries for a counter value: the value modulo
// 65535, with 0 meaning "skip this attempt".
std::uint16_t send_server_port_of(std::uint32_t counter_value);

}  // namespace qel::reference::send
