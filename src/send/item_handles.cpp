/*
 * Hands out send items from a pool, counts those still alive, and ties an item to its control
 * socket through a completion that acts once. The item goes back to the pool when the completion
 * is called or, failing that, when its last copy is destroyed.
 */
#include "send/item_handles.h"

#include <sys/socket.h>
#include <unistd.h>

#include <new>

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
        // The first report wins; a second one, even from another thread, must not release the item
        // or close the socket again.
        if (called.exchange(true)) return;
        item.reset();
        if (!ok && socket) socket->close();
    }
};

}  // namespace

void item_release::operator()(send_item* item) const noexcept {
    if (item == nullptr) return;
    item->~send_item();
    send_item_pool.release(item);
    outstanding.fetch_sub(1, std::memory_order_relaxed);
}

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

// Only shuts the connection down. The descriptor stays open until the destructor, so its number
// cannot be reused while others still hold the socket.
void control_socket::close() {
    if (fd_ == -1 || closed_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(fd_, SHUT_RDWR);
}

std::function<void(bool)> make_completion(item_ptr item, std::shared_ptr<control_socket> socket) {
    auto guard = std::make_shared<completion_guard>();
    guard->item = std::move(item);
    guard->socket = std::move(socket);
    return [guard](bool ok) { guard->complete(ok); };
}

}  // namespace qel::reference::send
