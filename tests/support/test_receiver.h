// A raw receiver for send-side tests, built from the message layer alone: it
// speaks the control connection as the wire format says (scrambled metadata
// messages out, any message in, unscrambled on arrival), and can also write
// arbitrary or hostile bytes. It shares no code with the sender it checks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/buffer_item.h"
#include "network/info_header.h"
#include "network/tcp/tcp_peers.h"

namespace qel::test {

struct message_release {
    void operator()(reference::buffer_item* m) const {
        if (m != nullptr) m->release();
    }
};
using owned_message = std::unique_ptr<reference::buffer_item, message_release>;

// A metadata message (unscrambled) carrying `text` and its NUL.
inline owned_message make_text_message(const std::string& text, std::uint16_t version = 3, bool flag0 = true) {
    owned_message m(reference::buffer_item::make(reference::message_metadata, version, 0,
                                                 static_cast<std::uint32_t>(text.size() + 1), 0, flag0));
    if (m) {
        m->set_payload_size(static_cast<std::uint32_t>(text.size() + 1));
        std::memcpy(m->payload_data(0), text.c_str(), text.size() + 1);
        reference::write_metadata_info(m->info_data(), m->info_size(), 0);
    }
    return m;
}

// The message as it travels: header, info header, payload pieces.
inline std::vector<std::uint8_t> wire_bytes(const reference::buffer_item& m) {
    std::vector<std::uint8_t> out(12);
    m.header().to_bytes(out.data());
    out.insert(out.end(), m.info_data(), m.info_data() + m.info_size());
    for (std::uint32_t i = 0;; ++i) {
        const std::uint8_t* p = m.payload_data(i);
        const std::uint32_t n = m.payload_size(i);
        if (p == nullptr || n == 0) break;
        out.insert(out.end(), p, p + n);
    }
    return out;
}

// A scrambled control message with this text, ready to write.
inline std::vector<std::uint8_t> text_wire(const std::string& text, std::uint16_t version = 3) {
    owned_message m = make_text_message(text, version);
    m->finalize_header();
    return wire_bytes(*m);
}

// Rebuilds a message from its wire bytes; unscrambles it when it arrived
// scrambled (`was_scrambled` tells). Null when the bytes do not add up.
inline owned_message from_wire(const std::uint8_t* bytes, std::size_t n, bool* was_scrambled = nullptr) {
    if (n < 12) return nullptr;
    const auto header = reference::buffer_item_header::from_bytes(bytes);
    if (header.total_size() != n) return nullptr;
    owned_message m(reference::buffer_item::make_from_header(header, 1));
    if (!m) return nullptr;
    std::memcpy(m->info_data(), bytes + 12, header.info_size);
    if (header.payload_size > 0) {
        std::uint8_t* p = m->reserve_payload(header.payload_size);
        if (p == nullptr) return nullptr;
        std::memcpy(p, bytes + 12 + header.info_size, header.payload_size);
    }
    const bool scrambled = m->unscramble();
    if (was_scrambled != nullptr) *was_scrambled = scrambled;
    return m;
}

inline std::string text_of(const reference::buffer_item& m) {
    const auto* p = reinterpret_cast<const char*>(m.payload_data(0));
    if (p == nullptr) return {};
    return std::string(p, strnlen(p, m.payload_size(0)));
}

// Two ends of one TCP connection on 127.0.0.1: {accepted, connecting}.
inline std::pair<int, int> loopback_tcp_pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return {-1, -1};
    }
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(listener);
        if (client >= 0) ::close(client);
        return {-1, -1};
    }
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {accepted, client};
}

// The receiver's end of a control connection.
class raw_receiver {
  public:
    explicit raw_receiver(int fd) : socket_(fd) {}

    int fd() const { return socket_.fd(); }
    void close() { socket_.close(); }

    bool send_bytes(const void* bytes, std::size_t n) { return socket_.write_all(bytes, n); }
    bool send_bytes(const std::vector<std::uint8_t>& bytes) { return socket_.write_all(bytes); }
    bool send_text(const std::string& xml, std::uint16_t version = 3) { return send_bytes(text_wire(xml, version)); }

    struct received {
        reference::buffer_item_header header;  // as it arrived
        bool scrambled = false;
        owned_message message;  // unscrambled
        std::vector<std::uint8_t> wire;
    };

    // The next message, or nothing when none came within the time or the
    // connection ended.
    std::optional<received> read_message(int timeout_ms = 5000) {
        std::uint8_t h[12];
        if (!socket_.read_exact(h, 12, timeout_ms)) return std::nullopt;
        received r;
        r.header = reference::buffer_item_header::from_bytes(h);
        if (r.header.total_size() > reference::max_message_size) return std::nullopt;
        r.wire.assign(h, h + 12);
        r.wire.resize(r.header.total_size());
        if (!socket_.read_exact(r.wire.data() + 12, r.wire.size() - 12, timeout_ms)) return std::nullopt;
        r.message = from_wire(r.wire.data(), r.wire.size(), &r.scrambled);
        if (!r.message) return std::nullopt;
        return r;
    }

    // Whether the sender closed the connection within the time (anything it
    // still sends is read and discarded).
    bool wait_closed(int timeout_ms = 5000) { return socket_.closed_by_peer(timeout_ms); }

  private:
    tcp::raw_socket socket_;
};

}  // namespace qel::test
