// ngtcp2's stream callbacks, and how a stream ends. Every event of a callback is deferred until
// ngtcp2 has returned, so that the application may call back into the engine from it.
#include <new>

#include "network/quic/engine/internal.h"

namespace zub_quic::engine {

// Frees a request and, where limits allow, moves its copy buffer to the stream's spares for reuse.
// The caller must already have taken r out of whichever list held it, since r is gone on return.
void free_request(stream* s, send_request* r) {
    if (r->copy) {
        std::lock_guard lock(s->spares_lock);
        // The sum starts with this buffer's own capacity, so the byte limit holds after it is
        // added: spares of 4096 and 8192 plus a copy of 4096 give 16384, and that is what must
        // fit.
        size_t kept = r->capacity;
        for (const auto& spare : s->spares) kept += spare.second;
        if (s->spares.size() < stream::spares_kept && kept <= stream::spare_bytes_kept)
            s->spares.emplace_back(std::move(r->copy), r->capacity);
    }
    delete r;
}

void cancel_request(stream* s, send_request* r, cancel_cause cause) {
    // ngtcp2 may still read bytes it was handed (a lost packet of a reset stream is sent again):
    // they stay until the stream goes.
    const bool handed = r->queued && s->open_in_ngtcp2 && r->start < s->written;
    // Both values are copied out first because free_request deletes r before the event is built.
    const bool told = r->completed;
    void* const client_context = r->client_context;
    // A request starting at offset 1000 counts as handed once written is 1200, but not at 1000,
    // when none of its bytes have gone out. After the stream has closed in ngtcp2, nothing counts
    // as handed and the request is freed at once.
    if (handed) {
        s->retired.push_back(r);
    } else {
        free_request(s, r);
    }
    // A request already reported complete must not yield a second event; only its memory was left
    // to settle.
    if (told) return;
    stream_event ev{};
    ev.type = stream_event_send_complete;
    ev.send_complete.canceled = true;
    ev.send_complete.withdrawn = cause == cancel_cause::withdrawn;
    ev.send_complete.client_context = client_context;
    stream_raise(s, ev);
}

// Ends the sending side: every request still queued completes as cancelled.
void end_send_side(stream* s, bool graceful) {
    std::vector<send_request*> incoming;
    {
        // The flag and the swap share one critical section, so a request added under this lock
        // either lands in the swapped list or can see send_closed. The lock is dropped before any
        // event is raised.
        std::lock_guard lock(s->conn->mutex);
        s->send_closed = true;
        incoming.swap(s->incoming);
    }
    // Emptying the member queue and resetting write_index first means a callback that reenters the
    // engine finds no half-cancelled requests.
    std::deque<send_request*> queue;
    queue.swap(s->queue);
    s->write_index = 0;
    for (send_request* r : queue) cancel_request(s, r);
    for (send_request* r : incoming) cancel_request(s, r);
    // May be reached from a stop-sending, a final acknowledgement and the close alike; the first
    // to arrive decides the value of graceful.
    if (!s->send_shutdown_raised) {
        s->send_shutdown_raised = true;
        stream_event ev{};
        ev.type = stream_event_send_shutdown_complete;
        ev.send_shutdown_complete.graceful = graceful;
        stream_raise(s, ev);
    }
}

// Shutdown complete comes after the cancellations and the send-side event, and once at most. If
// the sending side already ended gracefully, the false passed here changes nothing.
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
    // The stream holds a counted reference to its connection, so s->conn stays valid for as long
    // as the stream exists.
    s->conn = ref<connection>::share(c);
    s->refs = 1;
    return s;
}

namespace {

// Runs fn on the stream once ngtcp2 has returned; the handle keeps the stream until fn is done.
template <typename F>
void defer(ref<stream> held, F fn) {
    // Fetched before held is moved into the closure, after which held is empty.
    connection* c = held->conn.get();
    c->deferred.push_back([held = std::move(held), fn = std::move(fn)]() mutable {
        fn(held.get());
        held.reset();
    });
}

int cb_stream_open(ngtcp2_conn* conn, int64_t id, void* user_data) {
    connection* c = static_cast<connection*>(user_data);
    if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
    stream* s = new_stream(c);
    if (!s) return NGTCP2_ERR_CALLBACK_FAILURE;
    s->id = id;
    s->peer = true;
    s->open_in_ngtcp2 = true;
    s->start_complete_raised = true;
    // Adopts the count new_stream set, without adding one; the application's share below makes the
    // second.
    c->streams[id] = ref<stream>::adopt(s);  // the worker's
    ngtcp2_conn_set_stream_user_data(conn, id, s);
    // Peer unidirectional streams are never announced to the application, yet stay in the map so
    // that their data is consumed and their close is handled.
    if (!ngtcp2_is_bidi_stream(id)) {
        s->refused = true;
        return 0;
    }
    ref<stream> app = ref<stream>::share(s);  // the application's, unless it refuses the stream
    connection_event ev{};
    ev.type = connection_event_peer_stream_started;
    ev.peer_stream_started.strm = s;
    ev.peer_stream_started.flags = 0;
    const int answer = connection_raise(c, ev);
    if (status_failed(answer)) {
        s->refused = true;
        // Decides who returns the application's count. If the handler closed the stream, app still
        // points at it and hand_over drops the pointer without a second release; otherwise reset
        // releases it and hand_over has nothing left.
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

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                        size_t length, void*, void* stream_user_data) {
    auto* s = static_cast<stream*>(stream_user_data);
    // A FIN without data raises no receive event; the peer's shutdown is reported below. Data of a
    // refused stream is dropped but still credited to both windows, or it would use up the
    // connection's.
    if (s && !s->refused && length > 0) {
        // The buffer points into ngtcp2's memory, which is valid only during this callback, so the
        // receive event is not put through defer.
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
    ngtcp2_conn_extend_max_offset(conn, length);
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

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void*,
                                void* stream_user_data) {
    auto* s = static_cast<stream*>(stream_user_data);
    if (!s) return 0;
    const uint64_t end = offset + length;
    if (end > s->acked) s->acked = end;
    // Completes requests from the front once acknowledged to their end: with ends at 1000 and 2500
    // and acked at 2000, only the first leaves. write_index drops with each pop because the
    // remaining positions shift down by one.
    while (!s->queue.empty() && s->queue.front()->end <= s->acked && s->write_index > 0) {
        send_request* r = s->queue.front();
        s->queue.pop_front();
        s->write_index--;
        if (r->completed) {
            free_request(s, r);
            continue;
        }
        // r has left the queue, so this closure is its sole holder and must free it. The client
        // context is copied into the event before that.
        defer(ref<stream>::share(s), [r](stream* s) {
            stream_event ev{};
            ev.type = stream_event_send_complete;
            ev.send_complete.canceled = false;
            ev.send_complete.client_context = r->client_context;
            free_request(s, r);
            stream_raise(s, ev);
        });
    }
    // Graceful only when the FIN was written and everything queued is acknowledged.
    if (s->fin_written && s->acked >= s->queued_end && s->queue.empty() && !s->send_shutdown_raised) {
        defer(ref<stream>::share(s), [](stream* s) { end_send_side(s, true); });
    }
    return 0;
}

int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user_data, void* stream_user_data) {
    auto* c = static_cast<connection*>(user_data);
    auto* s = static_cast<stream*>(stream_user_data);
    if (!s) return 0;
    auto it = c->streams.find(id);
    assert(it != c->streams.end() && "a stream ngtcp2 knows is in the worker's map until it closes");
    // Moved out before the erase, which would otherwise release the worker's count while s is
    // still needed.
    ref<stream> worker_ref = std::move(it->second);
    c->streams.erase(it);
    // Cleared before end_stream runs, so its cancellations free requests instead of retiring them.
    s->open_in_ngtcp2 = false;
    // The worker's reference moves into the deferred event.
    defer(std::move(worker_ref), [](stream* s) { end_stream(s, false); });
    return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t error, void*, void* stream_user_data) {
    auto* s = static_cast<stream*>(stream_user_data);
    if (!s) return 0;
    // Only the peer's sending direction ended, so this side's queued requests are left alone.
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

}  // namespace

// Sets the stream entries only and leaves the others as they were. The callbacks cast user_data to
// connection, so the ngtcp2 connection must be created with that pointer.
void fill_stream_callbacks(ngtcp2_callbacks& cb) {
    cb.stream_open = cb_stream_open;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked_stream_data_offset;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stream_stop_sending;
    cb.extend_max_stream_data = cb_extend_max_stream_data;
}

}  // namespace zub_quic::engine
