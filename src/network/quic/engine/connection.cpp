// Connections and streams: the application's side (records what is asked) and the worker's
// side (drives ngtcp2, sockets and events).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "network/quic/engine/internal.h"

namespace zub_quic::engine {
namespace {

// Largest datagram this engine sends; fits any path with a 1500-byte MTU, IPv4 or IPv6.
constexpr size_t max_datagram = 1452;
// Bytes offered per incoming datagram. A batch needs 32 * 4096 = 131072 bytes of slots; the system
// cuts off what exceeds one slot.
constexpr size_t receive_slot = 4096;
constexpr unsigned send_batch = 32;
constexpr unsigned receive_batch = 32;
constexpr uint64_t stream_window = 2 * 1024 * 1024;
constexpr uint64_t stream_window_max = 16 * 1024 * 1024;
constexpr uint64_t connection_window = 16 * 1024 * 1024;
constexpr uint64_t connection_window_max = 64 * 1024 * 1024;
constexpr uint64_t default_idle_ms = 30000;
constexpr uint64_t default_handshake_ms = 10000;
// Receivers acknowledge quickly so that a sender with a small window of unacknowledged
// messages is not held up by delayed acknowledgements.
constexpr uint32_t default_max_ack_delay_ms = 5;
constexpr int socket_buffer = 4 * 1024 * 1024;

ngtcp2_tstamp ts() { return now_ns(); }

// Gets the worker to look at the connection again after something was recorded for it. The mutex
// guards owner and work_posted. Before connection_start there is no owner and nothing happens.
void wake(connection* c) {
    assert(c->mutex.held() && "wake reads work_posted, which is under the connection mutex");
    worker* w = c->owner;
    if (!w) return;
    if (w->on_this_thread()) {
        w->mark_dirty(c);
        return;
    }
    // One posted operation covers all requests made before it runs: ten sends in a row from
    // another thread post once if the worker has not got to them yet.
    if (c->work_posted) return;
    c->work_posted = true;
    // The shared reference keeps the connection alive until the operation has run, even if the
    // application closes it in the meantime.
    w->post([c, w, held = ref<connection>::share(c)]() mutable {
        {
            // Cleared before the connection is marked dirty: a request recorded later posts again,
            // and one recorded earlier is already in place. The lock ends before held is reset,
            // which may free the connection and its mutex.
            std::lock_guard lock(c->mutex);
            c->work_posted = false;
        }
        w->mark_dirty(c);
        held.reset();
    });
}

// Lays the connection's own settings over those of its configuration, field by field. A field
// counts once it is set, even to 0: 30000 in the configuration and 5000 in the overrides give
// 5000. Fields set in neither stay unset, and the users of the result supply defaults.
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
    if (o.max_ack_delay_ms) s.max_ack_delay_ms = o.max_ack_delay_ms;
    return s;
}

// Writes these fields alone and leaves connection IDs and tokens in tp untouched, which
// apply_server_settings depends on. Unidirectional streams are ruled out by a count of 0. Without
// peer_bidi_stream_count the peer may open no stream at all.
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

// Settings for a new ngtcp2 connection. initial_ts comes from the clock that the later calls pass
// too, as ngtcp2 needs one time line.
void fill_settings(ngtcp2_settings& st, const settings& s) {
    ngtcp2_settings_default(&st);
    st.initial_ts = ts();
    st.max_tx_udp_payload_size = max_datagram;
    st.no_pmtud = 1;
    st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    st.max_window = connection_window_max;
    st.max_stream_window = stream_window_max;
    st.handshake_timeout = s.handshake_idle_timeout_ms.value_or(default_handshake_ms) * NGTCP2_MILLISECONDS;
}

int errno_status(int e) { return e > 0 ? e : status_invalid_state; }

void set_buffers(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
}

// Datagrams built but not yet sent. Slots 0 to count - 1 are filled and slot count is written
// next, so count must be below send_batch while a packet is being built.
struct datagram_out {
    uint8_t data[send_batch][max_datagram];
    size_t length[send_batch];
    unsigned count = 0;
};

// Off once the system refuses segmentation offload; every datagram then goes on its own.
std::atomic<bool> segmentation_refused{false};

// Sends the gathered datagrams and empties out, whatever the outcome. Each run becomes one message
// for sendmmsg. An accepted connection sends through the listener's shared socket and names the
// peer in each message; a client's socket is connected and needs no address.
void send_datagrams(connection* c, datagram_out& out) {
    if (out.count == 0) return;
    const int fd = c->bind ? c->bind->fd : c->fd;
    const bool segment = !segmentation_refused.load(std::memory_order_relaxed);
    // Runs of datagrams that go out in one message: with segmentation offload, those of one size
    // (the last of a run may be shorter); else one datagram each.
    unsigned first[send_batch];
    // Indexed by run, not by datagram. Lengths 1452, 1452, 600, 1452 make two runs with
    // segmentation: first 0, count 3, then first 3, count 1. The 600 ends its run because the
    // system cuts at a fixed size and just the last piece may be smaller.
    unsigned count[send_batch];
    unsigned runs = 0;
    for (unsigned i = 0; i < out.count;) {
        unsigned j = i + 1;
        if (segment)
            while (j < out.count && out.length[j - 1] == out.length[i] && out.length[j] <= out.length[i]) ++j;
        first[runs] = i;
        count[runs] = j - i;
        ++runs;
        i = j;
    }
    mmsghdr msgs[send_batch];
    iovec iov[send_batch];
    alignas(cmsghdr) uint8_t control[send_batch][CMSG_SPACE(sizeof(uint16_t))];
    std::memset(msgs, 0, sizeof(mmsghdr) * runs);
    for (unsigned i = 0; i < out.count; ++i) {
        iov[i].iov_base = out.data[i];
        iov[i].iov_len = out.length[i];
    }
    for (unsigned r = 0; r < runs; ++r) {
        msghdr& h = msgs[r].msg_hdr;
        h.msg_iov = &iov[first[r]];
        h.msg_iovlen = count[r];
        if (c->bind) {
            h.msg_name = &c->remote_sa;
            h.msg_namelen = c->remote_len;
        }
        // The control message tells the system the segment size, the length of the run's first
        // datagram, at which to cut the joined buffers back into datagrams.
        if (count[r] > 1) {
            h.msg_control = control[r];
            h.msg_controllen = sizeof control[r];
            cmsghdr* cm = CMSG_FIRSTHDR(&h);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto size = static_cast<uint16_t>(out.length[first[r]]);
            std::memcpy(CMSG_DATA(cm), &size, sizeof size);
        }
    }
    unsigned sent = 0;
    int waits = 0;
    while (sent < runs && fd >= 0) {
        const int n = sendmmsg(fd, msgs + sent, runs - sent, 0);
        if (n > 0) {
            for (int r = 0; r < n; ++r)
                for (unsigned k = 0; k < count[sent + r]; ++k) {
                    c->tx_bytes += out.length[first[sent + r] + k];
                    c->tx_packets++;
                }
            sent += static_cast<unsigned>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // A full socket buffer is waited for at most four times per call, 5 ms each, so the
        // worker's other connections are held up for about 20 ms at worst.
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && waits++ < 4) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 5);
            continue;
        }
        if (segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            // Send the rest one datagram at a time from now on.
            segmentation_refused = true;
            // The unsent runs are copied and sent by a second call. That call finds
            // segmentation_refused set, makes runs of one, and so cannot come back to this branch.
            datagram_out rest;
            for (unsigned r = sent; r < runs; ++r)
                for (unsigned k = 0; k < count[r]; ++k) {
                    const unsigned i = first[r] + k;
                    std::memcpy(rest.data[rest.count], out.data[i], out.length[i]);
                    rest.length[rest.count++] = out.length[i];
                }
            out.count = 0;
            send_datagrams(c, rest);
            return;
        }
        // Whatever is not sent counts as lost; the peer's acknowledgements sort it out.
        break;
    }
    out.count = 0;
}

// Completes one request as cancelled and frees it. A request with completed set had its event when
// its data was copied, so it gets no second one. The context is copied first, since r is gone when
// the handler runs.
void cancel_request(stream* s, send_request* r) {
    if (r->completed) {
        delete r;
        return;
    }
    stream_event ev{};
    ev.type = stream_event_send_complete;
    ev.send_complete.canceled = true;
    ev.send_complete.client_context = r->client_context;
    delete r;
    stream_raise(s, ev);
}

// Ends the sending side: every request still queued completes as cancelled.
void end_send_side(stream* s, bool graceful) {
    // Requests sit in two places: incoming, under the mutex, still unseen by the worker, and
    // queue, the worker's own. send_closed is set in the same locked step that empties incoming,
    // so stream_send can add nothing afterwards.
    std::vector<send_request*> incoming;
    {
        std::lock_guard lock(s->conn->mutex);
        s->send_closed = true;
        incoming.swap(s->incoming);
    }
    std::deque<send_request*> queue;
    queue.swap(s->queue);
    s->write_index = 0;
    for (send_request* r : queue) cancel_request(s, r);
    for (send_request* r : incoming) cancel_request(s, r);
    if (!s->send_shutdown_raised) {
        s->send_shutdown_raised = true;
        stream_event ev{};
        ev.type = stream_event_send_shutdown_complete;
        ev.send_shutdown_complete.graceful = graceful;
        stream_raise(s, ev);
    }
}

void end_stream(stream* s, bool connection_shutdown) {
    end_send_side(s, false);
    if (!s->shutdown_raised) {
        s->shutdown_raised = true;
        stream_event ev{};
        ev.type = stream_event_shutdown_complete;
        ev.shutdown_complete.connection_shutdown = connection_shutdown;
        stream_raise(s, ev);
    }
}

// A new stream of the connection, with one reference: the caller's.
stream* new_stream(connection* c) {
    auto* s = new (std::nothrow) stream{};
    if (!s) return nullptr;
    s->conn = ref<connection>::share(c);
    s->refs = 1;
    return s;
}

// Runs fn on the stream once ngtcp2 has returned; the handle keeps the stream until fn is done.
template <typename F>
void defer(ref<stream> held, F fn) {
    connection* c = held->conn.get();
    c->deferred.push_back([held = std::move(held), fn = std::move(fn)]() mutable {
        fn(held.get());
        held.reset();
    });
}

// ---- stream callbacks of ngtcp2

int cb_stream_open(ngtcp2_conn* conn, int64_t id, void* user_data) {
    connection* c = static_cast<connection*>(user_data);
    if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
    stream* s = new_stream(c);
    if (!s) return NGTCP2_ERR_CALLBACK_FAILURE;
    s->id = id;
    s->peer = true;
    s->open_in_ngtcp2 = true;
    s->start_complete_raised = true;
    c->streams[id] = ref<stream>::adopt(s);  // the worker's
    ngtcp2_conn_set_stream_user_data(conn, id, s);
    if (!ngtcp2_is_bidi_stream(id)) {
        s->refused = true;
        return 0;
    }
    ref<stream> app = ref<stream>::share(s);  // the application's, unless it refuses the stream
    connection_event ev{};
    ev.type = connection_event_peer_stream_started;
    ev.peer_stream_started.strm = s;
    ev.peer_stream_started.flags = 0;
    // Raised at once, not deferred: the answer decides whether the stream is kept, and the
    // application can install its stream handler before the first data event. Without a connection
    // handler the answer is status_not_supported.
    const int answer = connection_raise(c, ev);
    if (status_failed(answer)) {
        s->refused = true;
        bool closed_by_app;
        {
            std::lock_guard lock(c->mutex);
            closed_by_app = s->app_closed;
            s->app_closed = true;
            s->callback = nullptr;
        }
        // A handler that closed the stream has given its reference back already.
        if (!closed_by_app) app.reset();
    }
    (void)app.hand_over();
    return 0;
}

// Hands received bytes to the application straight from ngtcp2's buffer, which is valid for this
// call only; a handler that needs them later has to copy them. That is why this event is not
// deferred.
int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                        size_t length, void*, void* stream_user_data) {
    auto* s = static_cast<stream*>(stream_user_data);
    if (s && !s->refused && length > 0) {
        buffer b{static_cast<uint32_t>(length), const_cast<uint8_t*>(data)};
        stream_event ev{};
        ev.type = stream_event_receive;
        ev.receive.absolute_offset = offset;
        ev.receive.total_buffer_length = length;
        ev.receive.buffers = &b;
        ev.receive.buffer_count = 1;
        ev.receive.flags = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? receive_flag_fin : 0;
        stream_raise(s, ev);
    }
    // Everything is consumed at once, so the windows move on by what arrived.
    ngtcp2_conn_extend_max_stream_offset(conn, id, length);
    // The connection window must grow for refused streams as well: their bytes count against it,
    // and without this the peer's other streams would stall.
    ngtcp2_conn_extend_max_offset(conn, length);
    // Deferred, unlike the data event, so it runs after ngtcp2 has returned and follows the last
    // bytes. receive_done keeps it to one event.
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !s->receive_done) {
        s->receive_done = true;
        defer(ref<stream>::share(s), [](stream* s) {
            stream_event ev{};
            ev.type = stream_event_peer_send_shutdown;
            stream_raise(s, ev);
        });
    }
    return 0;
}

// Completes sends as the peer acknowledges them. With requests covering 0 to 100 and 100 to 250,
// offset 100 and length 80 give acked 180: the first completes, the second waits. Until then
// ngtcp2 may send the bytes again, so the memory behind them must stay valid.
int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void*,
                                void* stream_user_data) {
    auto* s = static_cast<stream*>(stream_user_data);
    if (!s) return 0;
    const uint64_t end = offset + length;
    if (end > s->acked) s->acked = end;
    // write_index > 0 limits this to requests already written in full. Popping the front shifts
    // the indexes, so write_index goes down with it.
    while (!s->queue.empty() && s->queue.front()->end <= s->acked && s->write_index > 0) {
        send_request* r = s->queue.front();
        s->queue.pop_front();
        s->write_index--;
        if (r->completed) {
            delete r;
            continue;
        }
        defer(ref<stream>::share(s), [r](stream* s) {
            stream_event ev{};
            ev.type = stream_event_send_complete;
            ev.send_complete.canceled = false;
            ev.send_complete.client_context = r->client_context;
            delete r;
            stream_raise(s, ev);
        });
    }
    if (s->fin_written && s->acked >= s->queued_end && s->queue.empty() && !s->send_shutdown_raised) {
        defer(ref<stream>::share(s), [](stream* s) { end_send_side(s, true); });
    }
    return 0;
}

// Takes the stream out of the worker's map when ngtcp2 has dropped it. The stream pointer is null
// once connection_finish has cut the link, and there is nothing left to do then.
int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user_data, void* stream_user_data) {
    auto* c = static_cast<connection*>(user_data);
    auto* s = static_cast<stream*>(stream_user_data);
    if (!s) return 0;
    auto it = c->streams.find(id);
    assert(it != c->streams.end() && "a stream ngtcp2 knows is in the worker's map until it closes");
    // Moved out before the erase, which would otherwise drop the worker's reference while s is
    // still in use.
    ref<stream> worker_ref = std::move(it->second);
    c->streams.erase(it);
    s->open_in_ngtcp2 = false;
    // The worker's reference moves into the deferred event.
    defer(std::move(worker_ref), [](stream* s) { end_stream(s, false); });
    return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t error, void*, void* stream_user_data) {
    auto* s = static_cast<stream*>(stream_user_data);
    if (!s) return 0;
    defer(ref<stream>::share(s), [error](stream* s) {
        stream_event ev{};
        ev.type = stream_event_peer_send_aborted;
        ev.peer_send_aborted.error_code = error;
        stream_raise(s, ev);
    });
    return 0;
}

int cb_stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t error, void*, void* stream_user_data) {
    auto* s = static_cast<stream*>(stream_user_data);
    if (!s) return 0;
    // ngtcp2 answers with a reset of the sending side: nothing more will be sent.
    defer(ref<stream>::share(s), [error](stream* s) {
        stream_event ev{};
        ev.type = stream_event_peer_receive_aborted;
        ev.peer_receive_aborted.error_code = error;
        stream_raise(s, ev);
        end_send_side(s, false);
    });
    return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t, uint64_t, void*, void* stream_user_data) {
    if (auto* s = static_cast<stream*>(stream_user_data)) s->blocked = false;
    return 0;
}

// ---- the worker's side of a connection

// Moves what the application asked for since the last flush into the worker's records.
void take_requests(connection* c, bool& shutdown, bool& silent, uint64_t& error) {
    // First step of a flush. The lists are swapped out under the mutex and worked on without it,
    // because completing or cancelling a request calls the application, which may call back into
    // functions that lock it.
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
    // Requests and the end mark are read in one locked step. stream_send sets fin_requested
    // together with its last request, so the mark cannot be seen without the data before it.
    auto take = [&](stream* s) {
        std::vector<send_request*> incoming;
        bool fin;
        {
            std::lock_guard lock(c->mutex);
            incoming.swap(s->incoming);
            fin = s->fin_requested;
        }
        for (send_request* r : incoming) {
            if (s->send_shutdown_raised || s->fin_queued) {
                cancel_request(s, r);
                continue;
            }
            // Each request gets its place in the stream's byte count: with queued_end at 100,
            // buffers of 30 and 20 bytes cover 100 to 150. build_vecs, advance and
            // cb_acked_stream_data_offset compare against these positions.
            r->start = s->queued_end;
            for (const ngtcp2_vec& v : r->vecs) s->queued_end += v.len;
            r->end = s->queued_end;
            s->queue.push_back(r);
            // A request with its own copy completes right away, as the application's memory is no
            // longer used. It stays in the queue, marked completed, until its bytes are
            // acknowledged, since ngtcp2 still points into the copy.
            if (!r->copy.empty()) {
                r->completed = true;
                stream_event ev{};
                ev.type = stream_event_send_complete;
                ev.send_complete.canceled = false;
                ev.send_complete.client_context = r->client_context;
                stream_raise(s, ev);
            }
        }
        if (fin) s->fin_queued = true;
    };
    for (auto& [id, s] : c->streams) take(s.get());
    for (const ref<stream>& s : c->local_streams) take(s.get());
}

// Carries out what was asked of the streams: opens first, then resets. Runs after take_requests,
// which fills local_streams, and before packets are written, so that a new stream can send in the
// same flush.
void apply_stream_requests(connection* c) {
    // Open the streams the application started, in order.
    while (!c->local_streams.empty()) {
        stream* s = c->local_streams.front().get();
        bool closed;
        {
            std::lock_guard lock(c->mutex);
            closed = s->app_closed;
        }
        if (closed) {
            // Closed before it was ever opened: ngtcp2 knows nothing of it and no close callback
            // will come, so it is ended here. worker_ref holds it while erase removes the list's
            // handle.
            ref<stream> worker_ref = std::move(c->local_streams.front());
            c->local_streams.erase(c->local_streams.begin());
            end_stream(s, false);
            continue;
        }
        // Streams wait for the completed handshake and, below, for the peer's stream limit.
        // Leaving the loop keeps the rest in line for a later flush, in the order they were
        // started.
        if (!ngtcp2_conn_get_handshake_completed(c->conn)) break;
        int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, s);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
        ref<stream> worker_ref = std::move(c->local_streams.front());
        c->local_streams.erase(c->local_streams.begin());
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
    // The abort mask holds the bits of both directions, so the full mask is tested first, then the
    // sending bit, and what remains is the receiving side. Each action's reference keeps its
    // stream alive through the cancellation events.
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

// Collects up to max pieces of unsent data without changing the stream. Say written is 120 and a
// request starts at 100 with pieces of 30 and 20 bytes: the first yields its last 10 bytes, the
// second all 20, and position ends at 150.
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
    // True when the pieces reach the end of what is queued; only then may the end mark go with
    // them. It also holds with no pieces left, which lets the mark travel alone.
    all = position == s->queued_end;
    return n;
}

// Records what ngtcp2 took, which may be less than was offered. accepted is -1 when no stream data
// went into the packet; 0 together with fin still counts as the end mark written, provided nothing
// is left.
void advance(stream* s, ngtcp2_ssize accepted, bool fin) {
    if (accepted > 0) s->written += static_cast<uint64_t>(accepted);
    while (s->write_index < s->queue.size() && s->queue[s->write_index]->end <= s->written) s->write_index++;
    if (fin && accepted >= 0 && s->written == s->queued_end) s->fin_written = true;
}

// Records why the connection ended and takes it down. The first cause stays: a later call keeps
// the earlier reason, status and code.
void end_connection(connection* c, end_reason reason, int status, uint64_t error) {
    assert(on_worker(c) && "the end of a connection is recorded by its worker only");
    if (c->ended_by == end_reason::none) {
        c->ended_by = reason;
        c->close_status = status;
        c->close_error = error;
    }
    connection_finish(c);
}

// Sends one packet that tells the peer the connection is closing. In the draining period the peer
// has closed already and nothing may be sent. The packet is not repeated if it is lost.
void write_close(connection* c, const ngtcp2_connection_close_error& ccerr) {
    if (!c->conn || ngtcp2_conn_is_in_draining_period(c->conn)) return;
    datagram_out out;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, out.data[0], max_datagram, &ccerr, ts());
    if (n > 0) {
        out.length[0] = static_cast<size_t>(n);
        out.count = 1;
        send_datagrams(c, out);
    }
}

// Closes the connection after a failure on this side. The code sent is refuse_code, else the TLS
// alert, else what ngtcp2 derives from its error. write_close comes first, since end_connection
// frees the ngtcp2 connection.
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

// A draining connection was closed by the peer, so no close is sent back. An application close, or
// a transport close without error, counts as the peer's shutdown; other codes count as a transport
// failure.
void on_read_error(connection* c, int rv) {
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

// Publishes ngtcp2's figures and the worker's counters under the mutex, for
// connection_get_statistics to read. Times go from nanoseconds to microseconds: 25,000,000 becomes
// 25000. Before the first sample min_rtt is UINT64_MAX and is reported as 0.
void update_snapshot(connection* c) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c->conn, &st);
    std::lock_guard lock(c->mutex);
    c->stats.smoothed_rtt_us = st.smoothed_rtt / 1000;
    c->stats.min_rtt_us = st.min_rtt == UINT64_MAX ? 0 : st.min_rtt / 1000;
    c->stats.congestion_window = st.cwnd;
    c->stats.bytes_in_flight = st.bytes_in_flight;
    c->stats.send_total_bytes = c->tx_bytes;
    c->stats.recv_total_bytes = c->rx_bytes;
    c->stats.send_total_packets = c->tx_packets;
    c->stats.recv_total_packets = c->rx_packets;
    c->stats.handshake_completed = c->handshake_done;
}

thread_local std::unique_ptr<datagram_out> scratch_out;

}  // namespace

void fill_stream_callbacks(ngtcp2_callbacks& cb) {
    cb.stream_open = cb_stream_open;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked_stream_data_offset;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stream_stop_sending;
    cb.extend_max_stream_data = cb_extend_max_stream_data;
}

void acquire(connection* c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

void release(connection* c) {
    if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

void acquire(stream* s) { s->refs.fetch_add(1, std::memory_order_relaxed); }

void release(stream* s) {
    if (s && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        for (send_request* r : s->queue) delete r;
        for (send_request* r : s->incoming) delete r;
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

// Calls the application's handler. dispatch_mutex is held throughout, so callbacks of a connection
// and its streams do not overlap and wait_for_callbacks can wait for one. The state mutex is
// released before the call, because the handler may use functions that lock it.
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

// The stream counterpart, under the same dispatch lock. Here the stream's own app_closed decides,
// so streams still get their events after connection_close.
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

// Deferred functions call the application and may lead to more deferred work, so the list is
// swapped out before it is run and checked again afterwards.
void connection_drain_deferred(connection* c) {
    assert(on_worker(c) && "deferred events are worker only");
    while (!c->deferred.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(c->deferred);
        for (auto& f : batch) f();
    }
}

// Feeds one datagram to ngtcp2. A null from stands for the stored peer address, as on a client's
// connected socket, where on_readable has no sender to pass.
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
    c->in_ngtcp2++;
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, length, ts());
    c->in_ngtcp2--;
    // Events of the packet go out before an error ends the connection, so stream endings that came
    // with it reach the application ahead of the shutdown events.
    connection_drain_deferred(c);
    if (rv != 0 && c->conn) on_read_error(c, rv);
}

// Handles a due timer. The engine's own handshake deadline is checked before ngtcp2's timers.
// Handshake and idle timeouts end the connection without a close packet; other errors go through
// fail_connection, which sends one.
void connection_process_expiry(connection* c, ngtcp2_tstamp now) {
    assert(on_worker(c) && "ngtcp2 is driven by the connection's worker only");
    if (!c->handshake_done && now >= c->handshake_deadline) {
        end_connection(c, end_reason::transport, status_handshake_timeout, 0);
        return;
    }
    c->in_ngtcp2++;
    const int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    c->in_ngtcp2--;
    connection_drain_deferred(c);
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end_connection(c, end_reason::transport, status_connection_idle, 0);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        end_connection(c, end_reason::transport, status_handshake_timeout, 0);
    } else {
        fail_connection(c, rv);
    }
}

// Does the pending work of a connection: takes the application's requests, applies them to ngtcp2,
// writes packets until nothing is left or ngtcp2 holds back, then sets the next timer and
// refreshes the statistics.
void connection_flush(connection* c) {
    assert(on_worker(c) && "ngtcp2 is driven by the connection's worker only");
    if (!c->conn) return;
    bool shutdown, silent;
    uint64_t error;
    take_requests(c, shutdown, silent, error);
    // A shutdown goes before everything else, so data queued but not yet written is cancelled and
    // not sent. A silent one tells the peer nothing and just ends this side.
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

    // Streams with unsent bytes or an unwritten end mark. Plain pointers are enough: a stream that
    // closes while packets are written moves its reference into the deferred list, which is
    // drained after the loop.
    std::vector<stream*> sendable;
    for (auto& [id, s] : c->streams) {
        s->blocked = false;
        if (s->open_in_ngtcp2 && !s->send_shutdown_raised &&
            (s->written < s->queued_end || (s->fin_queued && !s->fin_written)))
            sendable.push_back(s.get());
    }
    // Streams take turns. next runs on across packets, so with two streams that both have data the
    // picks go 0, 1, 0, 1.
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
        // With this flag ngtcp2 may leave a packet open for more stream data. It then returns
        // NGTCP2_ERR_WRITE_MORE, and the next round goes on in the same slot because out.count has
        // not moved. A round without a stream, sid -1, finishes the packet.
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
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out.data[out.count], max_datagram,
                                                         &accepted, flags, sid, nvec ? vecs : nullptr, nvec, now);
        c->in_ngtcp2--;
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (s) advance(s, accepted, fin);
                continue;
            }
            // This stream cannot send now; blocked takes it out of the turns for the rest of the
            // flush while the others go on.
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
        out.length[out.count++] = static_cast<size_t>(n);
        // Emptied as soon as it is full, so out.data[out.count] is a valid slot in the next round.
        if (out.count == send_batch) send_datagrams(c, out);
    }
    send_datagrams(c, out);
    connection_drain_deferred(c);
    if (!c->conn) return;
    // The next timer is the earlier of ngtcp2's and, during the handshake, the engine's own
    // deadline.
    c->expiry = ngtcp2_conn_get_expiry(c->conn);
    if (!c->handshake_done && c->handshake_deadline < c->expiry) c->expiry = c->handshake_deadline;
    c->owner->schedule(c);
    update_snapshot(c);
}

// Takes a connection down in a fixed order: the reason, for an end by transport or peer, then the
// end of each stream, then the shutdown-complete event, and after that the socket, the IDs and the
// library objects are freed.
void connection_finish(connection* c) {
    assert(on_worker(c) && "a connection is ended by its worker only");
    {
        std::lock_guard lock(c->mutex);
        if (c->finished) return;
    }
    connection_drain_deferred(c);
    // A server connection that the application has not accepted yet is unknown to it and gets no
    // events.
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
    // Streams may be open, waiting to open, or recorded by stream_start but not yet taken over;
    // all three lists are emptied into one.
    for (auto& [id, s] : c->streams) streams.push_back(std::move(s));
    c->streams.clear();
    for (ref<stream>& s : c->local_streams) streams.push_back(std::move(s));
    c->local_streams.clear();
    {
        std::lock_guard lock(c->mutex);
        for (ref<stream>& s : c->pending_starts) streams.push_back(std::move(s));
        c->pending_starts.clear();
    }
    // The streams may be freed below while ngtcp2 still exists. With the user data cleared its
    // callbacks find null and return.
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
    // An accepted connection shares the listener's socket, so its entries leave the listener's ID
    // table. An entry is erased only while it still points here, as another connection may have
    // taken the same ID.
    if (c->bind) {
        for (const ngtcp2_cid& cid : c->registered_cids) {
            auto it = c->bind->cids.find(cid_key(cid.data, cid.datalen));
            if (it != c->bind->cids.end() && it->second == c) c->bind->cids.erase(it);
        }
        if (!c->handshake_done && c->bind->handshaking > 0) c->bind->handshaking--;
    }
    c->registered_cids.clear();
    // Unwatched before closing, because the system may give the same number to the next socket. -1
    // makes send_datagrams, on_readable and the destructor leave it alone.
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

// Reads a client's own socket in batches of 32, at most 8 rounds or 256 datagrams per call, so
// other connections on the worker get their turn.
void connection::on_readable() {
    assert(on_worker(this) && "a connection's socket is read by its worker only");
    if (fd < 0) return;
    static thread_local std::vector<uint8_t> slots(size_t{receive_batch} * receive_slot);
    mmsghdr msgs[receive_batch];
    iovec iov[receive_batch];
    for (int round = 0; round < 8 && fd >= 0; ++round) {
        std::memset(msgs, 0, sizeof msgs);
        for (unsigned i = 0; i < receive_batch; ++i) {
            iov[i].iov_base = slots.data() + size_t{i} * receive_slot;
            iov[i].iov_len = receive_slot;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, msgs, receive_batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == ECONNREFUSED && conn) {
                // Nobody listens at the peer's address (the system reported the port unreachable).
                end_connection(this, end_reason::transport, status_connection_refused, 0);
            }
            return;
        }
        for (int i = 0; i < n && conn; ++i) {
            if (drop_received_datagram()) continue;
            connection_read(this, static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len, nullptr, 0);
        }
        if (n < static_cast<int>(receive_batch)) return;
        connection_flush(this);
    }
}

// ---- application side

// After a close from another thread no callback of the connection may still be running: one
// that started before the handler was removed holds the dispatch lock.
static void wait_for_callbacks(connection* c, worker* w) {
    if (w && w->on_this_thread()) return;
    std::lock_guard dispatch(c->dispatch_mutex);
}

int connection_open(registration* r, connection_callback callback, void* context, connection** out) {
    if (!r || !out) return status_invalid_parameter;
    auto* c = new (std::nothrow) connection{};
    if (!c) return status_out_of_memory;
    c->refs = 1;
    c->callback = callback;
    c->context = context;
    *out = c;
    return status_success;
}

// Detaches the application for good: removes the handler, shuts a running connection down
// silently, and waits for a callback still in progress. Called from a handler on the worker's
// thread it does not wait, as that would deadlock.
void connection_close(connection* c) {
    if (!c) return;
    worker* w;
    bool need_shutdown;
    {
        std::lock_guard lock(c->mutex);
        c->app_closed = true;
        c->callback = nullptr;
        need_shutdown = c->started && !c->finished;
        if (need_shutdown) {
            c->shutdown_requested = true;
            c->shutdown_silent = true;
            wake(c);
        }
        w = c->owner;
    }
    wait_for_callbacks(c, w);
    release(c);  // the application's
}

// Only records the request; the worker's next flush carries it out and the outcome arrives as
// events. Before the start and after the end it does nothing.
void connection_shutdown(connection* c, uint32_t flags, uint64_t error_code) {
    if (!c) return;
    std::lock_guard lock(c->mutex);
    if (!c->started || c->finished) return;
    c->shutdown_requested = true;
    c->shutdown_silent = (flags & connection_shutdown_flag_silent) != 0;
    c->shutdown_error = error_code;
    wake(c);
}

int connection_set_configuration(connection* c, configuration* cfg) {
    if (!c || !cfg) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    if (c->config) return status_invalid_state;
    c->config = ref<configuration>::share(cfg);
    return status_success;
}

// Both values change under one lock, so an event sees a matching pair. An event already being
// delivered finishes with the old handler; this call does not wait for it.
void connection_set_callback_handler(connection* c, connection_callback callback, void* context) {
    if (!c) return;
    std::lock_guard lock(c->mutex);
    c->callback = callback;
    c->context = context;
}

int connection_set_disable_1rtt_encryption(connection* c, bool disable) {
    if (!c) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    if (c->stats.handshake_completed) return status_invalid_state;
    // Recorded only: packet protection is the provider's tag either way.
    c->disable_1rtt = disable;
    return status_success;
}

// Merges: only fields that are set in s replace an override, so two calls that set different
// fields add up. connection_start reads the result once, while stream_send looks at
// send_buffering_enabled on each call.
int connection_set_settings(connection* c, const settings* s) {
    if (!c || !s) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
    const settings& in = *s;
    if (in.keep_alive_interval_ms) c->overrides.keep_alive_interval_ms = in.keep_alive_interval_ms;
    if (in.peer_bidi_stream_count) c->overrides.peer_bidi_stream_count = in.peer_bidi_stream_count;
    if (in.send_buffering_enabled) c->overrides.send_buffering_enabled = in.send_buffering_enabled;
    if (in.pacing_enabled) c->overrides.pacing_enabled = in.pacing_enabled;
    if (in.idle_timeout_ms) c->overrides.idle_timeout_ms = in.idle_timeout_ms;
    if (in.handshake_idle_timeout_ms) c->overrides.handshake_idle_timeout_ms = in.handshake_idle_timeout_ms;
    if (in.max_ack_delay_ms) c->overrides.max_ack_delay_ms = in.max_ack_delay_ms;
    return status_success;
}

int connection_set_local_address(connection* c, const address* local) {
    if (!c || !local) return status_invalid_parameter;
    std::lock_guard lock(c->mutex);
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
    return status_success;
}

// Creates the socket on the caller's thread and leaves the ngtcp2 setup to a worker. Address,
// socket and worker errors are returned directly, with the new socket closed and started still
// unset; status_pending means that the outcome arrives as events.
int connection_start(connection* c, configuration* cfg, uint16_t family, const char* server_name, uint16_t port) {
    if (!c || !cfg || !cfg->is_client || !cfg->security) return status_invalid_parameter;
    if (family != address_family_unspecified && family != address_family_inet && family != address_family_inet6)
        return status_invalid_parameter;
    std::unique_lock lock(c->mutex);
    if (c->started || c->app_closed) return status_invalid_state;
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
    // port is in host order and port_be in network order: 443, 0x01BB, is stored as bytes 01 BB. A
    // port of 0 keeps the one already in the address; if that is 0 too, the start fails.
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
            const int e = errno;
            ::close(fd);
            return errno_status(e);
        }
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so the system delivers only its
    // datagrams, picks the local address, and reports an unreachable port as ECONNREFUSED, which
    // on_readable checks for.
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
    c->fd = fd;
    c->config = ref<configuration>::share(cfg);
    c->server_name = server_name ? server_name : "";
    // started and owner change under one lock: wake needs the owner as soon as other calls see the
    // connection as started.
    c->started = true;
    c->owner = w;
    const settings s = effective_settings(c);
    lock.unlock();

    // The posted operation holds the connection until the worker owns it.
    w->post([c, w, s, held = ref<connection>::share(c)]() mutable {
        w->add_connection(c);
        held.reset();
        ngtcp2_callbacks cb;
        fill_callbacks(cb, false);
        fill_stream_callbacks(cb);
        ngtcp2_settings st;
        fill_settings(st, s);
        ngtcp2_transport_params tp;
        ngtcp2_transport_params_default(&tp);
        fill_transport_params(tp, s);
        // The client invents both connection IDs. The random destination ID serves until the
        // server answers with its own. The source ID is repeated in initial_scid, which the server
        // compares with the packets it got.
        ngtcp2_cid dcid, scid;
        dcid.datalen = 18;
        tls::tls_stub_random(dcid.data, dcid.datalen);
        scid.datalen = 16;
        tls::tls_stub_random(scid.data, scid.datalen);
        tp.initial_scid = scid;
        ngtcp2_path path;
        path.local.addr = reinterpret_cast<sockaddr*>(&c->local_sa);
        path.local.addrlen = c->local_len;
        path.remote.addr = reinterpret_cast<sockaddr*>(&c->remote_sa);
        path.remote.addrlen = c->remote_len;
        path.user_data = nullptr;
        if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, c) !=
            0) {
            c->conn = nullptr;
            end_connection(c, end_reason::transport, status_out_of_memory, 0);
            return;
        }
        if (s.keep_alive_interval_ms.value_or(0) > 0)
            ngtcp2_conn_set_keep_alive_timeout(c->conn, *s.keep_alive_interval_ms * NGTCP2_MILLISECONDS);
        // Watched last, since connection_read ignores datagrams while conn is null.
        w->watch(c->fd, c);
    });
    return status_pending;
}

// Called on the binding's worker for a datagram that no connection claims.
connection* accept_connection(binding* b, const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t from_len,
                              const sockaddr_storage* local) {
    // Builds the server side for a new client on the listener's socket. No configuration has been
    // chosen yet, so default settings apply until apply_server_settings replaces them. On a null
    // result nothing was registered.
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
    fill_callbacks(cb, true);
    fill_stream_callbacks(cb);
    const settings defaults{};
    ngtcp2_settings st;
    fill_settings(st, defaults);
    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    fill_transport_params(tp, defaults);
    tp.original_dcid = hd.dcid;
    tp.stateless_reset_token_present = 1;
    tls::tls_stub_random(tp.stateless_reset_token, sizeof tp.stateless_reset_token);
    ngtcp2_cid scid;
    scid.datalen = 16;
    tls::tls_stub_random(scid.data, scid.datalen);
    tp.initial_scid = scid;
    ngtcp2_path path;
    path.local.addr = reinterpret_cast<sockaddr*>(&c->local_sa);
    path.local.addrlen = c->local_len;
    path.remote.addr = reinterpret_cast<sockaddr*>(&c->remote_sa);
    path.remote.addrlen = c->remote_len;
    path.user_data = nullptr;
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp, nullptr, c) != 0) {
        c->conn = nullptr;
        delete c;
        return nullptr;
    }
    // Two keys lead here: the ID chosen by the server, and the one the client invented, which its
    // packets carry until it has learned the server's. registered_cids lists both for
    // connection_finish to erase.
    b->cids[cid_key(scid.data, scid.datalen)] = c;
    c->registered_cids.push_back(scid);
    b->cids[cid_key(hd.dcid.data, hd.dcid.datalen)] = c;
    c->registered_cids.push_back(hd.dcid);
    b->handshaking++;
    c->created = ts();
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
    // Starts from the current parameters, so that the connection IDs and the reset token set by
    // accept_connection survive; fill_transport_params changes limits and timeouts.
    ngtcp2_transport_params tp = *ngtcp2_conn_get_local_transport_params(c->conn);
    fill_transport_params(tp, s);
    ngtcp2_conn_set_local_transport_params(c->conn, &tp);
    if (s.keep_alive_interval_ms.value_or(0) > 0)
        ngtcp2_conn_set_keep_alive_timeout(c->conn, *s.keep_alive_interval_ms * NGTCP2_MILLISECONDS);
    c->handshake_deadline =
        c->created + s.handshake_idle_timeout_ms.value_or(default_handshake_ms) * NGTCP2_MILLISECONDS;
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
    if (s->peer || s->start_requested) return status_invalid_state;
    if (!c->started || c->finished || c->app_closed) return status_invalid_state;
    s->start_requested = true;
    c->pending_starts.push_back(ref<stream>::share(s));  // the worker's
    wake(c);
    return status_pending;
}

// Queues one send. Without buffering the request points into the caller's memory, which must stay
// valid until the send-complete event. When an error is returned nothing was queued and no event
// follows.
int stream_send(stream* s, const buffer* buffers, uint32_t count, uint32_t flags, void* client_context) {
    if (!s || (count && !buffers)) return status_invalid_parameter;
    connection* c = s->conn.get();
    auto* r = new (std::nothrow) send_request{};
    if (!r) return status_out_of_memory;
    try {
        r->vecs.reserve(count);
        // Empty buffers are left out, so each piece has at least one byte. A send without any data
        // is still accepted and can carry the end mark.
        for (uint32_t i = 0; i < count; ++i)
            if (buffers[i].length) r->vecs.push_back(ngtcp2_vec{buffers[i].data, buffers[i].length});
    } catch (const std::bad_alloc&) {
        delete r;
        return status_out_of_memory;
    }
    r->client_context = client_context;
    std::lock_guard lock(c->mutex);
    // An abort counts here as soon as stream_shutdown has recorded it, even before the worker
    // applies it. The test of fin_requested keeps data from being queued behind the end mark.
    if ((!s->peer && !s->start_requested) || s->send_closed || s->fin_requested || s->app_closed ||
        (s->abort_flags & stream_shutdown_flag_abort_send) || c->finished) {
        delete r;
        return status_invalid_state;
    }
    if (effective_settings(c).send_buffering_enabled.value_or(false) && !r->vecs.empty()) {
        try {
            for (const ngtcp2_vec& v : r->vecs) r->copy.insert(r->copy.end(), v.base, v.base + v.len);
        } catch (const std::bad_alloc&) {
            delete r;
            return status_out_of_memory;
        }
        // The pieces are replaced by a single one over the copy; copy must not change afterwards,
        // as vecs points into it.
        r->vecs.assign(1, ngtcp2_vec{r->copy.data(), r->copy.size()});
    }
    s->incoming.push_back(r);
    if (flags & send_flag_fin) s->fin_requested = true;
    wake(c);
    return status_pending;
}

// Graceful sets the same end mark as a send with send_flag_fin, so queued data still goes out. An
// abort of the sending side cancels what is queued. The worker applies both at a later flush.
int stream_shutdown(stream* s, uint32_t flags, uint64_t error_code) {
    if (!s) return status_invalid_parameter;
    connection* c = s->conn.get();
    std::lock_guard lock(c->mutex);
    if (c->finished) return status_invalid_state;
    if (flags & stream_shutdown_flag_graceful) s->fin_requested = true;
    if (flags & stream_shutdown_flag_abort) {
        s->abort_flags |= flags & stream_shutdown_flag_abort;
        s->abort_error = error_code;
    }
    wake(c);
    return status_pending;
}

// Detaches the application from the stream. If it is still open, the worker resets both directions
// at a later flush, so a caller whose data matters waits for the sending side to finish first.
void stream_close(stream* s) {
    if (!s) return;
    connection* c = s->conn.get();
    worker* w;
    {
        // The lock ends before release, which may free the stream and with it the connection that
        // owns the mutex.
        std::lock_guard lock(c->mutex);
        s->app_closed = true;
        s->callback = nullptr;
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
