// One receiver connected to a sender.
//
// The server makes a connection for every TCP connection its listening socket
// accepts (the control connection). Two threads serve it: "qels:send" takes
// prepared items from a bounded queue and hands each to the transport the
// receiver asked for, or writes it on the control connection; "qels:recv"
// reads the receiver's control messages and keeps the receiver's state, which
// the fan-out reads through `queue_pack`.
//
// Ownership: the connection owns the control socket (shared with the
// completions it hands to transports, which may outlive it), its queue and its
// six transport senders. The threads start with `start`. Whichever of the two
// ends last closes the socket, takes the transports out and destroys them,
// hands the receiver's tally and stream counts back to the host and, as its
// very last act, hands the connection to `connection_host::remove_connection`.
// The host destroys it later from another thread; the destructor joins both
// threads. A thread that throws ends the connection as a closed peer would.
//
// Locks, in the order they may be taken: a transport slot's read-write lock
// (held shared while an item is handed to the slot's sender, whose completion
// may run at once; the last thread empties the slots two at a time, hand over
// hand, in the order video then audio of multi-TCP, UDP, QUIC), the control
// socket's watcher lock (a completion reporting a failed send), and
// `queue_mutex_` (the queue, its counts and the tally echo waiting in it).
// `state_mutex_` (the receiver's state) and `socket_mutex_` (the running
// threads) are taken with no other lock of the connection held, and hold none
// of the others. The host is called with none of them held, but for
// `transport_settings` and `make_placeholder_frame`, which take no lock and
// call nothing back: they run under `state_mutex_` while a message is chosen.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger.h"
#include "lib/net_interfaces.h"
#include "lib/owned_mutex.h"
#include "network/buffer_item.h"
#include "network/buffer_pack.h"
#include "network/tcp/message_budget.h"
#include "send/server/item_handles.h"
#include "send/server/item_queue.h"
#include "send/server/receiver_state.h"
#include "send/server/selection.h"
#include "send/server/transport_senders.h"

namespace rapidxml {
template <class Ch>
class xml_node;
}  // namespace rapidxml

namespace qel::reference::send {

class connection;

// What a connection needs from the server that owns it.
class connection_host {
  public:
    // Called under the connection's state mutex, as is make_placeholder_frame:
    // neither may take a lock or call back into the connection.
    virtual send_transports transport_settings() const = 0;
    // Whether the message's rate hint goes to multi-TCP and to UDP unicast.
    virtual bool tcp_congestion_control() const = 0;
    virtual bool unicast_congestion_control() const = 0;
    virtual std::vector<subnet_entry> allowed_adapters() const = 0;
    virtual message_ref make_placeholder_frame(bool high) = 0;

    // A receiver text that is not the library's own (filtering of internal
    // texts happens on the way to the application).
    virtual void forward_metadata(buffer_item& message) = 0;
    virtual void update_receiver_versions() = 0;
    virtual void request_resend(connection& c, std::int32_t video_version) = 0;
    virtual void forward_keyframe_request() = 0;
    virtual void add_tally(std::int32_t program, std::int32_t preview) = 0;
    // Null: to every connection.
    virtual void send_tally_echo(connection* c) = 0;
    virtual void add_stream_counts(const std::array<std::int32_t, 6>& deltas) = 0;
    // The connection has ended: called by its last thread as that thread's
    // last act on it. The host destroys it later, from another thread.
    virtual void remove_connection(connection& c) = 0;

  protected:
    ~connection_host() = default;
};

// Transport slots, in this order.
enum transport_slot : int {
    slot_audio_udp = 0,
    slot_video_udp = 1,
    slot_audio_tcp = 2,
    slot_video_tcp = 3,
    slot_audio_quic = 4,
    slot_video_quic = 5,
    slot_count = 6,
};

// The smoothed count of video items queued behind each popped one; a video
// item whose pop raises it above 1.5 is dropped. Single precision, as the
// pictures that come out of it are part of the behaviour receivers see.
bool update_video_backlog(float& backlog, std::int32_t queued_video);

// The messages a connection's transports dropped for want of room, told in
// one line a second at most: a path slower than the stream drops dozens a
// second, and a line for each would bury the rest of the log. A second begins
// with the first drop after the last one told; its counts are due at the
// first call that comes a second or more after that drop.
class drop_tally {
  public:
    static constexpr std::chrono::seconds period{1};
    struct counts {
        std::uint64_t video = 0;
        std::uint64_t audio = 0;
    };
    // Counts drops (none: only checks the clock) at `now_ns` (monotonic);
    // returns the counts of a second that has ended, which these drops are
    // not part of.
    std::optional<counts> note(std::uint64_t video, std::uint64_t audio, std::int64_t now_ns);
    // The counts of the second still open, if any: nothing more comes.
    std::optional<counts> take();
    // Whether a second is open (drops not yet told).
    bool open() const { return any_; }

  private:
    counts open_;
    std::int64_t since_ns_ = 0;
    bool any_ = false;
};

// Video and audio entries in a connection's queue beyond which it is closed:
// a receiver that keeps up never leaves more behind. Texts are counted apart
// (below), as an application may store or send many at once. The greeting
// (everything queued before the threads start) is the sender's own burst and
// does not count at all: however many connection texts the application
// stored, they all go out, in order, before the media.
inline constexpr std::size_t max_queued_items = 16;
// Bytes that texts waiting in a connection's queue may hold beyond the first
// one, whatever its size: a burst of thousands of small texts goes out to a
// receiver that reads, while one that does not is closed before what waits
// for it grows further. A stored text every receiver shares counts only what
// its item holds of its own, as its bytes are the sender's anyway.
inline constexpr std::size_t max_queued_text_bytes = 4 * 1024 * 1024;
// What a text waiting in a queue holds of its own: the item record and its copies.
std::size_t queued_text_bytes(const send_item& item);
// Bytes of one scatter entry when writing on the control connection.
inline constexpr std::size_t socket_piece_size = 4096;
// How long after a transport's failed send the receiver may take to close its
// control connection, which then tells that it left rather than that the
// transport failed: a receiver closes its transports first, and its control
// connection as soon as they are gone. A transport that gave its receiver up
// for silence (stream_sender::receiver_silent) has waited long enough: the
// connection closes then.
inline constexpr std::chrono::milliseconds leave_grace{1000};

class connection {
  public:
    // Takes over `socket` (a connected TCP socket). `transports` must outlive
    // the connection; null means the network's. `budget` bounds the bytes of
    // the receiver's unfinished messages together with every other connection
    // charging it (the server's); it outlives the connection. Null: one of the
    // connection's own, at the sender's default.
    connection(connection_host& host, int socket, std::shared_ptr<Processing::QEL::Config::logger> log = {},
               transport_factory* transports = nullptr, message_budget* budget = nullptr);
    // Joins both threads: never called from either of them.
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Picks this receiver's message from the pack and prepares its item. An
    // item for the control connection is pushed here (null returned); one for
    // UDP unicast, multi-TCP or QUIC is returned for the fan-out to packetise
    // and push. Null also when nothing goes to this receiver.
    item_ptr queue_pack(const buffer_pack& pack, bool force);
    // Queues a stored text, unless this receiver does not take it, as an item
    // that refers to the text's shared wire form.
    void send_text(const shared_text& text);
    // Starts both threads. False when not even the send thread could start;
    // nothing runs then, and the owner destroys the connection. What was
    // queued before is the greeting, which the queue limit leaves out.
    bool start();
    void queue_pack_forced(const buffer_pack& pack) { queue_pack(pack, true); }
    // A pack without a message queues the stop entry; otherwise queue_pack,
    // releasing what it returns.
    void send_pack(const buffer_pack& pack);
    // Appends to the queue; null is the stop entry. An item pushed after the
    // socket closed is released at once. Besides the greeting, more than 16
    // video and audio entries, or texts beyond the first holding more than
    // max_queued_text_bytes, close the connection.
    void push(item_ptr item);
    // Queues a tally echo, of which at most one waits in the queue: while one
    // waits, a newer echo only replaces the text it goes out with.
    void queue_tally_echo(const message_ref& echo);
    // Ends the connection; the first cause given is the one its close is logged with.
    void close_socket(close_cause why = close_cause::sender_closed);
    // The multicast groups went out to this receiver (in its greeting). Until
    // then it is granted no multicast, however often it asks: it would join no
    // group and its streams would go nowhere.
    void note_multicast_offered() { multicast_offered_.store(true, std::memory_order_release); }

    bool receiver_versions(std::int32_t& video, std::int32_t& audio, std::int32_t& metadata);
    bool has_tally();
    bool needs_resend();
    bool pending_keyframe_request(video_quality& quality);
    // local port << 32 | local IPv4 address (network order).
    std::uint64_t local_endpoint() const { return (static_cast<std::uint64_t>(local_port_) << 32) | local_address_; }
    std::uint32_t peer_address() const { return peer_address_; }
    const std::string& name() const { return name_; }
    bool is_open() const { return socket_->is_open(); }

    // Testing aids.
    receiver_state state();
    bool slot_occupied(transport_slot slot);

  private:
    struct slot {
        std::shared_mutex lock;
        std::unique_ptr<stream_sender> sender;
    };
    // The effects of one receiver element, applied after the state mutex is
    // released.
    struct element_effects {
        bool versions_changed = false;
        bool video_started = false;
        bool keyframe_requested = false;
        // Video off: the request goes straight to the application.
        bool keyframe_forwarded = false;
        std::int32_t program = 0;
        std::int32_t preview = 0;
        std::array<std::int32_t, 6> counts{};
        struct slot_change {
            std::int32_t delta = 0;
            std::uint16_t port = 0;
            std::uint32_t id = 0;
        };
        std::array<slot_change, slot_count> slots{};
    };

    enum class thread_role { send, read };

    // Waits for the queue's next entry; a transport's failed send is judged
    // meanwhile, once the receiver has had `leave_grace` to show it left.
    void wait_for_entry(std::unique_lock<qel::lib::owned_mutex>& lock);

    void run(thread_role role);
    void thread_ended();
    // The one line that says why the connection ended, and to whom.
    void log_close(const char* transports_in_use);
    // Counts a queued item against the limits, or takes it off them once it
    // has left the queue; whether the item is over a limit after it was counted.
    bool count_locked(const send_item& item);
    void uncount_locked(const send_item& item);
    // Gives the host back this receiver's tally and stream counts.
    void hand_back();
    item_ptr prepare_pack(const buffer_pack& pack, bool force, const shared_text* text = nullptr);
    item_ptr prepare_text(const message_ref& m);
    void serve_data();
    bool send_on_socket(const send_item& item);
    bool hand_to_transport(transport_slot s, item_ptr& item, std::pair<int, int> hint);
    void log_drops(const std::optional<drop_tally::counts>& due);

    void read_loop();
    // Whether the message was the library's own; `not_for_application` says
    // whether an unhandled message is dropped instead of forwarded.
    bool on_receiver_xml(buffer_item& message, bool& not_for_application);
    void on_version(const rapidxml::xml_node<char>& element, element_effects& e);
    void on_tally(const rapidxml::xml_node<char>& element, element_effects& e);
    void on_video(const rapidxml::xml_node<char>& element, element_effects& e);
    void on_enabled_streams(const rapidxml::xml_node<char>& element, element_effects& e);
    // False when the transport could not be made: the stream then goes by the control connection.
    bool apply_slot_change(transport_slot s, const element_effects::slot_change& change);
    // Leaves the slot's stream on the control connection.
    void fall_back(transport_slot s);
    // The control connection's smoothed round trip as the system measures it (0: unknown).
    std::chrono::microseconds control_round_trip() const;

    connection_host& host_;
    std::shared_ptr<Processing::QEL::Config::logger> log_;
    message_budget own_budget_{message_budget::sender_default};
    message_budget* const budget_;
    transport_factory& transports_;
    std::shared_ptr<control_socket> socket_;
    std::uint32_t local_address_ = 0;
    std::uint32_t peer_address_ = 0;
    std::uint16_t local_port_ = 0;
    std::uint16_t peer_port_ = 0;
    std::string name_ = "UNK";
    // What this control connection's transports are told apart by.
    const std::uint64_t transport_session_ = new_transport_session();

    qel::lib::owned_mutex queue_mutex_;
    std::condition_variable_any queue_ready_;
    item_queue<item_ptr> queue_;
    std::int32_t queued_video_ = 0;
    float video_backlog_ = 0;
    // Queued entries that count against the limits (the greeting's do not):
    // video and audio ones, and texts: the bytes of the first text waiting,
    // which the limit leaves out, and of those behind it.
    std::size_t queued_media_ = 0;
    std::size_t queued_texts_ = 0;
    std::size_t first_text_bytes_ = 0;
    std::size_t text_bytes_behind_ = 0;
    // The tally echo waiting in the queue, and the newer text it goes out with.
    const send_item* echo_item_ = nullptr;
    message_ref newest_echo_;
    // Until start: whatever is queued is the greeting. Greeting entries still
    // in the queue; they are its first entries, as nothing else is queued
    // before the threads start.
    bool greeting_ = true;
    std::size_t greeting_left_ = 0;
    // A transport's failed send has been judged (send thread only).
    bool failure_judged_ = false;
    // What the transports dropped, not yet logged (send thread only).
    drop_tally drops_;

    qel::lib::owned_mutex state_mutex_;
    receiver_state state_;

    std::mutex socket_mutex_;
    int running_threads_ = 2;
    std::thread send_thread_;
    std::thread recv_thread_;
    // The send thread's own scatter lists (send_on_socket runs on no other),
    // kept between messages so that writing on the control connection
    // allocates nothing once they have grown.
    iovec_list send_pieces_;
    std::vector<iovec> send_entries_;
    // The error of the failed write that ended the connection (send thread,
    // read by the last thread after the send thread has counted itself out).
    int write_error_ = 0;
    std::array<slot, slot_count> slots_;
    std::atomic<bool> multicast_offered_{false};
};

}  // namespace qel::reference::send
