/*
 * Accepts incoming connections for a device and offers them to an accept handler. start opens the
 * engine's listener with the listener_impl as event context; listener_event wraps a new engine
 * connection and passes it on by rvalue reference, and the handler takes it by moving from it or
 * refuses it by leaving it alone. The record's mutex guards the engine handle, the address and the
 * handler, and is held while the handler runs. stop ends the engine's listener first and drops the
 * handler afterwards.
 */
#include "network/quic/wrapper_internal.h"

namespace zub_quic {

namespace {

int listener_event(engine::listener*, void* context, engine::listener_event* event) {
    auto* l = static_cast<details::listener_impl*>(context);
    if (event->type != engine::listener_event_new_connection) return engine::status_not_supported;
    try {
        const engine::new_connection_info* info = event->new_connection.info;
        connection_config_type config;
        if (info->remote_address) config.remote_address() = *info->remote_address;
        if (info->local_address) config.local_address() = *info->local_address;
        config.set_encrypted(l->encrypted);
        config.set_send_buffering(0);
        connection_type connection(details::make_accepted_connection(l->device, event->new_connection.conn, config));
        if (connection.empty()) return engine::status_out_of_memory;
        {
            std::lock_guard lock(l->mutex);
            // Without a handler, or with one that does not move from it, connection stays
            // non-empty and is refused below.
            if (l->accept_handler) l->accept_handler(std::move(connection));
        }
        if (connection.empty()) return engine::status_success;
        // A connection left behind is refused.
        if (details::connection_impl* left = connection.impl())
            details::disown_pending(*left, event->new_connection.conn);
        return engine::status_connection_refused;
    } catch (...) {
        return engine::status_connection_refused;
    }
}

}  // namespace

// The record stays at its address, which the engine holds as event context, so a running listener
// can be moved.
listener_type::listener_type(listener_type&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

listener_type& listener_type::operator=(listener_type&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            stop();
            delete impl_;
        }
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

listener_type::~listener_type() {
    if (impl_) {
        stop();
        delete impl_;
    }
}

void listener_type::create(listener_type& listener, const device_type& device, const listener_settings_type& settings) {
    // Ends what the listener held before; on a failed device or without memory it stays empty and
    // start returns false.
    listener = listener_type();
    if (device.failed()) return;
    auto* l = new (std::nothrow) details::listener_impl;
    if (l == nullptr) return;
    l->local = settings.local;
    l->encrypted = settings.encrypted;
    l->device = device.impl();
    listener.impl_ = l;
}

bool listener_type::start(details::ex::connection_manager_type& manager, bool* address_in_use) {
    // The handler keeps a plain pointer, so the manager object must stay where it is until this
    // listener has stopped or got another handler.
    details::ex::connection_manager_type* m = &manager;
    return start([m](connection_type&& connection) { m->accept(std::move(connection)); }, address_in_use);
}

bool listener_type::start(accept_handler_type handler, bool* address_in_use) {
    if (impl_ == nullptr) return false;
    details::listener_impl& l = *impl_;
    // Outlives the lock below, so the replaced handler and its captures are destroyed after the
    // mutex is released.
    accept_handler_type old;
    {
        // Held from the open until the handler is in place: an event that arrives early waits for
        // this mutex and then finds the new handler. A listener already running skips the opening
        // and just changes its handler.
        std::lock_guard lock(l.mutex);
        if (l.handle == nullptr) {
            bool ok =
                !engine::status_failed(engine::listener_open(l.device->registration, listener_event, &l, &l.handle));
            if (!ok) l.handle = nullptr;
            if (ok) {
                const int status =
                    engine::listener_start(l.handle, l.device->alpn_buffers.data(),
                                           static_cast<uint32_t>(l.device->alpn_buffers.size()), &l.local);
                if (engine::status_failed(status)) {
                    // Written just when listener_start fails, so the caller gives it a start
                    // value. An unsupported address family is reported as in use too.
                    if (address_in_use)
                        *address_in_use = status == engine::status_address_family_unsupported ||
                                          status == engine::status_address_in_use;
                    ok = false;
                }
            }
            // Read the bound address back, so that a listener on port 0 knows its port.
            if (ok) ok = !engine::status_failed(engine::listener_get_local_address(l.handle, &l.local));
            if (!ok) {
                if (l.handle) {
                    engine::listener_stop(l.handle);
                    engine::listener_close(l.handle);
                    l.handle = nullptr;
                }
                return false;
            }
        }
        old = std::move(l.accept_handler);
        l.accept_handler = std::move(handler);
    }
    return true;
}

void listener_type::stop() {
    if (impl_ == nullptr) return;
    engine::listener* handle;
    {
        std::lock_guard lock(impl_->mutex);
        handle = impl_->handle;
        impl_->handle = nullptr;
    }
    // Outside the mutex: stopping waits for an accept event in progress, which takes it.
    if (handle) {
        engine::listener_stop(handle);
        engine::listener_close(handle);
    }
    accept_handler_type old;
    {
        std::lock_guard lock(impl_->mutex);
        old = std::move(impl_->accept_handler);
        impl_->accept_handler = nullptr;
    }
}

// Before a start this is the address from the settings, afterwards the bound one, which stop
// leaves in place.
address listener_type::local_address() const {
    if (impl_ == nullptr) return address{};
    std::lock_guard lock(impl_->mutex);
    return impl_->local;
}

}  // namespace zub_quic
