// The unit written on every multi-TCP connection: a 6-byte header followed by
// the next bytes of one serialised message. Integers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace QEL_tcp::tcp_details::instance {

struct message_header_t {
    std::uint16_t length = 0;    // bytes of the chunk, this header included
    std::uint16_t sequence = 0;  // sender-wide chunk counter, wraps at 65536
    std::uint8_t reserved = 0;
    std::uint8_t flags = 0;
};
static_assert(sizeof(message_header_t) == 6);
// The header goes out as it lies in memory.
static_assert(std::endian::native == std::endian::little);

}  // namespace QEL_tcp::tcp_details::instance

namespace QEL_tcp::tcp_details {

inline constexpr std::uint32_t chunk_header_size = 6;
inline constexpr std::uint32_t max_chunk_size = 16384;

inline constexpr std::uint8_t chunk_first = 1;
inline constexpr std::uint8_t chunk_last = 2;
inline constexpr std::uint8_t chunk_control = 4;

// Carries no message data and no sequence. The receiver writes one on every
// connection it accepts; the sender writes one on every connection when its
// queue runs dry.
inline constexpr std::uint8_t control_chunk[chunk_header_size] = {6, 0, 0, 0, 0, chunk_control};

inline instance::message_header_t read_header(const std::uint8_t* p) {
    instance::message_header_t h;
    h.length = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    h.sequence = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
    h.reserved = p[4];
    h.flags = p[5];
    return h;
}

}  // namespace QEL_tcp::tcp_details
