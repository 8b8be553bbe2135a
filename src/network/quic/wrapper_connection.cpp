/*
 * Runs a connection from its start to its final event. start() either opens an outgoing engine
 * handle or takes over the pending one of an accepted connection, then stores the caller's
 * handlers; from then on connection_event, called by the engine with the record as context, passes
 * events to them. The call lock is held around events and handler changes, the handle lock around
 * the handle and the addresses in the config; where both are needed, the call lock is taken first.
 * The record must outlive the engine handle, so destruction closes before it deletes.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "network/quic/wrapper_internal.h"

namespace zub_quic {

namespace details {

// The engine handle is only parked here: start() configures it and installs the callback. On null
// the handle has not been touched and is still the caller's to deal with.
connection_impl* make_accepted_connection(device_impl* device, engine::connection* pending,
                                          const connection_config_type& config) {
    auto* c = new (std::nothrow) connection_impl;
    if (c == nullptr) return nullptr;
    c->device = device;
    c->pending_handle = pending;
    c->config = config;
    c->encrypted = config.encrypted();
    c->send_buffering = config.send_buffering();
    return c;
}

namespace {

// Both connection_type::close and the final event come through here, so a connection ends the same
// way whichever happens first.
bool close_connection(connection_impl& c) {
    return close_handle(
        c,
        [](engine::connection* handle) {
            engine::connection_shutdown(handle, engine::connection_shutdown_flag_none, 0);
            return true;
        },
        // The engine ends a connection without waiting for its peer; a final event that does not
        // come is not waited for twice.
        [](engine::connection*) { return false; }, engine::connection_close);
}

// The local address the system would use towards `remote`.
bool probe_local_address(const address& remote, address& out) {
    sockaddr_storage sa;
    socklen_t length;
    if (!address_to_sockaddr(remote, sa, length)) return false;
    const int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a datagram socket sends nothing; it only makes the system choose a route and a
    // source address, which getsockname then reads. That result also carries a temporary port,
    // which the caller must replace.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0;
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0;
    ::close(fd);
    if (!ok) return false;
    address_from_sockaddr(out, reinterpret_cast<sockaddr*>(&local), local_length);
    return true;
}

int connection_event(engine::connection*, void* context, engine::connection_event* event) {
    auto* c = static_cast<connection_impl*>(context);
    switch (event->type) {
        case engine::connection_event_connected: {
            call_scope scope(c->call_lock);
            engine::connection* handle;
            {
                // The real port is filled in only where the config asked for any port (0). The
                // handle lock is released before the handler runs, because the handler may call
                // config() or shutdown(), which take it themselves.
                std::lock_guard lock(c->handle_lock);
                handle = c->handle;
                if (handle && address_port(c->config.local_address()) == 0) {
                    address actual{};
                    if (!engine::status_failed(engine::connection_get_local_address(handle, &actual)))
                        c->config.local_address().port_be = actual.port_be;
                }
            }
            if (c->connected_handler) c->connected_handler();
            return engine::status_success;
        }
        case engine::connection_event_shutdown_complete: {
            // Destroyed after the call lock is released: they may hold the last reference to the
            // object whose event this is.
            std::function<void()> connected;
            std::function<void()> disconnected;
            stream_handler_type new_stream;
            {
                call_scope scope(c->call_lock);
                if (c->disconnected_handler) c->disconnected_handler();
                // Nested in the event, this close ends the handle at once; waiting here for the
                // final event would mean waiting for the one being delivered.
                close_connection(*c);
                connected = std::move(c->connected_handler);
                disconnected = std::move(c->disconnected_handler);
                new_stream = std::move(c->new_stream_handler);
                // A moved-from std::function is left in an unspecified state, so each is emptied
                // explicitly to keep the null checks before the calls reliable.
                c->connected_handler = nullptr;
                c->disconnected_handler = nullptr;
                c->new_stream_handler = nullptr;
            }
            return engine::status_success;
        }
        case engine::connection_event_local_address_changed: {
            call_scope scope(c->call_lock);
            // config() copies the settings under this same lock, so a reader never sees a
            // half-written address.
            std::lock_guard lock(c->handle_lock);
            if (event->local_address_changed.addr) c->config.local_address() = *event->local_address_changed.addr;
            return engine::status_success;
        }
        case engine::connection_event_peer_address_changed: {
            call_scope scope(c->call_lock);
            std::lock_guard lock(c->handle_lock);
            if (event->peer_address_changed.addr) c->config.remote_address() = *event->peer_address_changed.addr;
            return engine::status_success;
        }
        case engine::connection_event_peer_stream_started: {
            call_scope scope(c->call_lock);
            auto* s = new (std::nothrow) stream_impl;
            if (s == nullptr) return engine::status_connection_refused;
            s->pending_handle = event->peer_stream_started.strm;
            s->device = c->device;
            s->connection = c;
            s->config = c->config;
            stream_type stream(s);
            // Nothing may be thrown into the engine's C callback. After an exception the answer
            // still depends on whether the handler had already taken the stream.
            try {
                if (c->new_stream_handler) c->new_stream_handler(stream);
            } catch (...) {}
            // Ownership decides the answer. A handler that moved `stream` elsewhere left it empty,
            // and the stream is accepted; with no handler, or one that only looked at it, the
            // stream is still valid and the code below refuses it.
            if (!stream.valid()) return engine::status_success;
            // A stream left behind is refused.
            if (stream_impl* left = stream.impl()) disown_pending(*left, event->peer_stream_started.strm);
            return engine::status_connection_refused;
        }
        default:
            return engine::status_not_supported;
    }
}

}  // namespace

}  // namespace details

connection_type::connection_type(const device_type& device, const connection_config_type& config)
    : connection_type(device.impl(), config) {}

connection_type::connection_type(details::device_impl* device, const connection_config_type& config) {
    if (device == nullptr) return;
    impl_ = new (std::nothrow) details::connection_impl;
    if (impl_ == nullptr) return;
    impl_->device = device;
    impl_->config = config;
    impl_->encrypted = config.encrypted();
    impl_->send_buffering = config.send_buffering();
}

connection_type::connection_type(connection_type&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

// The old connection is closed first, which may wait for its final event. Without the self-check
// that would delete the record about to be kept.
connection_type& connection_type::operator=(connection_type&& other) noexcept {
    if (this != &other) {
        destroy();
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

connection_type::~connection_type() { destroy(); }

// The engine holds the record as its callback context, so the handle has to be closed before the
// record is deleted.
void connection_type::destroy() {
    if (impl_ == nullptr) return;
    close();
    delete impl_;
    impl_ = nullptr;
}

// With a handle already in place, only the handlers are replaced and the result is true; the
// config is not applied again. On failure the handlers set before stay as they were.
bool connection_type::start(std::function<void()> connected, std::function<void()> disconnected,
                            stream_handler_type new_stream) {
    if (impl_ == nullptr) return false;
    details::connection_impl& c = *impl_;
    // Declared outside the locked block so that the replaced handlers are destroyed after both
    // locks are released: what they captured may run code of its own.
    std::function<void()> old_connected;
    std::function<void()> old_disconnected;
    stream_handler_type old_new_stream;
    {
        // The engine may report events from a worker as soon as the connection starts. Holding the
        // call lock until the end of the block makes such an event wait until the new handlers are
        // stored.
        details::call_scope scope(c.call_lock);
        std::unique_lock handle_lock(c.handle_lock);
        if (c.handle == nullptr) {
            engine::settings settings;
            settings.send_buffering_enabled = c.send_buffering != 0;
            engine::connection* handle = nullptr;
            bool ok = true;
            if (c.pending_handle) {
                // Taken out of the record before anything can fail, so that a failed start closes
                // it exactly once, through `handle`.
                handle = c.pending_handle;
                c.pending_handle = nullptr;
                if (!c.encrypted)
                    ok = !engine::status_failed(engine::connection_set_disable_1rtt_encryption(handle, true));
                ok = ok && !engine::status_failed(
                               engine::connection_set_configuration(handle, c.device->server_configuration));
                ok = ok && !engine::status_failed(engine::connection_set_settings(handle, &settings));
                if (ok) engine::connection_set_callback_handler(handle, details::connection_event, &c);
            } else {
                // Only outgoing connections use these two values; for an accepted one they are
                // ignored.
                if (c.config.handshake_timeout_ms() != 0)
                    settings.handshake_idle_timeout_ms = c.config.handshake_timeout_ms();
                if (c.config.initial_rtt_us() != 0) settings.initial_rtt_us = c.config.initial_rtt_us();
                ok = !engine::status_failed(
                    engine::connection_open(c.device->registration, details::connection_event, &c, &handle));
                if (!ok) handle = nullptr;
                if (ok && !c.encrypted)
                    ok = !engine::status_failed(engine::connection_set_disable_1rtt_encryption(handle, true));
                ok = ok && !engine::status_failed(engine::connection_set_settings(handle, &settings));
                // There are three cases. A concrete address is bound as it stands. A wildcard with
                // a port, say 5000, needs an address to go with it: the probe finds the one used
                // towards the remote, and its temporary port is replaced by 5000. A wildcard with
                // port 0 sets nothing and leaves the choice to the engine.
                const address& local = c.config.local_address();
                if (ok && !address_is_unspecified(local)) {
                    ok = !engine::status_failed(engine::connection_set_local_address(handle, &local));
                } else if (ok && address_port(local) != 0) {
                    address probed{};
                    ok = details::probe_local_address(c.config.remote_address(), probed);
                    if (ok) {
                        probed.port_be = local.port_be;
                        ok = !engine::status_failed(engine::connection_set_local_address(handle, &probed));
                    }
                }
                if (ok) {
                    // A remote address of unspecified family prints as an empty string, so such a
                    // start fails here without reaching the engine.
                    const std::string host = address_host_string(c.config.remote_address());
                    ok =
                        !host.empty() && !engine::status_failed(engine::connection_start(
                                             handle, c.device->client_configuration, engine::address_family_unspecified,
                                             host.c_str(), address_port(c.config.remote_address())));
                }
            }
            if (!ok) {
                if (handle) engine::connection_close(handle);
                c.handle_closed.notify_all();
                return false;
            }
            c.handle = handle;
        }
        old_connected = std::move(c.connected_handler);
        old_disconnected = std::move(c.disconnected_handler);
        old_new_stream = std::move(c.new_stream_handler);
        c.connected_handler = std::move(connected);
        c.disconnected_handler = std::move(disconnected);
        c.new_stream_handler = std::move(new_stream);
    }
    return true;
}

// Only begins the shutdown and does not wait. The handle stays in the record until close() or the
// final event ends it, so handlers may still be called afterwards.
bool connection_type::shutdown() {
    if (impl_ == nullptr) return false;
    std::lock_guard lock(impl_->handle_lock);
    if (impl_->handle == nullptr) return false;
    engine::connection_shutdown(impl_->handle, engine::connection_shutdown_flag_none, 0);
    return true;
}

bool connection_type::close() {
    if (impl_ == nullptr) return true;
    return details::close_connection(*impl_);
}

// Returns a copy taken under the handle lock, since address events may change the settings at any
// time. An empty connection yields the defaults.
connection_config_type connection_type::config() const {
    static const connection_config_type empty;
    if (impl_ == nullptr) return empty;
    std::lock_guard lock(impl_->handle_lock);
    return impl_->config;
}

// False before a start and after a close, when there is no handle; `out` is then left unchanged.
bool details::read_statistics(connection_impl& c, connection_statistics_type& out) {
    std::lock_guard lock(c.handle_lock);
    if (c.handle == nullptr) return false;
    engine::connection_statistics stats{};
    if (engine::status_failed(engine::connection_get_statistics(c.handle, &stats))) return false;
    out.smoothed_rtt_us = stats.smoothed_rtt_us;
    out.unacknowledged_us = stats.unacknowledged_us;
    out.congestion_window = stats.congestion_window;
    out.bytes_in_flight = stats.bytes_in_flight;
    out.send_total_bytes = stats.send_total_bytes;
    out.recv_total_bytes = stats.recv_total_bytes;
    return true;
}

bool connection_type::statistics(connection_statistics_type& out) const {
    return impl_ != nullptr && details::read_statistics(*impl_, out);
}

}  // namespace zub_quic
