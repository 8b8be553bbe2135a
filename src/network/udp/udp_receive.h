// The UDP receiver of one stream: joins a multicast group or listens on one
// port of every usable local interface, and hands completed messages to a
// receive sink from its decode thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "lib/net_interfaces.h"
#include "network/io_device.h"
#include "network/receive_sink.h"
#include "network/udp/udp_packet.h"
#include "network/udp/udp_ring.h"
#include "network/udp/udp_source_filter.h"
#include "network/udp/udp_stamp.h"
#include "network/udp/udp_window.h"

namespace QEL_multicast {

class receive {
  public:
    using buffer_destination_t = QEL_multicast::buffer_destination_t;

    struct config_multicast_type {
        asio::ip::address address;
        std::uint16_t port = 0;
        std::uint32_t stream_id = 0;
        // The sender's address, where it is known: datagrams from elsewhere are
        // dropped as details::source_filter says. Unset: anyone's are taken.
        std::optional<asio::ip::address> sender{};
    };

    struct config_unicast_type {
        asio::ip::address address;  // must not be multicast; 0.0.0.0 normally
        std::uint16_t port = 0;
        std::uint32_t stream_id = 0;
        std::vector<subnet_entry> subnets;
        // As for multicast.
        std::optional<asio::ip::address> sender{};
    };

    // Seam for loss tests: a datagram for which it returns true is discarded
    // by the decode thread as if the network had lost it.
    using drop_filter_type = std::function<bool(const std::uint8_t* datagram, std::size_t bytes)>;

    receive(const config_multicast_type& config, buffer_destination_t* sink, drop_filter_type drop_filter = {});
    receive(const config_unicast_type& config, buffer_destination_t* sink, drop_filter_type drop_filter = {});
    ~receive();
    receive(const receive&) = delete;
    receive& operator=(const receive&) = delete;

    // True when setting up failed, and from the moment a receive or decode
    // thread failed (the sink was told through transport_failed).
    bool failed() const { return failed_ || threads_failed_.load(); }
    // The bound port: the configured one, or the one the system chose for 0.
    std::uint16_t local_port() const { return local_port_; }

    void add_packet(details::udp_packet* packet) { window_.add_packet(packet); }
    void reset_window(std::uint32_t value) { window_.reset_window(value); }

  private:
    static constexpr std::size_t ring_size = 1024;
    static constexpr std::size_t batch_size = 32;

    // The receive buffers of one socket, filled by one recvmmsg at a time,
    // with the kernel's arrival time of each datagram.
    struct slot {
        std::size_t socket = 0;
        details::udp_packet* buffers[batch_size] = {};
        mmsghdr headers[batch_size] = {};
        iovec vectors[batch_size] = {};
        sockaddr_storage names[batch_size] = {};
        alignas(cmsghdr) char controls[batch_size][udp::stamp_control_size] = {};
        std::int64_t arrived[batch_size] = {};
        // The datagrams of the last read not yet taken are [next, count).
        std::size_t next = 0, count = 0;
        // Reads in this round, and whether the last one filled the batch.
        int reads = 0;
        bool full = false;
    };

    receive(buffer_destination_t* sink, std::uint32_t stream_id, const std::optional<asio::ip::address>& sender,
            drop_filter_type drop_filter);
    bool start_multicast();
    bool start_unicast();
    bool start_common();
    void receive_loop();
    // Waits `pause`, or less when the destructor signals the stop event.
    void pause_unless_stopped(std::chrono::milliseconds pause);
    // Takes what the ready sockets hold, in the order it arrived.
    void drain(const std::vector<slot*>& ready);
    // Reads the next batch of a socket; false when nothing was read.
    bool read_batch(slot& s);
    // Queues a datagram of the stream from a source the filter takes, and
    // gives the slot a fresh buffer; false when it was dropped.
    bool accept(details::udp_packet*& buffer, std::size_t bytes, std::int64_t now_ns);
    void decode_thread();
    void process(details::udp_packet* packet);
    void send_hello(const details::udp_packet& hello);
    // Says in the log, once, that datagrams of the stream from `source` are dropped.
    void say_dropped(const asio::ip::address& source);
    void thread_failed();
    // Diagnostic notes have no listener.
    void note(const char*) {}

    details::device::instance device_;
    buffer_destination_t* sink_;
    std::vector<subnet_entry> subnets_;
    asio::ip::address address_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets_;
    std::thread decode_;
    std::uint16_t local_port_ = 0;
    bool failed_ = true;
    std::atomic<bool> threads_failed_{false};
    // Set when the decode thread ended by a failure: nothing takes the stop
    // marker from the ring any more.
    std::atomic<bool> decode_failed_{false};
    std::uint32_t stream_id_ = 0;
    // The receive loop's alone.
    details::source_filter sources_;
    // Whether say_dropped said it (the receive loop and the decode thread both may).
    std::atomic<bool> said_dropped_{false};
    std::vector<std::unique_ptr<slot>> slots_;
    // Wakes the receive loop for the destructor.
    int stop_event_ = -1;
    std::atomic<bool> stopping_{false};
    drop_filter_type drop_filter_;
    details::mpsc_ring<details::udp_packet*, ring_size> ring_;
    details::counting_wakeup ring_entries_;
    details::udp_window window_;
};

}  // namespace QEL_multicast
