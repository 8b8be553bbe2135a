// One message on its way to one receiver, with the handles that own it.
//
// Ownership: an item is held by exactly one `item_ptr` at a time: the fan-out
// that made it, a connection's queue, its send thread, or the completion that
// a transport runs when it is done. Whoever drops the last handle releases the
// item once: the message reference, the packetised forms, the copies, and the
// record itself back to `send_item_pool`. `outstanding_send_items` counts the
// records out of the pool, so tests can check that every path gave its item
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "network/buffer_item.h"
#include "network/message_ref.h"
#include "network/quic/quic_send.h"
#include "network/transport_item.h"
#include "network/udp/udp_send.h"

namespace qel::reference::send {

// The message layer's record, completed with the packetised forms that the
// fan-out prepares for the datagram transports.
struct send_item : qel::reference::send_item {
    std::shared_ptr<QEL_multicast::send::packetize::send_message_t> udp_message;
    std::shared_ptr<QEL_quic::send_type::packetize_type::send_message_t> quic_message;
};

struct item_release {
    void operator()(send_item* item) const noexcept;
};
using item_ptr = std::unique_ptr<send_item, item_release>;

// A fresh record from `send_item_pool` (no message, transport 3); null when
// memory runs out.
item_ptr make_send_item() noexcept;

// Records taken from the pool and not yet given back.
std::int64_t outstanding_send_items() noexcept;

// The shared message handle, under the name the send engine has always used.
using qel::reference::message_ref;

// Why a control connection ended. The first cause given is the one kept:
// whatever closes the connection afterwards (the other thread, the last
// thread's tear-down) only follows it.
enum class close_cause : std::uint8_t {
    none,
    receiver_ended,      // the receiver closed its side, or the stream failed under the reader
    receiver_refused,    // a receiver message was refused (its header, or the shared budget)
    receiver_stalled,    // a receiver message stopped half-way for its receive time-outs
    receiver_too_slow,   // a receiver message came slower than the least rate
    receiver_gave_way,   // its unfinished message was the largest when the shared budget needed room
    queue_limit,         // more items queued than a reader that keeps up ever leaves
    write_failed,        // writing on the control connection failed
    transport_failed,    // a transport reported a send it could not complete
    thread_failed,       // one of the connection's threads threw
    reader_not_started,  // the reading thread could not be started
    sender_closed,       // the sender ended it (destroyed, or closing every receiver)
};

// A short phrase for the log ("the receiver closed the connection").
const char* close_cause_text(close_cause cause) noexcept;
// Whether a close of this cause is worth a warning: anything but the
// receiver's own leaving and the sender's own shutdown.
bool close_cause_is_fault(close_cause cause) noexcept;

// The control connection's descriptor, shared with every completion handed to
// a transport: a completion may run after its connection is gone, and must
// then find the socket closed instead of a dangling object.
class control_socket {
  public:
    explicit control_socket(int fd) : fd_(fd), closed_(fd == -1) {}
    // The descriptor is closed only here, when nothing can use it any more, so
    // a thread that read it just before close() never writes to a reused one.
    ~control_socket();
    control_socket(const control_socket&) = delete;
    control_socket& operator=(const control_socket&) = delete;

    // -1 once closed.
    int fd() const { return closed_.load(std::memory_order_acquire) ? -1 : fd_; }
    bool is_open() const { return !closed_.load(std::memory_order_acquire); }
    // Shuts the connection down both ways, which wakes a blocked reader and
    // fails every later write; the first call only. Records `why` unless a
    // cause was recorded before.
    void close(close_cause why);
    // Records why the connection is ending without shutting it yet (the
    // receiver left: what is still queued may go out first).
    void note_end(close_cause why) noexcept;
    close_cause cause() const noexcept { return cause_.load(std::memory_order_acquire); }

    // A transport could not complete a send. A receiver that leaves closes
    // its transports before its control connection, so this may be the first
    // sign of its leaving rather than a fault: the watcher, when there is one,
    // is woken to tell the two apart and close the connection; with none, it
    // is closed for the failure at once.
    void transport_failed();
    // When the first failure was reported (monotonic_now_ns), 0 for none.
    std::int64_t transport_failed_at() const noexcept { return failed_at_ns_.load(std::memory_order_acquire); }
    // Whom transport_failed wakes; empty for nobody. Once it has returned, a
    // watcher it replaced is no longer running and never runs again.
    void watch_transports(std::function<void()> wake);
    // Whether the peer has shut its side or reset the connection, which a
    // read would find once it has taken what came before; nothing is read.
    bool peer_closed() const noexcept;

  private:
    const int fd_;
    std::atomic<bool> closed_;
    std::atomic<close_cause> cause_{close_cause::none};
    std::atomic<std::int64_t> failed_at_ns_{0};
    // Held while the watcher runs, so that replacing it waits for a run in
    // progress. Comes after the connection's slot locks (a transport may
    // report while one is held) and before its queue mutex (the watcher's).
    std::mutex watcher_mutex_;
    std::function<void()> watcher_;
};

// The completion a transport runs when it is done with an item. It owns the
// item: calling it releases the item, and `false` also reports the failure to
// the control socket (a failed transport send ends the receiver, unless the
// receiver was leaving anyway). When every copy is
// destroyed without a call, which some transports do with what they still
// queue at destruction, the item is released all the same and the connection
// is left alone. A second call does nothing.
std::function<void(bool)> make_completion(item_ptr item, std::shared_ptr<control_socket> socket);

}  // namespace qel::reference::send
