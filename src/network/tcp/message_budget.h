// The bytes a sender or a receiver holds for peer messages that have begun to
// arrive and not yet ended, across all of its connections.
//
// A peer decides how much of a message it sends and when it stops: one byte
// short of the end, a message ties up everything received so far for as long
// as the connection lasts. Each connection's cap alone does not bound that,
// since a peer can open many connections. The budget does: a connection whose
// message would take more than is left is refused and closed, as one that
// announces an oversize message is.
//
// Threading: take and give may be called from any thread at once. The budget
// must outlive every hold on it.
#pragma once

#include <atomic>
#include <cstddef>

#include "network/buffer_item_header.h"

namespace qel::reference {

class message_budget {
  public:
    // A sender's peers are receivers, whose texts are a few hundred bytes; the
    // largest a sender takes is 16 MiB. 64 MiB lets four receivers each send
    // such a text at the same time, and keeps forty hostile connections that
    // each stop one byte short of a 16 MiB text at 64 MiB rather than 640.
    static constexpr std::size_t sender_default = std::size_t{64} << 20;
    // A receiver's peer is its one sender, which may send any message up to the
    // message cap on the control connection (video included when nothing else
    // carries it), one at a time. A smaller budget would refuse messages a
    // sender legitimately writes; a receiver's connections share this one, so
    // one that lingers while the next connects cannot double it.
    static constexpr std::size_t receiver_default = max_message_size;

    explicit message_budget(std::size_t limit) : limit_(limit) {}
    message_budget(const message_budget&) = delete;
    message_budget& operator=(const message_budget&) = delete;

    // Takes `bytes` when they fit in what is left; false, with nothing taken,
    // when they do not.
    bool take(std::size_t bytes);
    void give(std::size_t bytes);

    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// One unfinished message's share of a budget, given back when it ends. A null
// budget bounds nothing.
class budget_hold {
  public:
    explicit budget_hold(message_budget* budget) : budget_(budget) {}
    ~budget_hold() { release(); }
    budget_hold(const budget_hold&) = delete;
    budget_hold& operator=(const budget_hold&) = delete;

    // Raises the share to `bytes` in all; false, with the share unchanged,
    // when the budget has not that much left.
    bool raise_to(std::size_t bytes);
    void release();
    std::size_t held() const { return held_; }

  private:
    message_budget* const budget_;
    std::size_t held_ = 0;
};

}  // namespace qel::reference
