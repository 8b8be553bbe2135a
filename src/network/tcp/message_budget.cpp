#include "network/tcp/message_budget.h"

#include <sys/socket.h>

#include <cassert>
#include <utility>

namespace qel::reference {

message_budget::~message_budget() {
    [[maybe_unused]] std::lock_guard lock(mutex_);
    assert(first_ == nullptr && "a budget outlives every hold on it");
}

void message_budget::link_locked(budget_hold& hold) {
    hold.prev_ = nullptr;
    hold.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &hold;
    first_ = &hold;
    hold.linked_ = true;
}

void message_budget::unlink_locked(budget_hold& hold) {
    assert(hold.linked_ && "only a linked hold is unlinked");
    if (hold.prev_ != nullptr)
        hold.prev_->next_ = hold.next_;
    else
        first_ = hold.next_;
    if (hold.next_ != nullptr) hold.next_->prev_ = hold.prev_;
    hold.prev_ = hold.next_ = nullptr;
    hold.linked_ = false;
}

budget_hold* message_budget::give_way_locked(const budget_hold& asker, std::size_t bytes, std::size_t wanted) {
    // Largest first, so that as few connections as possible go, and only
    // those that would still hold more than the asker once it has its bytes:
    // an asker that would be the largest is the one refused.
    std::size_t room = limit_ - held_.load(std::memory_order_relaxed);
    budget_hold* chosen = nullptr;
    while (room < bytes) {
        budget_hold* largest = nullptr;
        for (budget_hold* h = first_; h != nullptr; h = h->next_) {
            if (h == &asker || h->socket_ < 0 || h->chosen_ || h->held_ <= wanted) continue;
            if (largest == nullptr || h->held_ > largest->held_) largest = h;
        }
        if (largest == nullptr) break;
        largest->chosen_ = true;
        largest->next_victim_ = chosen;
        chosen = largest;
        room += largest->held_;
    }
    if (room < bytes) {
        // No room can be made: nobody gives way.
        for (budget_hold* h = chosen; h != nullptr; h = std::exchange(h->next_victim_, nullptr)) h->chosen_ = false;
        return nullptr;
    }
    for (budget_hold* h = chosen; h != nullptr; h = h->next_victim_) {
        held_.fetch_sub(h->held_, std::memory_order_relaxed);
        h->held_ = 0;
        h->gave_way_ = true;
        ++h->pins_;
        unlink_locked(*h);
    }
    return chosen;
}

bool message_budget::raise(budget_hold& hold, std::size_t total) {
    budget_hold* victims = nullptr;
    bool raised = false;
    {
        std::lock_guard lock(mutex_);
        if (hold.gave_way_) return false;
        if (total <= hold.held_) return true;
        const std::size_t bytes = total - hold.held_;
        if (bytes > limit_ - held_.load(std::memory_order_relaxed)) victims = give_way_locked(hold, bytes, total);
        if (bytes <= limit_ - held_.load(std::memory_order_relaxed)) {
            held_.fetch_add(bytes, std::memory_order_relaxed);
            hold.held_ = total;
            if (!hold.linked_) link_locked(hold);
            raised = true;
        }
    }
    if (victims == nullptr) return raised;
    // Each victim's reader wakes to a closed stream and ends its message. Its
    // socket is still open: the owner closes it only after the read, and the
    // read's release() waits while the victim is pinned. The chain is this
    // thread's alone once the victims are unlinked.
    for (budget_hold* h = victims; h != nullptr; h = h->next_victim_) ::shutdown(h->socket_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        for (budget_hold* h = victims; h != nullptr;) {
            budget_hold* next = std::exchange(h->next_victim_, nullptr);
            h->chosen_ = false;
            --h->pins_;
            h = next;
        }
    }
    unpinned_.notify_all();
    return raised;
}

void message_budget::release(budget_hold& hold) {
    std::unique_lock lock(mutex_);
    unpinned_.wait(lock, [&] { return hold.pins_ == 0; });
    if (!hold.linked_) return;
    held_.fetch_sub(hold.held_, std::memory_order_relaxed);
    hold.held_ = 0;
    unlink_locked(hold);
}

bool budget_hold::raise_to(std::size_t bytes) {
    if (budget_ == nullptr) {
        if (bytes > held_) held_ = bytes;
        return true;
    }
    return budget_->raise(*this, bytes);
}

void budget_hold::release() {
    if (budget_ != nullptr)
        budget_->release(*this);
    else
        held_ = 0;
}

std::size_t budget_hold::held() const {
    if (budget_ == nullptr) return held_;
    std::lock_guard lock(budget_->mutex_);
    return held_;
}

bool budget_hold::gave_way() const {
    if (budget_ == nullptr) return false;
    std::lock_guard lock(budget_->mutex_);
    return gave_way_;
}

}  // namespace qel::reference
