#include "network/tcp/message_budget.h"

#include <sys/socket.h>

#include <cassert>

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

budget_hold* message_budget::give_way_locked(const budget_hold& asker, std::size_t wanted) {
    // Only a hold larger than the asker's would be once it has its bytes: an
    // asker that would hold the most is the one refused. Such a hold gives
    // back more than the asker wants, so one is always enough; the largest
    // goes, as it is the one that costs the others most.
    budget_hold* largest = nullptr;
    for (budget_hold* h = first_; h != nullptr; h = h->next_) {
        if (h == &asker || h->socket_ < 0 || h->held_ <= wanted) continue;
        if (largest == nullptr || h->held_ > largest->held_) largest = h;
    }
    if (largest == nullptr) return nullptr;
    held_.fetch_sub(largest->held_, std::memory_order_relaxed);
    largest->held_ = 0;
    largest->gave_way_ = true;
    given_way_.fetch_add(1, std::memory_order_relaxed);
    ++largest->pins_;
    unlink_locked(*largest);
    return largest;
}

bool message_budget::raise(budget_hold& hold, std::size_t total) {
    budget_hold* victim = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (hold.gave_way_) return false;
        if (total <= hold.held_) return true;
        const std::size_t bytes = total - hold.held_;
        if (bytes > limit_ - held_.load(std::memory_order_relaxed)) {
            victim = give_way_locked(hold, total);
            if (victim == nullptr) return false;
        }
        assert(bytes <= limit_ - held_.load(std::memory_order_relaxed) && "a hold that gave way made room");
        held_.fetch_add(bytes, std::memory_order_relaxed);
        hold.held_ = total;
        if (!hold.linked_) link_locked(hold);
    }
    if (victim == nullptr) return true;
    // The victim's reader wakes to a closed stream and ends its message. Its
    // socket is still open: the owner closes it only after the read, and the
    // read's release() waits while the victim is pinned.
    ::shutdown(victim->socket_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        --victim->pins_;
    }
    unpinned_.notify_all();
    return true;
}

bool message_budget::release(budget_hold& hold) {
    std::unique_lock lock(mutex_);
    unpinned_.wait(lock, [&] { return hold.pins_ == 0; });
    if (hold.gave_way_) return false;
    if (!hold.linked_) return true;
    held_.fetch_sub(hold.held_, std::memory_order_relaxed);
    hold.held_ = 0;
    unlink_locked(hold);
    return true;
}

bool budget_hold::raise_to(std::size_t bytes) {
    if (budget_ == nullptr) {
        if (bytes > held_) held_ = bytes;
        return true;
    }
    return budget_->raise(*this, bytes);
}

void budget_hold::release() { (void)finish(); }

bool budget_hold::finish() {
    if (budget_ != nullptr) return budget_->release(*this);
    held_ = 0;
    return true;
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
