// The QUIC receive transport: registers its stream key with the process's router and rebuilds
// the length-prefixed messages of the one stream routed to it into a receive sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "network/quic/router.h"
#include "network/quic/shared_endpoint.h"
#include "network/quic/stream_key.h"
#include "network/quic/wrapper.h"
#include "network/receive_sink.h"

namespace QEL_quic {

namespace details {

// The framing of one stream: repeated {u32 little-endian length, message}. A length above the
// cap is refused before anything is allocated and its bytes are skipped.
class message_framing {
  public:
    static constexpr uint32_t max_message_length = 256u << 20;

    // Returns how many of the n bytes it took; the caller calls again with the rest.
    unsigned on_data(buffer_destination_type* destination, const unsigned char* bytes, unsigned n);
    // The stream ended: a message in progress ends incomplete.
    void on_closed(buffer_destination_type* destination);

  private:
    void finish(buffer_destination_type* destination);

    uint32_t length_ = 0;       // prefix bytes being assembled, then the message bytes still to come
    uint32_t prefix_fill_ = 0;  // 0 to 4 bytes of the prefix received
    uint8_t prefix_[4] = {};
    bool in_message_ = false;  // the destination accepted the current message
};

}  // namespace details

class receive_type {
  public:
    using buffer_destination_type = QEL_quic::buffer_destination_type;
    struct config_type {
        stream_key_type key{};
    };

    receive_type(const config_type& config, buffer_destination_type* destination);
    ~receive_type();
    receive_type(const receive_type&) = delete;
    receive_type& operator=(const receive_type&) = delete;

    bool failed() const { return failed_.load() != 0; }
    // The UDP port to advertise to the sender.
    uint16_t port() const { return port_; }

  private:
    void on_stream(zub_quic::stream_type& stream);
    unsigned on_data(const unsigned char* bytes, unsigned n);
    void on_closed();

    std::atomic<uint8_t> failed_{1};
    buffer_destination_type* destination_;
    zub_quic::stream_type stream_;
    std::shared_ptr<details::receiver_impl_type> router_;
    std::shared_ptr<details::server_impl_type> server_;
    stream_key_type key_{};
    details::receiver_impl_type::registration_id registration_ = 0;
    uint16_t port_ = 0;
    details::message_framing framing_;
};

}  // namespace QEL_quic
