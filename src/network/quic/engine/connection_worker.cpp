// The worker's side of a connection: it drives ngtcp2, applies what the application asked for
// and raises the events.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

constexpr uint64_t stream_window = 2 * 1024 * 1024;
constexpr uint64_t stream_window_max = 16 * 1024 * 1024;
constexpr uint64_t connection_window = 16 * 1024 * 1024;
constexpr uint64_t connection_window_max = 64 * 1024 * 1024;
constexpr uint64_t default_idle_ms = 30000;
constexpr uint64_t default_handshake_ms = 10000;
// A server's handshake ends when its client has not been heard from for this long (or at the
// handshake time-out when that is sooner). A client that is really there answers within a round
// trip, and while it waits for the server's packets it sends its own again on each probe
// time-out, as the server does to it, which the client acknowledges: only a path that loses
// several packets in a row keeps it quiet so long. A client that sent one first packet and
// nothing after holds its handshake slot for this long, not for the whole handshake time-out.
constexpr ngtcp2_duration handshake_quiet_limit = 3 * NGTCP2_SECONDS;
// Receivers acknowledge quickly so that a sender with a small window of unacknowledged
// messages is not held up by delayed acknowledgements.
constexpr uint32_t default_max_ack_delay_ms = 5;
// While the peer acknowledges nothing, ngtcp2 doubles the time between its probes: a few seconds
// into an outage its next probe may come as long after the link's return as the outage lasted,
// and the connection waits for it with everything it holds. The first datagram of its last probe
// goes out again at this interval (or at the path's probe time-out, when that is longer) until
// the peer answers or ngtcp2 probes anew, so that a path that comes back is found within a
// fraction of a second. A peer that got the probe drops the copy as a duplicate; one that did
// not acknowledges it as the probe it is. A datagram every quarter second is nothing to a path.
constexpr ngtcp2_duration probe_repeat_floor = 250 * NGTCP2_MILLISECONDS;

ngtcp2_tstamp ts() { return now_ns(); }

}  // namespace

settings effective_settings(connection* c) {
    assert(c->mutex.held() && "the application's settings are under the connection mutex");
    settings s = c->config ? c->config->values : settings{};
    const settings& o = c->overrides;
    if (o.keep_alive_interval_ms) s.keep_alive_interval_ms = o.keep_alive_interval_ms;
    if (o.peer_bidi_stream_count) s.peer_bidi_stream_count = o.peer_bidi_stream_count;
    if (o.send_buffering_enabled) s.send_buffering_enabled = o.send_buffering_enabled;
    if (o.pacing_enabled) s.pacing_enabled = o.pacing_enabled;
    if (o.idle_timeout_ms) s.idle_timeout_ms = o.idle_timeout_ms;
    if (o.handshake_idle_timeout_ms) s.handshake_idle_timeout_ms = o.handshake_idle_timeout_ms;
    if (o.initial_rtt_us) s.initial_rtt_us = o.initial_rtt_us;
    if (o.max_ack_delay_ms) s.max_ack_delay_ms = o.max_ack_delay_ms;
    return s;
}

void fill_transport_params(ngtcp2_transport_params& tp, const settings& s) {
    tp.initial_max_data = connection_window;
    tp.initial_max_stream_data_bidi_local = stream_window;
    tp.initial_max_stream_data_bidi_remote = stream_window;
    tp.initial_max_stream_data_uni = 0;
    tp.initial_max_streams_bidi = s.peer_bidi_stream_count.value_or(0);
    tp.initial_max_streams_uni = 0;
    tp.max_idle_timeout = s.idle_timeout_ms.value_or(default_idle_ms) * NGTCP2_MILLISECONDS;
    tp.max_ack_delay = s.max_ack_delay_ms.value_or(default_max_ack_delay_ms) * NGTCP2_MILLISECONDS;
    tp.active_connection_id_limit = 4;
}

void fill_settings(ngtcp2_settings& st, const settings& s) {
    ngtcp2_settings_default(&st);
    st.initial_ts = ts();
    // ngtcp2 fills a datagram to this; its packet number may then grow (packet_number.cpp).
    st.max_tx_udp_payload_size = max_datagram - packet_number_room;
    st.no_pmtud = 1;
    // The window follows the path's measured bandwidth and round trip, not its losses: a video
    // stream of tens of Mbit/s across a path of 100 ms with 0.1 % random loss keeps its rate,
    // where a controller that halves its window at each loss falls to a few frames a second and
    // its messages wait seconds for room.
    st.cc_algo = NGTCP2_CC_ALGO_BBR2;
    st.max_window = connection_window_max;
    st.max_stream_window = stream_window_max;
    st.handshake_timeout = s.handshake_idle_timeout_ms.value_or(default_handshake_ms) * NGTCP2_MILLISECONDS;
    if (s.initial_rtt_us.value_or(0) > 0) st.initial_rtt = *s.initial_rtt_us * NGTCP2_MICROSECONDS;
}

void fill_new_connection(bool server, const settings& s, ngtcp2_callbacks& cb, ngtcp2_settings& st,
                         ngtcp2_transport_params& tp) {
    fill_callbacks(cb, server);
    fill_stream_callbacks(cb);
    fill_settings(st, s);
    ngtcp2_transport_params_default(&tp);
    fill_transport_params(tp, s);
}

ngtcp2_path path_of(connection* c) {
    ngtcp2_path path;
    path.local.addr = reinterpret_cast<sockaddr*>(&c->local_sa);
    path.local.addrlen = c->local_len;
    path.remote.addr = reinterpret_cast<sockaddr*>(&c->remote_sa);
    path.remote.addrlen = c->remote_len;
    path.user_data = nullptr;
    return path;
}

void end_connection(connection* c, end_reason reason, int status, uint64_t error) {
    assert(on_worker(c) && "the end of a connection is recorded by its worker only");
    if (c->ended_by == end_reason::none) {
        c->ended_by = reason;
        c->close_status = status;
        c->close_error = error;
    }
    connection_finish(c);
}

namespace {

// ---- the worker's side of a connection

// Takes the sends queued before `before` out of the stream's queue, unless a byte of theirs has
// been handed to ngtcp2: the peer reads the stream's bytes in order, so only whole sends that
// never went out can leave, and those behind them move up into their place.
void withdraw_unsent(stream* s, uint64_t before) {
    assert(on_worker(s->conn.get()) && "a stream's queue is worker only");
    std::vector<send_request*> withdrawn;
    uint64_t removed = 0;
    size_t kept = s->write_index;
    for (size_t i = s->write_index; i < s->queue.size(); ++i) {
        send_request* r = s->queue[i];
        if (r->start >= s->written && r->queued_at < before) {
            removed += r->end - r->start;
            withdrawn.push_back(r);
            continue;
        }
        r->start -= removed;
        r->end -= removed;
        s->queue[kept++] = r;
    }
    s->queue.resize(kept);
    s->queued_end -= removed;
    for (send_request* r : withdrawn) cancel_request(s, r, cancel_cause::withdrawn);
}

// Moves what the application asked for since the last flush into the worker's records.
void take_requests(connection* c, bool& shutdown, bool& silent, uint64_t& error) {
    assert(on_worker(c) && "the worker's records of streams are worker only");
    std::vector<ref<stream>> starts;
    {
        std::lock_guard lock(c->mutex);
        shutdown = c->shutdown_requested;
        silent = c->shutdown_silent;
        error = c->shutdown_error;
        c->shutdown_requested = false;
        starts.swap(c->pending_starts);
    }
    for (ref<stream>& s : starts) c->local_streams.push_back(std::move(s));
    auto take = [&](stream* s) {
        std::vector<send_request*> incoming;
        bool fin;
        uint64_t withdraw_before;
        {
            std::lock_guard lock(c->mutex);
            incoming.swap(s->incoming);
            fin = s->fin_requested;
            withdraw_before = std::exchange(s->withdraw_before, 0);
        }
        for (send_request* r : incoming) {
            if (s->send_shutdown_raised || s->fin_queued) {
                cancel_request(s, r);
                continue;
            }
            r->start = s->queued_end;
            for (const ngtcp2_vec& v : r->vecs) s->queued_end += v.len;
            r->end = s->queued_end;
            r->queued = true;
            s->queue.push_back(r);
            if (r->complete_when_queued) {
                r->completed = true;
                stream_event ev{};
                ev.type = stream_event_send_complete;
                ev.send_complete.canceled = false;
                ev.send_complete.client_context = r->client_context;
                stream_raise(s, ev);
            }
        }
        if (withdraw_before != 0) withdraw_unsent(s, withdraw_before);
        if (fin) s->fin_queued = true;
    };
    for (auto& [id, s] : c->streams) take(s.get());
    for (const ref<stream>& s : c->local_streams) take(s.get());
}

void apply_stream_requests(connection* c) {
    // Open the streams the application started, in order. One the application closed, or whose
    // sending side it aborted, before it could open ends where it waits: nothing of it has
    // reached the peer, and its queued sends end as cancelled.
    bool waiting = false;
    for (size_t i = 0; i < c->local_streams.size();) {
        stream* s = c->local_streams[i].get();
        bool ended;
        {
            std::lock_guard lock(c->mutex);
            ended = s->app_closed || (s->abort_flags & stream_shutdown_flag_abort_send);
        }
        if (ended) {
            ref<stream> worker_ref = std::move(c->local_streams[i]);
            c->local_streams.erase(c->local_streams.begin() + static_cast<std::ptrdiff_t>(i));
            end_stream(s, false);
            continue;
        }
        // The streams behind one that waits wait too, so that they open in order.
        waiting = waiting || !ngtcp2_conn_get_handshake_completed(c->conn);
        int64_t id = -1;
        const int rv = waiting ? NGTCP2_ERR_STREAM_ID_BLOCKED : ngtcp2_conn_open_bidi_stream(c->conn, &id, s);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            waiting = true;
            ++i;
            continue;
        }
        ref<stream> worker_ref = std::move(c->local_streams[i]);
        c->local_streams.erase(c->local_streams.begin() + static_cast<std::ptrdiff_t>(i));
        stream_event ev{};
        ev.type = stream_event_start_complete;
        if (rv != 0) {
            ev.start_complete.status = status_invalid_state;
            stream_raise(s, ev);
            end_stream(s, false);
            continue;
        }
        s->id = id;
        s->open_in_ngtcp2 = true;
        c->streams[id] = std::move(worker_ref);
        s->start_complete_raised = true;
        ev.start_complete.status = status_success;
        ev.start_complete.id = static_cast<uint64_t>(id);
        stream_raise(s, ev);
    }
    // Collected first: ngtcp2 may close a stream (and the map entry goes) while it is shut down.
    struct action {
        ref<stream> s;
        int64_t id;
        uint32_t flags;
        uint64_t error;
    };
    std::vector<action> actions;
    for (auto& [id, held] : c->streams) {
        stream* s = held.get();
        bool closed;
        uint32_t abort;
        uint64_t abort_error;
        {
            std::lock_guard lock(c->mutex);
            closed = s->app_closed;
            abort = s->abort_flags;
            abort_error = s->abort_error;
        }
        if ((closed || s->refused) && !s->closed_applied) {
            // Closed before both sides finished: reset; the ngtcp2 close callback then ends it.
            s->closed_applied = true;
            actions.push_back({held, id, stream_shutdown_flag_abort, 0});
        } else if (abort && !s->abort_applied) {
            s->abort_applied = true;
            actions.push_back({held, id, abort, abort_error});
        }
    }
    for (action& a : actions) {
        if ((a.flags & stream_shutdown_flag_abort) == stream_shutdown_flag_abort)
            ngtcp2_conn_shutdown_stream(c->conn, a.id, a.error);
        else if (a.flags & stream_shutdown_flag_abort_send)
            ngtcp2_conn_shutdown_stream_write(c->conn, a.id, a.error);
        else
            ngtcp2_conn_shutdown_stream_read(c->conn, a.id, a.error);
        // Nothing more leaves an aborted sending side: its queued sends end as cancelled.
        if (a.flags & stream_shutdown_flag_abort_send) end_send_side(a.s.get(), false);
        a.s.reset();
    }
}

size_t build_vecs(stream* s, ngtcp2_vec* out, size_t max, bool& all) {
    size_t n = 0;
    uint64_t position = s->written;
    size_t index = s->write_index;
    while (index < s->queue.size() && n < max) {
        send_request* r = s->queue[index];
        uint64_t at = r->start;
        for (const ngtcp2_vec& v : r->vecs) {
            if (n == max) break;
            const uint64_t v_end = at + v.len;
            if (v_end > position) {
                const uint64_t skip = position - at;
                out[n].base = v.base + skip;
                out[n].len = v.len - skip;
                ++n;
                position = v_end;
            }
            at = v_end;
        }
        if (n == max) break;
        ++index;
    }
    all = position == s->queued_end;
    return n;
}

void advance(stream* s, ngtcp2_ssize accepted, bool fin) {
    if (accepted > 0) s->written += static_cast<uint64_t>(accepted);
    while (s->write_index < s->queue.size() && s->queue[s->write_index]->end <= s->written) s->write_index++;
    if (fin && accepted >= 0 && s->written == s->queued_end) s->fin_written = true;
}

void write_close(connection* c, const ngtcp2_connection_close_error& ccerr) {
    if (!c->conn || ngtcp2_conn_is_in_draining_period(c->conn)) return;
    datagram_out out;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, out.data[0], max_datagram - packet_number_room,
                                           &ccerr, ts());
    if (n > 0) {
        out.length[0] = widen_packet_number(out.data[0], static_cast<size_t>(n), max_datagram);
        out.count = 1;
        send_datagrams(c, out);
    }
}

void fail_connection(connection* c, int liberr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    int status = status_protocol_error;
    if (c->refuse_code) {
        ngtcp2_connection_close_error_set_transport_error(&ccerr, c->refuse_code, nullptr, 0);
        status = status_connection_refused;
    } else if (c->refuse_alert) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, c->refuse_alert, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    write_close(c, ccerr);
    end_connection(c, end_reason::transport, status, ccerr.error_code);
}

void on_read_error(connection* c, int rv) {
    if (rv == NGTCP2_ERR_DRAINING && c->reset_by_peer) {
        // The peer lost the connection: nothing sent on it will ever be acknowledged.
        end_connection(c, end_reason::transport, status_connection_reset, 0);
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            end_connection(c, end_reason::peer, status_success, ccerr.error_code);
        } else if (ccerr.error_code == NGTCP2_NO_ERROR) {
            end_connection(c, end_reason::peer, status_success, 0);
        } else {
            end_connection(
                c, end_reason::transport,
                ccerr.error_code == NGTCP2_CONNECTION_REFUSED ? status_connection_refused : status_protocol_error,
                ccerr.error_code);
        }
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        end_connection(c, end_reason::transport, status_protocol_error, 0);
        return;
    }
    if (ngtcp2_err_is_fatal(rv) || rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE ||
        rv == NGTCP2_ERR_PROTO || rv == NGTCP2_ERR_TRANSPORT_PARAM)
        fail_connection(c, rv);
    // Anything else discards the one packet.
}

void update_snapshot(connection* c) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c->conn, &st);
    std::lock_guard lock(c->mutex);
    c->stats.smoothed_rtt_us = st.smoothed_rtt / 1000;
    c->stats.min_rtt_us = st.min_rtt == UINT64_MAX ? 0 : st.min_rtt / 1000;
    c->acknowledged_snapshot = c->acknowledged;
    c->stats.congestion_window = st.cwnd;
    c->stats.bytes_in_flight = st.bytes_in_flight;
    c->stats.send_total_bytes = c->tx_bytes;
    c->stats.recv_total_bytes = c->rx_bytes;
    c->stats.send_total_packets = c->tx_packets;
    c->stats.recv_total_packets = c->rx_packets;
    c->stats.handshake_completed = c->handshake_done;
}

thread_local std::unique_ptr<datagram_out> scratch_out;

ngtcp2_duration probe_repeat_interval(connection* c) {
    return std::max(probe_repeat_floor, ngtcp2_conn_get_pto(c->conn));
}

void forget_probe(connection* c) {
    c->probe_copy.clear();
    c->probe_copy_due = UINT64_MAX;
    c->probing = false;
}

// The first datagram a flush writes after a probe time-out is ngtcp2's probe, which it makes
// ack-eliciting whatever else it holds.
void keep_probe(connection* c, const uint8_t* datagram, size_t length, ngtcp2_tstamp now) {
    c->probing = false;
    c->probe_copy.assign(datagram, datagram + length);
    c->probe_copy_due = now + probe_repeat_interval(c);
}

// After ngtcp2 handled its timers at `now`: notes a probe it is about to send (its probe count
// rose past `probes_before`), or sends the kept one again when that is due and the peer still
// acknowledged nothing.
void repeat_probe(connection* c, ngtcp2_tstamp now, size_t probes_before) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c->conn, &st);
    if (st.pto_count > probes_before) {
        c->probing = c->handshake_done;
        return;
    }
    if (c->probe_copy_due > now) return;
    if (st.pto_count == 0 || st.bytes_in_flight == 0 || c->probe_copy.empty()) {
        forget_probe(c);
        return;
    }
    if (!scratch_out) scratch_out = std::make_unique<datagram_out>();
    datagram_out& out = *scratch_out;
    std::memcpy(out.data[0], c->probe_copy.data(), c->probe_copy.size());
    out.length[0] = c->probe_copy.size();
    out.count = 1;
    send_datagrams(c, out);
    c->probe_copy_due = now + probe_repeat_interval(c);
}

}  // namespace

void acquire(connection* c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

void release(connection* c) {
    if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

void acquire(stream* s) { s->refs.fetch_add(1, std::memory_order_relaxed); }

void release(stream* s) {
    if (s && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        for (send_request* r : s->queue) delete r;
        for (send_request* r : s->incoming) delete r;
        for (send_request* r : s->retired) delete r;
        // The stream's reference to its connection goes last, with the stream.
        delete s;
    }
}

connection::~connection() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) tls::tls_stub_free_context(tls);
    tls::tls_stub_clear_keys(tls_state);
    if (fd >= 0) ::close(fd);
}

int connection_raise(connection* c, connection_event& ev) {
    std::lock_guard dispatch(c->dispatch_mutex);
    connection_callback cb;
    void* ctx;
    {
        std::lock_guard lock(c->mutex);
        if (c->app_closed) return status_not_supported;
        cb = c->callback;
        ctx = c->context;
    }
    if (!cb) return status_not_supported;
    return cb(c, ctx, &ev);
}

void stream_raise(stream* s, stream_event& ev) {
    connection* c = s->conn.get();
    std::lock_guard dispatch(c->dispatch_mutex);
    stream_callback cb;
    void* ctx;
    {
        std::lock_guard lock(c->mutex);
        if (s->app_closed) return;
        cb = s->callback;
        ctx = s->context;
    }
    if (cb) cb(s, ctx, &ev);
}

void connection_drain_deferred(connection* c) {
    assert(on_worker(c) && "deferred events are worker only");
    while (!c->deferred.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(c->deferred);
        for (auto& f : batch) f();
    }
}

void connection_read(connection* c, const uint8_t* data, size_t length, const sockaddr* from, socklen_t from_len) {
    assert(on_worker(c) && "ngtcp2 is driven by the connection's worker only");
    if (!c->conn) return;
    c->rx_bytes += length;
    c->rx_packets++;
    ngtcp2_path path;
    path.local.addr = reinterpret_cast<sockaddr*>(&c->local_sa);
    path.local.addrlen = c->local_len;
    path.remote.addr = const_cast<sockaddr*>(from ? from : reinterpret_cast<const sockaddr*>(&c->remote_sa));
    path.remote.addrlen = from ? from_len : c->remote_len;
    path.user_data = nullptr;
    ngtcp2_pkt_info pi{};
    c->owner->mark_dirty(c);
    ngtcp2_conn_stat before;
    ngtcp2_conn_get_conn_stat(c->conn, &before);
    c->in_ngtcp2++;
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, length, ts());
    c->in_ngtcp2--;
    // The peer has been heard from: a port-unreachable report about it was wrong, and a handshake
    // it is in makes progress.
    if (rv == 0) {
        c->unreachable_deadline = 0;
        if (!c->handshake_done) c->heard = ts();
        // Reading sends nothing: what is in flight shrinks only when an acknowledgement takes
        // packets off it (acknowledged, or lost behind ones that were).
        ngtcp2_conn_stat after;
        ngtcp2_conn_get_conn_stat(c->conn, &after);
        if (after.bytes_in_flight < before.bytes_in_flight) {
            c->acknowledged = ts();
            forget_probe(c);
        }
    }
    connection_drain_deferred(c);
    if (rv != 0 && c->conn) on_read_error(c, rv);
}

// An established connection ends only by its idle time-out, the peer's close or a valid
// stateless reset: a port-unreachable report may come from anyone who knows the addresses. It
// is used only where a live peer proves it wrong at once: with data outstanding, a live peer
// acknowledges within a few probe time-outs; one that sends nothing at all for that long (and at
// least a second) is taken as gone, as the report says. With nothing outstanding the report is
// not used, since a quiet peer has nothing to answer. Before the handshake completes the peer
// has never answered, so the report is believed at once.
void note_peer_unreachable(connection* c) {
    assert(on_worker(c) && "ngtcp2 is driven by the connection's worker only");
    if (!c->conn) return;
    ngtcp2_tstamp deadline = ts();
    if (c->handshake_done) {
        if (c->unreachable_deadline) return;
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(c->conn, &st);
        if (st.bytes_in_flight == 0) return;
        deadline += std::max<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(c->conn), NGTCP2_SECONDS);
    }
    if (c->unreachable_deadline && c->unreachable_deadline <= deadline) return;
    c->unreachable_deadline = deadline;
    if (deadline < c->expiry) {
        c->expiry = deadline;
        c->owner->schedule(c);
    }
}

ngtcp2_tstamp handshake_end(const connection* c) {
    if (c->handshake_done) return UINT64_MAX;
    if (!c->is_server) return c->handshake_deadline;
    return std::min(c->handshake_deadline, c->heard + handshake_quiet_limit);
}

void connection_process_expiry(connection* c, ngtcp2_tstamp now) {
    assert(on_worker(c) && "ngtcp2 is driven by the connection's worker only");
    if (now >= handshake_end(c)) {
        end_connection(c, end_reason::transport, status_handshake_timeout, 0);
        return;
    }
    if (c->unreachable_deadline && now >= c->unreachable_deadline) {
        end_connection(c, end_reason::transport, status_connection_refused, 0);
        return;
    }
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c->conn, &st);
    c->in_ngtcp2++;
    const int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    c->in_ngtcp2--;
    connection_drain_deferred(c);
    if (rv == 0) {
        if (c->conn) repeat_probe(c, now, st.pto_count);
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end_connection(c, end_reason::transport, status_connection_idle, 0);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        end_connection(c, end_reason::transport, status_handshake_timeout, 0);
    } else {
        fail_connection(c, rv);
    }
}

void connection_flush(connection* c) {
    assert(on_worker(c) && "ngtcp2 is driven by the connection's worker only");
    if (!c->conn) return;
    bool shutdown, silent;
    uint64_t error;
    take_requests(c, shutdown, silent, error);
    if (shutdown) {
        if (!silent) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_application_error(&ccerr, error, nullptr, 0);
            write_close(c, ccerr);
        }
        end_connection(c, end_reason::application, status_success, error);
        return;
    }
    apply_stream_requests(c);

    if (!scratch_out) scratch_out = std::make_unique<datagram_out>();
    datagram_out& out = *scratch_out;
    out.count = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp now = ts();

    std::vector<stream*> sendable;
    for (auto& [id, s] : c->streams) {
        s->blocked = false;
        if (s->open_in_ngtcp2 && !s->send_shutdown_raised &&
            (s->written < s->queued_end || (s->fin_queued && !s->fin_written)))
            sendable.push_back(s.get());
    }
    size_t next = 0;
    for (int guard = 0; guard < 4096; ++guard) {
        stream* s = nullptr;
        for (size_t tries = 0; tries < sendable.size() && !s; ++tries) {
            stream* candidate = sendable[next % sendable.size()];
            next++;
            if (!candidate->blocked &&
                (candidate->written < candidate->queued_end || (candidate->fin_queued && !candidate->fin_written)))
                s = candidate;
        }
        ngtcp2_vec vecs[16];
        size_t nvec = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t sid = -1;
        bool fin = false;
        if (s) {
            sid = s->id;
            bool all = false;
            nvec = build_vecs(s, vecs, 16, all);
            if (s->fin_queued && all) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                fin = true;
            }
        }
        ngtcp2_ssize accepted = -1;
        c->in_ngtcp2++;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out.data[out.count], max_datagram - packet_number_room,
                                      &accepted, flags, sid, nvec ? vecs : nullptr, nvec, now);
        c->in_ngtcp2--;
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (s) advance(s, accepted, fin);
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s) s->blocked = true;
                continue;
            }
            send_datagrams(c, out);
            connection_drain_deferred(c);
            fail_connection(c, static_cast<int>(n));
            return;
        }
        if (s) advance(s, accepted, fin);
        if (n == 0) break;
        out.length[out.count] = widen_packet_number(out.data[out.count], static_cast<size_t>(n), max_datagram);
        if (c->probing) keep_probe(c, out.data[out.count], out.length[out.count], now);
        out.count++;
        if (out.count == send_batch) send_datagrams(c, out);
    }
    send_datagrams(c, out);
    connection_drain_deferred(c);
    if (!c->conn) return;
    c->probing = false;
    c->expiry = ngtcp2_conn_get_expiry(c->conn);
    c->expiry = std::min({c->expiry, handshake_end(c), c->probe_copy_due});
    if (c->unreachable_deadline && c->unreachable_deadline < c->expiry) c->expiry = c->unreachable_deadline;
    c->owner->schedule(c);
    update_snapshot(c);
}

void connection_finish(connection* c) {
    assert(on_worker(c) && "a connection is ended by its worker only");
    {
        std::lock_guard lock(c->mutex);
        if (c->finished) return;
    }
    connection_drain_deferred(c);
    const bool owned = !c->is_server || c->accepted_by_app;
    if (owned && (c->ended_by == end_reason::transport || c->ended_by == end_reason::peer)) {
        connection_event ev{};
        if (c->ended_by == end_reason::transport) {
            ev.type = connection_event_shutdown_initiated_by_transport;
            ev.shutdown_initiated_by_transport.status = c->close_status;
            ev.shutdown_initiated_by_transport.error_code = c->close_error;
        } else {
            ev.type = connection_event_shutdown_initiated_by_peer;
            ev.shutdown_initiated_by_peer.error_code = c->close_error;
        }
        connection_raise(c, ev);
    }
    // Every stream still alive ends with the connection: its queued sends are cancelled and it
    // gets its send-shutdown and shutdown events.
    std::vector<ref<stream>> streams;
    for (auto& [id, s] : c->streams) streams.push_back(std::move(s));
    c->streams.clear();
    for (ref<stream>& s : c->local_streams) streams.push_back(std::move(s));
    c->local_streams.clear();
    {
        std::lock_guard lock(c->mutex);
        for (ref<stream>& s : c->pending_starts) streams.push_back(std::move(s));
        c->pending_starts.clear();
    }
    if (c->conn)
        for (const ref<stream>& s : streams)
            if (s->id >= 0) ngtcp2_conn_set_stream_user_data(c->conn, s->id, nullptr);
    for (ref<stream>& s : streams) {
        end_stream(s.get(), true);
        s.reset();
    }
    connection_drain_deferred(c);
    if (owned) {
        connection_event ev{};
        ev.type = connection_event_shutdown_complete;
        ev.shutdown_complete.handshake_completed = c->handshake_done;
        ev.shutdown_complete.peer_acknowledged_shutdown = c->ended_by == end_reason::peer;
        ev.shutdown_complete.app_close_in_progress = c->ended_by == end_reason::application;
        connection_raise(c, ev);
    }
    if (c->bind) {
        for (const ngtcp2_cid& cid : c->registered_cids) {
            auto it = c->bind->cids.find(cid_key(cid.data, cid.datalen));
            if (it != c->bind->cids.end() && it->second == c) c->bind->cids.erase(it);
        }
        c->bind->handshake_ended(c);
        // Nothing is sent after the end: the listener's socket closes once its listener stopped,
        // not when the last timer of this connection has fired.
        c->bind.reset();
    }
    c->registered_cids.clear();
    if (c->fd >= 0) {
        c->owner->unwatch(c->fd);
        ::close(c->fd);
        c->fd = -1;
    }
    if (c->conn) {
        ngtcp2_conn_del(c->conn);
        c->conn = nullptr;
    }
    if (c->tls) {
        tls::tls_stub_free_context(c->tls);
        c->tls = nullptr;
    }
    tls::tls_stub_clear_keys(c->tls_state);
    c->expiry = UINT64_MAX;
    c->owner->schedule(c);
    c->owner->ended(c);
    std::lock_guard lock(c->mutex);
    c->finished = true;
    c->stats.handshake_completed = c->handshake_done;
}

// Called on the binding's worker for a datagram that no connection claims.
connection* accept_connection(binding* b, const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t from_len,
                              const sockaddr_storage* local) {
    assert(b->owner->on_this_thread() && "a listener's socket is read by its worker only");
    auto* c = new (std::nothrow) connection{};
    if (!c) return nullptr;
    c->is_server = true;
    c->owner = b->owner;
    c->bind = ref<binding>::share(b);
    c->listener_alpns = b->alpns;
    c->started = true;
    c->local_len = sizeof c->local_sa;
    getsockname(b->fd, reinterpret_cast<sockaddr*>(&c->local_sa), &c->local_len);
    if (local && local->ss_family == c->local_sa.ss_family) {
        // The address the client reached, in place of the wildcard the listener is bound to.
        const in_port_t port = c->local_sa.ss_family == AF_INET
                                   ? reinterpret_cast<sockaddr_in*>(&c->local_sa)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&c->local_sa)->sin6_port;
        c->local_sa = *local;
        if (c->local_sa.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&c->local_sa)->sin_port = port;
        else
            reinterpret_cast<sockaddr_in6*>(&c->local_sa)->sin6_port = port;
    }
    std::memcpy(&c->remote_sa, from, from_len);
    c->remote_len = from_len;
    address_from_sockaddr(c->local, reinterpret_cast<sockaddr*>(&c->local_sa),
                          static_cast<socklen_t>(sizeof(sockaddr_storage)));
    address_from_sockaddr(c->remote, from, from_len);
    c->has_local = c->has_remote = true;

    ngtcp2_callbacks cb;
    ngtcp2_settings st;
    ngtcp2_transport_params tp;
    fill_new_connection(true, settings{}, cb, st, tp);
    tp.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 16;
    tls::tls_stub_random(scid.data, scid.datalen);
    tp.stateless_reset_token_present = 1;
    stateless_reset_token(b->bound, scid.data, scid.datalen, tp.stateless_reset_token);
    tp.initial_scid = scid;
    const ngtcp2_path path = path_of(c);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp, nullptr, c) != 0) {
        c->conn = nullptr;
        delete c;
        return nullptr;
    }
    b->cids[cid_key(scid.data, scid.datalen)] = c;
    c->registered_cids.push_back(scid);
    b->cids[cid_key(hd.dcid.data, hd.dcid.datalen)] = c;
    c->registered_cids.push_back(hd.dcid);
    b->handshake_started(c);
    c->created = ts();
    c->heard = c->created;
    c->owner->add_connection(c);
    return c;
}

// The server learns its settings from the configuration the listener's application chose.
void apply_server_settings(connection* c) {
    assert(on_worker(c) && "ngtcp2 is driven by the connection's worker only");
    settings s;
    {
        std::lock_guard lock(c->mutex);
        s = effective_settings(c);
    }
    ngtcp2_transport_params tp = *ngtcp2_conn_get_local_transport_params(c->conn);
    fill_transport_params(tp, s);
    ngtcp2_conn_set_local_transport_params(c->conn, &tp);
    if (s.keep_alive_interval_ms.value_or(0) > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn, *s.keep_alive_interval_ms * NGTCP2_MILLISECONDS);
    c->handshake_deadline =
        c->created + s.handshake_idle_timeout_ms.value_or(default_handshake_ms) * NGTCP2_MILLISECONDS;
}

}  // namespace zub_quic::engine
