// The transports a native receiver's connection holds for each media type, and the settings that
// say which of them the receiver may offer at all. Guarded by the receiver's streams lock;
// private to the receiver's own files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/net_address.h"
#include "recv/native/tcp_udp_stream.h"

namespace qel::reference::recv {

struct media_slots {
    std::unique_ptr<tcp_udp_stream> multicast;
    std::unique_ptr<tcp_udp_stream> unicast;
    std::uint32_t unicast_id = 0;
    std::string unicast_id_text;
    std::unique_ptr<tcp_udp_stream> tcp;
    std::unique_ptr<tcp_udp_stream> quic;
    std::uint32_t quic_id = 0;
    std::string quic_id_text;
};

// Which transports the receiver's settings let it offer, to a sender elsewhere and to one on this
// machine (loopback).
struct transport_settings {
    bool unicast_enable = true;
    bool unicast_loopback = false;
    bool tcp_enable = true;
    bool tcp_loopback = false;
    bool rudp_enable = true;
    bool rudp_loopback = false;
};

// Moves the UDP unicast, multi-TCP and QUIC adapters out (the multicast one stays until the offer
// changes or the connection ends).
inline void retire_unicast_transports(media_slots& slots, std::vector<std::unique_ptr<tcp_udp_stream>>& retired) {
    for (auto* slot : {&slots.unicast, &slots.tcp, &slots.quic})
        if (*slot) retired.push_back(std::move(*slot));
}

}  // namespace qel::reference::recv
