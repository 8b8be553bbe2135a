#include "network/tcp/receive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "lib/recycle_pool.h"
#include "lib/threads.h"
#include "lib/trace.h"
#include "network/tcp/chunk.h"
#include "network/tcp/socket_io.h"

namespace QEL_tcp {

namespace {

// Receive packets of every receiver, with their shared-pointer control blocks.
Processing::QEL::Plugins::Lib::memory::allocator<receive::recv_packet_t> packet_allocator;

void set_int_option(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

struct receive::connection {
    explicit connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}

    asio::ip::tcp::socket socket;
    // Both under the receiver's lock.
    bool parked = false;
    bool dropped = false;
};

receive::receive(const config_type& config, QEL_multicast::buffer_destination_t* sink) : sink_(sink) {
    try {
        start(config);
    } catch (...) {
        failed_ = true;
    }
}

void receive::start(const config_type& config) {
    device_ = std::make_unique<QEL_multicast::details::device::instance>(2, 0);
    strand_.emplace(device_->io_context().get_executor());
    packet_allocator.pool()->user_count.fetch_add(1, std::memory_order_relaxed);
    counted_user_ = true;

    sender_ = config.sender;
    interfaces_ = tcp_details::usable_interfaces(config.subnets);
    if (interfaces_.empty() || interfaces_have_duplicate(interfaces_)) {
        interfaces_ = {tcp_details::unspecified_interface_record()};
    }

    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(device_->io_context());
    std::error_code error;
    acceptor_->open(asio::ip::tcp::v4(), error);
    if (error) return;
    acceptor_->set_option(asio::socket_base::reuse_address(false), error);
    acceptor_->bind({asio::ip::address_v4::any(), config.port}, error);
    if (error) return;
    acceptor_->listen(128, error);
    if (error) return;
    const asio::ip::tcp::endpoint local = acceptor_->local_endpoint(error);
    if (error) throw std::system_error(error, "local_endpoint");
    port_ = local.port();

    if (!sink_) return;
    start_accept();
    // Should delivery ever fail, the receiver stops taking chunks: its
    // connections are dropped as they bring the next one, which the sender
    // sees as a lost transport, rather than a queue that nobody empties.
    delivery_ = qel::lib::start_thread("qel:tcp", [this] { delivery_thread(); }, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        delivery_ended_ = true;
        queue_.clear();
        queue_size_.store(0, std::memory_order_relaxed);
    });
    failed_ = false;
}

receive::~receive() {
    stopping_.store(true, std::memory_order_release);
    if (device_) device_->stop();
    if (delivery_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({nullptr, 0, queued_chunk::end});
            queue_size_.fetch_add(1, std::memory_order_relaxed);
        }
        condition_.notify_all();
        delivery_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parked_.clear();
        queue_.clear();
    }
    acceptor_.reset();
    strand_.reset();
    // Pending accepts, connects and reads go with the context, unrun.
    device_.reset();
    if (counted_user_ && packet_allocator.pool()->user_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        packet_allocator.pool()->drain();
    }
}

std::uint16_t receive::local_endpoint() const { return failed_ ? 0 : port_; }

receive::packet_ptr receive::new_packet() { return std::allocate_shared<recv_packet_t>(packet_allocator); }

receive::connection_ptr receive::make_connection(asio::ip::tcp::socket socket) {
    auto owner = std::make_shared<connection>(std::move(socket));
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_;
    return owner;
}

void receive::start_accept() {
    acceptor_->async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
        try {
            on_accept(error, std::move(socket));
        } catch (...) {
            // Out of memory: accepting ends, as after an accept error.
        }
    });
}

void receive::on_accept(const std::error_code& error, asio::ip::tcp::socket socket) {
    // An accept error ends accepting.
    if (error) return;
    std::error_code e1, e2;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(e1);
    const asio::ip::tcp::endpoint local = socket.local_endpoint(e2);
    start_accept();
    // A connection that is gone before it could be looked at costs nothing
    // further, and the next one is still accepted.
    if (e1 || e2) return;
    if (!from_sender(peer.address())) {
        // Unanswered, so a stranger learns nothing of the stream, and never
        // connected back to, so this receiver reaches out to nobody else.
        std::error_code ignored;
        socket.close(ignored);
        return;
    }

    // The sender connects as soon as it has the stream, before it has anything to send.
    qel::receive_sink::reached(*sink_);
    connection_ptr accepted = make_connection(std::move(socket));
    guarded(accepted, [&] { connect_back(accepted, peer, local); });
}

bool receive::from_sender(const asio::ip::address& peer) const {
    if (!sender_) return true;
    if (tcp_details::is_loopback_address(*sender_)) return tcp_details::is_loopback_address(peer);
    return peer == *sender_;
}

void receive::connect_back(const connection_ptr& accepted, const asio::ip::tcp::endpoint& peer,
                           const asio::ip::tcp::endpoint& local) {
    iovec range{const_cast<std::uint8_t*>(tcp_details::control_chunk), tcp_details::chunk_header_size};
    if (!tcp_details::send_all(accepted->socket.native_handle(), &range, 1, &stopping_)) {
        drop(accepted);
        return;
    }

    std::vector<interface_record> targets;
    if (tcp_details::is_loopback_address(peer.address()) || tcp_details::is_loopback_address(local.address())) {
        targets = {interface_loopback_record()};
    } else {
        targets = interfaces_;
    }
    for (const interface_record& record : targets) {
        asio::ip::tcp::socket back(device_->io_context());
        std::error_code error_back;
        back.open(record.address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), error_back);
        if (error_back) continue;
        back.bind({record.address, 0}, error_back);
        if (error_back) continue;
        connection_ptr owner = make_connection(std::move(back));
        guarded(owner, [&] {
            owner->socket.async_connect(peer, asio::bind_executor(*strand_, [this, owner](const std::error_code& e) {
                                            if (e) {
                                                drop(owner);
                                            } else {
                                                guarded(owner, [&] { start_connection(owner); });
                                            }
                                        }));
        });
    }

    if (interfaces_contain_address(local.address(), targets)) {
        asio::post(*strand_, [this, accepted] { guarded(accepted, [&] { start_connection(accepted); }); });
    } else {
        // It arrived on an address this receiver does not use.
        drop(accepted);
    }
}

void receive::start_connection(const connection_ptr& owner) {
    const int fd = owner->socket.native_handle();
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1048576);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
    process(owner, new_packet(), 0, 0);
}

void receive::resume(parked_entry entry) {
    // Inline when already on the strand: handing each chunk of a stream that
    // alternates between connections through the io queue costs more than
    // the chunk itself.
    asio::dispatch(*strand_, [this, entry = std::move(entry)]() mutable {
        guarded(entry.owner, [&] { process(entry.owner, std::move(entry.packet), entry.start, entry.held); });
    });
}

void receive::process(const connection_ptr& owner, packet_ptr packet, std::uint32_t start, std::uint32_t held) {
    // One wake-up of the delivery thread for all messages a read completed.
    struct wake_once {
        std::condition_variable& condition;
        bool pending = false;
        ~wake_once() {
            if (pending) condition.notify_one();
        }
    } wake{condition_};
    for (;;) {
        const std::uint32_t available = held - start;
        if (available < tcp_details::chunk_header_size) break;
        const auto header = tcp_details::read_header(packet->data + start);
        if (header.length < tcp_details::chunk_header_size || header.length > tcp_details::max_chunk_size) {
            // Only a faulty peer writes this; nothing after it can be framed.
            drop(owner);
            return;
        }
        if (available < header.length) break;
        if (header.flags & tcp_details::chunk_control) {
            start += header.length;
            continue;
        }

        parked_entry taken;
        bool have_taken = false;
        bool parked_now = false;
        bool protocol_error = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (owner->dropped) return;
            if (delivery_ended_) {
                protocol_error = true;
            } else if (header.sequence != expected_) {
                const auto distance = static_cast<std::uint16_t>(header.sequence - expected_);
                const bool duplicate =
                    distance >= 32768 || std::any_of(parked_.begin(), parked_.end(), [&](const parked_entry& p) {
                        return p.sequence == header.sequence;
                    });
                if (duplicate) {
                    protocol_error = true;
                } else {
                    // Not read again until its chunk is due.
                    parked_.push_back({owner, packet, start, held, header.sequence});
                    owner->parked = true;
                    parked_now = true;
                    have_taken = take_stalled_locked(taken);
                }
            } else {
                queue_.push_back({packet, start, queued_chunk::chunk});
                queue_size_.fetch_add(1, std::memory_order_relaxed);
                ++expected_;
                auto next = std::find_if(parked_.begin(), parked_.end(),
                                         [this](const parked_entry& p) { return p.sequence == expected_; });
                if (next != parked_.end()) {
                    taken = std::move(*next);
                    parked_.erase(next);
                    taken.owner->parked = false;
                    have_taken = true;
                }
            }
        }
        if (protocol_error) {
            drop(owner);
            return;
        }
        if (parked_now) {
            watch_parked(owner);
            if (have_taken) {
                wake.pending = true;
                resume(std::move(taken));
            }
            return;
        }
        if (header.flags & tcp_details::chunk_last) wake.pending = true;
        if (have_taken) resume(std::move(taken));
        start += header.length;
    }

    // Earlier chunks of this packet may still wait for delivery, and each
    // holds the whole packet: reading on behind them keeps a peer that sends
    // tiny chunks one at a time from pinning a packet per chunk. Only when the
    // unfinished chunk might not fit any more does it move to a packet of its own.
    if (start > 0 && recv_packet_t::capacity - start < tcp_details::max_chunk_size) {
        const std::uint32_t rest = held - start;
        packet_ptr fresh = new_packet();
        std::memcpy(fresh->data, packet->data + start, rest);
        packet = std::move(fresh);
        start = 0;
        held = rest;
    }
    recv_packet_t* raw = packet.get();
    owner->socket.async_read_some(
        asio::buffer(raw->data + held, recv_packet_t::capacity - held),
        asio::bind_executor(*strand_, [this, owner, packet = std::move(packet), start, held](
                                          const std::error_code& error, std::size_t n) mutable {
            if (error) {
                // A partly received chunk goes with the connection; the
                // sender writes chunks that failed again elsewhere.
                drop(owner);
                return;
            }
            guarded(owner, [&] { process(owner, std::move(packet), start, held + static_cast<std::uint32_t>(n)); });
        }));
}

void receive::watch_parked(const connection_ptr& owner) {
    // A parked connection is not read; this notices when it ends, so that its
    // parked chunk goes with it.
    owner->socket.async_wait(
        asio::socket_base::wait_read, asio::bind_executor(*strand_, [this, owner](const std::error_code& error) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!owner->parked || owner->dropped) return;
            }
            if (error) {
                drop(owner);
                return;
            }
            char byte = 0;
            const ssize_t n = ::recv(owner->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop(owner);
            // Bytes waiting: the connection lives; its end shows once it is read again.
        }));
}

void receive::drop(const connection_ptr& owner) noexcept {
    parked_entry taken;
    bool have_taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner->dropped) return;
        owner->dropped = true;
        owner->parked = false;
        --live_;
        std::erase_if(parked_, [&](const parked_entry& p) { return p.owner == owner; });
        try {
            have_taken = take_stalled_locked(taken);
        } catch (...) {
            // No room for the gap: the stall is resolved by the next drop.
        }
    }
    std::error_code ignored;
    owner->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    owner->socket.close(ignored);
    if (have_taken) {
        condition_.notify_one();
        try {
            resume(std::move(taken));
        } catch (...) {
            // The connection that was to go on is lost as well.
            drop(taken.owner);
        }
    }
}

bool receive::take_stalled_locked(parked_entry& taken) {
    // Stalled: every connection that could bring the expected chunk waits
    // behind a later one, so the expected chunk was lost with a connection.
    // Skip to the nearest parked chunk; the message that lost a chunk is
    // dropped by the delivery thread at the gap.
    if (parked_.empty() || parked_.size() < live_) return false;
    auto nearest =
        std::min_element(parked_.begin(), parked_.end(), [this](const parked_entry& a, const parked_entry& b) {
            return static_cast<std::uint16_t>(a.sequence - expected_) <
                   static_cast<std::uint16_t>(b.sequence - expected_);
        });
    queue_.push_back({nullptr, 0, queued_chunk::gap});
    queue_size_.fetch_add(1, std::memory_order_relaxed);
    expected_ = nearest->sequence;
    taken = std::move(*nearest);
    parked_.erase(nearest);
    taken.owner->parked = false;
    return true;
}

void receive::delivery_thread() {
    std::deque<queued_chunk> own;
    std::vector<queued_chunk> message;
    std::size_t total = 0;
    // A message has begun and not been given up. Chunks without data are not
    // kept, so the message may be open with nothing held.
    bool open = false;

    const auto deliver = [this, &message, &total] {
        if (queue_size_.load(std::memory_order_relaxed) >= overload_chunks) {
            trace("qel:tcp", "Cannot keep up with incoming stream. Message dropped.");
            return;
        }
        qel::receive_sink::deliver(*sink_, total, [&message](auto&& feed) {
            for (const queued_chunk& chunk : message) {
                const std::uint8_t* bytes = chunk.packet->data + chunk.offset;
                const std::size_t length = tcp_details::read_header(bytes).length - tcp_details::chunk_header_size;
                if (!feed(bytes + tcp_details::chunk_header_size, length)) return false;
            }
            return true;
        });
    };

    for (;;) {
        tcp_details::spin_until([this] { return queue_size_.load(std::memory_order_acquire) != 0; });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait(lock, [this] { return !queue_.empty(); });
            own.swap(queue_);
            queue_size_.store(0, std::memory_order_relaxed);
        }
        for (queued_chunk& entry : own) {
            if (entry.kind == queued_chunk::end) return;
            if (entry.kind == queued_chunk::gap) {
                message.clear();
                total = 0;
                open = false;
                continue;
            }
            const auto header = tcp_details::read_header(entry.packet->data + entry.offset);
            if (header.flags & tcp_details::chunk_first) {
                // A message that never ended is given up.
                message.clear();
                total = 0;
                open = true;
            } else if (!open) {
                // The rest of a message whose start was lost.
                continue;
            }
            total += header.length - tcp_details::chunk_header_size;
            try {
                // An empty chunk adds nothing to the cap: kept, a peer could
                // grow the message without end.
                if (header.length > tcp_details::chunk_header_size) message.push_back(std::move(entry));
            } catch (...) {
                // No memory for this message: its remaining chunks fall
                // through as the rest of a lost message.
                message.clear();
                total = 0;
                open = false;
                continue;
            }
            // Past the largest message there is, no last chunk can make it whole.
            if (total > qel::reference::max_message_size) {
                message.clear();
                total = 0;
                open = false;
                continue;
            }
            if (header.flags & tcp_details::chunk_last) {
                try {
                    deliver();
                } catch (...) {
                    // A throwing trace handler costs this message only.
                }
                message.clear();
                total = 0;
                open = false;
            }
        }
        own.clear();
    }
}

}  // namespace QEL_tcp
