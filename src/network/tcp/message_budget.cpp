#include "network/tcp/message_budget.h"

#include <cassert>

namespace qel::reference {

bool message_budget::take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void message_budget::give(std::size_t bytes) {
    [[maybe_unused]] const std::size_t before = held_.fetch_sub(bytes, std::memory_order_relaxed);
    assert(before >= bytes && "a budget was given back more than was taken");
}

bool budget_hold::raise_to(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (budget_ != nullptr && !budget_->take(bytes - held_)) return false;
    held_ = bytes;
    return true;
}

void budget_hold::release() {
    if (budget_ != nullptr && held_ != 0) budget_->give(held_);
    held_ = 0;
}

}  // namespace qel::reference
