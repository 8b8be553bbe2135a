#include "network/tcp/send.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>

#include "lib/clock.h"
#include "lib/muldiv.h"
#include "lib/peer_silence.h"
#include "network/tcp/socket_io.h"

namespace QEL_tcp {

namespace {

using chunk_record = send::packetize::chunk_record;

// a * b / c rounded to nearest, for the pacing arithmetic whose operands can
// leave 32 bits (many chunks, long spans).
std::int64_t scale(std::int64_t a, std::int64_t b, std::int64_t c) {
    if (c <= 0) return 0;
    const __int128 product = static_cast<__int128>(a) * b;
    return static_cast<std::int64_t>((product + c / 2) / c);
}

void set_int_option(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

// Whether the allowed subnets (none: every address) take this local address.
bool allowed_address(const asio::ip::address& address, const std::vector<subnet_entry>& subnets) {
    if (subnets.empty()) return true;
    if (!address.is_v4()) return false;
    interface_record record;
    record.address = address;
    return !interfaces_for_destination({record}, subnets).empty();
}

}  // namespace

send::send(const config_unicast_type& config) {
    try {
        start(config);
    } catch (...) {
        // A worker that cannot start, a socket that cannot be made: the
        // caller sees a failed transport and destroys it.
        failed_.store(true, std::memory_order_release);
    }
}

void send::start(const config_unicast_type& config) {
    device_ = std::make_unique<QEL_multicast::details::device::instance>(1, 0);
    {
        std::random_device random;
        const std::uint32_t seed = random() % 2147483647u;
        generator_.seed(seed != 0 ? seed : 1);
    }

    std::vector<interface_record> interfaces = tcp_details::usable_interfaces(config.subnets);
    asio::ip::address destination = config.address;
    if (tcp_details::is_loopback_address(destination) ||
        interfaces_contain_address(destination, get_local_interfaces(false))) {
        // Both ends on this machine: one path, no pacing.
        loopback_ = true;
        interfaces = {interface_loopback_record()};
        destination = asio::ip::address_v4::loopback();
    } else if (config.source && allowed_address(*config.source, config.subnets)) {
        // The receiver refuses every other address of this machine: the
        // connections leave from the one its control connection reached.
        interfaces = {interface_record{}};
        interfaces.front().address = *config.source;
    } else if (interfaces.empty() || interfaces_have_duplicate(interfaces)) {
        interfaces = {tcp_details::unspecified_interface_record()};
    }
    destination_ = asio::ip::tcp::endpoint(destination, config.port);

    asio::io_context& context = device_->io_context();
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(context);
    std::error_code error;
    acceptor_->open(asio::ip::tcp::v4(), error);
    if (error) return;
    const int listen_fd = acceptor_->native_handle();
    acceptor_->set_option(asio::socket_base::reuse_address(false), error);
    set_int_option(listen_fd, SOL_SOCKET, SO_REUSEPORT, 0);
    bool bound = false;
    for (std::uint32_t port = 7960; port <= 65535 && !bound; ++port) {
        acceptor_->bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, error);
        bound = !error;
    }
    if (!bound) {
        acceptor_->bind({asio::ip::address_v4::any(), 0}, error);
        if (error) return;
    }
    // The outgoing connections bind the same port, so the receiver's
    // connect-backs to the port they came from reach this listener.
    set_int_option(listen_fd, SOL_SOCKET, SO_REUSEPORT, 1);
    acceptor_->listen(128, error);
    if (error) return;
    const asio::ip::tcp::endpoint local = acceptor_->local_endpoint(error);
    if (error) throw std::system_error(error, "local_endpoint");
    listening_port_ = local.port();
    start_accept();

    std::size_t started = 0;
    for (const interface_record& record : interfaces) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(context);
        socket->open(record.address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), error);
        if (error) continue;
        socket->set_option(asio::socket_base::reuse_address(true), error);
        if (error) continue;
        int one = 1;
        if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) continue;
        socket->bind({record.address, listening_port_}, error);
        if (error) continue;
        socket->async_connect(destination_, [this, socket](const std::error_code& e) {
            try {
                on_connected(socket, e);
            } catch (...) {
                std::error_code ignored;
                socket->close(ignored);
            }
        });
        ++started;
    }
    if (started == 0) return;
    failed_.store(false, std::memory_order_release);
    if (config.connect_timeout_us != 0 && !wait_connected(config.connect_timeout_us)) {
        failed_.store(true, std::memory_order_release);
    }
}

send::~send() {
    stopping_.store(true, std::memory_order_release);
    {
        // Wakes a writer that waits for a peer which no longer reads; the
        // descriptors stay open until the worker has been joined.
        std::lock_guard<std::mutex> lock(connections_mutex_);
        for (const socket_ptr& connection : connections_) ::shutdown(connection->native_handle(), SHUT_RDWR);
    }
    connections_condition_.notify_all();
    in_flight_condition_.notify_all();
    if (device_) device_->stop();

    std::deque<wrap_message> unsent;
    {
        std::lock_guard<std::mutex> lock(in_flight_mutex_);
        unsent.swap(queue_);
        in_flight_.store(0);
    }
    for (wrap_message& wrap : unsent) finish(wrap, true);
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.clear();
    }
    acceptor_.reset();
    // Pending connects and reads are discarded with the context.
    device_.reset();
}

bool send::wait_connected(std::uint32_t microseconds) {
    std::unique_lock<std::mutex> lock(connections_mutex_);
    return connections_condition_.wait_for(lock, std::chrono::microseconds(microseconds), [this] {
        return !connections_.empty() || stopping_.load(std::memory_order_acquire);
    }) && !connections_.empty();
}

std::size_t send::connection_count() {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    return connections_.size();
}

bool send::operator()(const std::shared_ptr<packetize::send_message_t>& message, std::pair<int, int> pacing,
                      std::function<void(bool)> completion) {
    if (!device_ || !message) {
        wrap_message refused{std::move(completion), nullptr, pacing};
        finish(refused, false);
        return false;
    }
    // The writer usually frees a place within microseconds: watch for it
    // before sleeping on the condition.
    tcp_details::spin_until([this] { return in_flight_.load(std::memory_order_acquire) <= 2; });
    {
        std::unique_lock<std::mutex> lock(in_flight_mutex_);
        in_flight_condition_.wait(lock, [this] { return in_flight_.load() <= 2 || stopping_.load(); });
        in_flight_.fetch_add(1, std::memory_order_release);
        queue_.push_back(wrap_message{std::move(completion), message, pacing});
    }
    asio::post(device_->io_context(), [this] { write(); });
    std::lock_guard<std::mutex> lock(connections_mutex_);
    return !connections_.empty();
}

void send::start_accept() {
    acceptor_->async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
        // An accept error ends accepting; the socket, if any, closes with it.
        if (error) return;
        try {
            start_accept();
            if (!from_receiver(socket)) {
                std::error_code ignored;
                socket.close(ignored);
                return;
            }
            setup_connection(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
        } catch (...) {
            // Out of memory: this connection is lost, and accepting may end.
        }
    });
}

bool send::from_receiver(const asio::ip::tcp::socket& socket) const {
    // The receiver connects back from the address this end reaches it at (on
    // loopback, from 127.0.0.1). Its connections carry nothing else that tells
    // them from anyone's: no byte comes before the chunks go out, and their
    // ports are the system's choice. Anyone else would be handed a share of
    // the stream's chunks, lost to the receiver, and could stall the writer.
    std::error_code error;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    return !error && peer.address() == destination_.address();
}

void send::on_connected(const socket_ptr& socket, const std::error_code& error) {
    if (error) {
        std::error_code ignored;
        socket->close(ignored);
        return;
    }
    // Usable only once the receiver has answered with a control chunk.
    auto header = std::make_shared<std::array<std::uint8_t, tcp_details::chunk_header_size>>();
    asio::async_read(*socket, asio::buffer(*header), [this, socket, header](const std::error_code& e, std::size_t n) {
        if (!e && n == header->size() && (*header)[0] == 6 && (*header)[5] == tcp_details::chunk_control) {
            try {
                setup_connection(socket);
            } catch (...) {
                std::error_code ignored;
                socket->close(ignored);
            }
        } else {
            std::error_code ignored;
            socket->close(ignored);
        }
    });
}

void send::setup_connection(const socket_ptr& socket) {
    const int fd = socket->native_handle();
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_SNDBUF, 1048576);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
    timeval second{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof(second));
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof(second));
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, qel::lib::peer_silence_limit_ms);

    std::error_code error;
    // The writer waits with poll itself.
    socket->native_non_blocking(true, error);
    const asio::ip::tcp::endpoint peer = socket->remote_endpoint(error);
    if (error) {
        socket->close(error);
        return;
    }
    const asio::ip::tcp::endpoint local = socket->local_endpoint(error);
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        std::size_t same_pair = 0;
        for (const socket_ptr& other : connections_) {
            std::error_code e1, e2;
            const auto other_peer = other->remote_endpoint(e1);
            const auto other_local = other->local_endpoint(e2);
            if (!e1 && !e2 && other_peer.address() == peer.address() && other_local.address() == local.address()) {
                ++same_pair;
            }
        }
        // One connection each way per pair of addresses is enough.
        if (same_pair >= 2 || stopping_.load(std::memory_order_acquire)) {
            socket->close(error);
            return;
        }
        connections_.push_back(socket);
    }
    connections_condition_.notify_all();
}

void send::remove_connection(const socket_ptr& connection) {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    auto found = std::find(connections_.begin(), connections_.end(), connection);
    if (found == connections_.end()) return;
    std::error_code ignored;
    connection->close(ignored);
    connections_.erase(found);
}

void send::finish(wrap_message& wrap, bool ok) noexcept {
    try {
        if (wrap.completion) wrap.completion(ok);
    } catch (...) {
        // The caller's completion must not end the transport's thread.
    }
    wrap.completion = nullptr;
    wrap.message.reset();
}

void send::write() {
    for (;;) {
        wrap_message wrap;
        {
            std::lock_guard<std::mutex> lock(in_flight_mutex_);
            if (queue_.empty()) return;
            wrap = std::move(queue_.front());
            queue_.pop_front();
            in_flight_.fetch_sub(1, std::memory_order_release);
        }
        in_flight_condition_.notify_one();

        bool ok = false;
        try {
            const bool written = write_message(*wrap.message, wrap.pacing);
            // Cut short by the destructor: dropped, as the messages behind it are.
            ok = written || stopping_.load(std::memory_order_acquire);
            if (written && in_flight_.load(std::memory_order_acquire) == 0 && !loopback_) {
                std::vector<socket_ptr> connections;
                {
                    std::lock_guard<std::mutex> lock(connections_mutex_);
                    connections = connections_;
                }
                for (const socket_ptr& connection : connections) {
                    iovec range{const_cast<std::uint8_t*>(tcp_details::control_chunk), tcp_details::chunk_header_size};
                    (void)tcp_details::send_all(connection->native_handle(), &range, 1, &stopping_);
                }
            }
        } catch (...) {
            // Only memory can run out here; the message counts as sent when
            // its chunks were out.
        }
        finish(wrap, ok);

        // A caller that keeps the queue full hands over its next message
        // within microseconds; taking it here saves the io loop's wake-up,
        // which costs more than the write of a small message.
        if (!tcp_details::spin_until([this] {
                return in_flight_.load(std::memory_order_acquire) != 0 || stopping_.load(std::memory_order_acquire);
            })) {
            return;
        }
    }
}

bool send::wait_until_ns(std::int64_t deadline_ns) {
    std::unique_lock<std::mutex> lock(connections_mutex_);
    while (!stopping_.load(std::memory_order_acquire)) {
        const std::int64_t now = monotonic_now_ns();
        if (now >= deadline_ns) return true;
        connections_condition_.wait_for(lock, std::chrono::nanoseconds(deadline_ns - now));
    }
    return false;
}

bool send::write_message(packetize::send_message_t& message, std::pair<int, int> pacing) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (connections_.empty()) return false;
    }
    // Chunks are spread over seven eighths of the message's playing time,
    // the products taken in 32 bits as the peers do.
    std::int64_t span = 0;
    if (pacing.first != 0 && pacing.second != 0 && !loopback_) {
        const auto numerator = static_cast<std::int32_t>(7u * static_cast<std::uint32_t>(pacing.first));
        const auto denominator = static_cast<std::int32_t>(8u * static_cast<std::uint32_t>(pacing.second));
        span = std::max<std::int64_t>(0, muldiv_round(static_cast<std::int64_t>(1000000000), numerator, denominator));
    }
    const std::int64_t chunks = message.chunk_count;
    const std::int64_t start = monotonic_now_ns();
    const std::uint32_t g1 = static_cast<std::uint32_t>(generator_());
    // A random start within half of one chunk's share.
    const std::int64_t base = start + scale(span, g1 >> 16, chunks * 65535);
    const std::uint32_t g2 = static_cast<std::uint32_t>(generator_());
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (connections_.empty()) return false;
        std::swap(connections_[0], connections_[g2 % connections_.size()]);
    }

    std::size_t j = 0;
    std::int64_t i = 0;
    for (chunk_record* chunk = &message.first; chunk; chunk = chunk->next, ++i) {
        chunk->header.length = static_cast<std::uint16_t>(chunk->bytes);
        chunk->header.sequence = sequence_++;
        chunk->header.reserved = 0;
        chunk->header.flags = static_cast<std::uint8_t>((i == 0 ? tcp_details::chunk_first : 0) |
                                                        (chunk->next ? 0 : tcp_details::chunk_last));
        if (span > 0 && !wait_until_ns(base + scale(span, i, chunks))) return false;
        for (;;) {
            socket_ptr connection;
            {
                std::lock_guard<std::mutex> lock(connections_mutex_);
                if (connections_.empty()) return false;
                if (j >= connections_.size()) j = 0;
                connection = connections_[j];
            }
            iovec ranges[packetize::max_entries];
            std::copy(chunk->entries, chunk->entries + chunk->entry_count, ranges);
            if (tcp_details::send_all(connection->native_handle(), ranges, chunk->entry_count, &stopping_)) break;
            if (stopping_.load(std::memory_order_acquire)) return false;
            // The peer may hold a part of this chunk; it drops that with the
            // connection, and the whole chunk goes again elsewhere.
            remove_connection(connection);
        }
        ++j;
    }
    return true;
}

}  // namespace QEL_tcp
