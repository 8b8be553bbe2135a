/*
 * Shares connections between streams. get_connection looks for a listed connection that fits the
 * wanted settings, or starts one and waits for it to come up, then makes a stream that holds one
 * count on it. Releasing the last count shuts the connection down, and its disconnected handler
 * takes it off the list. accept lists connections that came from a peer, and streams that arrive
 * on a listed connection go to the stream handler. The list mutex guards the list, the counts and
 * the retired marks, a connection's own mutex its state; the two are not held together.
 */
#include <algorithm>
#include <chrono>

#include "network/quic/wrapper_internal.h"

namespace zub_quic::details::ex {

namespace {

constexpr uint32_t state_connecting = 0;
constexpr uint32_t state_connected = 1;
constexpr uint32_t state_disconnected = 2;

// How long a caller waits for a new connection to come up or fail, beyond the handshake time-out
// after which the engine ends it (10 s unless the connection's settings give another): past
// that, only a connection whose engine thread has stopped is still coming up, and nothing would
// ever end the wait.
constexpr std::chrono::seconds connect_margin{5};
constexpr std::chrono::milliseconds default_handshake_limit{10000};

// A set time-out of 3000 ms gives 8000 ms; 0 counts as unset and gives 10000 + 5000 = 15000 ms.
std::chrono::milliseconds connect_limit(const connection_config_type& config) {
    const std::chrono::milliseconds handshake =
        config.handshake_timeout_ms() != 0 ? std::chrono::milliseconds(config.handshake_timeout_ms())
                                           : default_handshake_limit;
    return handshake + connect_margin;
}

}  // namespace

// Shared by the list, the disconnected handler and the release handlers of its streams, so it
// outlives its removal from the list while one of them is left.
struct managed_connection_type {
    connection_type connection;
    connection_config_type config;  // what it was made for
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t state = state_connecting;  // under mutex
    uint32_t stream_count = 0;          // under the manager's list mutex
    // Under the list mutex: a stream failed on it, so it takes no new ones. A sender whose
    // receiver has stalled, or that a reconnecting receiver replaces, must not hand the new
    // stream to the connection still busy with the old one's backlog.
    bool retired = false;
};
using managed_pointer = std::shared_ptr<managed_connection_type>;

struct manager_impl {
    device_impl* device = nullptr;
    std::recursive_mutex handler_mutex;
    stream_handler_type stream_handler;
    mutable std::mutex list_mutex;
    std::vector<managed_pointer> connections;

    void set_state(managed_connection_type& m, uint32_t state) {
        std::lock_guard lock(m.mutex);
        m.state = state;
        m.changed.notify_all();
    }
    // Does nothing when the entry is gone already, as when a time-out removed it before the final
    // event.
    void remove(const managed_connection_type* m) {
        managed_pointer removed;  // released after the list mutex
        std::lock_guard lock(list_mutex);
        auto it = std::find_if(connections.begin(), connections.end(),
                               [m](const managed_pointer& p) { return p.get() == m; });
        if (it != connections.end()) {
            removed = std::move(*it);
            connections.erase(it);
        }
    }
    void forward_stream(stream_type& stream) {
        std::lock_guard lock(handler_mutex);
        if (stream_handler) stream_handler(stream);
    }
    // With two streams on m, the first release goes from 2 to 1 and does no more; the second
    // reaches 0 and shuts the connection down, after the list mutex is released. A count of 0
    // stays 0.
    void release_reference(const managed_pointer& m) {
        bool last;
        {
            std::lock_guard lock(list_mutex);
            last = m->stream_count > 0 && --m->stream_count == 0;
        }
        if (last) m->connection.shutdown();
    }
};

connection_manager_type::connection_manager_type(connection_manager_type&& other) noexcept : impl_(other.impl_) {
    other.impl_ = nullptr;
}

connection_manager_type& connection_manager_type::operator=(connection_manager_type&& other) noexcept {
    if (this != &other) {
        this->~connection_manager_type();
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

connection_manager_type::~connection_manager_type() {
    if (impl_ == nullptr) return;
    // Waits for a stream handler running on another thread, as forward_stream holds the same mutex
    // throughout the call.
    clear_stream_handler();
    std::vector<managed_pointer> connections;
    {
        std::lock_guard lock(impl_->list_mutex);
        connections.swap(impl_->connections);
    }
    // The final events of these closes call remove, which takes the list mutex and changes the
    // list; hence the swap into a local vector and the unlock before. Streams handed out keep
    // impl_ in their release handlers, so they must be destroyed before the manager.
    for (auto& m : connections) m->connection.close();
    connections.clear();
    delete impl_;
    impl_ = nullptr;
}

void connection_manager_type::create(connection_manager_type& manager, const device_type& device) {
    manager = connection_manager_type();
    if (device.failed()) return;
    manager.impl_ = new (std::nothrow) manager_impl;
    if (manager.impl_) manager.impl_->device = device.impl();
}

void connection_manager_type::set_stream_handler(stream_handler_type handler) {
    if (impl_ == nullptr) return;
    // Declared before the lock, so the old handler is destroyed after the unlock.
    stream_handler_type old;
    std::lock_guard lock(impl_->handler_mutex);
    old = std::move(impl_->stream_handler);
    impl_->stream_handler = std::move(handler);
}

void connection_manager_type::clear_stream_handler() { set_stream_handler(nullptr); }

// Includes connections still coming up or shutting down, and accepted ones.
std::size_t connection_manager_type::connection_count() const {
    if (impl_ == nullptr) return 0;
    std::lock_guard lock(impl_->list_mutex);
    return impl_->connections.size();
}

void connection_manager_type::get_connection(stream_type& stream, const connection_config_type& config) {
    // The caller's old stream is closed and released before the search; if it was the last on its
    // connection, that one now has count 0 and is not chosen again.
    stream = stream_type();
    if (impl_ == nullptr) return;
    manager_impl* manager = impl_;
    managed_pointer m;
    {
        std::lock_guard lock(manager->list_mutex);
        for (const managed_pointer& candidate : manager->connections) {
            const connection_config_type& have = candidate->config;
            if (candidate->stream_count == 0 || candidate->retired) continue;  // shutting down, or failed
            if (have.encrypted() != config.encrypted() || have.send_buffering() != config.send_buffering()) continue;
            if (have.session() != config.session()) continue;
            if (!address_is_unspecified(have.local_address()) && !address_is_unspecified(config.local_address()) &&
                !address_equal_ignoring_port(have.local_address(), config.local_address()))
                continue;
            if (!address_equal_ignoring_port(have.remote_address(), config.remote_address())) continue;
            // Port 0 accepts a connection to any port, port 4433 just one to 4433. If nothing
            // matches, port 0 gives up below, as there is no port to connect to.
            if (address_port(config.remote_address()) != 0 &&
                address_port(config.remote_address()) != address_port(have.remote_address()))
                continue;
            // Counted under the same lock as the search, so a release on another thread cannot
            // bring the count to 0 in between.
            ++candidate->stream_count;
            m = candidate;
            break;
        }
    }
    if (!m) {
        if (address_port(config.remote_address()) == 0) return;
        m = std::make_shared<managed_connection_type>();
        m->connection = connection_type(manager->device, config);
        m->config = config;
        m->stream_count = 1;
        {
            std::lock_guard lock(manager->list_mutex);
            // Listed before the start, so that later callers with the same settings join this
            // attempt and wait with it.
            manager->connections.push_back(m);
        }
        managed_connection_type* raw = m.get();
        const bool started =
            m->connection.start([manager, raw] { manager->set_state(*raw, state_connected); },
                                // Holds its own connection alive until the engine's final event has been handled.
                                [manager, m] {
                                    manager->remove(m.get());
                                    manager->set_state(*m, state_disconnected);
                                },
                                [manager](stream_type& s) { manager->forward_stream(s); });
        if (!started) {
            // Does the work of the final event by hand; the wait below then returns at once and
            // the count is given back.
            manager->remove(m.get());
            manager->set_state(*m, state_disconnected);
        }
    }
    {
        std::unique_lock lock(m->mutex);
        if (!m->changed.wait_for(lock, connect_limit(config), [&] { return m->state != state_connecting; })) {
            // Given up for everyone that waits on it, and offered to nobody else.
            m->state = state_disconnected;
            m->changed.notify_all();
            lock.unlock();
            manager->remove(m.get());
            manager->release_reference(m);
            return;
        }
        if (m->state != state_connected) {
            // Whoever sets the state to disconnected also removes the entry, so just the count is
            // left to give back.
            lock.unlock();
            manager->release_reference(m);
            return;
        }
    }
    stream = stream_type::create(m->connection);
    if (!stream.valid()) {
        manager->release_reference(m);
        return;
    }
    // From here the stream gives the count back when it is destroyed; the failed paths above did
    // so themselves. The captured m also keeps alive the connection that the stream points to.
    stream.set_release_handler([manager, m] { manager->release_reference(m); });
    stream.set_retire_handler([manager, raw = m.get()] {
        std::lock_guard lock(manager->list_mutex);
        raw->retired = true;
    });
}

void connection_manager_type::accept(connection_type&& connection) {
    if (impl_ == nullptr) return;
    manager_impl* manager = impl_;
    auto m = std::make_shared<managed_connection_type>();
    m->config = connection.config();
    m->connection = std::move(connection);
    // Nobody has to wait for this one: once listed, get_connection may use it for streams to the
    // peer.
    m->state = state_connected;
    m->stream_count = 1;  // never released: the peer ends it
    {
        std::lock_guard lock(manager->list_mutex);
        manager->connections.push_back(m);
    }
    const bool started = m->connection.start([] {},
                                             [manager, m] {
                                                 manager->remove(m.get());
                                                 manager->set_state(*m, state_disconnected);
                                             },
                                             [manager](stream_type& s) { manager->forward_stream(s); });
    if (!started) manager->remove(m.get());
}

}  // namespace zub_quic::details::ex
