// The records behind the handle classes of network/quic/wrapper.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "network/quic/wrapper.h"
#include "platform/zubrak/tls_stub.h"

namespace zub_quic::details {

struct device_impl {
    engine::registration* registration = nullptr;
    engine::configuration* server_configuration = nullptr;
    engine::configuration* client_configuration = nullptr;
    tls::tls_stub_credential* server_credential = nullptr;
    std::vector<std::string> alpns;
    std::vector<engine::buffer> alpn_buffers;
    uint8_t failed = 1;

    ~device_impl();
};

struct listener_impl {
    address local{};
    uint8_t encrypted = 1;
    std::recursive_mutex mutex;
    accept_handler_type accept_handler;
    engine::listener* handle = nullptr;
    device_impl* device = nullptr;
};

// A recursive lock that knows how deep the calling thread is inside it, so that a close can tell
// an application thread (depth 1) from a handler of the object's own event (depth 2).
class call_lock_type {
  public:
    int enter() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return ++depth_;
    }
    void leave() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }

  private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

// Holds the call lock for one scope; `depth` is this entry's nesting level.
class call_scope {
  public:
    explicit call_scope(call_lock_type& lock) : lock_(&lock), depth(lock.enter()) {}
    ~call_scope() { release(); }
    void release() {
        if (lock_) lock_->leave();
        lock_ = nullptr;
    }
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;

  private:
    call_lock_type* lock_;

  public:
    const int depth;
};

struct connection_impl {
    call_lock_type call_lock;
    std::function<void()> connected_handler;
    std::function<void()> disconnected_handler;
    stream_handler_type new_stream_handler;
    std::mutex handle_lock;
    std::condition_variable handle_closed;
    engine::connection* handle = nullptr;
    engine::connection* pending_handle = nullptr;
    connection_config_type config;
    uint8_t encrypted = 1;
    uint8_t send_buffering = 0;
    device_impl* device = nullptr;
};

// One send of a stream, from the stream's send to its completion (wrapper_stream.cpp).
struct send_request;

struct stream_impl {
    call_lock_type call_lock;
    std::function<void()> closed_handler;
    data_handler_type data_handler;
    std::mutex handle_lock;
    std::condition_variable handle_closed;
    engine::stream* handle = nullptr;
    engine::stream* pending_handle = nullptr;
    // The sends the engine holds, newest first. Taken after handle_lock; no handler runs under it.
    std::mutex sends_lock;
    send_request* sends = nullptr;
    device_impl* device = nullptr;
    // Only for a stream of our own (`outgoing`), which keeps its connection while it lives; a peer
    // stream never looks at it.
    connection_impl* connection = nullptr;
    bool outgoing = false;
    connection_config_type config;
    std::function<void()> release_handler;
    std::function<void()> retire_handler;
};

// How long a close from an application thread waits for the handle's graceful end. A live peer
// answers within a few round trips; one that vanished never does, and the engine would end the
// handle only at the connection's idle time-out.
constexpr std::chrono::seconds graceful_close_limit{5};

// Ends the engine handle of a connection or a stream. From an application thread (depth 1) it
// asks for a graceful shutdown and waits for the handle's final event, which arrives nested
// (depth 2) and closes the handle at once; deeper nesting does nothing. `shutdown` returns false
// when the engine refuses because it has ended the handle already: that closes it at once.
// Without the final event within `drain` (graceful_close_limit unless the caller bounds it
// further), `abort` asks for an end that needs no answer from the peer and the wait starts again,
// for graceful_close_limit; when `abort` returns false or that runs out too, the handle is closed
// at once. A pending handle (taken from the engine, never started) has no events to wait for and
// is closed at once, once; `close` is never called twice on a handle.
template <class Impl, class Shutdown, class Abort, class Close>
bool close_handle(Impl& o, Shutdown shutdown, Abort abort, Close close,
                  std::chrono::milliseconds drain = graceful_close_limit) {
    call_scope scope(o.call_lock);
    std::unique_lock handle_lock(o.handle_lock);
    if (scope.depth == 1) {
        if (o.handle == nullptr) {
            auto* pending = o.pending_handle;
            o.pending_handle = nullptr;
            handle_lock.unlock();
            scope.release();
            if (pending) close(pending);
            return true;
        }
        const auto ended = [&] { return o.handle == nullptr; };
        bool done = false;
        if (shutdown(o.handle)) {
            scope.release();
            done = o.handle_closed.wait_for(handle_lock,
                                            std::min<std::chrono::milliseconds>(drain, graceful_close_limit), ended);
            if (!done && abort(o.handle)) done = o.handle_closed.wait_for(handle_lock, graceful_close_limit, ended);
        }
        if (done) {
            handle_lock.unlock();
        } else {
            // The final event may still come; with the handle taken it finds nothing to close.
            auto* handle = o.handle;
            o.handle = nullptr;
            handle_lock.unlock();
            scope.release();
            close(handle);
            o.handle_closed.notify_all();
        }
        // Lock order is call lock first; taking it again waits for the event that closed the
        // handle to finish with the object.
        call_scope after(o.call_lock);
        return true;
    }
    if (scope.depth == 2) {
        auto* handle = o.handle;
        auto* pending = o.pending_handle;
        o.handle = nullptr;
        o.pending_handle = nullptr;
        if (handle) close(handle);
        if (pending) close(pending);
        o.handle_closed.notify_all();
        return true;
    }
    return false;
}

// Forgets the pending handle of a connection or stream that an event handler left behind: the
// event refuses it, so its wrapper never owned the handle and leaves it to the engine.
template <class Impl, class Handle>
void disown_pending(Impl& o, Handle* handle) {
    std::lock_guard lock(o.handle_lock);
    if (o.pending_handle == handle) o.pending_handle = nullptr;
}

// Makes an accepted connection around the engine handle of a new-connection event.
connection_impl* make_accepted_connection(device_impl* device, engine::connection* pending,
                                          const connection_config_type& config);

// The connection's figures as the engine keeps them; false once it has no handle.
bool read_statistics(connection_impl& c, connection_statistics_type& out);

}  // namespace zub_quic::details
