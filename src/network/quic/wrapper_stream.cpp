/*
 * Moves bytes over one stream and reports what became of its sends. The engine calls stream_event
 * with the stream_impl as context; the call lock lets one event at a time run its handlers,
 * handle_lock guards the engine handle, and sends_lock the list of sends in flight. send links a
 * request and gives it to the engine, and the request comes back through the send-complete event
 * or, once the handle is closed, through close_stream and fail_sends. A created stream is a bare
 * record until open gives it an engine handle.
 */
#include "network/quic/wrapper_internal.h"

namespace zub_quic {

namespace details {

// One send: the completion and the buffer list handed to the engine (never the bytes).
constexpr unsigned max_send_buffers = 16;
// Its address is the client context of the engine's send, so it stays put, buffer list included,
// until the send is over. The bytes are not copied here, so the caller keeps them until the
// completion runs.
struct send_request {
    std::function<void(send_outcome)> completion;
    engine::buffer buffers[max_send_buffers];
    // In the stream's list of the sends the engine holds, under its sends_lock.
    send_request* newer = nullptr;
    send_request* older = nullptr;
};

namespace {

void link_send(stream_impl& s, send_request* r) {
    std::lock_guard lock(s.sends_lock);
    r->older = s.sends;
    if (s.sends) s.sends->newer = r;
    s.sends = r;
}

// Taking B out of C, B, A joins C and A; taking out the head C, which has no newer neighbour,
// moves s.sends on to B.
void unlink_send(stream_impl& s, send_request* r) {
    std::lock_guard lock(s.sends_lock);
    if (r->newer)
        r->newer->older = r->older;
    else if (s.sends == r)
        s.sends = r->older;
    if (r->older) r->older->newer = r->newer;
    r->newer = r->older = nullptr;
}

// Completes, as failed and oldest first, sends the engine will never complete: those it held
// when its handle was closed, which raises no events after that.
void fail_sends(send_request* newest) {
    send_request* r = newest;
    while (r && r->older) r = r->older;
    while (r) {
        std::unique_ptr<send_request> request(r);
        r = r->newer;
        if (request->completion) {
            try {
                request->completion(send_outcome::failed);
            } catch (...) {}
        }
    }
}

bool close_stream(stream_impl& s, std::chrono::milliseconds drain = graceful_close_limit) {
    send_request* orphaned = nullptr;
    const bool result = close_handle(
        s,
        [](engine::stream* handle) {
            return !engine::status_failed(engine::stream_shutdown(handle, engine::stream_shutdown_flag_graceful, 0));
        },
        // A reset of both directions: the engine cancels the sends still queued and raises the
        // final event without waiting for the peer.
        [](engine::stream* handle) {
            return !engine::status_failed(engine::stream_shutdown(handle, engine::stream_shutdown_flag_abort, 0));
        },
        // Every path ends here (inside the stream's own event, after the limit, a pending handle):
        // no event comes after the close, so the sends the engine still held are taken back.
        [&](engine::stream* handle) {
            engine::stream_close(handle);
            std::lock_guard lock(s.sends_lock);
            // close_handle has cleared s.handle by now, and send links nothing without a handle,
            // so this takes all that is left.
            orphaned = s.sends;
            s.sends = nullptr;
        },
        drain);
    // Outside handle_lock and sends_lock: a completion may send again (and fail at once).
    fail_sends(orphaned);
    return result;
}

// With 100 bytes and a handler that takes 60, the handler is called again with the other 40. Each
// round looks at s.data_handler afresh, so a handler that replaces itself passes the rest to its
// successor, and one that clears itself ends the delivery.
void deliver(stream_impl& s, const unsigned char* bytes, uint32_t length) {
    int idle_calls = 0;
    while (length > 0 && s.data_handler) {
        // A copy: the handler may replace itself (the router hands the stream on that way).
        data_handler_type handler = s.data_handler;
        const unsigned taken = handler(bytes, length);
        // Returning here also keeps length from wrapping below 0 when a handler reports more than
        // it was given.
        if (taken >= length) return;
        // A handler that takes nothing twice in a row would never finish this buffer.
        idle_calls = taken == 0 ? idle_calls + 1 : 0;
        if (idle_calls >= 2) return;
        bytes += taken;
        length -= taken;
    }
}

int stream_event(engine::stream*, void* context, engine::stream_event* event) {
    auto* s = static_cast<stream_impl*>(context);
    switch (event->type) {
        case engine::stream_event_receive: {
            call_scope scope(s->call_lock);
            try {
                for (uint32_t i = 0; i < event->receive.buffer_count; ++i)
                    deliver(*s, event->receive.buffers[i].data, event->receive.buffers[i].length);
            } catch (...) {}
            return engine::status_success;
        }
        case engine::stream_event_send_complete: {
            call_scope scope(s->call_lock);
            std::unique_ptr<send_request> request(static_cast<send_request*>(event->send_complete.client_context));
            if (request) unlink_send(*s, request.get());
            if (request && request->completion) {
                // canceled decides first: a send that was not canceled is delivered whatever
                // withdrawn says, and withdrawn counts just for a canceled one.
                const send_outcome outcome = !event->send_complete.canceled   ? send_outcome::delivered
                                             : event->send_complete.withdrawn ? send_outcome::withdrawn
                                                                              : send_outcome::failed;
                try {
                    request->completion(outcome);
                } catch (...) {}
            }
            return engine::status_success;
        }
        case engine::stream_event_send_shutdown_complete: {
            // Declared outside the lock's scope, so what the handlers captured is destroyed after
            // the lock is released. s is not touched from then on, since a close waiting for the
            // lock may go on to have the stream deleted.
            std::function<void()> closed;
            data_handler_type data;
            {
                call_scope scope(s->call_lock);
                try {
                    // The handler may close the stream itself; close_stream below then finds
                    // nothing left to end.
                    if (s->closed_handler) s->closed_handler();
                } catch (...) {}
                close_stream(*s);
                closed = std::move(s->closed_handler);
                data = std::move(s->data_handler);
                s->closed_handler = nullptr;
                s->data_handler = nullptr;
            }
            return engine::status_success;
        }
        default:
            return engine::status_not_supported;
    }
}

}  // namespace

}  // namespace details

stream_type::stream_type(stream_type&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

stream_type& stream_type::operator=(stream_type&& other) noexcept {
    if (this != &other) {
        destroy();
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

stream_type::~stream_type() { destroy(); }

void stream_type::destroy() {
    if (impl_ == nullptr) return;
    // Comes first because events use the record. The release handler then moves to a local that
    // outlives impl_, so a connection it keeps alive lasts until the record that points to it is
    // deleted.
    close();
    std::function<void()> release = std::move(impl_->release_handler);
    if (release) release();
    delete impl_;
    impl_ = nullptr;
}

stream_type stream_type::create(connection_type& connection) {
    details::connection_impl* c = connection.impl();
    if (c == nullptr) return stream_type();
    {
        std::lock_guard lock(c->handle_lock);
        if (c->handle == nullptr) return stream_type();
    }
    auto* s = new (std::nothrow) details::stream_impl;
    if (s == nullptr) return stream_type();
    s->device = c->device;
    s->connection = c;
    s->outgoing = true;
    s->config = connection.config();
    return stream_type(s);
}

bool stream_type::open(std::function<void()> closed, data_handler_type data) {
    if (impl_ == nullptr) return false;
    details::stream_impl& s = *impl_;
    std::function<void()> old_closed;
    data_handler_type old_data;
    {
        // Held until the handlers are in place: an event of the newly started stream waits for
        // this lock and finds them set. A stream that has a handle already just gets the new
        // handlers.
        details::call_scope scope(s.call_lock);
        std::unique_lock handle_lock(s.handle_lock);
        if (s.handle == nullptr) {
            engine::stream* handle = nullptr;
            if (s.pending_handle) {
                handle = s.pending_handle;
                s.pending_handle = nullptr;
                engine::stream_set_callback_handler(handle, details::stream_event, &s);
            } else {
                engine::connection* connection = nullptr;
                if (s.connection) {
                    std::lock_guard lock(s.connection->handle_lock);
                    connection = s.connection->handle;
                }
                bool ok = connection != nullptr &&
                          !engine::status_failed(engine::stream_open(connection, engine::stream_open_flag_none,
                                                                     details::stream_event, &s, &handle));
                if (!ok) handle = nullptr;
                ok = ok && !engine::status_failed(engine::stream_start(
                               handle, engine::stream_start_flag_immediate | engine::stream_start_flag_async));
                if (!ok) {
                    if (handle) engine::stream_close(handle);
                    s.handle_closed.notify_all();
                    return false;
                }
            }
            s.handle = handle;
        }
        old_closed = std::move(s.closed_handler);
        old_data = std::move(s.data_handler);
        s.closed_handler = std::move(closed);
        s.data_handler = std::move(data);
    }
    return true;
}

bool stream_type::send(unsigned count, const void* const* buffers, const uint32_t* lengths,
                       std::function<void(bool)> completion) {
    std::function<void(send_outcome)> told;
    // An empty completion must stay empty: wrapped in the lambda it would look set and throw when
    // called.
    if (completion)
        told = [completion = std::move(completion)](send_outcome outcome) {
            completion(outcome == send_outcome::delivered);
        };
    return send(count, buffers, lengths, std::move(told));
}

// When this returns false, the completion, if there is one, has already run with failed on the
// calling thread, so the caller must not handle the failure twice. 16 buffers are accepted, 17
// refused.
bool stream_type::send(unsigned count, const void* const* buffers, const uint32_t* lengths,
                       std::function<void(send_outcome)> completion) {
    if (impl_ == nullptr || count > details::max_send_buffers) {
        if (completion) completion(send_outcome::failed);
        return false;
    }
    auto request = std::unique_ptr<details::send_request>(new (std::nothrow) details::send_request);
    if (!request) {
        if (completion) completion(send_outcome::failed);
        return false;
    }
    for (unsigned i = 0; i < count; ++i)
        request->buffers[i] = engine::buffer{lengths[i], static_cast<uint8_t*>(const_cast<void*>(buffers[i]))};
    request->completion = std::move(completion);
    int status = engine::status_invalid_state;
    {
        // Held across stream_send, so that a close cannot take the handle away during the call.
        std::lock_guard lock(impl_->handle_lock);
        if (impl_->handle) {
            // Linked first: the completion may come before stream_send returns.
            details::link_send(*impl_, request.get());
            status = engine::stream_send(impl_->handle, request->buffers, count, engine::send_flag_allow_0rtt,
                                         request.get());
            if (engine::status_failed(status)) details::unlink_send(*impl_, request.get());
        }
    }
    // Outside handle_lock, which is not recursive, so the completion may send again. A stream
    // without a handle comes here too, with status still at status_invalid_state.
    if (engine::status_failed(status)) {
        if (request->completion) request->completion(send_outcome::failed);
        return false;
    }
    // The event may have freed the request by now; release forgets the pointer without reading
    // through it.
    request.release();  // the send-complete event frees it
    return true;
}

// A negative age counts as 0; cast straight to unsigned, -1 would become the largest possible age.
bool stream_type::withdraw_unsent(std::chrono::nanoseconds older_than) {
    if (impl_ == nullptr) return false;
    std::lock_guard lock(impl_->handle_lock);
    if (impl_->handle == nullptr) return false;
    return !engine::status_failed(
        engine::stream_withdraw(impl_->handle, static_cast<uint64_t>(std::max<int64_t>(older_than.count(), 0))));
}

// Asks for the graceful end without waiting for it, unlike close; the handle stays until the final
// event or a close.
bool stream_type::shutdown() {
    if (impl_ == nullptr) return false;
    std::lock_guard lock(impl_->handle_lock);
    if (impl_->handle == nullptr) return false;
    return !engine::status_failed(engine::stream_shutdown(impl_->handle, engine::stream_shutdown_flag_graceful, 0));
}

bool stream_type::abort() {
    if (impl_ == nullptr) return false;
    std::lock_guard lock(impl_->handle_lock);
    if (impl_->handle == nullptr) return false;
    return !engine::status_failed(engine::stream_shutdown(impl_->handle, engine::stream_shutdown_flag_abort, 0));
}

bool stream_type::close() {
    if (impl_ == nullptr) return true;
    return details::close_stream(*impl_);
}

// A drain of 200 ms waits that long for the graceful end, then aborts and waits up to 5 s more; a
// drain of 8 s is cut to 5 s.
bool stream_type::close(std::chrono::milliseconds drain) {
    if (impl_ == nullptr) return true;
    return details::close_stream(*impl_, drain);
}

bool stream_type::statistics(connection_statistics_type& out) const {
    if (impl_ == nullptr || !impl_->outgoing || impl_->connection == nullptr) return false;
    return details::read_statistics(*impl_->connection, out);
}

// With the manager's handler set, get_connection passes the connection by from now on; this stream
// and its count stay as they are.
void stream_type::retire_connection() {
    if (impl_ && impl_->retire_handler) impl_->retire_handler();
}

void stream_type::set_retire_handler(std::function<void()> handler) {
    if (impl_) impl_->retire_handler = std::move(handler);
}

connection_config_type stream_type::config() const {
    static const connection_config_type empty;
    if (impl_ == nullptr) return empty;
    return impl_->config;
}

void stream_type::set_release_handler(std::function<void()> handler) {
    if (impl_) impl_->release_handler = std::move(handler);
}

}  // namespace zub_quic
