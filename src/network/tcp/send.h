// Sending end of the multi-connection TCP transport: the messages of one
// stream go to one receiver as chunks spread over several TCP connections,
// each chunk carrying a sender-wide sequence number from which the receiver
// restores the order.
//
// Connections come from both directions: this end connects (bound to the port
// of its own listening socket) from the address the receiver reached this
// machine at, or failing that from each usable local interface, and accepts
// the connections that the receiver makes back to that port. Only connections
// from the receiver's address are accepted: the receiver is identified by
// nothing else, so a peer that shares its address (another program on its
// machine, or behind the same NAT) cannot be told from it, and a receiver
// with several addresses connects back usefully only from the one it is
// reached at.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "lib/net_interfaces.h"
#include "network/io_device.h"
#include "network/tcp/chunk.h"

namespace QEL_tcp {

class send {
  public:
    struct config_unicast_type {
        asio::ip::address address;
        std::uint16_t port = 0;
        // 0 returns from the constructor as soon as one connect was started.
        std::uint32_t connect_timeout_us = 2500000;
        // Allowed local subnets; empty means no restriction.
        std::vector<subnet_entry> subnets;
        // The local address the receiver reached this machine at (the local
        // end of its control connection). A receiver takes connections from
        // that address only, and on an interface with several addresses the
        // system would connect from the first. Set, and inside the allowed
        // subnets when there are any, every connection leaves from it;
        // otherwise one leaves from each usable interface.
        std::optional<asio::ip::address> source;
    };

    // Cuts messages into chunk records: lists of byte ranges into the
    // message's own storage, so nothing is copied (network/tcp/packetize.cpp).
    class packetize {
      public:
        static constexpr std::uint32_t max_entries = 16;  // the header and 15 data pieces
        static constexpr std::uint32_t max_entry_bytes = 2048;

        struct chunk_record {
            chunk_record* next = nullptr;
            tcp_details::instance::message_header_t header;  // filled by the writer
            iovec entries[max_entries];
            std::uint32_t entry_count = 1;
            std::uint64_t bytes = tcp_details::chunk_header_size;
        };

        struct send_message_t {
            send_message_t();
            ~send_message_t();
            send_message_t(const send_message_t&) = delete;
            send_message_t& operator=(const send_message_t&) = delete;

            chunk_record first;
            std::uint32_t chunk_count = 1;
        };

        // (message index, range index) -> (pointer, length). An empty range
        // ends the message; an empty first range ends the messages.
        using range = std::pair<const void*, std::size_t>;
        using range_source = std::function<range(std::uint64_t message, std::uint64_t index)>;

        packetize();
        explicit packetize(send* sender);
        ~packetize();
        packetize(const packetize&) = delete;
        packetize& operator=(const packetize&) = delete;

        // Replaces the list with one message per message of the source.
        packetize& operator()(const range_source& source);
        const std::vector<std::shared_ptr<send_message_t>>& messages() const { return messages_; }

      private:
        std::vector<std::shared_ptr<send_message_t>> messages_;
        send* sender_ = nullptr;
    };

    explicit send(const config_unicast_type& config);
    ~send();
    send(const send&) = delete;
    send& operator=(const send&) = delete;

    // True when no connection could be started, or none came up in time.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // Waits up to the given time for a connection; whether one exists.
    bool wait_connected(std::uint32_t microseconds);

    // Queues a message; blocks while 3 are queued. The completion runs on the
    // transport's thread once the writer is done with the message: false only
    // when no connection was left, true otherwise. A message that the sender
    // still held when it was destroyed completes with true as well: its owner
    // dropped it, the network did not fail it, and a caller that closes
    // everything on a failed send (the send engine) must not end a receiver's
    // connection because the receiver turned a stream off while the window
    // was full. Returns whether a connection existed when the message was
    // queued.
    bool operator()(const std::shared_ptr<packetize::send_message_t>& message, std::pair<int, int> pacing,
                    std::function<void(bool)> completion);

    // Testing aids: the port of the listening socket (0 when there is none)
    // and the number of usable connections.
    std::uint16_t listening_port() const { return listening_port_; }
    std::size_t connection_count();

  private:
    using socket_ptr = std::shared_ptr<asio::ip::tcp::socket>;

    struct wrap_message {
        std::function<void(bool)> completion;
        std::shared_ptr<packetize::send_message_t> message;
        std::pair<int, int> pacing;
    };

    void start(const config_unicast_type& config);
    void start_accept();
    // Whether an accepted connection comes from the receiver's address.
    bool from_receiver(const asio::ip::tcp::socket& socket) const;
    void on_connected(const socket_ptr& socket, const std::error_code& error);
    void setup_connection(const socket_ptr& socket);
    void write();
    bool write_message(packetize::send_message_t& message, std::pair<int, int> pacing);
    bool wait_until_ns(std::int64_t deadline_ns);
    void remove_connection(const socket_ptr& connection);
    static void finish(wrap_message& wrap, bool ok) noexcept;

    std::unique_ptr<QEL_multicast::details::device::instance> device_;
    bool loopback_ = false;
    std::atomic<bool> failed_{true};
    std::atomic<bool> stopping_{false};

    std::mutex in_flight_mutex_;
    std::condition_variable in_flight_condition_;
    // Changed under the lock; also read without it by the spinning waits.
    std::atomic<std::uint32_t> in_flight_{0};
    std::deque<wrap_message> queue_;

    // Touched only by the writer.
    std::uint16_t sequence_ = 0;
    std::minstd_rand generator_;

    std::mutex connections_mutex_;
    std::condition_variable connections_condition_;
    std::vector<socket_ptr> connections_;

    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    asio::ip::tcp::endpoint destination_;
    std::uint16_t listening_port_ = 0;
};

}  // namespace QEL_tcp
