// The application's side of connections and streams: each call records what is asked under the
// connection's mutex and wakes the worker, which does the rest.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "lib/fault_point.h"
#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

// Calls from the application change fields and lists on the connection or stream, which
// connection_flush on the worker later collects through take_requests. connection_start does more
// on the caller's thread: it finds the remote address and connects a UDP socket, then posts the
// creation of the ngtcp2 connection to the worker. A connection must be started before
// stream_start accepts its streams, and a local stream must be started before stream_send accepts
// data. status_pending says only that a request was taken; how a start or a send ends is told
// later by an event. The two close calls drop the callback, wait for a running one and then give
// up the application's reference.
int errno_status(int e) { return e > 0 ? e : status_invalid_state; }

// Before connection_start sets the owner there is nobody to wake. On the worker's own thread the
// connection is marked directly; from other threads work_posted lets one posted operation stand
// for a whole burst of requests.
void wake(connection* c) {
    assert(c->mutex.held() && "wake reads work_posted, which is under the connection mutex");
    worker* w = c->owner;
    if (!w) return;
    if (w->on_this_thread()) {
        w->mark_dirty(c);
        return;
    }
    if (c->work_posted) return;
    c->work_posted = true;
    // The captured reference keeps the connection alive if the application closes it before the
    // worker gets here.
    w->post([c, w, held = ref<connection>::share(c)]() mutable {
        {
            // The flag is cleared before the connection is marked, so a request recorded from here
            // on posts again and cannot be missed by a flush that has already collected its
            // requests.
            std::lock_guard lock(c->mutex);
            c->work_posted = false;
        }
        w->mark_dirty(c);
        held.reset();
    });
}

}  // namespace

// ---- application side

// After a close from another thread no callback of the connection may still be running: one
// that started before the handler was removed holds the dispatch lock.
static void wait_for_callbacks(connection* c, worker* w) {
    // On the worker's thread the close may come from inside a callback, whose raise further up
    // this same stack holds the dispatch lock; waiting for it here would never end.
    if (w && w->on_this_thread()) return;
    std::lock_guard dispatch(c->dispatch_mutex);
}

int connection_open(registration* r, connection_callback callback, void* context, connection** out) {
    if (!r || !out) return status_invalid_parameter;
    auto* c = new (std::nothrow) connection{};
    if (!c) return status_out_of_memory;
    // This one reference is the application's, and connection_close gives it up.
    c->refs = 1;
    c->callback = callback;
    c->context = context;
    *out = c;
    return status_success;
}

void connection_close(connection* c) {
    if (!c) return;
    worker* w;
    bool need_shutdown;
    {
        std::lock_guard lock(c->mutex);
        c->app_closed = true;
        c->callback = nullptr;
        // A connection that never started has no worker to end it, and a finished one has already
        // been torn down.
        need_shutdown = c->started && !c->finished;
        if (need_shutdown) {
            c->shutdown_requested = true;
            // Silent means that the flush ends the connection without writing a close packet to
            // the peer.
            c->shutdown_silent = true;
            wake(c);
        }
        w = c->owner;
    }
    // The mutex must be free by now: connection_raise takes the dispatch lock first and the mutex
    // second, so waiting for the dispatch lock with the mutex held could deadlock.
    wait_for_callbacks(c, w);
    release(c);  // the application's
}

void connection_shutdown(connection* c, uint32_t flags, uint64_t error_code) {
    if (!c) return;
    std::lock_guard lock(c->mutex);
    // Without a running connection the call does nothing and reports nothing. If several calls
    // come before the next flush, the flags and error code of the last one count.
    if (!c->started || c->finished) return;
    c->shutdown_requested = true;
    c->shutdown_silent = (flags & connection_shutdown_flag_silent) != 0;
    c->shutdown_error = error_code;
    wake(c);
}

int connection_set_configuration(connection* c, configuration* cfg) {
    if (!c || !cfg) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    // The configuration can be set only once here, and connection_start also fills this field, so
    // a call after it is refused.
    if (c->config) return status_invalid_state;
    c->config = ref<configuration>::share(cfg);
    return status_success;
}

// Callback and context change under one lock because connection_raise copies the pair under it, so
// no event sees the new callback with the old context. Unlike a close, this does not wait: a
// callback already running goes on with the old pair.
void connection_set_callback_handler(connection* c, connection_callback callback, void* context) {
    if (!c) return;
    std::lock_guard lock(c->mutex);
    c->callback = callback;
    c->context = context;
}

int connection_set_disable_1rtt_encryption(connection* c, bool disable) {
    if (!c) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    // This is the copy in the statistics, written under the mutex; the worker's own handshake_done
    // is used without it and must not be read here.
    if (c->stats.handshake_completed) return status_invalid_state;
    // Recorded only: packet protection is the provider's tag either way.
    c->disable_1rtt = disable;
    return status_success;
}

// Only fields that hold a value are taken over, so calls add up: one that sets an idle time-out of
// 5000 and a later one that sets only a keep-alive of 1000 leave both in force. effective_settings
// lays them over the configuration's values.
int connection_set_settings(connection* c, const settings* s) {
    if (!c || !s) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    const settings& in = *s;
    if (in.keep_alive_interval_ms) c->overrides.keep_alive_interval_ms = in.keep_alive_interval_ms;
    if (in.peer_bidi_stream_count) c->overrides.peer_bidi_stream_count = in.peer_bidi_stream_count;
    // This tests whether a value is present, not what it is: an explicit false is stored and
    // overrides a true in the configuration.
    if (in.send_buffering_enabled) c->overrides.send_buffering_enabled = in.send_buffering_enabled;
    if (in.pacing_enabled) c->overrides.pacing_enabled = in.pacing_enabled;
    if (in.idle_timeout_ms) c->overrides.idle_timeout_ms = in.idle_timeout_ms;
    if (in.handshake_idle_timeout_ms) c->overrides.handshake_idle_timeout_ms = in.handshake_idle_timeout_ms;
    if (in.initial_rtt_us) c->overrides.initial_rtt_us = in.initial_rtt_us;
    if (in.max_ack_delay_ms) c->overrides.max_ack_delay_ms = in.max_ack_delay_ms;
    return status_success;
}

int connection_set_local_address(connection* c, const address* local) {
    if (!c || !local) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    // connection_start binds the socket to this address, so a later change would have no effect on
    // it.
    if (c->started) return status_invalid_state;
    c->local = *local;
    c->has_local = true;
    return status_success;
}

int connection_set_remote_address(connection* c, const address* remote) {
    if (!c || !remote) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    if (c->started) return status_invalid_state;
    c->remote = *remote;
    c->has_remote = true;
    return status_success;
}

int connection_get_local_address(connection* c, address* out) {
    if (!c || !out) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    if (!c->has_local) return status_invalid_state;
    *out = c->local;
    return status_success;
}

int connection_get_remote_address(connection* c, address* out) {
    if (!c || !out) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    if (!c->has_remote) return status_invalid_state;
    *out = c->remote;
    return status_success;
}

int connection_get_statistics(connection* c, connection_statistics* out) {
    if (!c || !out) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    *out = c->stats;
    const uint64_t now = now_ns();
    // A snapshot of 0 means that no time has been recorded yet, and the comparison keeps the
    // unsigned subtraction from wrapping. With now at 5,000,000 ns and the snapshot at 2,000,000
    // ns the result is 3000 microseconds.
    out->unacknowledged_us =
        c->acknowledged_snapshot != 0 && now > c->acknowledged_snapshot ? (now - c->acknowledged_snapshot) / 1000 : 0;
    return status_success;
}

int connection_start(connection* c, configuration* cfg, uint16_t family, const char* server_name, uint16_t port) {
    if (!c || !cfg || !cfg->is_client || !cfg->security) return status_invalid_parameter;
    if (family != address_family_unspecified && family != address_family_inet && family != address_family_inet6)
        return status_invalid_parameter;
    std::unique_lock lock(c->mutex);
    if (c->started || c->app_closed) return status_invalid_state;
    // An address set beforehand makes the lookup unnecessary, and the family argument then plays
    // no part. Otherwise the first result of the lookup is used.
    if (!c->has_remote) {
        if (!server_name || !*server_name) return status_invalid_parameter;
        addrinfo hints{};
        hints.ai_family = family == address_family_inet    ? AF_INET
                          : family == address_family_inet6 ? AF_INET6
                                                           : AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        lock.unlock();
        const int rv = getaddrinfo(server_name, nullptr, &hints, &result);
        lock.lock();
        if (rv != 0 || !result) return status_invalid_parameter;
        address_from_sockaddr(c->remote, result->ai_addr, result->ai_addrlen);
        freeaddrinfo(result);
        c->has_remote = true;
    }
    // The lookup asks for no service and so yields no port: with a server name the port must come
    // from the argument. An address set beforehand keeps its own port when the argument is 0.
    if (port != 0) c->remote.port_be = htons(port);
    if (!address_to_sockaddr(c->remote, c->remote_sa, c->remote_len) || c->remote.port_be == 0)
        return status_invalid_parameter;

    const int fd = socket(c->remote_sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_status(errno);
    set_buffers(fd);
    if (c->has_local && c->local.family != address_family_unspecified) {
        sockaddr_storage local_sa;
        socklen_t local_len;
        if (!address_to_sockaddr(c->local, local_sa, local_len) ||
            bind(fd, reinterpret_cast<sockaddr*>(&local_sa), local_len) != 0) {
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return errno_status(e);
        }
    }
    // Connecting a UDP socket sends nothing. It fixes the peer and makes the kernel choose the
    // local address, which getsockname then reports for the ngtcp2 path.
    if (connect(fd, reinterpret_cast<sockaddr*>(&c->remote_sa), c->remote_len) != 0) {
        const int e = errno;
        ::close(fd);
        return errno_status(e);
    }
    c->local_len = sizeof c->local_sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&c->local_sa), &c->local_len);
    address_from_sockaddr(c->local, reinterpret_cast<sockaddr*>(&c->local_sa),
                          static_cast<socklen_t>(sizeof(sockaddr_storage)));
    c->has_local = true;
    worker* w = acquire_worker();
    if (!w) {
        ::close(fd);
        return status_invalid_state;
    }
    // From here the connection owns the socket and its teardown closes it; the failures above had
    // to close it themselves.
    c->fd = fd;
    c->config = ref<configuration>::share(cfg);
    c->server_name = server_name ? server_name : "";
    c->started = true;
    c->owner = w;
    // Taken while the mutex is still held, as effective_settings demands, and copied into the
    // operation so that the worker needs no lock for it.
    const settings s = effective_settings(c);
    lock.unlock();

    // The posted operation holds the connection until the worker owns it.
    w->post([c, w, s, held = ref<connection>::share(c)]() mutable {
        qel::lib::fault_point("quic.connection_start");
        w->add_connection(c);
        held.reset();
        // Counting starts now, so that the time without an acknowledgement is measured from the
        // start of the connection.
        c->acknowledged = now_ns();
        ngtcp2_callbacks cb;
        ngtcp2_settings st;
        ngtcp2_transport_params tp;
        fill_new_connection(false, s, cb, st, tp);
        ngtcp2_cid dcid, scid;
        // The client invents the server's first connection id. QUIC derives the keys of the
        // Initial packets from it and requires at least 8 unpredictable bytes.
        dcid.datalen = 18;
        tls::tls_stub_random(dcid.data, dcid.datalen);
        scid.datalen = 16;
        tls::tls_stub_random(scid.data, scid.datalen);
        tp.initial_scid = scid;
        const ngtcp2_path path = path_of(c);
        if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, c) !=
            0) {
            // Teardown frees whatever conn points to, so it must be null when creation failed. The
            // caller already has status_pending, and so learns of this through the shutdown
            // events.
            c->conn = nullptr;
            end_connection(c, end_reason::transport, status_out_of_memory, 0);
            return;
        }
        if (s.keep_alive_interval_ms.value_or(0) > 0)
            ngtcp2_conn_set_keep_alive_timeout(c->conn, *s.keep_alive_interval_ms * NGTCP2_MILLISECONDS);
        // Watched last, since connection_read drops datagrams while there is no ngtcp2 connection.
        w->watch(c->fd, c);
    });
    return status_pending;
}

// ---- streams, application side

int stream_open(connection* c, uint32_t, stream_callback callback, void* context, stream** out) {
    if (!c || !out) return status_invalid_parameter;
    stream* s = new_stream(c);  // the application's reference
    if (!s) return status_out_of_memory;
    s->callback = callback;
    s->context = context;
    *out = s;
    return status_success;
}

int stream_start(stream* s, uint32_t) {
    if (!s) return status_invalid_parameter;
    connection* c = s->conn.get();
    std::lock_guard lock(c->mutex);
    // A stream the peer opened is already running, and a second start would queue the same stream
    // twice.
    if (s->peer || s->start_requested) return status_invalid_state;
    if (!c->started || c->finished || c->app_closed) return status_invalid_state;
    s->start_requested = true;
    // The order of this list is the order of opening. The worker opens streams once the handshake
    // is complete and the peer's stream limit allows, so a client's first three get the ids 0, 4
    // and 8.
    c->pending_starts.push_back(ref<stream>::share(s));  // the worker's
    wake(c);
    return status_pending;
}

int stream_send(stream* s, const buffer* buffers, uint32_t count, uint32_t flags, void* client_context) {
    if (!s || (count && !buffers)) return status_invalid_parameter;
    connection* c = s->conn.get();
    auto* r = new (std::nothrow) send_request{};
    if (!r) return status_out_of_memory;
    try {
        size_t total = 0;
        for (uint32_t i = 0; i < count; ++i) total += buffers[i].length;
        // A send without bytes carries no copy and no vector; with the fin flag it just ends the
        // sending side.
        if (total) {
            {
                // The smallest spare that holds it, if it fills half of it.
                std::lock_guard lock(s->spares_lock);
                // For a total of 1000, a spare of 900 is too small and one of 2002 too large,
                // since its half is 1001; of 1100 and 1500 the smaller is taken.
                auto best = s->spares.end();
                for (auto it = s->spares.begin(); it != s->spares.end(); ++it)
                    if (it->second >= total && it->second / 2 <= total &&
                        (best == s->spares.end() || it->second < best->second))
                        best = it;
                if (best != s->spares.end()) {
                    r->copy = std::move(best->first);
                    r->capacity = best->second;
                    s->spares.erase(best);
                }
            }
            // A total of 8000 gets 9000 bytes.
            if (!r->copy) {
                // A little room above the size, so that the next sends of about this size fit it.
                r->capacity = total + total / 8;
                r->copy.reset(new uint8_t[r->capacity]);
            }
        }
        size_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // The data is copied before the call returns, so the caller may reuse its buffers at
            // once. Empty buffers are skipped because their pointer may be null, which memcpy does
            // not allow.
            if (buffers[i].length) std::memcpy(r->copy.get() + at, buffers[i].data, buffers[i].length);
            at += buffers[i].length;
        }
        if (total) r->vecs.push_back(ngtcp2_vec{r->copy.get(), total});
    } catch (const std::bad_alloc&) {
        delete r;
        return status_out_of_memory;
    }
    r->client_context = client_context;
    std::lock_guard lock(c->mutex);
    // Checked only now, under the mutex, so that the copying above does not hold up the worker.
    // Nothing may follow a requested fin, as it marks the end of the stream. A refused send raises
    // no completion event.
    if ((!s->peer && !s->start_requested) || s->send_closed || s->fin_requested || s->app_closed ||
        (s->abort_flags & stream_shutdown_flag_abort_send) || c->finished) {
        delete r;
        return status_invalid_state;
    }
    // With buffering on, the worker reports the send complete as soon as it has queued it, without
    // waiting for the peer.
    r->complete_when_queued = effective_settings(c).send_buffering_enabled.value_or(false) && !r->vecs.empty();
    r->queued_at = now_ns();
    s->incoming.push_back(r);
    // Set under the same lock as the push. take_requests also reads both under one lock, so the
    // fin is never seen ahead of its data.
    if (flags & send_flag_fin) s->fin_requested = true;
    wake(c);
    return status_pending;
}

int stream_withdraw(stream* s, uint64_t older_than_ns) {
    if (!s) return status_invalid_parameter;
    connection* c = s->conn.get();
    std::lock_guard lock(c->mutex);
    if (s->send_closed || s->app_closed || c->finished) return status_invalid_state;
    // Read under the mutex that every send is stamped under: a send made after this call is never
    // older than the bound, however close the two come.
    const uint64_t now = now_ns();
    // The age becomes a point in time: at 10 s, an age of 2 s withdraws sends stamped before 8 s
    // that have no byte written yet. An age beyond the clock gives 0, which the worker reads as no
    // request. The later bound wins when calls meet before a flush.
    s->withdraw_before = std::max(s->withdraw_before, now > older_than_ns ? now - older_than_ns : 0);
    wake(c);
    return status_pending;
}

int stream_shutdown(stream* s, uint32_t flags, uint64_t error_code) {
    if (!s) return status_invalid_parameter;
    connection* c = s->conn.get();
    std::lock_guard lock(c->mutex);
    if (c->finished) return status_invalid_state;
    // Sends already queued still go out before the fin.
    if (flags & stream_shutdown_flag_graceful) s->fin_requested = true;
    if (flags & stream_shutdown_flag_abort) {
        // Flags add up, so aborting one direction and then the other before a flush aborts both,
        // with the error code of the last call.
        s->abort_flags |= flags & stream_shutdown_flag_abort;
        s->abort_error = error_code;
    }
    wake(c);
    return status_pending;
}

void stream_close(stream* s) {
    if (!s) return;
    connection* c = s->conn.get();
    worker* w;
    {
        std::lock_guard lock(c->mutex);
        s->app_closed = true;
        s->callback = nullptr;
        // If the stream is still open, the worker resets both directions with error 0; one still
        // waiting to open ends with its sends cancelled.
        wake(c);
        w = c->owner;
    }
    wait_for_callbacks(c, w);
    release(s);  // the application's
}

void stream_set_callback_handler(stream* s, stream_callback callback, void* context) {
    if (!s) return;
    std::lock_guard lock(s->conn->mutex);
    s->callback = callback;
    s->context = context;
}

}  // namespace zub_quic::engine
