// A first-in first-out queue over a ring of slots that allocates only when it
// grows past the largest size it has had. A connection pushes and pops every
// message it sends; a queue that gave its storage back as it emptied (as a
// deque does, chunk by chunk) would call the heap for a steady stream.
//
// Not thread-safe: the connection's queue mutex guards it.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace qel::reference::send {

template <class T>
class item_queue {
  public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    T& front() {
        assert(count_ > 0 && "front of an empty queue");
        return slots_[head_];
    }

    // The entry `index` places behind the front.
    T& at(std::size_t index) {
        assert(index < count_ && "an entry of the queue");
        return slots_[(head_ + index) % slots_.size()];
    }

    // Throws std::bad_alloc when it has to grow and cannot; the queue is then unchanged.
    void push_back(T value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(value);
        ++count_;
    }

    // The slot is emptied at once, so whatever it held is released now.
    void pop_front() {
        assert(count_ > 0 && "pop from an empty queue");
        slots_[head_] = T();
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

    void clear() {
        while (count_ > 0) pop_front();
    }

  private:
    void grow() {
        std::vector<T> larger(slots_.empty() ? 8 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace qel::reference::send
