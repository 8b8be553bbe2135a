#pragma once
// The QUIC engine: registrations, configurations, listeners, connections and streams with their
// events, on top of ngtcp2 and the handshake provider of platform/zubrak/tls_stub.
//
// Shape of the interface: handles are opaque pointers, every operation returns a status (0 and
// negative values are success, positive values are failures and equal the system error numbers
// where one exists), and events are delivered to a C callback with a context pointer on one of
// the engine's worker threads ("qel:quic"). Every event of one connection and of its streams
// arrives on the same worker thread.
//
// Operations never call into ngtcp2 themselves: they record what is asked under the
// connection's lock and the worker applies it after ngtcp2 has returned, so any operation may be
// called from inside an event callback.
//
// Ownership: the application owns what it opened, an accepted connection once its listener
// callback returns success, and a peer stream once its peer-stream-started callback returns
// success; it ends each with the matching close. A close from another thread waits for a
// callback of the same connection that is running, so it must not be made while holding a lock
// that such a callback takes (listener_stop and listener_close wait the same way for a
// new-connection callback).
//
// Nothing on the wire is confidential or authenticated: see tls_stub.h.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/zubrak/tls_stub.h"

namespace zub_quic::engine {

// Status values.
constexpr int status_success = 0;
constexpr int status_pending = -2;
constexpr int status_invalid_state = 1;
constexpr int status_out_of_memory = 12;
constexpr int status_invalid_parameter = 22;
constexpr int status_not_supported = 95;
constexpr int status_address_family_unsupported = 97;  // EAFNOSUPPORT
constexpr int status_address_in_use = 98;              // EADDRINUSE
constexpr int status_connection_refused = 111;         // ECONNREFUSED
constexpr int status_connection_idle = 200000011;      // the engine's own: idle time-out
constexpr int status_handshake_timeout = 110;          // ETIMEDOUT: the handshake did not finish
constexpr int status_protocol_error = 71;              // EPROTO: peer broke the protocol
constexpr int status_connection_reset = 104;           // ECONNRESET: the peer no longer knows the connection

inline bool status_failed(int status) { return status > 0; }

// The 28-byte address record: family (host order: 0 unspecified, 2 IPv4, 23 IPv6), port in
// network order, IPv4 address or IPv6 flow information, IPv6 address, IPv6 scope id.
constexpr uint16_t address_family_unspecified = 0;
constexpr uint16_t address_family_inet = 2;
constexpr uint16_t address_family_inet6 = 23;
struct address {
    uint16_t family;
    uint16_t port_be;
    uint32_t ipv4_be_or_flowinfo;
    uint8_t ipv6[16];
    uint32_t scope_id;
};
static_assert(sizeof(address) == 28);

// Conversions to and from the system's socket addresses. A socket address shorter than its
// family's record, or of another family, gives the unspecified address.
bool address_to_sockaddr(const address& a, sockaddr_storage& out, socklen_t& length);
void address_from_sockaddr(address& a, const sockaddr* sa, socklen_t length);

struct buffer {
    uint32_t length;
    uint8_t* data;
};

// Settings; a field left empty keeps the engine's default.
struct settings {
    std::optional<uint32_t> keep_alive_interval_ms;     // default: none
    std::optional<uint16_t> peer_bidi_stream_count;     // default 0
    std::optional<bool> send_buffering_enabled;         // default false
    std::optional<bool> pacing_enabled;                 // default false (never paced)
    std::optional<uint64_t> idle_timeout_ms;            // default 30000
    std::optional<uint64_t> handshake_idle_timeout_ms;  // default 10000
    // The round trip assumed until the first is measured, which times the handshake's
    // retransmissions (default 333 ms); a path whose round trip is known elsewhere gives it here.
    std::optional<uint32_t> initial_rtt_us;
    std::optional<uint32_t> max_ack_delay_ms;           // default 5 (kept small on purpose)
};

struct registration;
struct configuration;
struct listener;
struct connection;
struct stream;

// ---- listener events
constexpr uint32_t listener_event_new_connection = 0;
constexpr uint32_t listener_event_stop_complete = 1;
struct new_connection_info {
    uint32_t quic_version;
    const address* local_address;
    const address* remote_address;
    const char* server_name;  // may be null
    uint16_t server_name_length;
    const uint8_t* negotiated_alpn;
    uint8_t negotiated_alpn_length;
};
struct listener_event {
    uint32_t type;
    union {
        struct {
            const new_connection_info* info;
            connection* conn;
        } new_connection;
    };
};
using listener_callback = int (*)(listener*, void* context, listener_event*);

// ---- connection events
constexpr uint32_t connection_event_connected = 0;
constexpr uint32_t connection_event_shutdown_initiated_by_transport = 1;
constexpr uint32_t connection_event_shutdown_initiated_by_peer = 2;
constexpr uint32_t connection_event_shutdown_complete = 3;
constexpr uint32_t connection_event_local_address_changed = 4;
constexpr uint32_t connection_event_peer_address_changed = 5;
constexpr uint32_t connection_event_peer_stream_started = 6;
struct connection_event {
    uint32_t type;
    union {
        struct {
            bool session_resumed;
            uint8_t negotiated_alpn_length;
            const uint8_t* negotiated_alpn;
        } connected;
        struct {
            int status;
            uint64_t error_code;
        } shutdown_initiated_by_transport;
        struct {
            uint64_t error_code;
        } shutdown_initiated_by_peer;
        struct {
            bool handshake_completed;
            bool peer_acknowledged_shutdown;
            bool app_close_in_progress;
        } shutdown_complete;
        struct {
            const address* addr;
        } local_address_changed, peer_address_changed;
        struct {
            stream* strm;
            uint32_t flags;
        } peer_stream_started;
    };
};
using connection_callback = int (*)(connection*, void* context, connection_event*);

// ---- stream events
constexpr uint32_t stream_event_start_complete = 0;
constexpr uint32_t stream_event_receive = 1;
constexpr uint32_t stream_event_send_complete = 2;
constexpr uint32_t stream_event_peer_send_shutdown = 3;
constexpr uint32_t stream_event_peer_send_aborted = 4;
constexpr uint32_t stream_event_peer_receive_aborted = 5;
constexpr uint32_t stream_event_send_shutdown_complete = 6;
constexpr uint32_t stream_event_shutdown_complete = 7;
constexpr uint32_t receive_flag_fin = 0x2;
struct stream_event {
    uint32_t type;
    union {
        struct {
            int status;
            uint64_t id;
        } start_complete;
        struct {
            uint64_t absolute_offset;
            uint64_t total_buffer_length;
            const buffer* buffers;
            uint32_t buffer_count;
            uint32_t flags;
        } receive;
        struct {
            bool canceled;
            // Set with canceled for a send taken back by stream_withdraw before any of its bytes
            // went out: the stream goes on.
            bool withdrawn;
            void* client_context;
        } send_complete;
        struct {
            uint64_t error_code;
        } peer_send_aborted, peer_receive_aborted;
        struct {
            bool graceful;
        } send_shutdown_complete;
        struct {
            bool connection_shutdown;
        } shutdown_complete;
    };
};
using stream_callback = int (*)(stream*, void* context, stream_event*);

// Flags.
constexpr uint32_t connection_shutdown_flag_none = 0;
constexpr uint32_t connection_shutdown_flag_silent = 1;
constexpr uint32_t stream_open_flag_none = 0;
constexpr uint32_t stream_start_flag_immediate = 0x2;
constexpr uint32_t stream_start_flag_async = 0x4;
constexpr uint32_t stream_shutdown_flag_graceful = 0x1;
constexpr uint32_t stream_shutdown_flag_abort_send = 0x2;
constexpr uint32_t stream_shutdown_flag_abort_receive = 0x4;
constexpr uint32_t stream_shutdown_flag_abort = 0x6;
constexpr uint32_t send_flag_allow_0rtt = 0x1;
constexpr uint32_t send_flag_fin = 0x4;

struct connection_statistics {
    uint64_t smoothed_rtt_us;
    uint64_t min_rtt_us;
    // How long ago the peer last acknowledged a packet it had not acknowledged before (or the
    // connection started).
    uint64_t unacknowledged_us;
    uint64_t congestion_window;
    uint64_t bytes_in_flight;
    uint64_t send_total_bytes;
    uint64_t recv_total_bytes;
    uint64_t send_total_packets;
    uint64_t recv_total_packets;
    bool handshake_completed;
};

// ---- registration: keeps the engine's workers running while it exists.
int registration_open(const char* app_name, uint32_t execution_profile, registration** out);
void registration_close(registration* registration);

// ---- configuration: ALPN list, settings and the credential of one side.
int configuration_open(registration* registration, const buffer* alpns, uint32_t alpn_count, const settings* settings,
                       configuration** out);
int configuration_load_credential(configuration* configuration, const tls::tls_stub_credential* credential);
void configuration_close(configuration* configuration);

// ---- listener
int listener_open(registration* registration, listener_callback callback, void* context, listener** out);
int listener_start(listener* listener, const buffer* alpns, uint32_t alpn_count, const address* local);
void listener_stop(listener* listener);
void listener_close(listener* listener);
int listener_get_local_address(listener* listener, address* out);

// ---- connection
int connection_open(registration* registration, connection_callback callback, void* context, connection** out);
void connection_close(connection* connection);
void connection_shutdown(connection* connection, uint32_t flags, uint64_t error_code);
int connection_start(connection* connection, configuration* configuration, uint16_t family, const char* server_name,
                     uint16_t port);
int connection_set_configuration(connection* connection, configuration* configuration);
void connection_set_callback_handler(connection* connection, connection_callback callback, void* context);
int connection_set_disable_1rtt_encryption(connection* connection, bool disable);
int connection_set_settings(connection* connection, const settings* settings);
int connection_set_local_address(connection* connection, const address* local);
int connection_set_remote_address(connection* connection, const address* remote);
int connection_get_local_address(connection* connection, address* out);
int connection_get_remote_address(connection* connection, address* out);
int connection_get_statistics(connection* connection, connection_statistics* out);

// ---- stream
int stream_open(connection* connection, uint32_t flags, stream_callback callback, void* context, stream** out);
int stream_start(stream* stream, uint32_t flags);
// The buffers' bytes are copied before this returns. The send-complete event comes once the peer
// has acknowledged them (at once with send buffering), or as cancelled.
int stream_send(stream* stream, const buffer* buffers, uint32_t buffer_count, uint32_t flags, void* client_context);
// Takes back every send of the stream queued at least `older_than_ns` ago of which no byte has gone
// out yet; each completes as canceled and withdrawn, and the stream goes on with what follows it.
// A send that has begun to go out stays whole: the peer reads the stream's bytes in order.
int stream_withdraw(stream* stream, uint64_t older_than_ns);
int stream_shutdown(stream* stream, uint32_t flags, uint64_t error_code);
void stream_close(stream* stream);
void stream_set_callback_handler(stream* stream, stream_callback callback, void* context);

// ---- test seam: drop received datagrams of every connection with this probability (per
// million), drawn from a generator with the given seed. 0 turns it off.
void set_receive_loss(uint32_t per_million, uint64_t seed);

}  // namespace zub_quic::engine
