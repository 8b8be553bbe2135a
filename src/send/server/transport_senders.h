// The per-receiver transport senders a connection owns, behind one interface,
// and the factory that makes them (a seam: tests substitute senders that
// succeed, fail or lose completions).
//
// Outgoing transports go only to the address the control connection came
// from: the protocol has no authentication, and an address taken from a
// receiver's text would let any peer aim the sender's streams elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lib/net_interfaces.h"
#include "network/quic/quic_send.h"
#include "network/tcp/send.h"
#include "network/udp/udp_send.h"
#include "send/server/item_handles.h"

namespace qel::reference::send {

enum class transport_kind { udp_unicast, multi_tcp, quic };
enum class transport_media : std::uint8_t { video, audio };

// How old audio may grow before it goes out, once a QUIC receiver has stalled, before it is
// dropped: sound from longer ago would only hold back what the receiver plays once its path is
// back. A video frame not yet sent is dropped as soon as a newer one comes.
inline constexpr std::chrono::milliseconds quic_stale_audio{500};

struct transport_config {
    transport_kind kind = transport_kind::multi_tcp;
    std::uint32_t address = 0;  // IPv4, network byte order: the control connection's peer
    std::uint16_t port = 0;
    std::uint32_t id = 0;  // UDP stream id, or the id the QUIC stream key is made from
    std::vector<subnet_entry> adapters;
    std::uint32_t local_address = 0;  // IPv4, network byte order: the control connection's local end; 0 unknown
    // The control connection's round trip as the system measures it (0: unknown): what a
    // transport that has to make its own handshake may expect of the path.
    std::chrono::microseconds round_trip{0};
    // The control connection's session (new_transport_session): its QUIC streams share a
    // connection with each other, never with those of another control connection, which may
    // come from a receiver started again at the same address and port.
    std::uint64_t session = 0;
    transport_media media = transport_media::video;
};

// A number no other control connection of the process has had.
std::uint64_t new_transport_session();

// Microseconds a multi-TCP sender waits for its first connection.
inline constexpr std::uint32_t tcp_connect_timeout_us = 2500000;

class stream_sender {
  public:
    virtual ~stream_sender() = default;
    // Whether the transport failed to come up.
    virtual bool failed() const = 0;
    // Hands the item to the transport, which then owns it through a completion
    // bound to `socket` (make_completion). False, with the item left to the
    // caller, when the item lacks what this transport sends (its packetised
    // form).
    virtual bool hand_over(item_ptr& item, std::pair<int, int> hint, const std::shared_ptr<control_socket>& socket) = 0;
    // Items the transport took but dropped unsent, as it may when the path cannot keep up (their
    // completion succeeds: the receiver stays).
    virtual std::uint64_t dropped() const { return 0; }
    // Whether the transport gave its receiver up for answering nothing for as long as it
    // allows: unlike a failed send, which may be the first sign of a receiver leaving, this
    // ends the receiver's connection at once.
    virtual bool receiver_silent() const { return false; }
};

class transport_factory {
  public:
    virtual ~transport_factory() = default;
    // Never null; a sender that could not come up reports failed().
    virtual std::unique_ptr<stream_sender> create(const transport_config& config) = 0;
};

// The real transports.
transport_factory& network_transports();

// The fan-out's part for the datagram transports: cut the item's pieces into
// its packetised form. The packetisers reuse their result, so calls on one
// packetiser must not overlap. False when the item cannot be cut.
bool attach_udp_message(QEL_multicast::send::packetize& packetizer, send_item& item);
bool attach_quic_message(QEL_quic::send_type::packetize_type& packetizer, send_item& item);

}  // namespace qel::reference::send
