// The bytes a sender or a receiver holds for peer messages that have begun to
// arrive and not yet ended, across all of its connections.
//
// A peer decides how much of a message it sends and when it stops: one byte
// short of the end, a message ties up everything received so far. Each
// connection's cap alone does not bound that, since a peer can open many
// connections. The budget does, and it must not become a way to shut other
// peers out: when a connection asks for more than is left, the connection
// holding the most gives way, if it holds more than the asker would; its hold
// is given back at once and its socket shut down, which ends its read. Only
// when no connection holds more is the asker refused (and closed, as one that
// announces an oversize message is). A peer that sends small texts therefore
// never loses its connection to one that sits on a large unfinished one.
//
// Threading: holds may be raised and released from any thread at once. The
// budget must outlive every hold on it. The budget's mutex is a leaf: nothing
// else is locked and no other code runs under it; the socket of a hold that
// gives way is shut down after it is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "network/buffer_item_header.h"

namespace qel::reference {

class budget_hold;

class message_budget {
  public:
    // A sender's peers are receivers, whose texts are a few hundred bytes; the
    // largest a sender takes is 16 MiB. 64 MiB lets about four receivers each
    // send such a text at the same time, and keeps forty hostile connections
    // that each stop one byte short of a 16 MiB text at 64 MiB rather than 640.
    static constexpr std::size_t sender_default = std::size_t{64} << 20;
    // A receiver's peer is its one sender, which may send any message up to the
    // message cap on the control connection (video included when nothing else
    // carries it), one at a time. A smaller budget would refuse messages a
    // sender legitimately writes; a receiver's connections share this one, so
    // one that lingers while the next connects cannot double it.
    static constexpr std::size_t receiver_default = max_message_size;

    explicit message_budget(std::size_t limit) : limit_(limit) {}
    ~message_budget();
    message_budget(const message_budget&) = delete;
    message_budget& operator=(const message_budget&) = delete;

    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }
    // How many holds have given way to make room since the budget was made.
    std::size_t given_way() const { return given_way_.load(std::memory_order_relaxed); }

  private:
    friend class budget_hold;

    // Raises the hold's share to `total` in all.
    bool raise(budget_hold& hold, std::size_t total);
    // Gives the share back; false, when it gave way first, with nothing given back.
    bool release(budget_hold& hold);
    void link_locked(budget_hold& hold);
    void unlink_locked(budget_hold& hold);
    // Makes room for an asker that would hold `wanted` in all: the hold that
    // gives way comes back unlinked and pinned. Null when none may.
    budget_hold* give_way_locked(const budget_hold& asker, std::size_t wanted);

    const std::size_t limit_;
    std::mutex mutex_;
    // Signalled when a hold that gave way is no longer pinned.
    std::condition_variable unpinned_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> given_way_{0};
    // Every hold with bytes in the budget, in no order.
    budget_hold* first_ = nullptr;
};

// One unfinished message's share of a budget, given back when it ends. A null
// budget bounds nothing. `socket` is the connection the message arrives on: it
// is shut down when the hold gives way to another connection; a hold without
// one (-1) never gives way.
class budget_hold {
  public:
    explicit budget_hold(message_budget* budget, int socket = -1) : budget_(budget), socket_(socket) {}
    ~budget_hold() { release(); }
    budget_hold(const budget_hold&) = delete;
    budget_hold& operator=(const budget_hold&) = delete;

    // Raises the share to `bytes` in all; false, with the share unchanged,
    // when no room can be made, and always once the hold has given way.
    bool raise_to(std::size_t bytes);
    // Gives the share back. Waits, briefly, while another thread is still
    // shutting this hold's socket down, so that the socket is never shut down
    // after its owner could have closed it.
    void release();
    // Gives the share back for a message that arrived whole. False when the
    // hold gave way first: its share already went to another connection and
    // its socket was shut down, so the message is not the reader's to keep,
    // even though its last bytes were in the socket before the shutdown. Once
    // this returns true the hold can no longer give way.
    bool finish();
    std::size_t held() const;
    // Whether the hold gave way to another connection.
    bool gave_way() const;

  private:
    friend class message_budget;

    message_budget* const budget_;
    const int socket_;
    // Under the budget's mutex, when there is one.
    std::size_t held_ = 0;
    bool linked_ = false;
    bool gave_way_ = false;
    // Threads still shutting the socket down after the hold gave way.
    int pins_ = 0;
    budget_hold* prev_ = nullptr;
    budget_hold* next_ = nullptr;
};

}  // namespace qel::reference
