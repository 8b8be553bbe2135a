/*
 * Rebuilds length-announced messages from the chunks a UDP, multi-TCP or QUIC receiver hands over,
 * and opens those receivers. A factory call first makes the adapter, then opens a transport with
 * the adapter as its sink. For each message the transport calls begin, then data until the total
 * is taken, then end. The first bytes fill a header, whose check decides whether the rest goes
 * into a new message or is read and discarded, and finish passes a whole message to the owner.
 * Port counters are shared by the process, while the message state belongs to one adapter and is
 * touched without a lock.
 */
#include "recv/native/tcp_udp_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "network/quic/quic_receive.h"
#include "network/quic/stream_key.h"
#include "network/tcp/message_channel.h"
#include "network/tcp/receive.h"
#include "network/udp/udp_receive.h"

namespace qel::reference::recv {

namespace {

constexpr std::uint64_t header_size = sizeof(buffer_item_header);
// Receive ports are looked for from here on, one counter per transport kind.
constexpr std::uint32_t first_receive_port = 6960;
// Every port number once; the counter runs modulo this and skips port 0.
constexpr std::uint32_t port_tries = 65535;

// Atomic because adapters in the whole process draw from them and their destructors write back.
// The values are only hints where to start looking: whether a port is free is found out by opening
// it.
std::atomic<std::uint32_t> udp_unicast_ports{first_receive_port};
std::atomic<std::uint32_t> multi_tcp_ports{first_receive_port};

// The stream ids the receiver draws itself: whole decimal numbers, of which
// the transports carry the low 32 bits.
std::optional<std::uint32_t> stream_id_value(std::string_view text) {
    // Parsed as 64 bits so that ids above 32 bits are still accepted and then cut: "4294967297"
    // gives 1. A number too large even for 64 bits is an error and yields no id.
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so the end test is what turns away
    // "12a". A sign or a leading blank fails too, since neither is accepted for an unsigned value.
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Hides the concrete receiver type behind transport_receiver, so an adapter can hold any kind and
// stop it through the virtual destructor alone.
template <class Transport>
class owned_transport final : public transport_receiver {
  public:
    explicit owned_transport(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  private:
    std::unique_ptr<Transport> transport_;
};

// A transport that reports failure is destroyed at once. Opening a socket
// throws when the process runs out of descriptors: that counts as a failure
// like any other, here, rather than on the thread that asked for the stream.
template <class Transport, class Make>
std::unique_ptr<transport_receiver> open_transport(Make&& make) noexcept {
    // The function is noexcept, so an exception that got past this block would end the process.
    // The catch also covers running out of memory for the wrapper.
    try {
        std::unique_ptr<Transport> transport = make();
        if (transport->failed()) return nullptr;
        return std::make_unique<owned_transport<Transport>>(std::move(transport));
    } catch (...) {
        return nullptr;
    }
}

// The unspecified address names no sender.
std::optional<asio::ip::address> known_sender(const asio::ip::address& sender) {
    if (sender.is_unspecified()) return std::nullopt;
    return sender;
}

class network_transports final : public receive_transports {
  public:
    std::unique_ptr<transport_receiver> udp_unicast(std::uint16_t port, std::uint32_t id,
                                                    const asio::ip::address& sender,
                                                    const std::vector<subnet_entry>& allowed,
                                                    QEL_multicast::buffer_destination_t* sink) override {
        // The lambda captures by reference, which holds because open_transport runs it before
        // returning and does not keep it.
        return open_transport<QEL_multicast::receive>([&] {
            return std::make_unique<QEL_multicast::receive>(
                QEL_multicast::receive::config_unicast_type{asio::ip::address_v4::any(), port, id, allowed,
                                                            known_sender(sender)},
                sink);
        });
    }
    std::unique_ptr<transport_receiver> udp_multicast(const asio::ip::address& group, std::uint16_t port,
                                                      std::uint32_t id, const asio::ip::address& sender,
                                                      QEL_multicast::buffer_destination_t* sink) override {
        return open_transport<QEL_multicast::receive>([&] {
            return std::make_unique<QEL_multicast::receive>(
                QEL_multicast::receive::config_multicast_type{group, port, id, known_sender(sender)}, sink);
        });
    }
    std::unique_ptr<transport_receiver> multi_tcp(std::uint16_t port, const asio::ip::address& sender,
                                                  const std::vector<subnet_entry>& allowed,
                                                  QEL_multicast::buffer_destination_t* sink) override {
        // The sender goes in as it is here, without the mapping of the unspecified address to "no
        // sender" that the UDP transports get.
        return open_transport<QEL_tcp::receive>([&] {
            return std::make_unique<QEL_tcp::receive>(QEL_tcp::receive::config_type{port, allowed, sender}, sink);
        });
    }
    // The port is written on failure too: 0 if construction threw, possibly the server's port if
    // the receiver was built but reports failure. Callers have to judge by the returned pointer,
    // not by the port.
    std::unique_ptr<transport_receiver> quic(std::uint32_t id, QEL_quic::buffer_destination_type* sink,
                                             std::uint16_t& port) override {
        std::uint16_t server_port = 0;
        auto transport = open_transport<QEL_quic::receive_type>([&] {
            auto receiver = std::make_unique<QEL_quic::receive_type>(
                QEL_quic::receive_type::config_type{make_quic_stream_key(id)}, sink);
            // Read while the concrete type is still at hand; once wrapped, the receiver no longer
            // offers its port.
            server_port = receiver->port();
            return receiver;
        });
        port = server_port;
        return transport;
    }
};

}  // namespace

const char* transport_log_name(recv_transport_type kind) {
    switch (kind) {
        case recv_transport_type::single_tcp:
            return "single-TCP";
        case recv_transport_type::udp_unicast:
            return "UDP unicast";
        case recv_transport_type::udp_multicast:
            return "UDP multicast";
        case recv_transport_type::multi_tcp:
            return "multi-TCP";
        case recv_transport_type::quic:
            return "QUIC";
    }
    return "";
}

bool header_acceptable(const buffer_item_header& header, std::uint64_t total) {
    // Has to come before the table lookup: the type comes from the peer and is used as an index on
    // the next line.
    if (header.type > message_metadata) return false;
    const message_kind_limits& kind = receiver_message_limits().kinds[header.type];
    return kind.accepted && header.info_size <= kind.max_info_size && header_fits(header, total);
}

receive_transports& network_receive_transports() {
    static network_transports transports;
    return transports;
}

std::atomic<std::uint32_t>* port_counter(recv_transport_type kind) {
    if (kind == recv_transport_type::udp_unicast) return &udp_unicast_ports;
    if (kind == recv_transport_type::multi_tcp) return &multi_tcp_ports;
    return nullptr;
}

// ---- factory ----

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create(recv_transport_type kind, stream_owner* receiver,
                                                       std::string_view id_text, const asio::ip::address& sender,
                                                       const std::vector<subnet_entry>& allowed, std::int32_t spare,
                                                       receive_transports& transports, stream_media media) {
    // The other kinds need different input: multi-TCP has no stream id, and multicast needs a
    // group address.
    if (kind != recv_transport_type::udp_unicast && kind != recv_transport_type::quic) return nullptr;
    return make(kind, receiver, id_text, sender, allowed, spare, transports, media);
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_tcp(recv_transport_type kind, stream_owner* receiver,
                                                           const asio::ip::address& sender,
                                                           const std::vector<subnet_entry>& allowed, std::int32_t spare,
                                                           receive_transports& transports) {
    if (kind != recv_transport_type::multi_tcp) return nullptr;
    return make(kind, receiver, {}, sender, allowed, spare, transports, stream_media::unknown);
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::make(recv_transport_type kind, stream_owner* receiver,
                                                     std::string_view id_text, const asio::ip::address& sender,
                                                     const std::vector<subnet_entry>& allowed, std::int32_t spare,
                                                     receive_transports& transports, stream_media media) {
    // Multi-TCP keeps this 0, and the value is not handed to its transport.
    std::uint32_t id = 0;
    if (kind != recv_transport_type::multi_tcp) {
        const auto value = stream_id_value(id_text);
        if (!value) return nullptr;
        id = *value;
    }
    // Built before any transport because its address is the sink. Moving the unique_ptr out to the
    // caller leaves the object where it is, so that address stays valid. The methods the transport
    // feeds read neither transport_ nor port_, which are assigned only once the transport is open.
    auto adapter = std::make_unique<tcp_udp_stream>(kind, receiver, spare, media);

    if (kind == recv_transport_type::quic) {
        std::uint16_t port = 0;
        adapter->transport_ = transports.quic(id, adapter.get(), port);
        if (!adapter->transport_) return nullptr;
        // This is the port of the shared QUIC server, not one drawn from a counter, and
        // port_counter gives null for QUIC, so the destructor does not put it back.
        adapter->port_ = port;
        return adapter;
    }

    // The port goes back to the counter when the adapter ends, so a receiver
    // that reopens a stream usually gets the same port again.
    std::atomic<std::uint32_t>& counter = *port_counter(kind);
    for (std::uint32_t attempt = 0; attempt < port_tries; ++attempt) {
        // The first draw takes 6960 and leaves the counter at 6961. At counter value 65535 the
        // remainder is 0 and the turn is skipped; 65536 then gives port 1. fetch_add hands two
        // concurrent callers different counter values.
        const auto port = static_cast<std::uint16_t>(counter.fetch_add(1) % port_tries);
        if (port == 0) continue;
        adapter->transport_ = kind == recv_transport_type::udp_unicast
                                  ? transports.udp_unicast(port, id, sender, allowed, adapter.get())
                                  : transports.multi_tcp(port, sender, allowed, adapter.get());
        // A null transport usually means the port is taken, so the loop goes on to the next one.
        // The same adapter is reused for each attempt.
        if (adapter->transport_) {
            adapter->port_ = port;
            return adapter;
        }
    }
    return nullptr;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_multicast(stream_owner* receiver, std::string_view id_text,
                                                                 const socket_address& group,
                                                                 const asio::ip::address& sender, std::int32_t spare,
                                                                 receive_transports& transports, stream_media media) {
    const auto id = stream_id_value(id_text);
    if (!id) return nullptr;
    asio::ip::address address;
    std::uint16_t port = 0;
    // The family decides which view of the socket address may be read; anything but IPv4 and IPv6
    // is turned away.
    if (group.generic.sa_family == AF_INET) {
        if (group.v4.sin_addr.s_addr == 0) return nullptr;
        // asio's address_v4 takes the number in host order, hence the swap. The IPv6 branch copies
        // its bytes unswapped, because address_v6 expects them in network order.
        address = asio::ip::address_v4(ntohl(group.v4.sin_addr.s_addr));
        port = ntohs(group.v4.sin_port);
    } else if (group.generic.sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &group.v6.sin6_addr, bytes.size());
        if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) return nullptr;
        // The scope id names the interface for link-local groups; without it such a group would be
        // ambiguous on a host with several interfaces.
        address = asio::ip::address_v6(bytes, group.v6.sin6_scope_id);
        port = ntohs(group.v6.sin6_port);
    } else {
        return nullptr;
    }
    if (port == 0) return nullptr;

    auto adapter = std::make_unique<tcp_udp_stream>(recv_transport_type::udp_multicast, receiver, spare, media);
    // One attempt only, since the sender chose the port. port_ stays 0, so port() reports 0 for a
    // multicast adapter.
    adapter->transport_ = transports.udp_multicast(address, port, *id, sender, adapter.get());
    if (!adapter->transport_) return nullptr;
    return adapter;
}

// ---- adapter ----

tcp_udp_stream::tcp_udp_stream(recv_transport_type kind, stream_owner* receiver, std::int32_t spare, stream_media media)
    : receiver_(receiver), kind_(kind), media_(media), spare_(spare) {}

tcp_udp_stream::~tcp_udp_stream() {
    // Stops the transport's threads: nothing feeds the adapter after this.
    transport_.reset();
    // Runs after the transport is gone, so the port is free again when the counter points at it.
    // Suppose A holds 6960 and B 6961: when A ends, the next adapter gets 6960, and the one after
    // fails on 6961 while B lives and moves on to 6962. A port_ of 0 means none was drawn.
    if (std::atomic<std::uint32_t>* counter = port_counter(kind_); counter != nullptr && port_ != 0)
        counter->store(port_);
}

bool tcp_udp_stream::begin(std::size_t total) {
    // The exchange lets the line through once per adapter, at the first announced message, even if
    // its size is then turned down.
    if (!logged_.exchange(true) && receiver_ != nullptr) {
        const auto log = receiver_->stream_logger();
        if (log) log_printf(log, log_level::info, "%s receiving via %s", receiver_->source_name().c_str(), transport_log_name(kind_));
    }
    // Nothing shorter is a message, nothing longer could pass the header
    // checks: the transport skips either without feeding it here.
    if (total < header_size || total > max_message_size) return false;
    // Drops what is left of a message whose end was not signalled. The reset stands after the size
    // check, so a refused begin leaves the current state alone.
    message_.reset();
    received_ = 0;
    total_ = total;
    refused_ = false;
    std::memset(header_, 0, sizeof header_);
    return true;
}

void tcp_udp_stream::sender_reached() {
    // The order matters: a call while muted returns before the exchange and so does not use up the
    // single report.
    if (receiver_ == nullptr || muted_.load(std::memory_order_acquire) || reached_.exchange(true)) return;
    receiver_->on_sender_reached(kind_);
}

// Called from data once the header is full. Afterwards either message_ is set or refused_ is true,
// and data relies on that when it dereferences message_.
void tcp_udp_stream::start_message() {
    buffer_item_header header = buffer_item_header::from_bytes(header_);
    if (!header_acceptable(header, total_)) {
        refused_ = true;
        return;
    }
    // The announced total is what arrives, whatever the header says the
    // payload holds.
    header.payload_size = static_cast<std::uint32_t>(total_ - header_size - header.info_size);
    message_ = message_ref::adopt(buffer_item::make_from_header(header, spare_));
    // An info size of 0 would be given the type's default by the message.
    if (!message_ || message_->info_size() != header.info_size) {
        message_.reset();
        refused_ = true;
    }
}

// Fills one part per call and returns how much it took; the caller comes back with the rest. For a
// total of 112 with 20 info bytes, a block of 112 is taken as 12, then 20, then 80. The result is
// 0 for an empty block, after the last byte, and when no message is under way, as total_ is then
// 0.
std::size_t tcp_udp_stream::data(const void* bytes, std::size_t length) {
    if (length == 0 || received_ >= total_) return 0;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint64_t taken = 0;
    if (received_ < header_size) {
        taken = std::min<std::uint64_t>(length, header_size - received_);
        // The header may arrive in pieces, say 5 bytes and then 7, so it is gathered at the offset
        // reached so far.
        std::memcpy(header_ + received_, p, taken);
        received_ += taken;
        if (received_ == header_size) start_message();
        return taken;
    }
    const std::uint64_t left = total_ - received_;
    // Tested first because a refused message has no message_ to ask for its info size.
    if (refused_) {
        taken = std::min<std::uint64_t>(length, left);
    } else if (const std::uint64_t info_end = header_size + message_->info_size(); received_ < info_end) {
        taken = std::min<std::uint64_t>(length, info_end - received_);
        std::memcpy(message_->info_data() + (received_ - header_size), p, taken);
    } else {
        taken = std::min<std::uint64_t>(length, left);
        // Asks for room for this chunk only, so the payload grows with the bytes that really
        // arrive. The cast loses nothing: begin capped the total at max_message_size.
        std::uint8_t* at = message_->reserve_payload(static_cast<std::uint32_t>(taken));
        if (at != nullptr) {
            std::memcpy(at, p, taken);
        } else {
            // Without room the partial message is given up, yet the chunk still counts as taken,
            // so the transport can read on to the next message.
            message_.reset();
            refused_ = true;
        }
    }
    received_ += taken;
    return taken;
}

void tcp_udp_stream::account(std::uint32_t sent, std::uint32_t whole) {
    if (receiver_ != nullptr && !muted_.load(std::memory_order_acquire))
        receiver_->on_account(kind_, media_, sent, whole);
}

void tcp_udp_stream::finish(bool complete) {
    // Moved out and the counters cleared before the owner is called, so the adapter is already
    // idle during on_message. A second end finds no message and returns.
    message_ref message = std::move(message_);
    // A refused message fails here because its message is null, even when every byte was read.
    const bool whole = complete && message && received_ == total_;
    received_ = 0;
    total_ = 0;
    refused_ = false;
    if (!whole) return;
    // Every sender scrambles; an unscrambled message on a unicast transport is
    // not from one. Multicast groups carry them unscrambled too.
    const bool scrambled = message->unscramble();
    // The mute flag is read at delivery, so muting halfway through a message still drops it. The
    // local reference is released when this method returns, which is why an owner that keeps the
    // message needs its own.
    if ((scrambled || kind_ == recv_transport_type::udp_multicast) && receiver_ != nullptr &&
        !muted_.load(std::memory_order_acquire))
        receiver_->on_message(message.get(), kind_);
}

}  // namespace qel::reference::recv
