// The UDP wire format shared by the sender and the receiver: the 7-byte
// datagram header, groups of 16 sequence numbers (15 data datagrams and a
// parity position), the hello datagram, and the rule that cuts a message into
// groups and datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QEL_multicast::udp {

inline constexpr std::size_t header_size = 7;
inline constexpr std::size_t max_payload = 1440;
inline constexpr std::size_t max_datagram = header_size + max_payload;  // 1447
// The longest datagram a receiver accepts: a parity datagram over a group of
// full datagrams (header, XOR block of header + payload, u32 total).
inline constexpr std::size_t max_parity_datagram = header_size + header_size + max_payload + 4;  // 1458
inline constexpr std::size_t data_per_group = 15;
inline constexpr std::size_t sequences_per_group = 16;
inline constexpr std::size_t parity_position = 15;
inline constexpr std::uint64_t group_capacity = data_per_group * max_payload;  // 21600

inline constexpr std::uint8_t flag_first = 0x01;
inline constexpr std::uint8_t flag_last = 0x02;
inline constexpr std::uint8_t flag_hello = 0x04;
inline constexpr std::uint16_t hello_sequence = 0x8000;

struct datagram_header {
    std::uint16_t sequence = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream_id = 0;
};

inline void write_header(std::uint8_t* out, const datagram_header& h) {
    out[0] = static_cast<std::uint8_t>(h.sequence);
    out[1] = static_cast<std::uint8_t>(h.sequence >> 8);
    out[2] = h.flags;
    out[3] = static_cast<std::uint8_t>(h.stream_id);
    out[4] = static_cast<std::uint8_t>(h.stream_id >> 8);
    out[5] = static_cast<std::uint8_t>(h.stream_id >> 16);
    out[6] = static_cast<std::uint8_t>(h.stream_id >> 24);
}

inline std::uint16_t read_sequence(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8)); }

inline std::uint32_t read_stream_id(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[3]) | (static_cast<std::uint32_t>(in[4]) << 8) |
           (static_cast<std::uint32_t>(in[5]) << 16) | (static_cast<std::uint32_t>(in[6]) << 24);
}

inline datagram_header read_header(const std::uint8_t* in) { return {read_sequence(in), in[2], read_stream_id(in)}; }

inline std::uint16_t group_base(std::uint16_t sequence) { return static_cast<std::uint16_t>(sequence & 0xFFF0); }
inline unsigned group_position(std::uint16_t sequence) { return sequence & 0x000F; }

// The hello a sender sends in clear to find its paths to a unicast receiver.
inline void make_hello(std::uint8_t* out, std::uint32_t stream_id) {
    write_header(out, {hello_sequence, flag_hello, stream_id});
}

// How a message of n bytes (n >= 1) is cut: G groups of Q bytes each but the
// last, which holds what remains.
struct message_cut {
    std::uint64_t groups = 0;
    std::uint64_t group_size = 0;

    explicit message_cut(std::uint64_t n)
        : groups((n + group_capacity - 1) / group_capacity), group_size(groups ? (n + groups - 1) / groups : 0) {}

    // Bytes of group g of a message of n bytes.
    std::uint64_t group_bytes(std::uint64_t n, std::uint64_t g) const {
        const std::uint64_t offset = g * group_size;
        return offset >= n ? 0 : (n - offset < group_size ? n - offset : group_size);
    }
};

// Payload length of every full datagram of a group of s bytes; datagram j
// carries min(W, s - j W) bytes, or none once the group is used up.
inline std::uint64_t datagram_width(std::uint64_t group_bytes) {
    return (group_bytes + data_per_group - 1) / data_per_group;
}

inline std::uint64_t datagram_length(std::uint64_t group_bytes, std::uint64_t j) {
    const std::uint64_t w = datagram_width(group_bytes);
    const std::uint64_t offset = j * w;
    if (offset >= group_bytes) return 0;
    return group_bytes - offset < w ? group_bytes - offset : w;
}

}  // namespace QEL_multicast::udp
