#include "send/server/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "lib/clock.h"
#include "lib/fault_point.h"
#include "lib/threads.h"
#include "network/tcp/message_channel.h"

namespace qel::reference::send {

namespace {

// At most this many scatter entries go to one sendmsg call: the kernel refuses
// more, and a large message simply takes several calls (same bytes).
constexpr std::size_t max_entries_per_call = IOV_MAX;

std::uint16_t item_type(const send_item& item) {
    if (item.header_copy.size() >= sizeof(buffer_item_header))
        return buffer_item_header::from_bytes(item.header_copy.data()).type;
    return item.message->header().type;
}

const char* stream_word(std::uint16_t type) {
    return type == message_video ? "video" : type == message_audio ? "audio" : "text";
}

}  // namespace

std::size_t queued_text_bytes(const send_item& item) {
    return sizeof item + item.header_copy.capacity() + item.info_copy.capacity() + item.payload_copy.capacity();
}

bool update_video_backlog(float& backlog, std::int32_t queued_video) {
    backlog = backlog * 0.99f + static_cast<float>(queued_video) * 0.01f;
    return backlog > 1.5f;
}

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
    length = sizeof address;
    address = {};
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET) {
        peer_address_ = address.sin_addr.s_addr;
        peer_port_ = ntohs(address.sin_port);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        name_ = std::string(text) + ":" + std::to_string(peer_port_);
    }
    // Under the queue mutex, which the send thread holds from its check of a
    // failure to its wait: the wake-up cannot fall between the two.
    socket_->watch_transports([this] {
        std::lock_guard lock(queue_mutex_);
        queue_ready_.notify_all();
    });
    log_printf(log_, log_level::info, "connection opened to %s", name_.c_str());
}

bool connection::start() {
    {
        std::lock_guard lock(queue_mutex_);
        greeting_ = false;
    }
    // Each thread takes this mutex before it counts itself out (thread_ended),
    // so a reader that cannot start is counted out before the send thread
    // could end.
    std::unique_lock lock(socket_mutex_);
    try {
        send_thread_ = qel::lib::start_thread("qels:send", [this] { run(thread_role::send); });
    } catch (const std::system_error&) {
        // Nothing runs: the owner destroys the connection, closing the socket.
        lock.unlock();
        log_printf(log_, log_level::warning, "connection to %s closed: its sending thread could not be started",
                   name_.c_str());
        close_socket();
        return false;
    }
    try {
        recv_thread_ = qel::lib::start_thread("qels:recv", [this] { run(thread_role::read); });
    } catch (const std::system_error&) {
        // The send thread alone ends the connection and hands it back as usual.
        running_threads_ = 1;
        lock.unlock();
        close_socket(close_cause::reader_not_started);
        push(nullptr);
    }
    return true;
}

connection::~connection() {
    // Completions may outlive the connection: none wakes it from here on.
    socket_->watch_transports({});
    for (std::thread* t : {&send_thread_, &recv_thread_}) {
        if (!t->joinable()) continue;
        assert(t->get_id() != std::this_thread::get_id() &&
               "a connection is destroyed by its owner, never from one of its own threads");
        t->join();
    }
    std::lock_guard lock(queue_mutex_);
    echo_item_ = nullptr;
    newest_echo_.reset();
    queue_.clear();
    for (const transport_slot s :
         {slot_video_tcp, slot_audio_tcp, slot_video_udp, slot_audio_udp, slot_video_quic, slot_audio_quic})
        slots_[s].sender.reset();
}

void connection::log_close(const char* transports_in_use) {
    const close_cause cause = socket_->cause();
    const bool fault = close_cause_is_fault(cause);
    if (!log_ || !log_->is_enabled(fault ? log_level::warning : log_level::info)) return;
    std::string detail;
    if (cause == close_cause::write_failed && write_error_ != 0)
        detail = std::string(" (") + std::strerror(write_error_) + ")";
    if (cause == close_cause::transport_failed && transports_in_use[0] != '\0')
        detail = std::string(" (receiving by ") + transports_in_use + ")";
    if (cause == close_cause::receiver_too_slow) {
        const message_limits& limits = sender_message_limits();
        detail = " (more than " + std::to_string(limits.least_rate_allowance_ms / 1000) + " s behind " +
                 std::to_string(limits.least_rate / 1024) + " KiB/s since its first byte)";
    }
    log_printf(log_, fault ? log_level::warning : log_level::info, "connection to %s closed: %s%s", name_.c_str(),
               close_cause_text(cause), detail.c_str());
}

void connection::hand_back() {
    const receiver_state s = state();
    if (s.on_program)
        host_.add_tally(-1, s.on_preview ? -1 : 0);
    else if (s.on_preview)
        host_.add_tally(0, -1);
    if (s.video_enabled || s.audio_enabled) {
        std::array<std::int32_t, 6> deltas{};
        const bool low = s.quality == video_quality::low;
        if (s.video_enabled) deltas[low ? count_low_video : count_high_video] = -1;
        if (s.video_multicast) deltas[low ? count_low_video_multicast : count_high_video_multicast] = -1;
        if (s.audio_enabled) deltas[count_audio] = -1;
        if (s.audio_multicast) deltas[count_audio_multicast] = -1;
        host_.add_stream_counts(deltas);
    }
}

// ---- queue ----

item_ptr connection::prepare_pack(const buffer_pack& pack, bool force, const shared_text* text) {
    if (!pack.has_item()) return nullptr;
    const send_transports transports = host_.transport_settings();
    const placeholder_source placeholder = [this](bool high) { return host_.make_placeholder_frame(high); };
    selection chosen;
    {
        std::lock_guard lock(state_mutex_);
        chosen = select_message(pack, state_, transports, force, placeholder);
    }
    return prepare_item(std::move(chosen), text);
}

item_ptr connection::prepare_text(const message_ref& m) {
    buffer_pack pack(message_metadata);
    pack.items[0] = message_ref::share(m.get());
    return prepare_pack(pack, false);
}

item_ptr connection::queue_pack(const buffer_pack& pack, bool force) {
    item_ptr item = prepare_pack(pack, force);
    if (!item) return nullptr;
    if (item->transport == item_transport::control) {
        push(std::move(item));
        return nullptr;
    }
    return item;
}

void connection::send_text(const shared_text& text) {
    buffer_pack pack(message_metadata);
    pack.items[0] = message_ref::share(text.message());
    item_ptr item = prepare_pack(pack, false, &text);
    if (item) push(std::move(item));  // a text always goes on the control connection
}

bool connection::count_locked(const send_item& item) {
    assert(queue_mutex_.held() && "the counts go with the queue's entries");
    if (item_type(item) != message_metadata) return ++queued_media_ > max_queued_items;
    const std::size_t bytes = queued_text_bytes(item);
    if (queued_texts_++ == 0) {
        first_text_bytes_ = bytes;
        return false;
    }
    text_bytes_behind_ += bytes;
    return text_bytes_behind_ > max_queued_text_bytes;
}

void connection::uncount_locked(const send_item& item) {
    assert(queue_mutex_.held() && "the counts go with the queue's entries");
    if (item_type(item) != message_metadata) {
        assert(queued_media_ > 0 && "a media entry is taken off only once");
        --queued_media_;
        return;
    }
    // The queue is first in, first out and the greeting is all ahead of what
    // counts: the text leaving is the first one counted.
    assert(queued_texts_ > 0 && first_text_bytes_ == queued_text_bytes(item) && "a text is taken off as it was counted");
    first_text_bytes_ = 0;
    if (--queued_texts_ == 0) {
        assert(text_bytes_behind_ == 0 && "no text was counted behind the last one");
        return;
    }
    // The next text in the queue is now the first; only media can stand
    // before it, at most the few the media limit lets wait.
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        const item_ptr& next = queue_.at(i);
        if (!next || item_type(*next) != message_metadata) continue;
        first_text_bytes_ = queued_text_bytes(*next);
        assert(text_bytes_behind_ >= first_text_bytes_ && "the next text was counted behind the first");
        text_bytes_behind_ -= first_text_bytes_;
        return;
    }
    assert(false && "a counted text is still in the queue");
}

void connection::send_pack(const buffer_pack& pack) {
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
            if (item_type(*item) == message_video) ++queued_video_;
            if (greeting_)
                ++greeting_left_;
            else
                over_limit = count_locked(*item);
        }
        queue_.push_back(std::move(item));
        // Under the mutex: the destructor takes it too, so the condition is
        // never destroyed while a pusher is still signalling it.
        queue_ready_.notify_all();
    }
    if (over_limit) close_socket(close_cause::queue_limit);
}

void connection::queue_tally_echo(const message_ref& echo) {
    if (!echo || !socket_->is_open()) return;
    {
        std::lock_guard lock(queue_mutex_);
        if (echo_item_ != nullptr) {
            // The waiting echo goes out with this text instead.
            newest_echo_ = message_ref::share(echo.get());
            return;
        }
    }
    item_ptr item = prepare_text(echo);
    if (!item) return;
    bool over_limit = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (echo_item_ != nullptr) {
            newest_echo_ = message_ref::share(echo.get());
            return;  // the prepared item is released here
        }
        if (greeting_)
            ++greeting_left_;
        else
            over_limit = count_locked(*item);
        echo_item_ = item.get();
        newest_echo_.reset();
        queue_.push_back(std::move(item));
        queue_ready_.notify_all();
    }
    if (over_limit) close_socket(close_cause::queue_limit);
}

void connection::close_socket(close_cause why) { socket_->close(why); }

// ---- state accessors ----

bool connection::receiver_versions(std::int32_t& video, std::int32_t& audio, std::int32_t& metadata) {
    std::lock_guard lock(state_mutex_);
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

bool connection::pending_keyframe_request(video_quality& quality) {
    std::lock_guard lock(state_mutex_);
    if (!state_.video_enabled || !state_.keyframe_required) return false;
    quality = state_.quality;
    return true;
}

receiver_state connection::state() {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool connection::slot_occupied(transport_slot s) {
    std::shared_lock lock(slots_[s].lock);
    return slots_[s].sender != nullptr;
}

// ---- threads ----

void connection::run(thread_role role) {
    // A throw ends the connection like a failed write or a closed peer: the
    // receiver sees the disconnect and connects again.
    qel::lib::run_guarded(role == thread_role::send ? "qels:send" : "qels:recv",
                          [this, role] { role == thread_role::send ? serve_data() : read_loop(); },
                          [this] {
                              close_socket(close_cause::thread_failed);
                              push(nullptr);  // the stop entry for a send thread still waiting
                          });
    // The drops of the last second are told before the connection's end.
    if (role == thread_role::send) log_drops(drops_.take());
    thread_ended();
}

void connection::thread_ended() {
    {
        std::lock_guard lock(socket_mutex_);
        if (--running_threads_ != 0) return;
        // Both threads have ended: a cause is recorded unless a receiver's
        // leaving raced nothing at all, which is still the receiver's.
        socket_->close(close_cause::receiver_ended);
    }
    // Named before the senders go, for a close that a transport caused.
    std::string in_use;
    for (const transport_slot s :
         {slot_video_quic, slot_audio_quic, slot_video_tcp, slot_audio_tcp, slot_video_udp, slot_audio_udp}) {
        if (!slot_occupied(s)) continue;
        static constexpr const char* names[slot_count] = {"UDP unicast audio", "UDP unicast video", "multi-TCP audio",
                                                          "multi-TCP video",   "QUIC audio",        "QUIC video"};
        if (!in_use.empty()) in_use += ", ";
        in_use += names[s];
    }
    log_close(in_use.c_str());
    // Hand over hand, so the send thread (already ended) could never find a
    // half-emptied set; destroyed after every lock is released.
    std::unique_ptr<stream_sender> taken[slot_count];
    const transport_slot order[] = {slot_video_tcp, slot_audio_tcp,  slot_video_udp,
                                    slot_audio_udp, slot_video_quic, slot_audio_quic};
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
    hand_back();
    // The last act of this thread on the connection: the host destroys it
    // from another thread once this thread has ended.
    host_.remove_connection(*this);
}

void connection::serve_data() {
    for (;;) {
        item_ptr item;
        message_ref newest_echo;
        std::size_t remaining = 0;
        bool dropped = false;
        {
            std::unique_lock lock(queue_mutex_);
            wait_for_entry(lock);
            item = std::move(queue_.front());
            queue_.pop_front();
            if (!item || !item->message) return;
            if (greeting_left_ > 0)
                --greeting_left_;
            else
                uncount_locked(*item);
            remaining = queued_media_;
            if (item_type(*item) == message_video) {
                --queued_video_;
                dropped = update_video_backlog(video_backlog_, queued_video_);
            }
            if (item.get() == echo_item_) {
                echo_item_ = nullptr;
                newest_echo = std::move(newest_echo_);
            }
        }
        qel::lib::fault_point("send.connection");
        if (newest_echo && newest_echo.get() != item->message.get() && socket_->is_open()) {
            // The echo queued first goes out in its place, with the newest text.
            if (item_ptr newer = prepare_text(newest_echo)) item = std::move(newer);
        }
        const std::uint16_t type = item_type(*item);
        if (dropped || !socket_->is_open()) {
            if (socket_->is_open()) log_printf(log_, log_level::warning, "%s buffer dropped on pop", name_.c_str());
            continue;  // the item is released here
        }

        bool write_failed = false;
        const std::int64_t start = monotonic_now_ns();
        const char* via = nullptr;
        if (remaining <= max_queued_items) {
            const item_transport transport = item->transport;
            const auto& hint = item->message->transport_hint();
            const std::pair<int, int> message_hint{hint.numerator, hint.denominator};
            const bool video = type == message_video;
            if (type == message_metadata || transport == item_transport::control ||
                transport < item_transport::udp_unicast || transport > item_transport::quic) {
                write_failed = !send_on_socket(*item);
            } else if (transport == item_transport::quic) {
                via = "QUIC";
                hand_to_transport(video ? slot_video_quic : slot_audio_quic, item, message_hint);
            } else if (transport == item_transport::multi_tcp) {
                via = "TCP";
                hand_to_transport(video ? slot_video_tcp : slot_audio_tcp, item,
                                  host_.tcp_congestion_control() ? message_hint : std::pair<int, int>{0, 0});
            } else {
                via = "UDP";
                hand_to_transport(video ? slot_video_udp : slot_audio_udp, item,
                                  host_.unicast_congestion_control() ? message_hint : std::pair<int, int>{0, 0});
            }
        }
        if (log_ && log_->is_enabled(log_level::debug)) {
            const double seconds = static_cast<double>(monotonic_now_ns() - start) / 1e9;
            if (via != nullptr)
                log_printf(log_, log_level::debug, "%s %s send to %s: %f", stream_word(type), via, name_.c_str(), seconds);
            log_printf(log_, log_level::debug, "%s send to %s: %f", stream_word(type), name_.c_str(), seconds);
        }
        item.reset();
        if (remaining > max_queued_items) {
            close_socket(close_cause::queue_limit);
            return;
        }
        if (write_failed) {
            close_socket(close_cause::write_failed);
            return;
        }
    }
}

void connection::wait_for_entry(std::unique_lock<qel::lib::owned_mutex>& lock) {
    assert(lock.owns_lock() && queue_mutex_.held() && "the queue is waited on under its mutex");
    for (;;) {
        const std::int64_t failed_at = failure_judged_ ? 0 : socket_->transport_failed_at();
        if (failed_at == 0) {
            if (!queue_.empty()) return;
            // A failure reported meanwhile wakes this wait (under the mutex).
            queue_ready_.wait(lock);
            continue;
        }
        const std::int64_t now = monotonic_now_ns();
        const std::int64_t due = failed_at + std::chrono::nanoseconds(leave_grace).count();
        if (now >= due) {
            failure_judged_ = true;
            // A receiver that left has shut its side of the control connection
            // by now, whether or not its reader has taken that in yet.
            socket_->close(socket_->peer_closed() ? close_cause::receiver_ended : close_cause::transport_failed);
            continue;
        }
        if (!queue_.empty()) return;
        queue_ready_.wait_for(lock, std::chrono::nanoseconds(due - now));
    }
}

bool connection::hand_to_transport(transport_slot s, item_ptr& item, std::pair<int, int> hint) {
    std::uint64_t dropped = 0;
    bool taken = false;
    bool silent = false;
    {
        std::shared_lock lock(slots_[s].lock);
        // An empty slot: the receiver changed transports after the item was made.
        if (!slots_[s].sender) return false;
        stream_sender& sender = *slots_[s].sender;
        const std::uint64_t before = sender.dropped();
        taken = sender.hand_over(item, hint, socket_);
        dropped = sender.dropped() - before;
        silent = sender.receiver_silent();
    }
    const bool video = s == slot_video_udp || s == slot_video_tcp || s == slot_video_quic;
    if (dropped != 0 || drops_.open())
        log_drops(drops_.note(video ? dropped : 0, video ? 0 : dropped, monotonic_now_ns()));
    // Given up for its silence, once the transport's own limit has passed: no more time is
    // needed to tell a receiver that leaves, which closes its control connection, from one that
    // does not answer.
    if (silent) close_socket(socket_->peer_closed() ? close_cause::receiver_ended : close_cause::transport_failed);
    return taken;
}

void connection::log_drops(const std::optional<drop_tally::counts>& due) {
    if (!due) return;
    log_printf(log_, log_level::warning,
               "%s: %llu video and %llu audio buffers dropped on send within a second (their transport had no room "
               "for them)",
               name_.c_str(), static_cast<unsigned long long>(due->video), static_cast<unsigned long long>(due->audio));
}

std::optional<drop_tally::counts> drop_tally::note(std::uint64_t video, std::uint64_t audio, std::int64_t now_ns) {
    std::optional<counts> due;
    if (any_ && now_ns - since_ns_ >= std::chrono::nanoseconds(period).count()) due = take();
    if (video + audio == 0) return due;
    if (!any_) since_ns_ = now_ns;
    any_ = true;
    open_.video += video;
    open_.audio += audio;
    return due;
}

std::optional<drop_tally::counts> drop_tally::take() {
    if (!any_) return std::nullopt;
    const counts told = open_;
    open_ = {};
    any_ = false;
    return told;
}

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
        const ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            write_error_ = errno;
            return false;
        }
        // Step past what went out, leaving a partly sent entry trimmed.
        auto n = static_cast<std::size_t>(sent);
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
