#include "recv/native/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>

#include "lib/clock.h"
#include "lib/log_lines.h"
#include "lib/peer_silence.h"
#include "lib/threads.h"
#include "network/message_ref.h"
#include "network/tcp/message_channel.h"

namespace qel::reference::recv {

namespace {

constexpr int bind_attempts = 24;

bool is_loopback_peer(std::uint32_t address) { return address == htonl(INADDR_LOOPBACK); }

template <class T>
void set_option(int fd, int level, int name, const T& value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

connection::connection(stream_owner& receiver, std::uint32_t peer_address, std::uint16_t peer_port,
                       const subnet_entry* adapter, message_budget* budget)
    : receiver_(receiver),
      budget_(budget != nullptr ? budget : &own_budget_),
      peer_address_(peer_address),
      peer_port_(peer_port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!is_loopback_peer(peer_address) && adapter != nullptr && adapter->address.is_v4())
        local.sin_addr.s_addr = htonl(adapter->address.to_v4().to_uint());
    for (int attempt = 0; attempt < bind_attempts; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            socket_.store(fd);
            return;
        }
        ::close(fd);
    }
}

connection::~connection() { close(); }

bool connection::connect(bool* timed_out, int timeout_ms, const std::atomic<bool>* abandon) {
    if (connected_.load()) {
        if (timed_out != nullptr) *timed_out = false;
        return true;
    }
    if (!connect_socket(timed_out, timeout_ms, abandon)) return false;
    return start_reader();
}

bool connection::connect_in_background(int timeout_ms, std::function<void()> settled) {
    if (reader_.joinable()) return false;
    try {
        reader_ = qel::lib::start_thread(
            "qelr:conn",
            [this, timeout_ms, settled = std::move(settled)] {
                bool timed_out = false;
                const bool made = connect_socket(&timed_out, timeout_ms, &abandon_);
                attempt_.store(made        ? attempt::connected
                               : timed_out ? attempt::timed_out
                                           : attempt::refused,
                               std::memory_order_release);
                if (settled) settled();
                if (made) reader();
            },
            [this] {
                attempt_.store(attempt::refused, std::memory_order_release);
                end(end_cause::reader_failed);
                report_lost();
            });
    } catch (...) {
        return false;
    }
    return true;
}

bool connection::connect_socket(bool* timed_out, int timeout_ms, const std::atomic<bool>* abandon) {
    assert(timeout_ms > 0 && "a connect attempt without a time-out could wait for good");
    if (timed_out != nullptr) *timed_out = false;
    connect_error_ = 0;
    const int fd = socket_.load();
    if (fd < 0) return false;
    if (connected_.load()) return true;
    if (abandon != nullptr && abandon->load()) return false;

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(peer_port_);
    peer.sin_addr.s_addr = peer_address_;

    const int flags = ::fcntl(fd, F_GETFL, 0);
    bool made_non_blocking = false;
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) made_non_blocking = ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            connect_error_ = errno;
            return false;
        }
        pollfd entry{fd, POLLOUT, 0};
        const std::int64_t deadline_ns = monotonic_now_ns() + std::int64_t{timeout_ms} * 1'000'000;
        int ready = 0;
        for (;;) {
            if (abandon != nullptr && abandon->load()) return false;
            const std::int64_t left_ns = deadline_ns - monotonic_now_ns();
            if (left_ns <= 0) {
                if (timed_out != nullptr) *timed_out = true;
                return false;
            }
            int wait_ms = static_cast<int>((left_ns + 999'999) / 1'000'000);
            if (abandon != nullptr) wait_ms = std::min(wait_ms, abandon_check_ms);
            ready = ::poll(&entry, 1, wait_ms);
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        }
        if (ready < 0) return false;
        // A refusal wakes the wait without POLLOUT: its error is read all the same.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
        // A reset after the handshake comes from a peer that accepted and closed at once, as a
        // sender that holds its share of connections from this address does; when it beats this
        // wait it is no refusal to try again at once: the reader finds the end, and the receiver
        // waits as after any connection closed before its greeting.
        if ((entry.revents & POLLOUT) == 0 || (error != 0 && error != ECONNRESET)) {
            connect_error_ = error;
            return false;
        }
    }
    connected_.store(true);
    if (made_non_blocking) (void)::fcntl(fd, F_SETFL, flags);

    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    const timeval half_second{0, 500000};
    set_option(fd, SOL_SOCKET, SO_SNDTIMEO, half_second);
    set_option(fd, SOL_SOCKET, SO_RCVTIMEO, half_second);
    socklen_t probes_length = sizeof usual_probes_;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &usual_probes_, &probes_length) != 0) usual_probes_ = 9;
    set_keepalive(keepalive::usual);
    return true;
}

bool connection::start_reader() {
    try {
        reader_ = qel::lib::start_thread(
            "qelr:conn", [this] { reader(); },
            [this] {
                end(end_cause::reader_failed);
                report_lost();
            });
    } catch (...) {
        connected_.store(false);
        return false;
    }
    return true;
}

bool connection::set_keepalive(keepalive mode) {
    const int fd = socket_.load();
    if (fd < 0) return false;
    const bool brief = mode == keepalive::brief;
    // Brief: a probe after a second of silence, then every second, for longer than the one
    // limit of a silent peer (lib/peer_silence.h): the receiver's own look gives the sender up at
    // that limit, counted from when it began asking, and the kernel's count must not end the
    // connection sooner. A probe answered late (a long path) only starts the count again. No
    // user time-out: that would end a connection idle for long at the first probe not answered
    // within a second. A text of the receiver's left unacknowledged is sent again by the kernel,
    // and a sender that gave the connection up answers it with a reset as it would a probe.
    const int idle_s = brief ? 1 : 60;
    const int interval_s = brief ? 1 : 10;
    const int probes = brief ? static_cast<int>(qel::lib::peer_silence_limit_ns / 1'000'000'000) + 3 : usual_probes_;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool connection::read_answers(answers& out) const {
    const int fd = socket_.load();
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
        return false;
    // Both in milliseconds: an acknowledgement answers a text or a probe, data answers too.
    out.age_ns = std::int64_t{std::min(info.tcpi_last_ack_recv, info.tcpi_last_data_recv)} * 1'000'000;
    // Bytes written and not acknowledged, those the kernel could not send yet (its route or a
    // firewall of this machine refused them) included: they wait for an answer as much.
    int queued = 0;
    out.bytes_waiting = ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
    // The probes the keep-alive sent since the last answer, and the retransmission time-outs of
    // the oldest byte in flight that were not answered.
    out.unanswered = info.tcpi_probes >= 2 || info.tcpi_backoff >= 2;
    return true;
}

bool connection::send_all(const void* data, int length) {
    const int fd = socket_.load();
    if (fd < 0 || !connected_.load() || length < 0) return false;
    if (write_all(fd, data, static_cast<std::size_t>(length), send_timeout::fails)) return true;
    end(end_cause::write_failed, errno);
    return false;
}

bool connection::send_message(buffer_item* message) {
    if (message == nullptr) return false;
    message->finalize_header();
    std::uint8_t header[sizeof(buffer_item_header)];
    message->header().to_bytes(header);
    if (!send_all(header, sizeof header)) return false;
    if (!send_all(message->info_data(), static_cast<int>(message->info_size()))) return false;
    const std::uint8_t* payload = message->payload_data(0);
    const std::uint32_t size = payload != nullptr ? message->payload_size(0) : 0;
    return send_all(payload, static_cast<int>(size));
}

bool connection::recv_all(void* buffer, int length) {
    const int fd = socket_.load();
    if (fd < 0 || !connected_.load() || length < 0) return false;
    if (read_exact(fd, buffer, static_cast<std::size_t>(length), &connected_)) return true;
    end(end_cause::read_failed);
    return false;
}

void connection::reader() {
    const int fd = socket_.load();
    for (;;) {
        if (fd < 0 || !connected_.load()) break;
        message_ref message;
        // A refused header, a message beyond the budget or one that stopped
        // half-way ends the connection as a broken stream does.
        const read_status status = read_message(fd, receiver_message_limits(), budget_, &connected_, message);
        if (status != read_status::message) {
            end(status == read_status::refused    ? end_cause::refused
                : status == read_status::stalled  ? end_cause::stalled
                : status == read_status::gave_way ? end_cause::gave_way
                                                  : end_cause::sender_ended);
            break;
        }
        if (message->unscramble()) receiver_.on_message(message.get(), recv_transport_type::single_tcp);
    }
    report_lost();
}

void connection::report_lost() {
    if (!lost_reported_.exchange(true)) receiver_.on_message(nullptr, recv_transport_type::single_tcp);
}

void connection::end(end_cause why, int error) {
    end_cause none = end_cause::none;
    if (cause_.compare_exchange_strong(none, why)) error_.store(error);
    connected_.store(false);
}

const char* end_cause_text(end_cause cause) noexcept {
    switch (cause) {
        case end_cause::none:
            break;
        case end_cause::sender_ended:
            return "the sender closed the connection (or the network failed under it)";
        case end_cause::refused:
            return "a message from the sender was refused (a header no sender writes, or more than the receiver's "
                   "message budget has left)";
        case end_cause::stalled:
            return "a message from the sender stopped half-way for longer than the receive time-out";
        case end_cause::gave_way:
            return "its unfinished message made room in the receiver's message budget";
        case end_cause::write_failed:
            return "writing to the sender failed";
        case end_cause::read_failed:
            return "reading from the sender failed";
        case end_cause::reader_failed:
            return "the connection's reading thread failed";
        case end_cause::dropped:
            return "dropped after a receive failure";
        case end_cause::unanswered:
            return "the sender answered nothing the receiver sent (probes or texts) for too long while no media "
                   "came";
        case end_cause::other_name:
            return QEL_CAUSE_OTHER_NAME;
        case end_cause::not_greeted:
            return "the peer took the connection but did not greet the receiver in time";
        case end_cause::closed:
            return "the receiver closed it";
    }
    return "no cause was recorded";
}

void connection::shutdown(end_cause why) {
    abandon_.store(true);
    end(why);
    const int fd = socket_.load();
    // Ends a receive blocked in the reader; the descriptor itself is closed
    // only once the reader is gone, so its number cannot be reused under it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void connection::finish_writing() {
    const int fd = socket_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void connection::close() {
    shutdown();
    if (reader_.joinable()) reader_.join();
    const int fd = socket_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

std::uint16_t connection::local_port() const {
    const int fd = socket_.load();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

bool connection::multicast_allowed(const config_store* store, const std::vector<interface_record>& local) const {
    if (!config_store::get_bool(store, "qel.multicast.recv.enable")) return false;
    if ((ntohl(peer_address_) >> 24) == 127) return false;
    const asio::ip::address peer = asio::ip::address_v4(ntohl(peer_address_));
    for (const auto& record : local)
        if (record.address == peer) return false;
    for (const auto& record : local) {
        try {
            if (interface_subnet_contains(record, peer)) return true;
        } catch (const std::exception&) {
            // A record that is not IPv4 cannot hold an IPv4 peer.
        }
    }
    for (const auto& subnet : parse_subnet_list(config_store::get_string(store, "qel.multicast.recv.subnets"))) {
        if (!subnet.address.is_v4() || !subnet.netmask.is_v4()) continue;
        const std::uint32_t mask = subnet.netmask.to_v4().to_uint();
        if ((subnet.address.to_v4().to_uint() & mask) == (ntohl(peer_address_) & mask)) return true;
    }
    return false;
}

}  // namespace qel::reference::recv
