// The receive end of one media stream that arrives over a transport other than
// the control connection: the stream adapter rebuilds whole messages from the
// bytes its transport receiver hands over and passes them to the receiver that
// owns it; the factory opens the transport receivers on local ports drawn from
// process-wide counters.
//
// Threads: an adapter is fed by exactly one transport receiver, one call at a
// time (UDP from "qel:udp-dec", multi-TCP from "qel:tcp", QUIC from the QUIC
// workers), and calls its owner's on_message on that thread. It holds no lock.
// Ownership: the receiver owns its adapters; an adapter owns its transport
// receiver, and destroying the adapter stops and joins the transport's threads,
// so it must never be destroyed on the thread of its own transport.
// Re-entrancy: the owner's on_message must not destroy the adapter that calls it.
//
// Every size in a message header comes from the peer: a header is checked
// against the bytes the transport announced before anything is allocated for
// it, and a message that fails the checks is still read to its end (so the
// transport moves on) and then dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logger.h"
#include "lib/net_address.h"
#include "lib/net_interfaces.h"
#include "network/buffer_item.h"
#include "network/message_ref.h"
#include "network/receive_sink.h"

namespace qel::reference::recv {

// How a message reached the receiver.
enum class recv_transport_type : std::int32_t {
    single_tcp = 0,  // the control connection; never an adapter
    udp_unicast = 1,
    udp_multicast = 2,
    multi_tcp = 3,
    quic = 4,
};

// What an adapter's stream carries, as its owner said when it made it.
enum class stream_media : std::uint8_t { unknown, video, audio };

// "single-TCP", "UDP unicast", "UDP multicast", "multi-TCP", "QUIC"; "" for
// anything else.
const char* transport_log_name(recv_transport_type kind);

// Whether a header that arrived for a message of `total` bytes describes one a
// receiver rebuilds: a known type, an info header within the receiver's limits
// (those of the control connection) that fits inside the total, and a total
// within the message cap. The payload is what the total leaves.
bool header_acceptable(const buffer_item_header& header, std::uint64_t total);

// What the adapter needs of the receiver that owns it.
class stream_owner {
  public:
    // A complete message of this adapter's stream; the owner takes references
    // of its own if it keeps the message.
    virtual void on_message(buffer_item* message, recv_transport_type kind) = 0;
    // Where the "receiving via" line goes, and the source it names.
    virtual std::shared_ptr<Processing::QEL::Config::logger> stream_logger() = 0;
    virtual std::string source_name() = 0;
    // The adapter's transport failed and receives no more; called on the
    // transport's thread, which the owner must not join from here.
    virtual void on_transport_failed() {}
    // The stream's sender reached the adapter's transport (a hello, its connection, its QUIC
    // stream), with or without media: it answered the request that offered the transport.
    // Called once per adapter, on the transport's thread.
    virtual void on_sender_reached(recv_transport_type kind) {}
    // A UDP adapter's account of what its sender sent and what of it arrived
    // whole (QEL_multicast::buffer_destination_t::account), on the transport's
    // thread.
    virtual void on_account(recv_transport_type /*kind*/, stream_media /*media*/, std::uint32_t /*sent*/,
                            std::uint32_t /*whole*/) {}

  protected:
    ~stream_owner() = default;
};

// A transport receiver owned by an adapter; destroying it stops its threads.
class transport_receiver {
  public:
    virtual ~transport_receiver() = default;
};

// Opens the transport receivers. Each returns null when the transport cannot
// be set up (for UDP unicast and multi-TCP: on that port, and the caller tries
// another). A seam: tests substitute receivers that take ports or fail.
class receive_transports {
  public:
    virtual ~receive_transports() = default;
    // The UDP transports take their stream's datagrams from `sender`'s address as
    // QEL_multicast::details::source_filter says (the unspecified address: from anyone).
    virtual std::unique_ptr<transport_receiver> udp_unicast(std::uint16_t port, std::uint32_t id,
                                                            const asio::ip::address& sender,
                                                            const std::vector<subnet_entry>& allowed,
                                                            QEL_multicast::buffer_destination_t* sink) = 0;
    virtual std::unique_ptr<transport_receiver> udp_multicast(const asio::ip::address& group, std::uint16_t port,
                                                              std::uint32_t id, const asio::ip::address& sender,
                                                              QEL_multicast::buffer_destination_t* sink) = 0;
    // Takes connections from `sender`'s address only (see QEL_tcp::receive).
    virtual std::unique_ptr<transport_receiver> multi_tcp(std::uint16_t port, const asio::ip::address& sender,
                                                          const std::vector<subnet_entry>& allowed,
                                                          QEL_multicast::buffer_destination_t* sink) = 0;
    // `port` receives the UDP port of the process's QUIC server.
    virtual std::unique_ptr<transport_receiver> quic(std::uint32_t id, QEL_quic::buffer_destination_type* sink,
                                                     std::uint16_t& port) = 0;
};

// The real transports of this machine.
receive_transports& network_receive_transports();

// The process-wide counters from which UDP unicast and multi-TCP adapters draw
// their local ports; both start at 6960. Null for the other kinds.
std::atomic<std::uint32_t>* port_counter(recv_transport_type kind);

class tcp_udp_stream final : public QEL_multicast::buffer_destination_t, public QEL_quic::buffer_destination_type {
  public:
    // Kinds UDP unicast and QUIC; null for any other kind, for an id text
    // that is no decimal number, and when no transport could be set up.
    // UDP unicast takes its datagrams from `sender`, the address of the
    // control connection's peer (see receive_transports); QUIC ignores it.
    // `spare` bytes of payload capacity follow each rebuilt payload (the
    // receiver gives its video streams 32).
    // `media` goes with the adapter's accounts to its owner.
    static std::unique_ptr<tcp_udp_stream> create(recv_transport_type kind, stream_owner* receiver,
                                                  std::string_view id_text, const asio::ip::address& sender,
                                                  const std::vector<subnet_entry>& allowed, std::int32_t spare,
                                                  receive_transports& transports = network_receive_transports(),
                                                  stream_media media = stream_media::unknown);
    // Multi-TCP (kind 3; null for any other), taking connections only from
    // `sender`, the address of the control connection's peer.
    static std::unique_ptr<tcp_udp_stream> create_tcp(recv_transport_type kind, stream_owner* receiver,
                                                      const asio::ip::address& sender,
                                                      const std::vector<subnet_entry>& allowed, std::int32_t spare,
                                                      receive_transports& transports = network_receive_transports());
    // Joins a multicast stream the sender announced (an IPv4 or IPv6 socket
    // address, port in network byte order), taking its datagrams from
    // `sender` as create does. Null for an unspecified address, port 0, an
    // empty or non-numeric id text, or a group that cannot be joined.
    static std::unique_ptr<tcp_udp_stream> create_multicast(
        stream_owner* receiver, std::string_view id_text, const socket_address& group, const asio::ip::address& sender,
        std::int32_t spare, receive_transports& transports = network_receive_transports(),
        stream_media media = stream_media::unknown);

    // An adapter without a transport, fed by hand (what the factory builds
    // first, and what tests drive).
    tcp_udp_stream(recv_transport_type kind, stream_owner* receiver, std::int32_t spare,
                   stream_media media = stream_media::unknown);
    ~tcp_udp_stream();
    tcp_udp_stream(const tcp_udp_stream&) = delete;
    tcp_udp_stream& operator=(const tcp_udp_stream&) = delete;

    // A message of `total` bytes starts; false (nothing changed) below 12
    // bytes or above max_message_size.
    bool begin(std::size_t total) override;
    // Takes bytes from the front of the block, never past the end of the part
    // being filled (header, info header, payload) nor of the message.
    std::size_t data(const void* bytes, std::size_t length) override;
    void end() override { finish(true); }
    void transport_failed() override {
        if (receiver_ != nullptr && !muted_.load(std::memory_order_acquire)) receiver_->on_transport_failed();
    }
    void end(bool complete) override { finish(complete); }
    void sender_reached() override;
    // Passed on to the owner, with the adapter's kind and media, unless muted.
    void account(std::uint32_t sent, std::uint32_t whole) override;
    // Delivers the message when it is complete and was sent scrambled (over
    // UDP multicast whether scrambled or not); drops it otherwise.
    void finish(bool complete);

    // From now on, what arrives is dropped and a failure not reported: an adapter the receiver
    // has retired stays open a while for what its sender still had under way, and must not
    // pass for the stream's transport meanwhile.
    void mute() { muted_.store(true, std::memory_order_release); }

    bool is_open() const { return transport_ != nullptr; }
    std::uint16_t port() const { return port_; }
    recv_transport_type kind() const { return kind_; }

  private:
    // The body of create and create_tcp; QUIC ignores `sender`.
    static std::unique_ptr<tcp_udp_stream> make(recv_transport_type kind, stream_owner* receiver,
                                                std::string_view id_text, const asio::ip::address& sender,
                                                const std::vector<subnet_entry>& allowed, std::int32_t spare,
                                                receive_transports& transports, stream_media media);
    // Fits the collected header to the announced total and makes the message,
    // or marks the message refused.
    void start_message();

    std::atomic<bool> logged_{false};
    std::atomic<bool> reached_{false};
    stream_owner* receiver_;
    std::atomic<bool> muted_{false};
    recv_transport_type kind_;
    stream_media media_;
    std::unique_ptr<transport_receiver> transport_;
    std::uint16_t port_ = 0;
    message_ref message_;
    std::int32_t spare_;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
    // Bytes of a refused message are taken and thrown away.
    bool refused_ = false;
    std::uint8_t header_[sizeof(buffer_item_header)] = {};
};

}  // namespace qel::reference::recv
