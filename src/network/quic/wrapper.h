// The layer between the QUIC transports and the QUIC engine: it owns every engine handle, turns
// the engine's C event callbacks into std::function handlers, and hides the engine's records
// behind a few value and handle classes.
//
// Every handle class holds one pointer to a heap record; an empty handle is the failed state,
// handles move but do not copy, and destroying a handle ends what it holds. A device must
// outlive every listener, connection and stream made from it.
//
// Events run on the engine's worker threads. A handler may close or destroy the very object
// whose event it handles: closes nested inside an event end the engine handle at once, a close
// from any other thread waits until the engine has delivered the handle's final event. That wait
// is bounded: a peer that stopped answering costs a few seconds, not the idle time-out.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "network/quic/engine/engine.h"

namespace zub_quic {

// ---- addresses: the engine's 28-byte record (family 0, 2 or 23; port in network order)
using address = engine::address;

// "*", "a.b.c.d", "a.b.c.d:port", IPv6 text, "[IPv6]:port". The record's port stays unless the
// text carries one.
bool address_from_string(address& a, std::string_view text);
// Resolves through the system resolver; the first result wins and the record's port stays.
bool address_from_host(address& a, const std::string& host);
uint16_t address_port(const address& a);
void address_set_port(address& a, uint16_t port);
// Dotted IPv4 or IPv6 text, with ":port" (IPv6 in brackets) when the port is not 0; empty when
// the address cannot be printed.
std::string address_to_string(const address& a);
// The same text without the port; the server name of an outgoing connection.
std::string address_host_string(const address& a);
bool address_is_unspecified(const address& a);
bool address_is_ipv4(const address& a);
bool address_is_ipv6(const address& a);
bool address_family_valid(const address& a);
bool address_equal(const address& a, const address& b);
bool address_not_equal(const address& a, const address& b);
bool address_equal_ignoring_port(const address& a, const address& b);
void address_copy(address& to, const address& from);
void address_copy_keep_port(address& to, const address& from);
void address_copy_with_port(address& to, const address& from, uint16_t port);
// Conversions to and from the system's socket addresses (IPv6 family code 10 there, 23 here).
using engine::address_from_sockaddr;
using engine::address_to_sockaddr;

// The settings of one connection. A default record leaves both addresses unspecified, asks for
// encryption and no send buffering. `encrypted` only tells pooled connections apart: the engine
// protects packets the same way either way, and nothing on the wire is confidential or
// authenticated (see platform/zubrak/tls_stub.h).
class connection_config_type {
  public:
    address& remote_address() { return remote_; }
    const address& remote_address() const { return remote_; }
    address& local_address() { return local_; }
    const address& local_address() const { return local_; }
    uint8_t encrypted() const { return encrypted_; }
    void set_encrypted(uint8_t value) { encrypted_ = value; }
    uint8_t send_buffering() const { return send_buffering_; }
    void set_send_buffering(uint8_t value) { send_buffering_ = value; }
    // How long an outgoing connection's handshake may take, and the round trip it assumes until
    // it has measured one (0: the engine's defaults, 10 s and 333 ms). A connection that others
    // join while it is being made keeps what it was made with.
    uint32_t handshake_timeout_ms() const { return handshake_timeout_ms_; }
    void set_handshake_timeout_ms(uint32_t value) { handshake_timeout_ms_ = value; }
    uint32_t initial_rtt_us() const { return initial_rtt_us_; }
    void set_initial_rtt_us(uint32_t value) { initial_rtt_us_ = value; }
    // Pooled streams share a connection only with streams of their own session (0 is one too).
    // The peer at an address and port may be another process than the one a pooled connection
    // was made to (a receiver started again on the port of one that died): the old connection
    // ends as soon as its packets reach the newcomer, and a stream of the newcomer's put on it
    // would end with it. A caller that numbers each of its peer's sessions (a receiver's control
    // connection) never has a new session's streams put on an older one's connection.
    uint64_t session() const { return session_; }
    void set_session(uint64_t value) { session_ = value; }

  private:
    address remote_{};
    address local_{};
    uint8_t encrypted_ = 1;
    uint8_t send_buffering_ = 0;
    uint32_t handshake_timeout_ms_ = 0;
    uint32_t initial_rtt_us_ = 0;
    uint64_t session_ = 0;
};

// Where a listener listens; every connection it accepts inherits `encrypted`.
struct listener_settings_type {
    address local{};
    uint8_t encrypted = 1;
};

std::vector<std::string> make_alpn_list(const std::string& alpn);

namespace details {
struct device_impl;
struct listener_impl;
struct connection_impl;
struct stream_impl;
namespace ex {
struct manager_impl;
class connection_manager_type;
}  // namespace ex
}  // namespace details

class connection_type;
class stream_type;

using accept_handler_type = std::function<void(connection_type&&)>;
using stream_handler_type = std::function<void(stream_type&)>;
// Takes received bytes and returns how many it took; it is called again with the rest.
using data_handler_type = std::function<unsigned(const unsigned char*, unsigned)>;

// The registration and the server and client configurations with their settings, ALPN list
// and credentials.
class device_type {
  public:
    device_type() = default;
    device_type(device_type&& other) noexcept;
    device_type& operator=(device_type&& other) noexcept;
    device_type(const device_type&) = delete;
    device_type& operator=(const device_type&) = delete;
    ~device_type();

    static void create(device_type& device, const std::vector<std::string>& alpns);
    bool failed() const { return impl_ == nullptr; }
    details::device_impl* impl() const { return impl_; }

  private:
    details::device_impl* impl_ = nullptr;
};

class listener_type {
  public:
    listener_type() = default;
    listener_type(listener_type&& other) noexcept;
    listener_type& operator=(listener_type&& other) noexcept;
    listener_type(const listener_type&) = delete;
    listener_type& operator=(const listener_type&) = delete;
    ~listener_type();

    // Nothing is opened yet; an empty device leaves the listener empty.
    static void create(listener_type& listener, const device_type& device, const listener_settings_type& settings);
    bool empty() const { return impl_ == nullptr; }
    // Listens with the manager's accept as accept handler. `address_in_use` is set only when
    // the start fails because the address is taken (or its family unsupported).
    bool start(details::ex::connection_manager_type& manager, bool* address_in_use = nullptr);
    bool start(accept_handler_type handler, bool* address_in_use = nullptr);
    void stop();
    // The bound address after a successful start; all zero when empty.
    address local_address() const;

  private:
    details::listener_impl* impl_ = nullptr;
};

// A summary of the engine's connection statistics.
struct connection_statistics_type {
    uint64_t smoothed_rtt_us = 0;
    uint64_t unacknowledged_us = 0;  // since the peer last acknowledged anything new (or the connection began)
    uint64_t congestion_window = 0;
    uint64_t bytes_in_flight = 0;
    uint64_t send_total_bytes = 0;
    uint64_t recv_total_bytes = 0;
};

class connection_type {
  public:
    connection_type() = default;
    // An outgoing connection; no engine handle yet.
    connection_type(const device_type& device, const connection_config_type& config);
    connection_type(details::device_impl* device, const connection_config_type& config);
    explicit connection_type(details::connection_impl* impl) : impl_(impl) {}
    connection_type(connection_type&& other) noexcept;
    connection_type& operator=(connection_type&& other) noexcept;
    connection_type(const connection_type&) = delete;
    connection_type& operator=(const connection_type&) = delete;
    ~connection_type();

    bool empty() const { return impl_ == nullptr; }
    bool start(std::function<void()> connected, std::function<void()> disconnected, stream_handler_type new_stream);
    bool shutdown();
    bool close();
    connection_config_type config() const;
    bool statistics(connection_statistics_type& out) const;
    details::connection_impl* impl() const { return impl_; }

  private:
    void destroy();
    details::connection_impl* impl_ = nullptr;
};

// How a send of a stream ended.
enum class send_outcome : uint8_t {
    delivered,  // the peer acknowledged every byte of it
    withdrawn,  // taken back by withdraw_unsent before any byte went out; the stream goes on
    failed,     // the stream or its connection ended first, or the send could not be queued
};

class stream_type {
  public:
    stream_type() = default;
    explicit stream_type(details::stream_impl* impl) : impl_(impl) {}
    stream_type(stream_type&& other) noexcept;
    stream_type& operator=(stream_type&& other) noexcept;
    stream_type(const stream_type&) = delete;
    stream_type& operator=(const stream_type&) = delete;
    ~stream_type();

    // A new, unopened stream on an open connection.
    static stream_type create(connection_type& connection);
    bool open(std::function<void()> closed, data_handler_type data);
    // The completion runs exactly once: failed at once when the send cannot be queued, else with
    // the engine's verdict, or failed when the stream is closed first (by any path). The bytes
    // must stay valid until then.
    bool send(unsigned count, const void* const* buffers, const uint32_t* lengths,
              std::function<void(send_outcome)> completion);
    // The same, told only whether the send was delivered (true) or not.
    bool send(unsigned count, const void* const* buffers, const uint32_t* lengths,
              std::function<void(bool)> completion);
    // Takes back the sends made at least `older_than` ago of which nothing has gone out yet: each
    // completes as withdrawn, and what was sent after them moves up. A send that has begun to go
    // out stays whole. False when the stream takes no sends any more.
    bool withdraw_unsent(std::chrono::nanoseconds older_than);
    bool shutdown();
    // Ends the sending side at once: what is still queued is cancelled (completions with false)
    // and nothing more is waited for from the peer.
    bool abort();
    // Ends the stream: what is queued goes out with the stream's end, which the peer is given up
    // to 5 s to acknowledge (`drain`, when given and shorter, bounds that), after which the
    // stream is reset and what it still queues cancelled. Without an engine handle (never opened,
    // or closed already) it returns at once.
    bool close();
    bool close(std::chrono::milliseconds drain);
    bool valid() const { return impl_ != nullptr; }
    // The settings of the stream's connection as they were when the stream was made.
    connection_config_type config() const;
    // The statistics of the stream's connection; false once it has ended.
    bool statistics(connection_statistics_type& out) const;
    // A stream that failed on its connection asks that no new stream of the pool be given that
    // connection; it ends as usual once its last stream has gone.
    void retire_connection();
    void set_release_handler(std::function<void()> handler);
    void set_retire_handler(std::function<void()> handler);
    details::stream_impl* impl() const { return impl_; }

  private:
    void destroy();
    details::stream_impl* impl_ = nullptr;
};

namespace details::ex {

// Lets every sender of the process to one receiver, within one session, share one connection,
// each with a stream of its own, and hands the peer streams of accepted connections to one stream
// handler.
class connection_manager_type {
  public:
    connection_manager_type() = default;
    connection_manager_type(connection_manager_type&& other) noexcept;
    connection_manager_type& operator=(connection_manager_type&& other) noexcept;
    connection_manager_type(const connection_manager_type&) = delete;
    connection_manager_type& operator=(const connection_manager_type&) = delete;
    ~connection_manager_type();

    static void create(connection_manager_type& manager, const device_type& device);
    bool failed() const { return impl_ == nullptr; }
    void set_stream_handler(stream_handler_type handler);
    void clear_stream_handler();
    // A new stream on a pooled connection to config's remote address, of config's session;
    // waits until that connection is up or has failed. Leaves `stream` empty on failure.
    void get_connection(stream_type& stream, const connection_config_type& config);
    void accept(connection_type&& connection);
    // Managed connections (for tests).
    std::size_t connection_count() const;

  private:
    manager_impl* impl_ = nullptr;
};

}  // namespace details::ex

}  // namespace zub_quic
