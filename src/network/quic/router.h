// The stream router: every peer stream of the process's server starts with a 16-byte key; the
// router reads it and hands the stream to the receiver registered under that key.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/quic/shared_endpoint.h"
#include "network/quic/stream_key.h"
#include "network/quic/wrapper.h"

namespace QEL_quic::details {

namespace receiver_type {

// A peer stream whose key has not been read yet.
struct stream_incoming_type {
    zub_quic::stream_type stream;
    std::atomic<uint32_t> fill{0};
    stream_key_type key{};
    std::chrono::steady_clock::time_point arrived;
    std::atomic<bool> refused{false};  // shut down or expired; later bytes are dropped
};

}  // namespace receiver_type

class receiver_impl_type : public std::enable_shared_from_this<receiver_impl_type> {
  public:
    using route_handler_type = std::function<void(zub_quic::stream_type&)>;

    receiver_impl_type();
    ~receiver_impl_type();
    receiver_impl_type(const receiver_impl_type&) = delete;
    receiver_impl_type& operator=(const receiver_impl_type&) = delete;

    // The process's router: rebuilt by the next user after its last user has gone.
    static std::shared_ptr<receiver_impl_type> get();
    bool failed() const { return !device_ || device_->failed(); }

    // Names one registration, so that only its own registrant can take it back (never 0).
    using registration_id = uint64_t;

    // The first registration of a key wins. One made while the key is registered waits behind it
    // and becomes the route if the earlier one is taken back before it has routed a stream: a
    // receiver that replaces its transport for the same stream registers the new one before the
    // old one is gone. Once a stream has been routed, the key routes no other, and what waited
    // behind is dropped. The handler runs with the router's mutex held, so it must not register
    // or unregister keys; it takes the stream by moving it out.
    registration_id register_key(const stream_key_type& key, route_handler_type handler);
    // Takes back that registration, if it still stands; another registration of the key stays.
    void unregister_key(const stream_key_type& key, registration_id id);

    std::size_t pending_count() const;

    // How long a peer stream may take to send its key before it is closed (10 s unless a test
    // shortens it).
    static void set_key_timeout(std::chrono::milliseconds timeout);

  private:
    using record_pointer = std::shared_ptr<receiver_type::stream_incoming_type>;

    void on_stream(zub_quic::stream_type& stream);
    unsigned on_stream_data(const record_pointer& record, const unsigned char* bytes, unsigned n);
    void on_stream_closed(const record_pointer& record);
    void expire_pending();

    std::shared_ptr<device_impl_type> device_;
    mutable std::mutex mutex_;
    struct registration_type {
        registration_id id;
        route_handler_type handler;
    };
    // Per key, the route first and the registrations waiting behind it.
    std::map<stream_key_type, std::vector<registration_type>> routes_;
    registration_id last_id_ = 0;
    std::vector<record_pointer> pending_;

    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace QEL_quic::details
