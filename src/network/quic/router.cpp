/*
 * Collects the first 16 bytes of each incoming peer stream and moves the stream to the handler
 * registered under them. A stream enters through on_stream, waits in pending_ while on_stream_data
 * fills its key, and leaves when its key finds a route, when it closes or when the watcher thread
 * finds it too old. One mutex guards the routes and the pending list; streams are closed and
 * unused handlers destroyed outside it. A receiver must register its key before the stream
 * delivers it, since an unknown key is refused at once.
 */
#include "network/quic/router.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/threads.h"

namespace QEL_quic::details {

namespace {

// Read anew in every watcher round, so a change also applies to streams that are already waiting.
std::atomic<int64_t> key_timeout_ms{10000};

process_holder<std::weak_ptr<receiver_impl_type>>& router_holder_instance() {
    static process_holder<std::weak_ptr<receiver_impl_type>> holder;
    return holder;
}

constexpr unsigned drop_rest = 0xFFFFFFFFu;
constexpr const char* watcher_name = "qel:quic-keys";

}  // namespace

void receiver_impl_type::set_key_timeout(std::chrono::milliseconds timeout) { key_timeout_ms = timeout.count(); }

std::shared_ptr<receiver_impl_type> receiver_impl_type::get() { return shared_instance(router_holder_instance()); }

receiver_impl_type::receiver_impl_type() : device_(details::device()) {
    if (device_->failed()) return;
    device_->manager.set_stream_handler([this](zub_quic::stream_type& stream) { on_stream(stream); });
    // A peer that opens a stream and never sends its key would otherwise hold it forever.
    // One round that fails (closing a stream) is logged and the next round tries again.
    watcher_ = qel::lib::start_thread(watcher_name, [this] {
        std::unique_lock lock(watch_mutex_);
        while (!stopping_) {
            // About four rounds per timeout, but at least one a second: the default 10000 gives
            // 2501, cut to 1000 ms, so a silent stream is closed roughly 10 to 11 s after it
            // arrived. The added 1 keeps the wait above zero for timeouts under 4 ms.
            watch_wake_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(key_timeout_ms / 4 + 1, 1000)));
            if (stopping_) break;
            lock.unlock();
            qel::lib::run_guarded(watcher_name, [this] { expire_pending(); });
            lock.lock();
        }
    });
}

// The watcher is joined first, so no expiry round runs during the rest; the stream handler is
// cleared before the waiting streams are closed, so that none is added behind them.
receiver_impl_type::~receiver_impl_type() {
    if (watcher_.joinable()) {
        {
            std::lock_guard lock(watch_mutex_);
            stopping_ = true;
        }
        watch_wake_.notify_all();
        watcher_.join();
    }
    if (device_ && !device_->failed()) device_->manager.clear_stream_handler();
    std::vector<record_pointer> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
    }
    // Closed without the mutex, because on_stream_closed takes it too.
    for (auto& record : pending) record->stream.close();
    pending.clear();
    std::map<stream_key_type, std::vector<registration_type>> routes;
    {
        std::lock_guard lock(mutex_);
        routes.swap(routes_);
    }
}

receiver_impl_type::registration_id receiver_impl_type::register_key(const stream_key_type& key,
                                                                     route_handler_type handler) {
    std::lock_guard lock(mutex_);
    const registration_id id = ++last_id_;
    routes_[key].push_back({id, std::move(handler)});
    return id;
}

// Waits for a route handler that is running, since on_stream_data calls it under the same mutex;
// once this returns, the handler will not be called. After the key has routed a stream there is
// nothing left to remove.
void receiver_impl_type::unregister_key(const stream_key_type& key, registration_id id) {
    route_handler_type removed;  // destroyed after the mutex is released
    std::lock_guard lock(mutex_);
    auto it = routes_.find(key);
    if (it == routes_.end()) return;
    auto& registrations = it->second;
    auto own = std::find_if(registrations.begin(), registrations.end(),
                            [id](const registration_type& r) { return r.id == id; });
    if (own == registrations.end()) return;
    removed = std::move(own->handler);
    registrations.erase(own);
    // No key keeps an empty list, so on_stream_data can call front() on a route it finds.
    if (registrations.empty()) routes_.erase(it);
}

std::size_t receiver_impl_type::pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void receiver_impl_type::on_stream(zub_quic::stream_type& stream) {
    auto record = std::make_shared<receiver_type::stream_incoming_type>();
    record->stream = std::move(stream);
    record->arrived = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        // Listed before open, because data may arrive as soon as the handlers are set, and
        // on_stream_data routes only a record it finds here.
        pending_.push_back(record);
    }
    // The handlers hold the record until the stream has been handed on or has ended.
    record->stream.open(
        [this, record] { on_stream_closed(record); },
        [this, record](const unsigned char* bytes, unsigned n) { return on_stream_data(record, bytes, n); });
}

// Returns how many bytes it used, or drop_rest. If 10 bytes come and then 50, the first call
// stores and returns 10; the second stores 6, which completes the key, and returns 6 if a handler
// took the stream, leaving 44.
unsigned receiver_impl_type::on_stream_data(const record_pointer& record, const unsigned char* bytes, unsigned n) {
    if (record->refused) return drop_rest;
    const unsigned copied = std::min<unsigned>(n, 16 - record->fill);
    std::memcpy(record->key.data() + record->fill, bytes, copied);
    record->fill += copied;
    if (record->fill < 16) return copied;

    // A key routes one stream only: its registrations go, and are destroyed after the call.
    std::vector<registration_type> used;
    unsigned answer = drop_rest;
    {
        std::lock_guard lock(mutex_);
        auto route = routes_.find(record->key);
        const bool routed = route != routes_.end();
        if (routed) {
            used = std::move(route->second);
            routes_.erase(route);
        }
        auto it = std::find(pending_.begin(), pending_.end(), record);
        if (routed && it != pending_.end()) {
            pending_.erase(it);
            // Only the first registration is called. A handler that leaves the stream in place
            // gets it refused and shut down below.
            used.front().handler(record->stream);
            // A stream the handler took is open with its handlers; the rest of this buffer goes to
            // the new data handler.
            if (!record->stream.valid()) answer = copied;
        }
        if (answer == drop_rest) record->refused = true;
    }
    // A record whose key had no route stays in pending_, and in pending_count(), until
    // on_stream_closed removes it.
    if (answer == drop_rest && record->stream.valid()) record->stream.shutdown();
    return answer;
}

void receiver_impl_type::on_stream_closed(const record_pointer& record) {
    std::lock_guard lock(mutex_);
    auto it = std::find(pending_.begin(), pending_.end(), record);
    if (it != pending_.end()) pending_.erase(it);
}

void receiver_impl_type::expire_pending() {
    const auto deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(key_timeout_ms.load());
    std::vector<record_pointer> expired;
    {
        std::lock_guard lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            // A record with all 16 bytes is left to on_stream_data, however old it is.
            if ((*it)->fill < 16 && (*it)->arrived < deadline) {
                (*it)->refused = true;
                expired.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closing waits for the engine's final event of each stream, outside the router's mutex.
    for (auto& record : expired) record->stream.close();
}

}  // namespace QEL_quic::details
