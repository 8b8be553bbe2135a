/*
 * Ties the server's items to the UDP, multi-TCP and QUIC transports. The factory builds a sender
 * for each configuration and turns a constructor's exception into a sender that reports failure,
 * so callers test failed() rather than for null. UDP and QUIC items have to be cut by the attach
 * functions before they are handed over, which the fan-out does under one mutex per packetiser;
 * multi-TCP cuts its item during the hand-over itself. A successful hand-over moves the item into
 * the completion, while a refused one leaves it with the caller.
 */
#include "send/server/transport_senders.h"

#include <arpa/inet.h>

#include <atomic>
#include <exception>
#include <optional>

#include <asio/ip/address_v4.hpp>

namespace qel::reference::send {

namespace {

// The address is in network byte order, so on a little-endian machine its lowest byte is the first
// octet: 0x0A01A8C0 gives 192, 168, 1, 10.
asio::ip::address peer(const transport_config& config) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        static_cast<unsigned char>(config.address & 0xFF), static_cast<unsigned char>((config.address >> 8) & 0xFF),
        static_cast<unsigned char>((config.address >> 16) & 0xFF),
        static_cast<unsigned char>((config.address >> 24) & 0xFF)});
}

// Where a multi-TCP sender connects from: the receiver takes its connections
// from the address it reached this machine at only.
std::optional<asio::ip::address> local_end(const transport_config& config) {
    if (config.local_address == 0) return std::nullopt;
    // Unlike the byte form used for the peer, this constructor takes a number in host order, hence
    // the conversion.
    return asio::ip::address_v4(ntohl(config.local_address));
}

class udp_sender final : public stream_sender {
  public:
    explicit udp_sender(const transport_config& c)
        : sender_(QEL_multicast::send::config_unicast_type{peer(c), c.port, c.id, c.adapters}) {}
    bool failed() const override { return sender_.failed(); }
    bool hand_over(item_ptr& item, std::pair<int, int> hint, const std::shared_ptr<control_socket>& socket) override {
        if (!item->udp_message) return false;
        // Copied out first: the item is moved in the same call that passes the message, and
        // reading the message through it there could find it already empty.
        auto message = item->udp_message;
        sender_(message, hint, make_completion(std::move(item), socket));
        return true;
    }

  private:
    QEL_multicast::send sender_;
};

class tcp_sender final : public stream_sender {
  public:
    explicit tcp_sender(const transport_config& c)
        : sender_(
              QEL_tcp::send::config_unicast_type{peer(c), c.port, tcp_connect_timeout_us, c.adapters, local_end(c)}),
          packetizer_(&sender_) {}
    bool failed() const override { return sender_.failed(); }
    bool hand_over(item_ptr& item, std::pair<int, int> hint, const std::shared_ptr<control_socket>& socket) override {
        send_item::to_iovec(*item, pieces_);
        // One item is one message. With two pieces, indexes 0 and 1 of message 0 return them;
        // index 2, or a later message, gets a null range that marks the end.
        packetizer_([this](std::uint64_t message, std::uint64_t index) -> QEL_tcp::send::packetize::range {
            if (message != 0 || index >= pieces_.size()) return {nullptr, 0};
            return {pieces_[index].iov_base, pieces_[index].iov_len};
        });
        // Nothing has been moved yet, so the caller still owns the item.
        if (packetizer_.messages().empty()) return false;
        auto chunks = packetizer_.messages().front();
        sender_(chunks, hint, make_completion(std::move(item), socket));
        return true;
    }

  private:
    QEL_tcp::send sender_;
    // Keeps a pointer to sender_, so it must stay declared after it: members are constructed in
    // declaration order and destroyed in reverse.
    QEL_tcp::send::packetize packetizer_;
    iovec_list pieces_;  // only the connection's send thread hands over
};

class quic_sender final : public stream_sender {
  public:
    // Only audio is given an age limit, 500 ms; video passes zero. The session goes along so that
    // streams of different control connections stay apart.
    explicit quic_sender(const transport_config& c)
        : sender_(QEL_quic::send_type::config_unicast_type{
              peer(c), c.port, make_quic_stream_key(c.id), c.adapters, c.round_trip, c.session,
              c.media == transport_media::audio ? quic_stale_audio : std::chrono::milliseconds(0)}) {}
    bool failed() const override { return sender_.failed(); }
    bool hand_over(item_ptr& item, std::pair<int, int> hint, const std::shared_ptr<control_socket>& socket) override {
        if (!item->quic_message) return false;
        auto message = item->quic_message;
        sender_(message, hint, make_completion(std::move(item), socket));
        return true;
    }
    std::uint64_t dropped() const override { return sender_.dropped(); }
    bool receiver_silent() const override { return sender_.receiver_silent(); }

  private:
    QEL_quic::send_type sender_;
};

// Stands in for a transport whose constructor threw: it never came up.
class failed_sender final : public stream_sender {
  public:
    // With hand_over refusing as well, an item offered here stays with its caller.
    bool failed() const override { return true; }
    bool hand_over(item_ptr&, std::pair<int, int>, const std::shared_ptr<control_socket>&) override { return false; }
};

class network_factory final : public transport_factory {
  public:
    std::unique_ptr<stream_sender> create(const transport_config& config) override {
        try {
            switch (config.kind) {
                case transport_kind::udp_unicast:
                    return std::make_unique<udp_sender>(config);
                case transport_kind::multi_tcp:
                    return std::make_unique<tcp_sender>(config);
                case transport_kind::quic:
                    return std::make_unique<quic_sender>(config);
            }
        } catch (const std::exception&) {}
        // Reached after an exception, and also for a kind outside the three cases, which keeps the
        // promise never to return null.
        return std::make_unique<failed_sender>();
    }
};

}  // namespace

std::uint64_t new_transport_session() {
    static std::atomic<std::uint64_t> last{0};
    // The first call returns 1, so the configuration's default of 0 is not handed out. Relaxed
    // order is enough because only the number's uniqueness matters.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

transport_factory& network_transports() {
    static network_factory factory;
    return factory;
}

bool attach_udp_message(QEL_multicast::send::packetize& packetizer, send_item& item) {
    const iovec_list pieces = send_item::to_iovec(item);
    try {
        const auto& messages =
            packetizer([&](std::uint64_t message, std::uint64_t index) -> std::pair<const void*, std::uint64_t> {
                if (message != 0 || index >= pieces.size()) return {nullptr, 0};
                return {pieces[index].iov_base, pieces[index].iov_len};
            });
        if (messages.empty()) return false;
        // The result belongs to the packetiser and is reused by its next call, so the item takes
        // its message before the caller lets go of the mutex.
        item.udp_message = messages.front();
        return true;
    } catch (const std::exception&) {
        // The fan-out drops an item that could not be cut; the other receivers' items still go
        // out.
        return false;
    }
}

bool attach_quic_message(QEL_quic::send_type::packetize_type& packetizer, send_item& item) {
    const iovec_list pieces = send_item::to_iovec(item);
    packetizer([&](std::size_t message, std::size_t index) -> std::pair<const void*, std::size_t> {
        if (message != 0 || index >= pieces.size()) return {nullptr, 0};
        return {pieces[index].iov_base, pieces[index].iov_len};
    });
    // A message cut into nothing counts as a failure too, so quic_message is set only when there
    // is something to send.
    if (packetizer.empty() || packetizer[0]->count == 0) return false;
    item.quic_message = packetizer[0];
    return true;
}

}  // namespace qel::reference::send
