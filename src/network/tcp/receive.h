// Receiving end of the multi-connection TCP transport. It listens on one
// port, answers every accepted connection with a control chunk, connects back
// to the sender's port from each of its own usable interfaces, reads chunks
// from all connections at once, restores their order by sequence number and
// hands each complete message to a receive sink from a thread of its own.
//
// One receiver serves one sender. Its expected sequence number follows
// whoever writes to it: a sender that came before, or anyone else who reaches
// the port, can move it so that a later sender's chunks all read as
// duplicates, and the protocol has no way to recover from that. Open one
// receiver per stream request, on a fresh port, naming the sender's address:
// a connection carries nothing else that tells the sender from a stranger, so
// a program at that address (on the sender's machine, or behind the same NAT)
// can still write chunks into the stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "lib/net_interfaces.h"
#include "network/buffer_item_header.h"
#include "network/io_device.h"
#include "network/receive_sink.h"

namespace QEL_tcp {

class receive {
  public:
    struct config_type {
        std::uint16_t port = 0;  // 0 lets the system choose
        // Allowed local subnets; empty means no restriction.
        std::vector<subnet_entry> subnets;
        // The address the sender's connections come from: any other peer is
        // closed as soon as it is accepted, before it is answered or connected
        // back to. A loopback address stands for every loopback peer (a sender
        // on this machine connects from 127.0.0.1). Unset: anyone.
        std::optional<asio::ip::address> sender;
    };

    // With this many chunks waiting, a message completed now is dropped.
    static constexpr std::size_t overload_chunks = 64;

    struct recv_packet_t {
        static constexpr std::uint32_t capacity = 65024;
        // Left unfilled: reads overwrite what is used.
        recv_packet_t() {}
        std::uint8_t data[capacity];
    };

    receive(const config_type& config, QEL_multicast::buffer_destination_t* sink);
    ~receive();
    receive(const receive&) = delete;
    receive& operator=(const receive&) = delete;

    // True when binding or listening on the port failed.
    bool failed() const { return failed_; }
    // The listening port; 0 when set-up failed.
    std::uint16_t local_endpoint() const;

  private:
    using packet_ptr = std::shared_ptr<recv_packet_t>;
    struct connection;
    using connection_ptr = std::shared_ptr<connection>;

    // One entry of the delivery queue: a chunk inside a packet (several
    // chunks of one read share their packet), the end request, or a gap left
    // by chunks that will never come.
    struct queued_chunk {
        enum kind_type : std::uint8_t { chunk, gap, end };
        packet_ptr packet;
        std::uint32_t offset = 0;
        kind_type kind = chunk;
    };

    // A connection whose next chunk is not yet due, with the bytes it holds.
    struct parked_entry {
        connection_ptr owner;
        packet_ptr packet;
        std::uint32_t start = 0;
        std::uint32_t held = 0;
        std::uint16_t sequence = 0;
    };

    void start(const config_type& config);
    void start_accept();
    bool from_sender(const asio::ip::address& peer) const;
    void on_accept(const std::error_code& error, asio::ip::tcp::socket socket);
    connection_ptr make_connection(asio::ip::tcp::socket socket);
    void connect_back(const connection_ptr& accepted, const asio::ip::tcp::endpoint& peer,
                      const asio::ip::tcp::endpoint& local);
    void start_connection(const connection_ptr& owner);
    void process(const connection_ptr& owner, packet_ptr packet, std::uint32_t start, std::uint32_t held);
    void watch_parked(const connection_ptr& owner);
    void drop(const connection_ptr& owner) noexcept;
    // Runs a handler body; anything it throws (memory) costs that connection only.
    template <class Body>
    void guarded(const connection_ptr& owner, Body&& body) noexcept {
        try {
            body();
        } catch (...) {
            drop(owner);
        }
    }
    void resume(parked_entry entry);
    bool take_stalled_locked(parked_entry& taken);
    void delivery_thread();
    packet_ptr new_packet();

    std::unique_ptr<QEL_multicast::details::device::instance> device_;
    // Every connection handler runs here, so that one connection can take up
    // the chunk another one parked without handing it across threads.
    std::optional<asio::strand<asio::io_context::executor_type>> strand_;
    bool failed_ = true;
    std::atomic<bool> stopping_{false};
    std::uint16_t port_ = 0;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::vector<interface_record> interfaces_;
    std::optional<asio::ip::address> sender_;
    QEL_multicast::buffer_destination_t* sink_;
    bool counted_user_ = false;

    std::mutex mutex_;
    std::condition_variable condition_;
    std::uint16_t expected_ = 0;
    std::deque<queued_chunk> queue_;
    // The delivery thread ended by a failure: nothing empties the queue.
    bool delivery_ended_ = false;
    std::atomic<std::size_t> queue_size_{0};
    std::vector<parked_entry> parked_;
    // Connections that may still bring the expected chunk: reading, parked,
    // or being set up.
    std::size_t live_ = 0;

    std::thread delivery_;
};

}  // namespace QEL_tcp
