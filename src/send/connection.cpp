/*
 * Serves one receiver over its control socket with a sending thread and a reading thread. A pack
 * becomes an item under the receiver's state; control items go through the queue to the sending
 * thread, while others are returned to the caller of `queue_pack`. The sending thread writes to
 * the socket or hands the item to the stream sender in a transport slot. A null item ends that
 * thread. Whichever thread finishes last closes the socket, empties the slots and gives the
 * connection back to the host.
 */
#include "send/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "lib/clock.h"
#include "lib/threads.h"

namespace qel::reference::send {

namespace {

// At most this many scatter entries go to one sendmsg call: the kernel refuses
// more, and a large message simply takes several calls (same bytes).
constexpr std::size_t max_entries_per_call = IOV_MAX;

// The item's own header copy wins over the message's header; a copy too short to hold a full
// header is ignored.
std::uint16_t item_type(const send_item& item) {
    if (item.header_copy.size() >= sizeof(buffer_item_header))
        return buffer_item_header::from_bytes(item.header_copy.data()).type;
    return item.message->header().type;
}

const char* stream_word(std::uint16_t type) {
    return type == message_video ? "video" : type == message_audio ? "audio" : "text";
}

}  // namespace

// A moving average in which each new count weighs one hundredth, so a short burst passes and a
// lasting queue does not. Starting from 0, a steady count of 2 crosses 1.5 at about the 138th
// frame; a steady count of 1 never does.
bool update_video_backlog(float& backlog, std::int32_t queued_video) {
    backlog = backlog * 0.99f + static_cast<float>(queued_video) * 0.01f;
    return backlog > 1.5f;
}

// A null `budget` or `transports` selects the connection's own budget or the network transports.
// Both threads start here, so the object is in use before the constructor returns.
connection::connection(connection_host& host, int socket, std::shared_ptr<Processing::QEL::Config::logger> log,
                       transport_factory* transports, message_budget* budget)
    : host_(host),
      log_(std::move(log)),
      budget_(budget != nullptr ? budget : &own_budget_),
      transports_(transports != nullptr ? *transports : network_transports()),
      socket_(std::make_shared<control_socket>(socket)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET) {
        local_address_ = address.sin_addr.s_addr;
        local_port_ = ntohs(address.sin_port);
    }
    // The length is an in-out argument that the previous call may have changed, so it is set
    // again.
    length = sizeof address;
    address = {};
    // Addresses stay in network byte order while ports are converted to host order. For a peer
    // that is not IPv4, the address, port and name keep their initial values.
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET) {
        peer_address_ = address.sin_addr.s_addr;
        peer_port_ = ntohs(address.sin_port);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        name_ = std::string(text) + ":" + std::to_string(peer_port_);
    }
    log_printf(log_, 2, "connection opened to %s", name_.c_str());
    // Each thread takes this mutex before it can touch its own thread object
    // (run), so both objects are assigned before either thread ends.
    std::unique_lock lock(socket_mutex_);
    // Without a send thread nothing runs yet: the failure reaches the caller
    // and the socket closes with the half-built connection.
    send_thread_ = std::thread([this] { run(0); });
    // The sending thread already runs, so letting this exception escape would destroy a joinable
    // thread object and terminate the process.
    try {
        recv_thread_ = std::thread([this] { run(1); });
    } catch (const std::system_error&) {
        // The send thread alone ends the connection and hands it back as usual.
        log_printf(log_, 4, "connection to %s could not start its reader", name_.c_str());
        // Set before the mutex is released, so the sending thread's decrement in `run` reaches
        // zero and it does the final cleanup by itself.
        running_threads_ = 1;
        lock.unlock();
        close_socket();
        // `push` accepts a null even after the socket is closed; it wakes the sending thread from
        // its wait and ends it.
        push(nullptr);
    }
}

connection::~connection() {
    for (std::thread* t : {&send_thread_, &recv_thread_}) {
        if (!t->joinable()) continue;
        // A host that destroys the connection from its own last thread without
        // taking that thread first cannot join it.
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }

    // The host's list is locked by the caller: hand back without locking.
    const receiver_state& s = state_;
    // Takes back what this receiver added to the host's tally: on both program and preview gives
    // -1 and -1, on preview alone 0 and -1.
    if (s.on_program)
        host_.add_tally(-1, s.on_preview ? -1 : 0, false);
    else if (s.on_preview)
        host_.add_tally(0, -1, false);
    if (s.video_enabled || s.audio_enabled) {
        // A multicast stream is counted twice, once as a stream and once as multicast. Quality 0
        // with multicast video therefore takes one from both low video counts.
        std::array<std::int32_t, 6> deltas{};
        const bool low = s.quality == 0;
        if (s.video_enabled) deltas[low ? count_low_video : count_high_video] = -1;
        if (s.video_multicast) deltas[low ? count_low_video_multicast : count_high_video_multicast] = -1;
        if (s.audio_enabled) deltas[count_audio] = -1;
        if (s.audio_multicast) deltas[count_audio_multicast] = -1;
        host_.add_stream_counts(deltas, false);
    }

    std::lock_guard lock(queue_mutex_);
    queue_.clear();
    for (const transport_slot s :
         {slot_video_tcp, slot_audio_tcp, slot_video_udp, slot_audio_udp, slot_video_quic, slot_audio_quic})
        slots_[s].sender.reset();
    log_printf(log_, 2, "connection closed to %s", name_.c_str());
}

// ---- queue ----

item_ptr connection::queue_pack(const buffer_pack& pack, bool force) {
    // Null comes back in three cases: an empty pack, nothing to send to this receiver, or an item
    // already queued for the control socket. A non-null result is the caller's to deliver.
    if (!pack.has_item()) return nullptr;
    const send_transports transports = host_.transport_settings();
    const placeholder_source placeholder = [this](bool high) { return host_.make_placeholder_frame(high); };
    selection chosen;
    {
        // Selection receives the live state by reference, so it runs under the lock; preparing the
        // item needs only the chosen result and stays outside.
        std::lock_guard lock(state_mutex_);
        chosen = select_message(pack, state_, transports, force, placeholder);
    }
    item_ptr item = prepare_item(std::move(chosen));
    if (!item) return nullptr;
    if (item->transport == transport_control) {
        push(std::move(item));
        return nullptr;
    }
    return item;
}

void connection::send_pack(const buffer_pack& pack) {
    // A pack without an item is the stop signal for the sending thread.
    if (!pack.has_item()) {
        push(nullptr);
        return;
    }
    queue_pack(pack, false);  // an item for a transport is released unsent
}

void connection::push(item_ptr item) {
    if (item && !socket_->is_open()) return;  // released here
    bool over_limit = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (item) {
            // `queued_video_` mirrors the video items in the queue, so it changes under the same
            // mutex here and in `serve_data`.
            if (item_type(*item) == message_video) ++queued_video_;
            // The item that exceeds the limit is still queued; closing the socket makes the
            // sending thread discard it. A null does not count against the limit.
            over_limit = queue_.size() + 1 > max_queued_items;
        }
        queue_.push_back(std::move(item));
        // Under the mutex: the destructor takes it too, so the condition is
        // never destroyed while a pusher is still signalling it.
        queue_ready_.notify_all();
    }
    if (over_limit) {
        log_printf(log_, 3, "%s reached maximum send queue limit on push", name_.c_str());
        close_socket();
    }
}

// Closing does not wake a sending thread that waits on an empty queue, and `push` then refuses
// ordinary items, so a null must follow to end it.
void connection::close_socket() { socket_->close(); }

// ---- state accessors ----

bool connection::receiver_versions(std::int32_t& video, std::int32_t& audio, std::int32_t& metadata) {
    std::lock_guard lock(state_mutex_);
    // The outputs are left untouched when the result is false.
    if (!state_.versions_known) return false;
    video = state_.video_version;
    audio = state_.audio_version;
    metadata = state_.metadata_version;
    return true;
}

bool connection::has_tally() {
    std::lock_guard lock(state_mutex_);
    return state_.on_program || state_.on_preview;
}

bool connection::needs_resend() {
    std::lock_guard lock(state_mutex_);
    return state_.video_enabled && state_.resend_requested;
}

// `quality` is written only when the result is true.
bool connection::pending_keyframe_request(std::int32_t& quality) {
    std::lock_guard lock(state_mutex_);
    if (!state_.video_enabled || !state_.keyframe_required) return false;
    quality = state_.quality;
    return true;
}

// The copy is made under the lock, so its fields belong together, but it can be out of date as
// soon as it is returned.
receiver_state connection::state() {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool connection::slot_occupied(transport_slot s) {
    std::shared_lock lock(slots_[s].lock);
    return slots_[s].sender != nullptr;
}

// ---- threads ----

std::thread connection::take_current_thread() {
    // Moving the thread object out leaves the member not joinable, so the destructor skips it.
    // Called from any other thread, this returns an empty thread object.
    std::lock_guard lock(socket_mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (send_thread_.get_id() == self) return std::move(send_thread_);
    if (recv_thread_.get_id() == self) return std::move(recv_thread_);
    return {};
}

void connection::run(int index) {
    if (index == 0)
        serve_data();
    else
        read_loop();
    {
        std::lock_guard lock(socket_mutex_);
        // The first thread to end leaves here; the mutex makes sure that just one sees zero and
        // does the cleanup.
        if (--running_threads_ != 0) return;
        socket_->close();
    }
    // Hand over hand, so the send thread (already ended) could never find a
    // half-emptied set; destroyed after every lock is released.
    std::unique_ptr<stream_sender> taken[slot_count];
    const transport_slot order[] = {slot_video_tcp, slot_audio_tcp,  slot_video_udp,
                                    slot_audio_udp, slot_video_quic, slot_audio_quic};
    // Each step takes one transport's video and audio slots, locking the second before releasing
    // the first.
    for (std::size_t i = 0; i < std::size(order); i += 2) {
        std::unique_lock first(slots_[order[i]].lock);
        taken[order[i]] = std::move(slots_[order[i]].sender);
        std::unique_lock second(slots_[order[i + 1]].lock);
        first.unlock();
        taken[order[i + 1]] = std::move(slots_[order[i + 1]].sender);
    }
    for (const transport_slot s :
         {slot_audio_quic, slot_video_quic, slot_audio_udp, slot_video_udp, slot_audio_tcp, slot_video_tcp})
        taken[s].reset();
    // The host may destroy the connection as a result, so nothing here may touch a member after
    // this call.
    host_.remove_connection(*this);
}

void connection::serve_data() {
    set_thread_name("qels:send");
    for (;;) {
        item_ptr item;
        std::size_t remaining = 0;
        bool dropped = false;
        {
            std::unique_lock lock(queue_mutex_);
            queue_ready_.wait(lock, [this] { return !queue_.empty(); });
            item = std::move(queue_.front());
            queue_.pop_front();
            // Items still queued behind the stop signal are not sent; the destructor releases
            // them.
            if (!item || item->message == nullptr) return;
            remaining = queue_.size();
            if (item_type(*item) == message_video) {
                --queued_video_;
                // The count no longer includes the frame just taken, so a frame sent with nothing
                // behind it pulls the average down.
                dropped = update_video_backlog(video_backlog_, queued_video_);
            }
        }
        // Read before the hand-over, which receives the item by reference; the log lines below
        // still need the type.
        const std::uint16_t type = item_type(*item);
        // With the socket closed the loop keeps emptying the queue without sending until a stop
        // signal arrives.
        if (dropped || !socket_->is_open()) {
            if (socket_->is_open()) log_printf(log_, 3, "%s buffer dropped on pop", name_.c_str());
            continue;  // the item is released here
        }

        bool write_failed = false;
        const std::int64_t start = monotonic_now_ns();
        const char* via = nullptr;
        if (remaining <= max_queued_items) {
            const std::int32_t transport = item->transport;
            const auto& hint = item->message->transport_hint();
            const std::pair<int, int> message_hint{hint.numerator, hint.denominator};
            const bool video = type == message_video;
            // Metadata uses the control socket whatever transport the item names, and so does any
            // item with a transport value out of range.
            if (type == message_metadata || transport == transport_control || transport < 0 ||
                transport > transport_quic) {
                write_failed = !send_on_socket(*item);
            } else if (transport == transport_quic) {
                via = "QUIC";
                hand_to_transport(video ? slot_video_quic : slot_audio_quic, item, message_hint);
            } else if (transport == transport_multi_tcp) {
                via = "TCP";
                // With the host's congestion control off, TCP and UDP get the hint 0/0; QUIC gets
                // the message's hint regardless.
                hand_to_transport(video ? slot_video_tcp : slot_audio_tcp, item,
                                  host_.tcp_congestion_control() ? message_hint : std::pair<int, int>{0, 0});
            } else {
                via = "UDP";
                hand_to_transport(video ? slot_video_udp : slot_audio_udp, item,
                                  host_.unicast_congestion_control() ? message_hint : std::pair<int, int>{0, 0});
            }
        }
        if (log_ && log_->is_enabled(1)) {
            // For a transport this measures the hand-over, not the delivery to the receiver.
            const double seconds = static_cast<double>(monotonic_now_ns() - start) / 1e9;
            if (via != nullptr)
                log_printf(log_, 1, "%s %s send to %s: %f", stream_word(type), via, name_.c_str(), seconds);
            log_printf(log_, 1, "%s send to %s: %f", stream_word(type), name_.c_str(), seconds);
        }
        item.reset();
        if (remaining > max_queued_items) {
            log_printf(log_, 3, "%s reached maximum send queue limit on pop", name_.c_str());
            close_socket();
            return;
        }
        if (write_failed) {
            close_socket();
            return;
        }
    }
}

bool connection::hand_to_transport(transport_slot s, item_ptr& item, std::pair<int, int> hint) {
    // The shared lock keeps the sender alive during the call, because `run` needs the exclusive
    // lock to take it out. The caller ignores a false result, so the item is released unsent.
    std::shared_lock lock(slots_[s].lock);
    // An empty slot: the receiver changed transports after the item was made.
    if (!slots_[s].sender) return false;
    return slots_[s].sender->hand_over(item, hint, socket_);
}

// True once every byte is written. The piece and entry lists are members reused between calls, so
// this belongs to the sending thread alone.
bool connection::send_on_socket(const send_item& item) {
    const int fd = socket_->fd();
    if (fd == -1) return false;
    send_item::to_iovec(item, send_pieces_);

    // Every piece cut into entries of at most 4096 bytes.
    std::vector<iovec>& entries = send_entries_;
    entries.clear();
    for (const iovec& piece : send_pieces_) {
        auto* p = static_cast<std::uint8_t*>(piece.iov_base);
        for (std::size_t left = piece.iov_len; left > 0;) {
            // A piece of 10000 bytes becomes entries of 4096, 4096 and 1808; an empty piece adds
            // none.
            const std::size_t n = std::min(left, socket_piece_size);
            entries.push_back({p, n});
            p += n;
            left -= n;
        }
    }
    std::size_t first = 0;
    while (first < entries.size()) {
        msghdr header{};
        header.msg_iov = entries.data() + first;
        header.msg_iovlen = std::min(entries.size() - first, max_entries_per_call);
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        const ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
        if (sent < 0) {
            // Nothing was consumed, so the same entries are offered again.
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        // Step past what went out, leaving a partly sent entry trimmed.
        auto n = static_cast<std::size_t>(sent);
        // With entries of 4096, 4096 and 1808 and 5000 bytes sent, the first is passed, and the
        // second starts 904 bytes further on with 3192 left.
        while (n > 0 && first < entries.size()) {
            if (n >= entries[first].iov_len) {
                n -= entries[first].iov_len;
                ++first;
            } else {
                entries[first].iov_base = static_cast<std::uint8_t*>(entries[first].iov_base) + n;
                entries[first].iov_len -= n;
                n = 0;
            }
        }
    }
    return true;
}

}  // namespace qel::reference::send
