// Two engines' worth of objects on 127.0.0.1: a listening server and clients, with every
// event recorded for the tests to wait on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/engine.h"
#include "platform/zubrak/tls_stub.h"

namespace qel::test::quic {

namespace eng = zub_quic::engine;

// Server and client are both configured with this one name; without a protocol in common the
// handshake would fail.
inline const std::string alpn_name = "QEL_SDK_v5";

// Position-dependent content: any byte out of place is found.
inline uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 11) + (i >> 23)); }

// Everything that happened to one stream.
struct stream_log {
    // Guards the fields below, which the engine's callbacks write while the test reads them.
    std::mutex m;
    std::condition_variable cv;
    // Null once closed, which keeps close_connection from closing the stream again.
    eng::stream* handle = nullptr;
    // Bytes received so far, and so the stream offset of the next byte to compare with pattern().
    uint64_t received = 0;
    uint64_t mismatches = 0;
    // Turn off for content that is not the pattern; received still counts.
    bool verify = true;
    uint64_t completed = 0;
    uint64_t cancelled = 0;
    uint64_t withdrawn = 0;  // among the cancelled
    bool peer_send_shutdown = false;
    bool peer_send_aborted = false;
    bool send_shutdown_complete = false;
    bool send_shutdown_graceful = false;
    bool shutdown_complete = false;
    bool start_complete = false;
    int start_status = -1;
    bool close_in_send_shutdown = false;  // closes its handle inside the send-shutdown-complete event
    // Counted from the moment closed is set, which happens after stream_close has returned; events
    // delivered from inside that call are not included.
    int events_after_close = 0;
    bool closed = false;
    // Runs inside the receive event, after the counters are updated and with m released, so it may
    // lock the log itself.
    std::function<void(const uint8_t*, size_t)> on_data;

    // Returns false when ms runs out with pred still false. pred is called with m held: it reads
    // the fields directly and must not lock m again.
    template <typename P>
    bool wait(P pred, int ms = 5000) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
};

// Records one event in the stream_log given as context. The fields change under the lock, while
// the on_data hook and the optional close run after it is released, since either may lead back to
// code that takes the same mutex.
inline int stream_events(eng::stream* s, void* ctx, eng::stream_event* ev) {
    auto* log = static_cast<stream_log*>(ctx);
    std::function<void(const uint8_t*, size_t)> on_data;
    {
        std::lock_guard lock(log->m);
        if (log->closed) log->events_after_close++;
        switch (ev->type) {
            case eng::stream_event_start_complete:
                log->start_complete = true;
                log->start_status = ev->start_complete.status;
                break;
            case eng::stream_event_receive:
                for (uint32_t b = 0; b < ev->receive.buffer_count; ++b) {
                    const eng::buffer& buf = ev->receive.buffers[b];
                    // received moves on only after the whole buffer, so received + i is the offset
                    // in the stream: after 100 bytes, byte 3 of the next buffer is compared with
                    // pattern(103).
                    if (log->verify)
                        for (uint32_t i = 0; i < buf.length; ++i)
                            if (buf.data[i] != pattern(log->received + i)) log->mismatches++;
                    log->received += buf.length;
                }
                on_data = log->on_data;
                break;
            case eng::stream_event_send_complete:
                // A finished send adds to completed or to cancelled, not to both; send_pattern
                // takes their sum as the number of finished sends.
                if (ev->send_complete.canceled) {
                    log->cancelled++;
                    log->withdrawn += ev->send_complete.withdrawn;
                } else
                    log->completed++;
                break;
            case eng::stream_event_peer_send_shutdown:
                log->peer_send_shutdown = true;
                break;
            case eng::stream_event_peer_send_aborted:
                log->peer_send_aborted = true;
                break;
            case eng::stream_event_send_shutdown_complete:
                log->send_shutdown_complete = true;
                log->send_shutdown_graceful = ev->send_shutdown_complete.graceful;
                break;
            case eng::stream_event_shutdown_complete:
                log->shutdown_complete = true;
                break;
            default:
                break;
        }
    }
    // Set only by a receive event, so ev->receive is the valid member here.
    if (on_data)
        for (uint32_t b = 0; b < ev->receive.buffer_count; ++b)
            on_data(ev->receive.buffers[b].data, ev->receive.buffers[b].length);
    // Closes without holding m, because an event delivered from inside stream_close would come
    // back to this function and need the lock.
    if (ev->type == eng::stream_event_send_shutdown_complete && log->close_in_send_shutdown) {
        eng::stream_close(s);
        std::lock_guard lock(log->m);
        log->handle = nullptr;
        log->closed = true;
    }
    log->cv.notify_all();
    return 0;
}

// Everything that happened to one connection. It owns the logs that its peer streams use as
// callback context, so it has to live until those streams are closed.
struct connection_log {
    std::mutex m;
    std::condition_variable cv;
    eng::connection* handle = nullptr;
    bool connected = false;
    std::string alpn;
    bool transport_shutdown = false;
    int transport_status = 0;
    bool peer_shutdown = false;
    // All ones until a peer shutdown brings a code, so that an error code of 0 can be told from
    // none.
    uint64_t peer_error = ~uint64_t{0};
    bool shutdown_complete = false;
    bool handshake_completed = false;
    int refuse_streams = 0;          // answer for peer streams when not 0
    bool close_in_shutdown = false;  // closes its handle inside the shutdown-complete event
    // The unique_ptr keeps each log at a fixed address while the deque grows; the engine holds
    // that address.
    std::deque<std::unique_ptr<stream_log>> peer_streams;
    // Called with m held and before the stream joins peer_streams. It can prepare the stream's
    // log, but must not lock or wait on this connection_log.
    std::function<void(stream_log&)> on_peer_stream;

    template <typename P>
    bool wait(P pred, int ms = 5000) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
};

// Records one event and returns the engine's answer: 0 for the events it knows,
// status_not_supported for others, and refuse_streams for a peer stream to be turned away.
inline int connection_events(eng::connection* conn, void* ctx, eng::connection_event* ev) {
    auto* log = static_cast<connection_log*>(ctx);
    int answer = 0;
    bool close_now = false;
    {
        std::lock_guard lock(log->m);
        switch (ev->type) {
            case eng::connection_event_connected:
                log->connected = true;
                // The name comes as a pointer and a length, so it is not read as a NUL-terminated
                // string.
                log->alpn.assign(reinterpret_cast<const char*>(ev->connected.negotiated_alpn),
                                 ev->connected.negotiated_alpn_length);
                break;
            case eng::connection_event_shutdown_initiated_by_transport:
                log->transport_shutdown = true;
                log->transport_status = ev->shutdown_initiated_by_transport.status;
                break;
            case eng::connection_event_shutdown_initiated_by_peer:
                log->peer_shutdown = true;
                log->peer_error = ev->shutdown_initiated_by_peer.error_code;
                break;
            case eng::connection_event_shutdown_complete:
                log->shutdown_complete = true;
                log->handshake_completed = ev->shutdown_complete.handshake_completed;
                close_now = log->close_in_shutdown;
                // Cleared under the lock before the close further down, so a close_connection call
                // in the meantime finds null and does not close the handle twice.
                if (close_now) log->handle = nullptr;
                break;
            case eng::connection_event_peer_stream_started: {
                // A refused stream gets neither a log nor a handler, and peer_streams stays as it
                // was.
                if (log->refuse_streams) {
                    answer = log->refuse_streams;
                    break;
                }
                auto s = std::make_unique<stream_log>();
                s->handle = ev->peer_stream_started.strm;
                // Set inside the event, so the stream has its log before the engine gets control
                // back. The hook below can then still change verify or on_data.
                eng::stream_set_callback_handler(s->handle, stream_events, s.get());
                if (log->on_peer_stream) log->on_peer_stream(*s);
                log->peer_streams.push_back(std::move(s));
                break;
            }
            default:
                answer = eng::status_not_supported;
        }
    }
    if (close_now) eng::connection_close(conn);
    log->cv.notify_all();
    return answer;
}

// What the listener callback leaves for the test, guarded by m except for the atomic counter.
struct server_side {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::unique_ptr<connection_log>> accepted;
    // When not 0, each new connection is refused with this status.
    int answer = 0;
    // Refused connections count too, since it goes up before answer is looked at.
    std::atomic<int> accept_events{0};
    std::string server_name;
};

// One registration with a server configuration, a client configuration and a listener on
// 127.0.0.1 with a port from the system.
class engine_pair {
  public:
    // Opens the registration, then both configurations with their credentials. A bidirectional
    // stream count of 0 is taken as unset and becomes 65535, so a test cannot ask for zero streams
    // this way. A failed step is reported by EXPECT and construction goes on.
    explicit engine_pair(eng::settings server_settings = {}, eng::settings client_settings = {}) {
        EXPECT_EQ(eng::registration_open("zub_quic", 0, &registration_), 0);
        eng::buffer alpn{static_cast<uint32_t>(alpn_name.size()),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(alpn_name.data()))};
        if (!server_settings.peer_bidi_stream_count) server_settings.peer_bidi_stream_count = 65535;
        if (!client_settings.peer_bidi_stream_count) client_settings.peer_bidi_stream_count = 65535;
        EXPECT_EQ(eng::configuration_open(registration_, &alpn, 1, &server_settings, &server_config_), 0);
        zub_quic::tls::tls_stub_credential* cred = zub_quic::tls::tls_stub_make_credential();
        EXPECT_EQ(eng::configuration_load_credential(server_config_, cred), 0);
        // Freed as soon as it is loaded, so the configuration cannot lean on this object
        // afterwards.
        zub_quic::tls::tls_stub_free_credential(cred);
        EXPECT_EQ(eng::configuration_open(registration_, &alpn, 1, &client_settings, &client_config_), 0);
        zub_quic::tls::tls_stub_credential client_cred{};
        // The client skips validation, since the server presents a credential made on the spot.
        client_cred.flags = zub_quic::tls::tls_stub_flag_client | zub_quic::tls::tls_stub_flag_no_validation;
        EXPECT_EQ(eng::configuration_load_credential(client_config_, &client_cred), 0);
    }

    // Order matters: the listener goes first so that accepted no longer grows while it is walked,
    // then the connections, then the configurations they use, and the registration last. Holding
    // server_.m during the closes works because connection_events does not take it.
    ~engine_pair() {
        if (listener_) eng::listener_close(listener_);
        for (auto& c : clients_) close_connection(*c);
        {
            std::lock_guard lock(server_.m);
            for (auto& c : server_.accepted) close_connection(*c);
        }
        eng::configuration_close(server_config_);
        eng::configuration_close(client_config_);
        eng::registration_close(registration_);
    }

    // Collects the handles under the locks and closes them after, streams before their connection,
    // so events raised by a close can take the mutexes. Nulled handles make a second call do
    // nothing. Streams from open_stream are not in peer_streams and remain for the test to close.
    static void close_connection(connection_log& c) {
        std::vector<eng::stream*> streams;
        {
            std::lock_guard lock(c.m);
            for (auto& s : c.peer_streams) {
                std::lock_guard slock(s->m);
                if (s->handle) streams.push_back(s->handle);
                s->handle = nullptr;
            }
        }
        for (eng::stream* s : streams) eng::stream_close(s);
        eng::connection* h;
        {
            std::lock_guard lock(c.m);
            h = c.handle;
            c.handle = nullptr;
        }
        if (h) eng::connection_close(h);
    }

    uint16_t listen() {
        EXPECT_EQ(start_listener(0), 0);
        return port_;
    }

    // Listens on a given port of 127.0.0.1; the engine's status (the address may still be taken).
    int start_listener(uint16_t port) {
        // Opened once and kept, so a caller whose port was refused can try again with the same
        // listener.
        if (!listener_) {
            EXPECT_EQ(eng::listener_open(registration_, &engine_pair::on_listener, this, &listener_), 0);
        }
        eng::buffer alpn{static_cast<uint32_t>(alpn_name.size()),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(alpn_name.data()))};
        eng::address local{};
        local.family = eng::address_family_inet;
        local.ipv4_be_or_flowinfo = htonl(INADDR_LOOPBACK);
        local.port_be = htons(port);
        const int status = eng::listener_start(listener_, &alpn, 1, &local);
        if (status != 0) return status;
        // With port 0 the system chooses, so the real port is read back. port_ changes only after
        // a successful start.
        eng::address bound{};
        EXPECT_EQ(eng::listener_get_local_address(listener_, &bound), 0);
        port_ = ntohs(bound.port_be);
        return status;
    }

    // Returns without waiting for the handshake; the caller waits for connected on the log. A port
    // of 0 means the one the listener got.
    connection_log& connect(uint16_t port = 0, const char* host = "127.0.0.1") {
        // Stored before the connection is opened, as the engine gets the log's address for its
        // callbacks.
        clients_.push_back(std::make_unique<connection_log>());
        connection_log& c = *clients_.back();
        EXPECT_EQ(eng::connection_open(registration_, connection_events, &c, &c.handle), 0);
        const int status =
            eng::connection_start(c.handle, client_config_, eng::address_family_inet, host, port ? port : port_);
        EXPECT_FALSE(eng::status_failed(status)) << status;
        return c;
    }

    // A client connected to the listener and its accepted peer, or nulls.
    std::pair<connection_log*, connection_log*> connected() {
        // Gives two nulls when the client's wait runs out, and a null second pointer when only the
        // accepted side is missing. wait_accepted() looks at index 0, so the two match for the
        // first connection of an engine_pair.
        connection_log& client = connect();
        if (!client.wait([&] { return client.connected; })) return {nullptr, nullptr};
        return {&client, wait_accepted()};
    }

    // index follows the order of acceptance, and refused connections are not counted. The pointer
    // stays valid while more are accepted, as the deque holds unique_ptrs.
    connection_log* wait_accepted(size_t index = 0, int ms = 5000) {
        std::unique_lock lock(server_.m);
        if (!server_.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return server_.accepted.size() > index; }))
            return nullptr;
        return server_.accepted[index].get();
    }

    // Opens and starts a stream on a connection; the log must outlive the stream's events.
    static eng::stream* open_stream(connection_log& c, stream_log& log) {
        eng::stream* s = nullptr;
        EXPECT_EQ(eng::stream_open(c.handle, 0, stream_events, &log, &s), 0);
        // Stored before the start, so the handle is in place for the events that the start sets
        // off.
        log.handle = s;
        EXPECT_FALSE(
            eng::status_failed(eng::stream_start(s, eng::stream_start_flag_immediate | eng::stream_start_flag_async)));
        return s;
    }

    server_side& server() { return server_; }
    eng::registration* registration() { return registration_; }
    eng::configuration* client_config() { return client_config_; }
    eng::listener* listener() { return listener_; }
    uint16_t port() const { return port_; }

  private:
    // Counts the connection and notes the server name, then refuses with server_.answer or
    // attaches a log and the server's configuration. The handler comes before the configuration so
    // that events following from it have a log, and the push comes last so that wait_accepted()
    // sees only connections already set up.
    static int on_listener(eng::listener*, void* ctx, eng::listener_event* ev) {
        auto* self = static_cast<engine_pair*>(ctx);
        if (ev->type != eng::listener_event_new_connection) return eng::status_not_supported;
        self->server_.accept_events++;
        std::lock_guard lock(self->server_.m);
        // The name is optional; without one, server_name keeps its earlier value.
        if (ev->new_connection.info->server_name)
            self->server_.server_name.assign(ev->new_connection.info->server_name,
                                             ev->new_connection.info->server_name_length);
        if (self->server_.answer) return self->server_.answer;
        auto log = std::make_unique<connection_log>();
        log->handle = ev->new_connection.conn;
        eng::connection_set_callback_handler(log->handle, connection_events, log.get());
        EXPECT_EQ(eng::connection_set_configuration(log->handle, self->server_config_), 0);
        self->server_.accepted.push_back(std::move(log));
        self->server_.cv.notify_all();
        return 0;
    }

    eng::registration* registration_ = nullptr;
    eng::configuration* server_config_ = nullptr;
    eng::configuration* client_config_ = nullptr;
    eng::listener* listener_ = nullptr;
    uint16_t port_ = 0;
    server_side server_;
    std::deque<std::unique_ptr<connection_log>> clients_;
};

// A UDP socket on 127.0.0.1 that the test reads and writes by hand.
struct raw_socket {
    // Binds to port 0 and reads the system's choice back into port, in host byte order. The object
    // owns fd, so pass it by reference: a copy would close the same descriptor again.
    raw_socket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for every answer to a flood the test sends before it reads.
        const int big = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~raw_socket() { close(fd); }
    void send_to(uint16_t to, const std::vector<uint8_t>& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within the time, or an empty vector.
    std::vector<uint8_t> receive(int ms, uint16_t* from = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        // Covers a timeout, 0, and an error, -1; from is left alone in both cases.
        if (poll(&p, 1, ms) <= 0) return {};
        // Larger than any UDP datagram, so nothing is cut off before the resize to the real
        // length.
        std::vector<uint8_t> out(65536);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from) *from = ntohs(a.sin_port);
        return out;
    }
    int fd;
    uint16_t port;
};

// A first packet of an unknown version: always answered (with a version negotiation), after
// everything the listener received before it.
inline std::vector<uint8_t> version_probe() {
    // QUIC wants at least 1200 bytes in the datagram of a client's first packet, so the probe is
    // padded to that size.
    std::vector<uint8_t> probe(1200, 0);
    probe[0] = 0xC0;
    probe[1] = 0x1A, probe[2] = 0x2A, probe[3] = 0x3A, probe[4] = 0x4A;
    // Length of the destination connection ID, whose bytes 1 to 8 go into positions 6 to 13.
    // Position 14 is the length of the source ID, whose four bytes stay 0.
    probe[5] = 8;
    for (int i = 0; i < 8; ++i) probe[6 + i] = static_cast<uint8_t>(i + 1);
    probe[14] = 4;
    return probe;
}

inline bool is_version_negotiation(const std::vector<uint8_t>& d) {
    // A long header with version 0. The size test comes first, so the empty vector of a timed-out
    // receive() is simply false.
    return d.size() >= 5 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0;
}

// A copy of a client's first datagram under a new destination connection ID, sealed with the tag
// that ID's initial key gives: a listener takes it for the first packet of a new client. Empty
// when the datagram is not a first packet.
inline std::vector<uint8_t> as_new_client(const std::vector<uint8_t>& first, std::mt19937& rng) {
    // The size test also makes the reads of bytes 0 and 5 valid. A QUIC version 1 connection ID
    // has at most 20 bytes.
    if (first.size() < 1200 || (first[0] & 0x80) == 0 || first[5] > 20) return {};
    static const uint8_t salt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    std::vector<uint8_t> d = first;
    const size_t dcid_length = first[5];
    // The ID keeps its length, so nothing behind it moves. It has to be replaced before the key is
    // made, because the key is derived from these bytes.
    for (size_t i = 0; i < dcid_length; ++i) d[6 + i] = static_cast<uint8_t>(rng());
    zub_quic::tls::tls_stub_packet_key* key = nullptr;
    zub_quic::tls::tls_stub_create_initial_keys(false, salt, static_cast<uint8_t>(dcid_length), d.data() + 6, nullptr,
                                                &key);
    if (!key) return {};
    // The tag fills the last 16 bytes. The key's 8 bytes go into its first half; the second half
    // and the rest of the packet stay as copied.
    std::copy(key->key->bytes, key->key->bytes + 8, d.end() - 16);
    zub_quic::tls::tls_stub_free_packet_key(key);
    return d;
}

// Sends `total` bytes of the pattern on a stream in chunks from a ring of buffers, keeping at
// most `ring` sends in flight. Returns false when a send is refused or a wait runs out.
inline bool send_pattern(eng::stream* s, stream_log& log, uint64_t total, size_t chunk = 1 << 20, size_t ring = 8,
                         bool fin = true) {
    // The log must not have seen earlier sends, because issued starts at 0 and is compared with
    // the log's counts. The stream should be at its start too, as the pattern begins at offset 0.
    std::vector<std::vector<uint8_t>> buffers(ring, std::vector<uint8_t>(chunk));
    uint64_t sent = 0;
    uint64_t issued = 0;
    while (sent < total) {
        const uint64_t done_before = issued;
        // Send number 8 in a ring of 8 reuses buffer 0, so at least one send must have finished: 1
        // + 8 > 8. ring is added on the left because issued - ring would wrap while issued is
        // still small.
        if (!log.wait([&] { return log.completed + log.cancelled + ring > done_before; }, 20000)) return false;
        {
            std::lock_guard lock(log.m);
            if (log.cancelled) return false;
        }
        auto& b = buffers[issued % ring];
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - sent));
        for (size_t i = 0; i < n; ++i) b[i] = pattern(sent + i);
        eng::buffer buf{static_cast<uint32_t>(n), b.data()};
        // Only the send that reaches total carries the end of the stream. With a total of 2500000
        // and the default chunk, the sends are 1048576, 1048576 and 402848 bytes, and the third
        // has the flag. A total of 0 sends nothing, not even the flag.
        const uint32_t flags = (fin && sent + n == total) ? eng::send_flag_fin : 0;
        if (eng::status_failed(eng::stream_send(s, &buf, 1, flags, nullptr))) return false;
        sent += n;
        issued++;
    }
    // The buffers are freed on return, so this waits for every send issued, cancelled ones
    // included.
    return log.wait([&] { return log.completed + log.cancelled == issued; }, 20000);
}

}  // namespace qel::test::quic
