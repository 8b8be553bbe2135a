// The sender: sockets and paths, the hello exchange, the message queue and
// the send thread that turns each message into one sendmmsg per group.
#include "network/udp/udp_send.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <asio/post.hpp>

#include "lib/fault_point.h"
#include "lib/logger.h"
#include "lib/threads.h"
#include "network/scramble.h"

namespace QEL_multicast {

namespace {

constexpr std::uint16_t first_hello_port = 7960;

recycle_pool& copy_pool() {
    static recycle_pool pool;
    return pool;
}

[[maybe_unused]] const bool copy_pool_ready = (copy_pool(), true);

bool is_loopback(const asio::ip::address& a) { return a.is_loopback(); }

// Sends one small datagram, waiting a bounded time while the socket is full.
bool send_small(int fd, const void* bytes, std::size_t n, const asio::ip::udp::endpoint& to) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::sendto(fd, bytes, n, MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size())) >= 0) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return false;
}

// A completion belongs to the caller; one that throws costs its own message
// and nothing else.
void complete(const send::completion_type& completion, bool ok) noexcept {
    if (!completion) return;
    try {
        completion(ok);
    } catch (...) {
        try {
            log_printf(get_logger("qel"), log_level::error, "a UDP send completion threw");
        } catch (...) {}
    }
}

bool local_address(int fd, asio::ip::udp::endpoint& out) {
    socklen_t length = static_cast<socklen_t>(out.capacity());
    if (::getsockname(fd, out.data(), &length) != 0) return false;
    out.resize(length);
    return true;
}

}  // namespace

// A socket bound to one local interface that sends the hellos and collects the
// receiver's answers, one per receiver path.
struct send::hello_socket {
    explicit hello_socket(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    // One byte more than a hello, so that a longer datagram is told apart.
    std::uint8_t answer[udp::header_size + 1] = {};
    asio::ip::udp::endpoint from;
};

send::socket::~socket() { close(); }

void send::socket::close() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

void send::socket::set_send_buffer(int value) {
    // A refused size is not retried: the value is remembered all the same.
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    send_buffer_ = value;
}

send::send(const config_multicast_type& config) : device_(1, -50) {
    if (config.hops > 255) throw std::out_of_range("multicast hops value out of range");
    failed_ = !(open_main_socket(config.address, config.port, config.stream_id, config.subnets) && open(config.hops));
}

send::send(const config_unicast_type& config) : device_(1, -50) {
    failed_ = !(open_main_socket(config.address, config.port, config.stream_id, config.subnets) && open(0));
}

bool send::open_main_socket(const asio::ip::address& address, std::uint16_t port, std::uint32_t stream_id,
                            const std::vector<subnet_entry>& subnets) {
    port_ = port;
    destination_ = asio::ip::udp::endpoint(address, port);
    subnets_ = subnets;
    stream_id_ = stream_id;
    main_socket_ = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (main_socket_ < 0) throw std::system_error(errno, std::system_category(), "open");
    return true;
}

bool send::open(int hops) {
    bool single = destination_.address().is_multicast();
    std::vector<interface_record> interfaces;
    if (!single) {
        interfaces = get_local_interfaces(false);
        try {
            if (!subnets_.empty()) interfaces = interfaces_for_destination(interfaces, subnets_);
        } catch (const std::exception&) {
            interfaces.clear();
        }
        interfaces = interfaces_filter_by_rate(interfaces);
        // A receiver on this machine is reached through loopback.
        if (interfaces_contain_address(destination_.address(), interfaces))
            destination_ = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_);
        single = is_loopback(destination_.address());
        if (!single) {
            const interface_record loopback = interface_loopback_record();
            if (interfaces.empty() || interfaces_have_duplicate(interfaces)) {
                interface_record any;
                any.address = asio::ip::address_v4::any();
                any.netmask = asio::ip::address_v4::any();
                interfaces.assign(1, any);
            } else {
                for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
                    if (it->address == loopback.address && it->netmask == loopback.netmask) {
                        interfaces.erase(it);
                        break;
                    }
                }
            }
        }
    }
    if (main_socket_ < 0) return false;

    if (hops > 0) {
        if (destination_.address().is_v6()) {
            const int value = hops;
            ::setsockopt(main_socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof value);
        } else {
            const unsigned char value = static_cast<unsigned char>(hops);
            ::setsockopt(main_socket_, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
        }
    }
    if (single) return add_destination(main_socket_, destination_);

    std::uint8_t hello[udp::header_size];
    udp::make_hello(hello, stream_id_);
    const auto family = destination_.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    for (const interface_record& record : interfaces) {
        if (record.address.is_v6() != destination_.address().is_v6()) continue;
        auto entry = std::make_shared<hello_socket>(device_.io_context());
        asio::error_code ec;
        entry->socket.open(family, ec);
        if (ec) continue;
        bool bound = false;
        for (std::uint32_t port = first_hello_port; port <= 65535 && !bound; ++port) {
            entry->socket.bind(asio::ip::udp::endpoint(record.address, static_cast<std::uint16_t>(port)), ec);
            bound = !ec;
        }
        if (!bound) {
            entry->socket.bind(asio::ip::udp::endpoint(record.address, 0), ec);
            bound = !ec;
        }
        if (!bound) continue;
        const int fd = entry->socket.native_handle();
        const bool first = send_small(fd, hello, sizeof hello, destination_);
        const bool second = send_small(fd, hello, sizeof hello, destination_);
        if (!first && !second) continue;
        hello_sockets_.push_back(entry);
        {
            std::lock_guard lock(pending_mutex_);
            ++pending_receives_;
        }
        start_hello_receive(hello_sockets_.size() - 1);
    }
    return !hello_sockets_.empty();
}

void send::start_hello_receive(std::size_t index) {
    std::shared_ptr<hello_socket> entry = hello_sockets_[index];
    hello_socket* h = entry.get();
    h->socket.async_receive_from(asio::buffer(h->answer, sizeof h->answer), h->from,
                                 [this, index, entry](const asio::error_code& ec, std::size_t bytes) {
                                     if (ec) {
                                         // Closed: this path receives no more answers.
                                         std::lock_guard lock(pending_mutex_);
                                         if (--pending_receives_ == 0) pending_done_.notify_all();
                                         return;
                                     }
                                     std::uint8_t answer[udp::header_size];
                                     std::memcpy(answer, entry->answer, sizeof answer);
                                     // Receivers answer scrambled; a plain answer is taken as well.
                                     bool ok = false;
                                     if (bytes == udp::header_size) {
                                         ok = udp::read_stream_id(answer) == stream_id_ && answer[2] == udp::flag_hello;
                                         if (!ok) {
                                             qel::reference::unscramble_message(answer, sizeof answer, port_, 1);
                                             ok = udp::read_stream_id(answer) == stream_id_ &&
                                                  answer[2] == udp::flag_hello;
                                         }
                                     }
                                     if (ok) add_destination(entry->socket.native_handle(), entry->from);
                                     start_hello_receive(index);
                                 });
}

bool send::add_destination(int source_fd, const asio::ip::udp::endpoint& destination) {
    std::lock_guard lock(destinations_mutex_);
    asio::ip::udp::endpoint local = destination.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::udp::v6(), 0)
                                                                  : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
    if (!local_address(source_fd, local)) return false;
    for (const auto& existing : destinations_) {
        asio::ip::udp::endpoint mine = local, peer = destination;
        socklen_t length = static_cast<socklen_t>(mine.capacity());
        if (::getsockname(existing->fd(), mine.data(), &length) != 0) continue;
        mine.resize(length);
        length = static_cast<socklen_t>(peer.capacity());
        if (::getpeername(existing->fd(), peer.data(), &length) != 0) continue;
        peer.resize(length);
        if (mine.address() == local.address() && peer == destination) return true;
    }

    const int fd = ::socket(destination.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setup_error_ = errno;
        return false;
    }
    auto entry = std::make_shared<socket>(fd);
    if (!local.address().is_unspecified()) {
        const asio::ip::udp::endpoint bind_to(local.address(), 0);
        if (::bind(fd, bind_to.data(), static_cast<socklen_t>(bind_to.size())) != 0) {
            setup_error_ = errno;
            return false;
        }
    }
    // The same hop limit as the socket the path was learnt on.
    if (destination.address().is_v6()) {
        int hops = 0;
        socklen_t length = sizeof hops;
        if (::getsockopt(source_fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, &length) == 0) {
            hops = hops < 0 ? 0 : (hops > 255 ? 255 : hops);
            if (hops != 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        }
    } else {
        unsigned char ttl = 0;
        socklen_t length = sizeof ttl;
        if (::getsockopt(source_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length) == 0 && ttl != 0)
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    // Connecting a UDP socket completes at once; there is nothing to wait for.
    // It is also where a group without a route fails (no multicast route).
    if (::connect(fd, destination.data(), static_cast<socklen_t>(destination.size())) != 0) {
        setup_error_ = errno;
        return false;
    }
    destinations_.push_back(std::move(entry));
    ++destinations_version_;
    return true;
}

int send::setup_error() {
    std::lock_guard lock(destinations_mutex_);
    return setup_error_;
}

std::size_t send::destination_count() {
    std::lock_guard lock(destinations_mutex_);
    return destinations_.size();
}

bool send::enqueue(std::shared_ptr<packetize::send_message_t> message, completion_type& completion) {
    if (!started_.load(std::memory_order_acquire)) {
        std::lock_guard lock(start_mutex_);
        if (!started_.load(std::memory_order_relaxed)) {
            try {
                thread_ = qel::lib::start_thread("qel:udp-send", [this] { send_thread(); },
                                                 [this] { fail_and_drain(); });
            } catch (const std::system_error&) {
                failed_ = true;
                return false;
            }
            started_.store(true, std::memory_order_release);
        }
    }
    free_cells_.wait();
    queue_entry entry{std::move(completion), std::move(message)};
    while (!queue_.try_push(entry)) std::this_thread::yield();
    queued_.post();
    return true;
}

bool send::operator()(const std::shared_ptr<packetize::send_message_t>& message, std::pair<int, int>,
                      completion_type completion) {
    // A sender whose thread failed completes at once: the caller's failure
    // path (the connection ends) takes over.
    if (!message || failed_.load()) {
        if (message) complete(completion, false);
        return false;
    }
    if (enqueue(message, completion)) return true;
    complete(completion, false);
    return false;
}

bool send::operator()(buffer_source_t& source, std::pair<int, int>, completion_type completion) {
    const std::size_t size = source.size();
    std::uint8_t* block = size > 0 ? static_cast<std::uint8_t*>(copy_pool().acquire(size, 8)) : nullptr;
    std::size_t filled = 0;
    while (filled < size) {
        const std::size_t got = source.read(block + filled, size - filled);
        if (got == 0 || got > size - filled) break;
        filled += got;
    }
    source.end();
    if (size == 0 || filled < size || failed_.load()) {
        // Nothing to send, a source that stopped short or a failed sender: the bytes are not sent.
        copy_pool().release(block);
        complete(completion, false);
        return false;
    }
    std::shared_ptr<packetize::send_message_t> message;
    {
        std::lock_guard lock(copy_mutex_);
        const auto& messages = copy_packetize_([block, size](std::uint64_t item, std::uint64_t range) {
            return item == 0 && range == 0 ? std::pair<const void*, std::uint64_t>(block, size)
                                           : std::pair<const void*, std::uint64_t>(nullptr, 0);
        });
        message = messages.front();
    }
    completion_type releasing = [block, completion = std::move(completion)](bool ok) {
        struct release_block {
            std::uint8_t* block;
            ~release_block() { copy_pool().release(block); }
        } release{block};
        if (completion) completion(ok);
    };
    if (enqueue(std::move(message), releasing)) return true;
    complete(releasing, false);
    return false;
}

void send::send_thread() {
    std::random_device device;
    std::uint32_t seed = static_cast<std::uint32_t>(device() % 2147483647u);
    std::minstd_rand random(seed == 0 ? 1u : seed);
    batch out;
    std::uint32_t low = 0, high = 0, count = 0;
    std::uint8_t headers[udp::data_per_group][udp::header_size];
    // This thread's copy of the destinations, refreshed only when a path was
    // added: the hello handler that adds paths never waits for a whole frame.
    std::vector<std::shared_ptr<socket>> targets;
    std::uint64_t targets_version = ~std::uint64_t{0};

    for (;;) {
        queued_.wait();
        queue_entry entry = queue_.pop_posted();
        free_cells_.post();
        if (!entry.message) break;
        // Until its completion has run, the entry's message is this thread's.
        struct completes_on_exit {
            queue_entry& entry;
            bool ok = false;
            ~completes_on_exit() { complete(entry.completion, ok); }
        } completion{entry};
        qel::lib::fault_point("network.udp_send");

        {
            std::lock_guard lock(destinations_mutex_);
            if (targets_version != destinations_version_) {
                targets.assign(destinations_.begin(), destinations_.end());
                targets_version = destinations_version_;
            }
        }
        const packetize::send_message_t& message = *entry.message;
        const std::size_t n = targets.size();
        const std::uint64_t d = n == 0 ? 1 : (message.group_count < n ? message.group_count : n);
        const auto k = static_cast<std::uint32_t>((message.wire_bytes + d - 1) / (d == 0 ? 1 : d));
        if (k > high) {
            low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * 75 / 100);
            high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * 150 / 100);
            count = 0;
        } else if (k < low) {
            if (++count == 120) {
                count = 0;
                low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * 75 / 100);
                high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * 150 / 100);
            }
        } else {
            count = 0;
        }

        std::size_t next = n == 0 ? 0 : (static_cast<std::size_t>(random()) + 1) % n;
        std::uint64_t index = 0;
        for (const packetize::group_t* group = message.first_group; group != nullptr; group = group->next, ++index) {
            if (n > 0) {
                socket& target = *targets[next];
                next = (next + 1) % n;
                if (target.send_buffer() != static_cast<int>(high)) target.set_send_buffer(static_cast<int>(high));
                out.reset(target.fd());
            } else {
                out.reset(main_socket_, destination_);
            }
            for (unsigned j = 0; j < udp::data_per_group; ++j) {
                std::uint8_t flags = 0;
                if (j == 0 && index == 0) flags |= udp::flag_first;
                if (j == udp::data_per_group - 1 && group->next == nullptr) flags |= udp::flag_last;
                udp::write_header(headers[j], {sequence_++, flags, stream_id_});
                out.begin_datagram();
                out.add(headers[j], udp::header_size);
                out.add_pieces(group->datagrams[j]);
            }
            ++sequence_;  // the parity position: never sent, always counted
            out.flush();
        }
        completion.ok = true;
    }
}

void send::fail_and_drain() {
    failed_ = true;
    // Callers may still be waiting for a free cell: every queued message is
    // completed as failed until the stop entry comes.
    for (;;) {
        queued_.wait();
        queue_entry entry = queue_.pop_posted();
        free_cells_.post();
        if (!entry.message) break;
        complete(entry.completion, false);
    }
}

void send::close_main_socket() {
    if (main_socket_ >= 0) {
        ::shutdown(main_socket_, SHUT_RDWR);
        ::close(main_socket_);
        main_socket_ = -1;
    }
}

send::~send() {
    for (const auto& entry : hello_sockets_) {
        asio::post(device_.io_context(), [entry] {
            asio::error_code ec;
            entry->socket.shutdown(asio::socket_base::shutdown_both, ec);
            entry->socket.close(ec);
        });
    }
    {
        std::unique_lock lock(pending_mutex_);
        pending_done_.wait(lock, [this] { return pending_receives_ <= 0; });
    }
    if (started_.load(std::memory_order_acquire)) {
        completion_type none;
        enqueue(nullptr, none);
        thread_.join();
    }
    {
        std::lock_guard lock(destinations_mutex_);
        for (const auto& d : destinations_) d->close();
    }
    close_main_socket();
    // Whatever is still queued is completed, so that every completion runs once
    // and no message is held past the sender.
    queue_entry rest;
    while (queue_.try_pop(rest)) {
        complete(rest.completion, true);
        rest = {};
    }
    device_.stop();
}

}  // namespace QEL_multicast
