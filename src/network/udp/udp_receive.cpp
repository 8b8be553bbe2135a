// Sockets, the receive path into the ring, and the decode thread.
#include "network/udp/udp_receive.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <asio/post.hpp>

#include "lib/clock.h"
#include "lib/fault_point.h"
#include "lib/logger.h"
#include "lib/threads.h"
#include "lib/trace.h"
#include "network/scramble.h"
#include "network/udp/udp_stamp.h"

namespace QEL_multicast {

namespace {

constexpr int receive_buffer_bytes = 2 * 1024 * 1024;
constexpr auto idle_time = std::chrono::milliseconds(500);
// Pauses between tries of a wait that fails: short enough that a passing
// failure costs little, long enough at the ceiling to cost nothing.
constexpr auto first_error_pause = std::chrono::milliseconds(1);
constexpr auto longest_error_pause = std::chrono::milliseconds(250);

bool is_multicast(const asio::ip::address& a) { return a.is_multicast(); }

// The addresses a sender on this machine may send from.
std::vector<asio::ip::address> local_addresses() {
    std::vector<asio::ip::address> out;
    for (const interface_record& record : get_local_interfaces(false)) out.push_back(record.address);
    return out;
}

void set_receive_buffer(int fd) {
    int value = receive_buffer_bytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    // Each datagram's arrival time, so that what several sockets hold is
    // taken in the order it arrived.
    udp::enable_arrival_stamps(fd);
}

}  // namespace

receive::receive(buffer_destination_t* sink, std::uint32_t stream_id, const std::optional<asio::ip::address>& sender,
                 drop_filter_type drop_filter)
    : device_(2, 0, [this] { thread_failed(); }),
      sink_(sink),
      stream_id_(stream_id),
      sources_(sender, sender && sender->is_loopback() ? local_addresses() : std::vector<asio::ip::address>{},
               monotonic_now_ns()),
      drop_filter_(std::move(drop_filter)),
      window_(sink) {
    details::udp_packet_pool_join();
}

receive::receive(const config_multicast_type& config, buffer_destination_t* sink, drop_filter_type drop_filter)
    : receive(sink, config.stream_id, config.sender, std::move(drop_filter)) {
    address_ = config.address;
    port_ = config.port;
    failed_ = !(start_multicast() && start_common());
}

receive::receive(const config_unicast_type& config, buffer_destination_t* sink, drop_filter_type drop_filter)
    : receive(sink, config.stream_id, config.sender, std::move(drop_filter)) {
    subnets_ = config.subnets;
    address_ = config.address;
    port_ = config.port;
    failed_ = is_multicast(address_) || !(start_unicast() && start_common());
}

bool receive::start_multicast() {
    // The socket is IPv4: an IPv6 group cannot be joined.
    if (!address_.is_v4() || !address_.is_multicast()) return false;
    auto socket = std::make_unique<asio::ip::udp::socket>(device_.io_context());
    socket->open(asio::ip::udp::v4());  // throws the system error of "open"
    asio::error_code ec;
    socket->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port_), ec);
    if (ec) return false;
    set_receive_buffer(socket->native_handle());
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(address_.to_v4().to_uint());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(socket->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
        return false;
    local_port_ = socket->local_endpoint().port();  // throws the system error of "local_endpoint"
    sockets_.push_back(std::move(socket));
    return true;
}

bool receive::start_unicast() {
    std::vector<interface_record> interfaces = get_local_interfaces(false);
    try {
        if (!subnets_.empty()) interfaces = interfaces_for_destination(interfaces, subnets_);
    } catch (const std::exception&) {
        interfaces.clear();  // a subnet that is not IPv4 matches nothing
    }
    interfaces = interfaces_filter_by_rate(interfaces);
    // Limited to some adapters, the receiver listens on those only (and on
    // loopback, for a sender on this machine), so that it neither takes nor
    // answers a sender's hello on another: a socket on every address would
    // answer from whichever address the system picks.
    const bool limited = !subnets_.empty() && !interfaces.empty();
    if (!limited && (interfaces_have_duplicate(interfaces) || interfaces.size() < 2)) {
        interface_record any;
        any.address = asio::ip::address_v4::any();
        any.netmask = asio::ip::address_v4::any();
        any.index = 0;
        interfaces.assign(1, any);
    } else {
        interfaces.insert(interfaces.begin(), interface_loopback_record());
    }

    std::uint16_t port = port_;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const interface_record& record = interfaces[i];
        if (!record.address.is_v4()) continue;
        auto socket = std::make_unique<asio::ip::udp::socket>(device_.io_context());
        socket->open(asio::ip::udp::v4());
        set_receive_buffer(socket->native_handle());
        if (record.index > 0) {
            const std::uint32_t index = htonl(record.index);
            ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
        }
        asio::error_code ec;
        socket->bind(asio::ip::udp::endpoint(record.address, port), ec);
        if (ec) {
            if (sockets_.empty()) return false;  // the port is taken: the caller tries another
            continue;
        }
        if (port == 0) port = socket->local_endpoint().port();
        sockets_.push_back(std::move(socket));
    }
    local_port_ = port;
    return !sockets_.empty();
}

bool receive::start_common() {
    if (sockets_.empty()) return false;
    for (std::size_t s = 0; s < sockets_.size(); ++s) {
        auto entry = std::make_unique<slot>();
        entry->socket = s;
        for (std::size_t i = 0; i < batch_size; ++i) entry->buffers[i] = details::udp_packet_alloc();
        slots_.push_back(std::move(entry));
    }
    stop_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_event_ < 0) return false;
    decode_ = qel::lib::start_thread(
        "qel:udp-dec", [this] { decode_thread(); },
        [this] {
            decode_failed_.store(true);
            thread_failed();
        });
    asio::post(device_.io_context(), [this] { receive_loop(); });
    return true;
}

// One io worker waits on every socket at once and drains whichever is
// readable. Waiting is level-triggered, so a datagram that arrives while the
// loop is busy is still seen; and one reader keeps the datagrams in arrival
// order: two concurrent readers reorder them across messages, and a newer
// message that completes first makes the window discard the older one. For
// the same reason, what several sockets hold when the loop falls behind (a
// sender's paths end on several of them) is merged by arrival time rather
// than taken socket by socket.
//
// A wait that keeps failing is reported once per run of failures and tried
// again after a pause that doubles up to a ceiling, and a socket the system no
// longer knows is reported once and no longer watched: a broken socket set
// must neither spin a core nor flood the log.
void receive::receive_loop() {
    std::vector<pollfd> waits;
    std::vector<slot*> readable;
    for (const auto& socket : sockets_) waits.push_back({socket->native_handle(), POLLIN, 0});
    waits.push_back({stop_event_, POLLIN, 0});
    std::chrono::milliseconds pause{0};
    while (!stopping_.load(std::memory_order_acquire)) {
        const int ready = ::poll(waits.data(), waits.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (pause == std::chrono::milliseconds(0))
                trace("qel:udp", "Socket receive error: waiting failed (%s); retrying with a pause.",
                      std::strerror(errno));
            pause = std::clamp(2 * pause, first_error_pause, longest_error_pause);
            pause_unless_stopped(pause);
            continue;
        }
        pause = std::chrono::milliseconds(0);
        if (waits.back().revents != 0) break;
        readable.clear();
        for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
            if ((waits[i].revents & POLLNVAL) != 0) {
                trace("qel:udp", "Socket receive error: socket %zu is closed; no longer watched.", i);
                waits[i].fd = -1;  // poll skips a negative descriptor
                continue;
            }
            if (waits[i].revents != 0) readable.push_back(slots_[i].get());
        }
        if (!readable.empty()) drain(readable);
    }
}

void receive::pause_unless_stopped(std::chrono::milliseconds pause) {
    pollfd stop{stop_event_, POLLIN, 0};
    if (::poll(&stop, 1, static_cast<int>(pause.count())) < 0) std::this_thread::sleep_for(pause);
}

bool receive::accept(details::udp_packet*& buffer, std::size_t bytes, std::int64_t now_ns) {
    if (bytes < udp::header_size || buffer->stream_id() != stream_id_) return false;
    const auto admission = sources_.admit(buffer->source.address(), now_ns);
    if (admission == details::source_filter::admission::dropped) {
        say_dropped(buffer->source.address());
        return false;
    }
    buffer->only_if_it_continues = admission == details::source_filter::admission::if_it_continues;
    buffer->length = static_cast<std::uint32_t>(bytes - udp::header_size);
    buffer->arrived_ns = now_ns;
    details::udp_packet* entry = buffer;
    if (!ring_.try_push(entry)) {
        note("Receiving messages to fast.");
        return false;
    }
    ring_entries_.post();
    buffer = details::udp_packet_alloc();
    return true;
}

bool receive::read_batch(slot& s) {
    s.next = s.count = 0;
    s.full = false;
    const int fd = sockets_[s.socket]->native_handle();
    for (std::size_t i = 0; i < batch_size; ++i) {
        s.vectors[i] = {s.buffers[i]->data, sizeof s.buffers[i]->data};
        s.headers[i] = {};
        s.headers[i].msg_hdr.msg_iov = &s.vectors[i];
        s.headers[i].msg_hdr.msg_iovlen = 1;
        s.headers[i].msg_hdr.msg_name = &s.names[i];
        s.headers[i].msg_hdr.msg_namelen = sizeof s.names[i];
        s.headers[i].msg_hdr.msg_control = s.controls[i];
        s.headers[i].msg_hdr.msg_controllen = sizeof s.controls[i];
    }
    ++s.reads;
    const int count = ::recvmmsg(fd, s.headers, batch_size, MSG_DONTWAIT, nullptr);
    if (count < 0) {
        // A failed receive ends this round only; the socket is watched as before.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) note("Socket receive error.");
        return false;
    }
    s.count = static_cast<std::size_t>(count);
    s.full = s.count == batch_size;
    for (std::size_t i = 0; i < s.count; ++i) {
        // Without a stamp a datagram sorts first: as it came, before what the others hold.
        timespec t{};
        s.arrived[i] = udp::arrival_stamp(s.headers[i].msg_hdr, t)
                           ? static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec
                           : 0;
    }
    return s.count > 0;
}

void receive::drain(const std::vector<slot*>& ready) {
    qel::lib::fault_point("network.io_handler");
    // One reading serves the whole drain: the source filter's half second
    // does not need finer.
    const std::int64_t now_ns = monotonic_now_ns();
    for (slot* s : ready) {
        s->reads = 0;
        read_batch(*s);
    }
    for (;;) {
        slot* first = nullptr;
        for (slot* s : ready)
            if (s->next < s->count && (first == nullptr || s->arrived[s->next] < first->arrived[first->next]))
                first = s;
        if (first == nullptr) return;
        slot& s = *first;
        const std::size_t i = s.next++;
        // Nothing valid is longer than the buffer; a cut-off datagram is dropped.
        if ((s.headers[i].msg_hdr.msg_flags & MSG_TRUNC) == 0) {
            const socklen_t name_length = s.headers[i].msg_hdr.msg_namelen;
            if (name_length > 0 && name_length <= s.buffers[i]->source.capacity()) {
                std::memcpy(s.buffers[i]->source.data(), &s.names[i], name_length);
                s.buffers[i]->source.resize(name_length);
            } else {
                // No source: none that a source filter takes for its sender's.
                s.buffers[i]->source = asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
            }
            accept(s.buffers[i], s.headers[i].msg_len, now_ns);
        }
        // Bounded, so that one busy socket does not starve the loop.
        if (s.next == s.count && s.full && s.reads < 64) read_batch(s);
    }
}

// The receive loop is the one handler the io workers run, so a handler that
// failed took the loop with it; a failed decode thread leaves the ring unread.
// Either way this transport receives no more, and its owner opens another.
void receive::thread_failed() {
    threads_failed_.store(true);
    if (sink_ != nullptr) sink_->transport_failed();
}

void receive::decode_thread() {
    for (;;) {
        details::udp_packet* packet;
        if (ring_entries_.wait_for(idle_time)) {
            packet = ring_.pop_posted();
        } else {
            // A silence: whatever is partial now will not complete.
            window_.resume_after_silence();
            ring_entries_.wait();
            packet = ring_.pop_posted();
        }
        if (packet == nullptr) break;  // the stop marker, which only the destructor queues
        process(packet);
    }
    details::udp_packet* rest = nullptr;
    while (ring_.try_pop(rest)) {
        if (rest != nullptr) details::udp_packet_free(rest);
    }
    window_.reset_window(0);
}

void receive::process(details::udp_packet* packet) {
    const std::uint8_t flags = packet->flags();
    // From another address while the sender sends: the sender's own only where it goes on with
    // its numbering (a sender whose datagrams leave by several addresses); a hello carries none.
    if (packet->only_if_it_continues && (flags >= udp::flag_hello || !window_.continues(packet->sequence()))) {
        say_dropped(packet->source.address());
        details::udp_packet_free(packet);
        return;
    }
    if (flags < udp::flag_hello) {
        if (drop_filter_ && drop_filter_(packet->data, udp::header_size + packet->length)) {
            details::udp_packet_free(packet);
            return;
        }
        window_.add_packet(packet);
        return;
    }
    // Flags above the hello are undefined on the wire: dropped.
    if (flags == udp::flag_hello) {
        send_hello(*packet);
        // A sender says hello as soon as it has the stream, before it has anything to send.
        if (sink_ != nullptr) qel::receive_sink::reached(*sink_);
    }
    details::udp_packet_free(packet);
}

void receive::say_dropped(const asio::ip::address& source) {
    if (said_dropped_.exchange(true, std::memory_order_relaxed)) return;
    const std::string from = source.to_string();
    // The sender's address never changes: any thread may read it.
    const std::string sender = sources_.sender().to_string();
    log_printf(get_logger("qel"), log_level::warning,
               "UDP datagrams of a stream from %s are dropped: its sender is at %s, and they do not go on with "
               "what it sends (another host that sends as the sender; said once)",
               from.c_str(), sender.c_str());
}

void receive::send_hello(const details::udp_packet& hello) {
    std::uint8_t answer[udp::header_size];
    udp::make_hello(answer, stream_id_);
    qel::reference::scramble_message(answer, sizeof answer, hello.source.port(), 1);
    for (const auto& socket : sockets_) {
        const int fd = socket->native_handle();
        for (int attempt = 0; attempt < 50; ++attempt) {
            const ssize_t sent = ::sendto(fd, answer, sizeof answer, MSG_NOSIGNAL, hello.source.data(),
                                          static_cast<socklen_t>(hello.source.size()));
            if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
}

receive::~receive() {
    stopping_.store(true, std::memory_order_release);
    if (stop_event_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_event_, &one, sizeof one);
    }
    device_.stop();
    // The decode thread answers hellos through the sockets: it ends before
    // they close, so that no answer goes out through a number already reused.
    if (decode_.joinable()) {
        details::udp_packet* stop = nullptr;
        while (!decode_failed_.load() && !ring_.try_push(stop))
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ring_entries_.post();
        decode_.join();
    }
    for (auto& socket : sockets_) {
        asio::error_code ec;
        if (address_.is_v4() && address_.is_multicast()) {
            ip_mreq request{};
            request.imr_multiaddr.s_addr = htonl(address_.to_v4().to_uint());
            request.imr_interface.s_addr = htonl(INADDR_ANY);
            ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
        }
        socket->shutdown(asio::socket_base::shutdown_both, ec);
        socket->close(ec);
    }
    for (auto& entry : slots_) {
        for (details::udp_packet*& buffer : entry->buffers) details::udp_packet_free(buffer);
    }
    slots_.clear();
    window_.reset_window(0);
    details::udp_packet* rest = nullptr;
    while (ring_.try_pop(rest)) {
        if (rest != nullptr) details::udp_packet_free(rest);
    }
    if (stop_event_ >= 0) ::close(stop_event_);
    details::udp_packet_pool_leave();
}

}  // namespace QEL_multicast
