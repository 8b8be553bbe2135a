// The sender: sockets and paths, the hello exchange, the message queue and
// the send thread that turns each message into one sendmmsg per group.
#include "network/udp/udp_send.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <system_error>
#include <type_traits>

#include <asio/post.hpp>

#include "lib/clock.h"
#include "lib/fault_point.h"
#include "lib/logger.h"
#include "lib/threads.h"
#include "network/scramble.h"
#include "network/udp/udp_paths.h"
#include "network/udp/udp_probe.h"
#include "network/udp/udp_stamp.h"

namespace QEL_multicast {

namespace {

constexpr std::uint16_t first_hello_port = 7960;
constexpr std::int64_t probe_interval_ns = details::path_probes::interval_ns;
// Every so many probe intervals while messages flow, each hello socket greets
// the receiver's address again (once a second).
constexpr std::uint64_t greet_every_ticks = 4;
// The longest the destructor waits for the io thread's handlers to see their
// sockets closed; they only ever take moments, so this is never reached
// unless one is stuck, and the io thread is stopped then all the same.
constexpr auto longest_pending_wait = std::chrono::seconds(5);
// The longest a change of paths holds messages back. A caller blocks once four
// messages wait; at 60 frames/s that is after 67 ms, and the connection that
// calls closes when its own queue fills: what is under way on a path slower
// than this by more is partly overtaken.
constexpr std::int64_t longest_settle_ns = 100'000'000;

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

// A receiver's answer to a hello of this stream. Receivers answer scrambled;
// a plain answer is taken as well.
bool is_answer(const std::uint8_t* bytes, std::size_t length, std::uint32_t stream_id, std::uint16_t port) {
    if (length != udp::header_size) return false;
    std::uint8_t answer[udp::header_size];
    std::memcpy(answer, bytes, sizeof answer);
    if (udp::read_stream_id(answer) == stream_id && answer[2] == udp::flag_hello) return true;
    qel::reference::unscramble_message(answer, sizeof answer, port, 1);
    return udp::read_stream_id(answer) == stream_id && answer[2] == udp::flag_hello;
}

std::int64_t nanoseconds_between(const timespec& from, const timespec& to) {
    return (static_cast<std::int64_t>(to.tv_sec) - from.tv_sec) * 1'000'000'000 + (to.tv_nsec - from.tv_nsec);
}

}  // namespace

// A socket bound to one local interface that sends the hellos and collects the
// receiver's answers, one per receiver path.
struct send::hello_socket {
    explicit hello_socket(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    // The address it is bound to (unspecified: any): the local end of its paths.
    asio::ip::address local;
    // One byte more than a hello, so that a longer datagram is told apart.
    std::uint8_t answer[udp::header_size + 1] = {};
    asio::ip::udp::endpoint from;
    // When its last hello left (the monotonic clock).
    std::int64_t sent_ns = 0;
};

// A path's prober's socket (its states are udp_probe.h's). It is connected to
// the path's receiver address, so of the answers the receiver sends from each
// of its sockets only the one that came back along this path gets in. The
// hello's departure is read on the wall clock, as the kernel stamps arrivals.
struct send::probe {
    explicit probe(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    timespec sent_wall{};
};

struct send::path {
    asio::ip::address local;
    asio::ip::udp::endpoint remote;
    std::shared_ptr<socket> data;
    std::shared_ptr<probe> prober;
};

// The probers' timing, and their requests carried out by the sender.
struct send::path_probers final : details::path_probes_owner {
    explicit path_probers(send& owner) : sender(owner) {}
    bool say_hello(std::size_t path) override { return sender.say_hello(path); }
    void removing(std::size_t path) override { sender.removing(path); }

    send& sender;
    details::path_probes probes{*this};
};

static_assert(std::is_same_v<details::path_choice::duration, std::chrono::microseconds>,
              "the sender's header holds round trips as the path choice measures them");

send::pending_token::pending_token(std::shared_ptr<pending_count> count) : count_(std::move(count)) {
    std::lock_guard lock(count_->mutex);
    ++count_->count;
}

send::pending_token::~pending_token() {
    std::lock_guard lock(count_->mutex);
    if (--count_->count == 0) count_->done.notify_all();
}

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

send::send(const config_multicast_type& config) : device_(1, -50), probers_(std::make_unique<path_probers>(*this)) {
    if (config.hops > 255) throw std::out_of_range("multicast hops value out of range");
    failed_ = !(open_main_socket(config.address, config.port, config.stream_id, config.subnets) && open(config.hops));
}

send::send(const config_unicast_type& config) : device_(1, -50), probers_(std::make_unique<path_probers>(*this)) {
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
    if (single) {
        // One path, used at once; the io thread has nothing to do.
        asio::ip::udp::endpoint local = destination_.address().is_v6()
                                            ? asio::ip::udp::endpoint(asio::ip::udp::v6(), 0)
                                            : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
        if (!local_address(main_socket_, local)) return false;
        const int fd = connected_socket(local.address(), destination_, main_socket_, 0);
        if (fd < 0) return false;
        std::lock_guard lock(destinations_mutex_);
        published_.in_use.push_back(std::make_shared<socket>(fd));
        published_.known = 1;
        ++published_.version;
        return true;
    }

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
        entry->local = record.address;
        const int fd = entry->socket.native_handle();
        entry->sent_ns = monotonic_now_ns();
        const bool first = send_small(fd, hello, sizeof hello, destination_);
        const bool second = send_small(fd, hello, sizeof hello, destination_);
        if (!first && !second) continue;
        hello_sockets_.push_back(entry);
    }
    if (hello_sockets_.empty()) return false;
    // Armed only now that the list is whole: an answer that came meanwhile
    // waits in its socket.
    for (const auto& entry : hello_sockets_) start_hello_receive(entry, pending_hold());
    probe_timer_ = std::make_unique<asio::steady_timer>(device_.io_context());
    wait_probe_timer(pending_hold());
    return true;
}

int send::connected_socket(const asio::ip::address& local, const asio::ip::udp::endpoint& destination,
                           int hops_from, int extra_flags) {
    const int domain = destination.address().is_v6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC | extra_flags, 0);
    if (fd < 0) {
        setup_error_ = errno;
        return -1;
    }
    const asio::ip::udp::endpoint bind_to(local, 0);
    bool ok = local.is_unspecified() || ::bind(fd, bind_to.data(), static_cast<socklen_t>(bind_to.size())) == 0;
    // The same hop limit as the socket the path was learnt on.
    if (ok && hops_from >= 0) {
        if (destination.address().is_v6()) {
            int hops = 0;
            socklen_t length = sizeof hops;
            if (::getsockopt(hops_from, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, &length) == 0) {
                hops = hops < 0 ? 0 : (hops > 255 ? 255 : hops);
                if (hops != 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            }
        } else {
            unsigned char ttl = 0;
            socklen_t length = sizeof ttl;
            if (::getsockopt(hops_from, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length) == 0 && ttl != 0)
                ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        }
    }
    // Connecting a UDP socket completes at once; there is nothing to wait for.
    // It is also where a group without a route fails (no multicast route).
    ok = ok && ::connect(fd, destination.data(), static_cast<socklen_t>(destination.size())) == 0;
    if (!ok) {
        setup_error_ = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

void send::start_hello_receive(std::shared_ptr<hello_socket> entry, hold token) {
    hello_socket* h = entry.get();
    h->socket.async_receive_from(asio::buffer(h->answer, sizeof h->answer), h->from,
                                 [this, entry = std::move(entry), token = std::move(token)](
                                     const asio::error_code& ec, std::size_t bytes) mutable {
                                     // Closed: this socket receives no more answers.
                                     if (ec || stopping_.load()) return;
                                     if (is_answer(entry->answer, bytes, stream_id_, port_) &&
                                         answer_offered(entry->from))
                                         take_answer(*entry);
                                     start_hello_receive(std::move(entry), std::move(token));
                                 });
}

void send::take_answer(hello_socket& entry) {
    if (first_answer_ == details::path_choice::duration::zero()) {
        // The main socket's round trip: the hello went along its path, and the
        // first answer came back along the fastest path there is.
        const auto taken = std::chrono::nanoseconds(monotonic_now_ns() - entry.sent_ns);
        first_answer_ = std::max(details::path_choice::duration(1),
                                 std::chrono::duration_cast<details::path_choice::duration>(taken));
        publish();
    }
    add_path(entry.local, entry.from);
}

void send::add_path(const asio::ip::address& local, const asio::ip::udp::endpoint& remote) {
    for (const path& p : paths_)
        if (p.local == local && p.remote == remote) return;
    if (!probers_->probes.room_for(local)) return;
    const int data_fd = connected_socket(local, remote, -1, 0);
    if (data_fd < 0) return;
    path entry{local, remote, std::make_shared<socket>(data_fd), std::make_shared<probe>(device_.io_context())};
    // A path that cannot be measured is not added: it would never be used.
    const int probe_fd = connected_socket(local, remote, -1, SOCK_NONBLOCK);
    if (probe_fd < 0) return;
    if (!udp::enable_arrival_stamps(probe_fd)) {
        setup_error_ = errno;
        ::close(probe_fd);
        return;
    }
    asio::error_code ec;
    entry.prober->socket.assign(remote.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), probe_fd, ec);
    if (ec) {
        ::close(probe_fd);
        return;
    }
    const std::size_t number = probers_->probes.add(local);
    assert(number == paths_.size() && "a path's number is its place in both lists");
    paths_.push_back(entry);
    start_probe_receive(entry.prober, pending_hold());
    // Counted before its first hello leaves: whoever gets the hello sees the path.
    publish();
    probers_->probes.hello(number, monotonic_now_ns());
}

void send::removing(std::size_t index) {
    assert(index < paths_.size() && "a path the io thread knows");
    const std::shared_ptr<probe> prober = paths_[index].prober;
    paths_.erase(paths_.begin() + static_cast<std::ptrdiff_t>(index));
    asio::error_code ec;
    prober->socket.close(ec);
}

std::size_t send::path_of(const probe& entry) const {
    for (std::size_t i = 0; i < paths_.size(); ++i)
        if (paths_[i].prober.get() == &entry) return i;
    return paths_.size();
}

bool send::answer_offered(const asio::ip::udp::endpoint& from) const {
    // The receiver answers from the sockets of the port it asked the stream
    // on, whichever of its addresses; another port is not the receiver's.
    if (from.port() != port_) return false;
    if (subnets_.empty() || from.address() == destination_.address()) return true;
    for (const subnet_entry& subnet : subnets_) {
        interface_record record;
        record.address = subnet.address;
        record.netmask = subnet.netmask;
        try {
            if (interface_subnet_contains(record, from.address())) return true;
        } catch (const std::exception&) {
            // An address of another family lies in no subnet.
        }
    }
    return false;
}

void send::start_probe_receive(std::shared_ptr<probe> entry, hold token) {
    probe* p = entry.get();
    p->socket.async_wait(asio::socket_base::wait_read, [this, entry = std::move(entry), token = std::move(token)](
                                                           const asio::error_code& ec) mutable {
        // Closed: the path was removed, or the sender ends.
        if (ec || stopping_.load()) return;
        take_probe_answers(*entry);
        start_probe_receive(std::move(entry), std::move(token));
    });
}

void send::take_probe_answers(probe& entry) {
    const std::size_t index = path_of(entry);
    if (index == paths_.size()) return;  // removed while its answer waited
    bool changed = false;
    // Bounded: whatever is left wakes the wait again.
    for (int round = 0; round < 16; ++round) {
        std::uint8_t answer[udp::header_size + 1];
        alignas(cmsghdr) char control[udp::stamp_control_size];
        iovec vector{answer, sizeof answer};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(entry.socket.native_handle(), &header, MSG_DONTWAIT);
        if (got < 0) {
            // A refusal from the receiver's machine is reported once and cleared: read on.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            break;
        }
        timespec arrived{};
        if (!udp::arrival_stamp(header, arrived)) ::clock_gettime(CLOCK_REALTIME, &arrived);
        if (!is_answer(answer, static_cast<std::size_t>(got), stream_id_, port_)) continue;
        // The wall clock may have been set meanwhile: a negative time is no sample.
        const std::int64_t taken = nanoseconds_between(entry.sent_wall, arrived);
        std::optional<details::path_choice::duration> round_trip;
        if (taken >= 0)
            round_trip = std::chrono::duration_cast<details::path_choice::duration>(
                std::chrono::nanoseconds(std::min(taken, details::path_probes::answer_deadline_ns)));
        changed = probers_->probes.answered(index, round_trip) || changed;
    }
    if (changed) publish();
}

bool send::say_hello(std::size_t path) {
    assert(path < paths_.size() && "a path the io thread knows");
    probe& entry = *paths_[path].prober;
    std::uint8_t hello[udp::header_size];
    udp::make_hello(hello, stream_id_);
    ::clock_gettime(CLOCK_REALTIME, &entry.sent_wall);
    // A full socket is not waited for: the next interval tries again.
    return ::send(entry.socket.native_handle(), hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof hello);
}

void send::wait_probe_timer(hold token) {
    probe_timer_->expires_after(std::chrono::nanoseconds(probe_interval_ns));
    probe_timer_->async_wait([this, token = std::move(token)](const asio::error_code& ec) mutable {
        if (ec || stopping_.load()) return;
        probe_tick();
        wait_probe_timer(std::move(token));
    });
}

void send::probe_tick() {
    const std::int64_t now = monotonic_now_ns();
    const std::int64_t queued = last_queued_ns_.load();
    const bool flowing = queued != 0 && now - queued < probe_interval_ns;
    const bool changed = probers_->probes.tick(now, flowing);
    if (flowing && ++ticks_ % greet_every_ticks == 0) greet();
    if (changed) publish();
}

void send::greet() {
    std::uint8_t hello[udp::header_size];
    udp::make_hello(hello, stream_id_);
    const std::int64_t now = monotonic_now_ns();
    for (const auto& entry : hello_sockets_) {
        entry->sent_ns = now;
        // A full socket is not waited for: the next greeting tries again.
        ::sendto(entry->socket.native_handle(), hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL, destination_.data(),
                 static_cast<socklen_t>(destination_.size()));
    }
}

void send::publish() {
    std::vector<std::shared_ptr<socket>> in_use;
    details::path_choice::duration round_trip{0};
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (!probers_->probes.choice().in_use(i)) continue;
        in_use.push_back(paths_[i].data);
        round_trip = std::max(round_trip, probers_->probes.choice().answered_round_trip(i));
    }
    if (in_use.empty()) round_trip = first_answer_;
    {
        std::lock_guard lock(destinations_mutex_);
        published_.in_use.swap(in_use);
        published_.round_trip = round_trip;
        published_.known = paths_.size();
        ++published_.version;
    }
    // The list replaced goes here, with no lock held: a removed path's socket
    // may close with it.
}

void send::settle_until(std::int64_t deadline_ns) {
    std::unique_lock lock(settle_mutex_);
    for (;;) {
        const std::int64_t now = monotonic_now_ns();
        if (stopping_.load() || now >= deadline_ns) return;
        settle_wake_.wait_for(lock, std::chrono::nanoseconds(deadline_ns - now));
    }
}

int send::setup_error() { return setup_error_.load(); }

std::size_t send::destination_count() {
    std::lock_guard lock(destinations_mutex_);
    return published_.known;
}

std::size_t send::paths_in_use() {
    std::lock_guard lock(destinations_mutex_);
    return published_.in_use.size();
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
    if (message) last_queued_ns_.store(monotonic_now_ns());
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
    // This thread's copy of the paths in use, refreshed only when they
    // changed: the io thread that changes them never waits for a whole frame.
    std::vector<std::shared_ptr<socket>> targets;
    details::path_choice::duration targets_round_trip{0};
    std::uint64_t targets_version = ~std::uint64_t{0};
    // When the last message went out (the monotonic clock, 0: none yet).
    std::int64_t last_sent_ns = 0;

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

        std::int64_t settle_ns = 0;
        {
            // The copy is made under the lock; the list it replaces goes after it,
            // as a removed path's socket may close with it.
            std::vector<std::shared_ptr<socket>> fresh;
            bool changed = false;
            details::path_choice::duration after{0};
            {
                std::lock_guard lock(destinations_mutex_);
                if (targets_version != published_.version) {
                    fresh = published_.in_use;
                    after = published_.round_trip;
                    targets_version = published_.version;
                    changed = true;
                }
            }
            if (changed) {
                targets.swap(fresh);
                // Faster paths now: what is under way on the slower ones arrives first. A
                // message takes longer than a hello, and a slow path's delay varies more:
                // a quarter more, and the bound, are the margin.
                if (targets_round_trip > after)
                    settle_ns = std::min(longest_settle_ns,
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             (targets_round_trip - after) * 5 / 4 + details::path_choice::bound)
                                             .count());
                targets_round_trip = after;
            }
        }
        if (settle_ns > 0 && last_sent_ns != 0) settle_until(last_sent_ns + settle_ns);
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
        last_sent_ns = monotonic_now_ns();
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
    stopping_.store(true);
    {
        std::lock_guard lock(settle_mutex_);
        settle_wake_.notify_all();
    }
    // The sockets the io thread waits on are its own to close: it ends its
    // waits, and the timer.
    asio::post(device_.io_context(), [this] {
        asio::error_code ec;
        for (const auto& entry : hello_sockets_) {
            entry->socket.shutdown(asio::socket_base::shutdown_both, ec);
            entry->socket.close(ec);
        }
        for (const path& p : paths_) p.prober->socket.close(ec);
        if (probe_timer_) probe_timer_->cancel();
    });
    {
        std::unique_lock lock(pending_->mutex);
        if (!pending_->done.wait_for(lock, longest_pending_wait, [this] { return pending_->count <= 0; }))
            log_printf(get_logger("qel"), log_level::error, "the UDP sender's io thread did not end its waits in time");
    }
    // No handler runs after this; those never run hold only what they own.
    device_.stop();
    if (started_.load(std::memory_order_acquire)) {
        completion_type none;
        enqueue(nullptr, none);
        thread_.join();
    }
    close_main_socket();
    // Whatever is still queued is completed, so that every completion runs once
    // and no message is held past the sender.
    queue_entry rest;
    while (queue_.try_pop(rest)) {
        complete(rest.completion, true);
        rest = {};
    }
}

}  // namespace QEL_multicast
