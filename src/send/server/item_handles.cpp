/*
 * Manages the lifetime of pooled send items and the shutdown of a control connection's socket. An
 * item is built in a pool block, handed to a transport inside a completion callback, and returned
 * to the pool when that callback runs or its last copy is destroyed. A completion reporting
 * failure reaches the socket, which wakes its watcher or, without one, shuts the connection down.
 * The first cause recorded for an ending is kept.
 */
#include "send/server/item_handles.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "lib/clock.h"

namespace qel::reference::send {

namespace {

std::atomic<std::int64_t> outstanding{0};

// Owns the item until the transport reports; the destructor covers the
// completion that is never called.
struct completion_guard {
    item_ptr item;
    std::shared_ptr<control_socket> socket;
    std::atomic<bool> called{false};

    void complete(bool ok) {
        // Copies of the callback share this guard, so only the first report counts; a later one,
        // even a failure, is ignored.
        if (called.exchange(true)) return;
        item.reset();
        if (!ok && socket) socket->transport_failed();
    }
};

}  // namespace

void item_release::operator()(send_item* item) const noexcept {
    if (item == nullptr) return;
    // The item was made by placement new in a pool block, so its destructor is run by hand before
    // the block goes back.
    item->~send_item();
    send_item_pool.release(item);
    outstanding.fetch_sub(1, std::memory_order_relaxed);
}

// Returns null when memory runs out, so callers must check the result.
item_ptr make_send_item() noexcept {
    try {
        void* block = send_item_pool.acquire(sizeof(send_item), alignof(send_item));
        outstanding.fetch_add(1, std::memory_order_relaxed);
        return item_ptr(new (block) send_item());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::int64_t outstanding_send_items() noexcept { return outstanding.load(std::memory_order_relaxed); }

control_socket::~control_socket() {
    if (fd_ != -1) ::close(fd_);
}

void control_socket::note_end(close_cause why) noexcept {
    close_cause none = close_cause::none;
    cause_.compare_exchange_strong(none, why, std::memory_order_acq_rel);
}

// Only shuts the socket down, which wakes a thread blocked reading it. The descriptor stays open
// until the destructor, so its number cannot be reused under that thread.
void control_socket::close(close_cause why) {
    note_end(why);
    if (fd_ == -1 || closed_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(fd_, SHUT_RDWR);
}

void control_socket::transport_failed() {
    std::int64_t none = 0;
    // Zero means no failure yet, so a clock reading of 0 is stored as 1; later failures leave the
    // first time in place.
    failed_at_ns_.compare_exchange_strong(none, std::max<std::int64_t>(monotonic_now_ns(), 1),
                                          std::memory_order_acq_rel);
    std::lock_guard lock(watcher_mutex_);
    if (watcher_) {
        // Runs under watcher_mutex_, so another thread replacing the watcher waits until a running
        // call has returned.
        watcher_();
        return;
    }
    close(close_cause::transport_failed);
}

void control_socket::watch_transports(std::function<void()> wake) {
    std::lock_guard lock(watcher_mutex_);
    watcher_ = std::move(wake);
}

bool control_socket::peer_closed() const noexcept {
    const int fd = this->fd();
    if (fd == -1) return false;
    // The zero time-out makes this a check that never waits.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

const char* close_cause_text(close_cause cause) noexcept {
    switch (cause) {
        case close_cause::none:
            break;
        case close_cause::receiver_ended:
            return "the receiver closed the connection (or it failed under the reader)";
        case close_cause::receiver_refused:
            return "a message from the receiver was refused (a header the sender does not take, or more than the "
                   "receivers' shared message budget has left)";
        case close_cause::receiver_stalled:
            return "the receiver stopped in the middle of a message";
        case close_cause::receiver_too_slow:
            return "the receiver sent a text slower than the least rate";
        case close_cause::receiver_gave_way:
            return "the receiver's unfinished message held the most of the receivers' shared budget when another "
                   "needed room";
        case close_cause::queue_limit:
            return "the receiver did not keep up (its send queue reached its limit)";
        case close_cause::write_failed:
            return "writing on the control connection failed";
        case close_cause::transport_failed:
            return "a transport could not complete a send";
        case close_cause::thread_failed:
            return "a thread of the connection failed";
        case close_cause::reader_not_started:
            return "its reading thread could not be started";
        case close_cause::sender_closed:
            return "the sender closed it";
    }
    return "no cause was recorded";
}

// A cause of none also counts as a fault.
bool close_cause_is_fault(close_cause cause) noexcept {
    return cause != close_cause::receiver_ended && cause != close_cause::sender_closed;
}

std::function<void(bool)> make_completion(item_ptr item, std::shared_ptr<control_socket> socket) {
    // std::function must be copyable and the guard is not, so the copies share one through a
    // shared_ptr.
    auto guard = std::make_shared<completion_guard>();
    guard->item = std::move(item);
    guard->socket = std::move(socket);
    return [guard](bool ok) { guard->complete(ok); };
}

}  // namespace qel::reference::send
