// One received UDP datagram in a pooled buffer: it travels from the socket
// through the ring into the reassembly window without being copied.
#pragma once

#include <cstdint>
#include <type_traits>

#include <asio/ip/udp.hpp>

#include "lib/recycle_pool.h"
#include "network/udp/udp_format.h"

namespace QEL_multicast::details {

struct udp_packet {
    // The datagram as received, header first; room for the longest one accepted.
    alignas(16) std::uint8_t data[udp::max_parity_datagram];
    // Payload bytes: received bytes minus the header.
    std::uint32_t length;
    asio::ip::udp::endpoint source;
    // From another address than the sender's while it sends: taken only where it continues the
    // stream's numbering (udp_source_filter.h).
    bool only_if_it_continues;
    // When it was read from its socket (monotonic ns; 0: not known): the window learns the
    // stream's pace from it.
    std::int64_t arrived_ns;

    std::uint16_t sequence() const { return udp::read_sequence(data); }
    std::uint8_t flags() const { return data[2]; }
    std::uint32_t stream_id() const { return udp::read_stream_id(data); }
    const std::uint8_t* payload() const { return data + udp::header_size; }
};

static_assert(std::is_trivially_destructible_v<udp_packet>);

// The receive side's process-wide pool; receivers count themselves as its users.
recycle_pool& udp_packet_pool();
void udp_packet_pool_join();
void udp_packet_pool_leave();

udp_packet* udp_packet_alloc();
void udp_packet_free(udp_packet* packet) noexcept;

}  // namespace QEL_multicast::details
