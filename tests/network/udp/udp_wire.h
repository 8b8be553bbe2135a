// Test helpers for the UDP transport: an encoder that writes what a sender
// writes plus the parity datagram no sender of the library emits.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "network/udp/udp_format.h"
#include "network/udp/udp_packet.h"

namespace qel::test::udp {

using bytes = std::vector<std::uint8_t>;
namespace wire = QEL_multicast::udp;

// The 16 datagrams of one group; [15] is the parity datagram.
struct wire_group {
    bytes datagrams[16];
};

// XORs the 15 data datagrams, headers included, into the parity payload, as if each were padded
// with zeros to the widest. With one datagram lost, XORing the other 14 into the parity gives back
// its header and padded payload. Datagrams 0 to 14 must each hold at least a header, or the size
// subtraction wraps.
inline bytes parity_of(const wire_group& g) {
    std::size_t widest = 0;
    std::uint32_t total = 0;
    for (int p = 0; p < 15; ++p) {
        widest = std::max(widest, g.datagrams[p].size() - wire::header_size);
        total += static_cast<std::uint32_t>(g.datagrams[p].size() - wire::header_size);
    }
    bytes out(wire::header_size + wire::header_size + widest + 4, 0);
    const auto first = wire::read_header(g.datagrams[0].data());
    const auto last = wire::read_header(g.datagrams[14].data());
    // The first flag sits on datagram 0 and the last flag on datagram 14, so the parity header
    // repeats both.
    wire::write_header(out.data(), {static_cast<std::uint16_t>(wire::group_base(first.sequence) + 15),
                                    static_cast<std::uint8_t>(first.flags | last.flags), first.stream_id});
    for (int p = 0; p < 15; ++p)
        for (std::size_t i = 0; i < g.datagrams[p].size(); ++i) out[wire::header_size + i] ^= g.datagrams[p][i];
    // The payload total fills the last four bytes, which the XOR loop cannot reach. Subtracting
    // the 14 lengths received gives the length of the lost datagram, which the padding hides.
    std::memcpy(out.data() + out.size() - 4, &total, 4);  // little-endian host
    return out;
}

// Cuts a message (n >= 1) the way the sender does, starting at sequence
// `sequence` (a multiple of 16), which moves on by 16 per group.
inline std::vector<wire_group> encode(const bytes& message, std::uint16_t& sequence, std::uint32_t stream_id) {
    const std::uint64_t n = message.size();
    const wire::message_cut cut(n);
    std::vector<wire_group> groups(cut.groups);
    std::uint64_t offset = 0;
    for (std::uint64_t g = 0; g < cut.groups; ++g) {
        const std::uint64_t size = cut.group_bytes(n, g);
        for (std::uint64_t j = 0; j < 15; ++j) {
            const std::uint64_t length = wire::datagram_length(size, j);
            std::uint8_t flags = 0;
            if (g == 0 && j == 0) flags |= wire::flag_first;
            if (g + 1 == cut.groups && j == 14) flags |= wire::flag_last;
            bytes& d = groups[g].datagrams[j];
            d.resize(wire::header_size + length);
            wire::write_header(d.data(), {static_cast<std::uint16_t>(sequence + j), flags, stream_id});
            if (length) std::memcpy(d.data() + wire::header_size, message.data() + offset, length);
            offset += length;
        }
        // Parity reads the 15 finished datagrams, so it has to come after the loop.
        groups[g].datagrams[15] = parity_of(groups[g]);
        // Wraps from 65520 to 0 and so stays a multiple of 16.
        sequence = static_cast<std::uint16_t>(sequence + 16);
    }
    return groups;
}

// Bytes beyond the packet's buffer are cut off. The length leaves out the header and is 0 for a
// datagram shorter than one.
inline QEL_multicast::details::udp_packet* packet_of(const bytes& datagram) {
    auto* p = QEL_multicast::details::udp_packet_alloc();
    const std::size_t n = std::min(datagram.size(), sizeof p->data);
    std::memcpy(p->data, datagram.data(), n);
    p->length = static_cast<std::uint32_t>(n >= wire::header_size ? n - wire::header_size : 0);
    return p;
}

// Repeatable xorshift bytes for a seed. Adding 1 keeps seed 0 from starting at state 0, which
// would yield zeros forever.
inline bytes pattern(std::size_t n, std::uint32_t seed) {
    bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

}  // namespace qel::test::udp
