// A bounded lock-free cache of freed heap blocks, shared by the hot paths
// (messages, packets, log entries, completion counters) so that they stop
// calling the heap once warm.
//
// Blocks describe themselves: the first 8 bytes of a raw block hold the size
// it was allocated with, and the 8 bytes just before the pointer handed out
// hold the raw block's address. A pool therefore never needs to know what its
// users asked for, and a block may be given back to any pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

class recycle_pool {
  public:
    static constexpr uint32_t slot_count = 256;

    recycle_pool();
    // Testing aid: positions and the release counter start at the given
    // values, so that wrap-around at 2^32 can be exercised.
    recycle_pool(uint32_t start_position, uint32_t start_release_count);
    ~recycle_pool();

    recycle_pool(const recycle_pool&) = delete;
    recycle_pool& operator=(const recycle_pool&) = delete;

    // At least `size` writable bytes at `alignment` (a power of two). Never
    // null: heap exhaustion throws std::bad_alloc.
    void* acquire(uint64_t size, uint64_t alignment = 8);
    // Takes back a pointer from acquire() of this or any other pool; null is
    // ignored.
    void release(void* p) noexcept;
    // Frees every cached block. Owners call it before they go away.
    void drain() noexcept;

    // Bytes a raw block needs for a request; also what it records as its capacity.
    static constexpr uint64_t block_need(uint64_t size, uint64_t alignment) {
        return alignment + 11 + (size + 8 > 4 ? size + 8 : 4);
    }

    uint32_t release_count() const noexcept { return release_count_.load(std::memory_order_relaxed); }

    // Objects that share one process-wide pool count themselves here; the one
    // whose decrement reaches zero drains the pool. The pool never reads it.
    std::atomic<uint32_t> user_count{0};

  private:
    struct slot {
        std::atomic<uint32_t> sequence;
        void* block;
    };

    void init(uint32_t start_position);
    void push(void* raw) noexcept;
    void* pop() noexcept;

    slot* slots_ = nullptr;
    // Producers and consumers each hammer one position: keep them on separate
    // cache lines, away from the read-mostly slot pointer. The release counter
    // changes with every push, so it shares the push line. Lost increments
    // under contention only move which release frees its block, so a plain
    // load and store is enough.
    alignas(64) std::atomic<uint32_t> push_position_{0};
    std::atomic<uint32_t> release_count_{0};
    // The class's own alignment pads the rest of this line.
    alignas(64) std::atomic<uint32_t> pop_position_{0};
};

namespace Processing::QEL::Plugins::Lib::memory {

// Lets standard containers and std::allocate_shared draw their storage from a
// recycle_pool. A default-constructed allocator owns a new pool; copies and
// rebound copies share it and must not outlive the owner.
template <class T>
class allocator {
  public:
    using value_type = T;

    allocator() : owned_(new recycle_pool), pool_(owned_) {}
    allocator(const allocator& other) noexcept : pool_(other.pool_) {}
    template <class U>
    allocator(const allocator<U>& other) noexcept : pool_(other.pool()) {}
    // Only the owner may drop the pool, so ownership never moves by assignment.
    allocator& operator=(const allocator&) = delete;
    ~allocator() {
        if (owned_) {
            owned_->drain();
            delete owned_;
        }
    }

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        constexpr std::size_t align = alignof(T) > 8 ? alignof(T) : 8;
        return static_cast<T*>(pool_->acquire(n * sizeof(T), align));
    }
    void deallocate(T* p, std::size_t) noexcept { pool_->release(p); }

    recycle_pool* pool() const noexcept { return pool_; }

    template <class U>
    bool operator==(const allocator<U>& other) const noexcept {
        return pool_ == other.pool();
    }

  private:
    recycle_pool* owned_ = nullptr;
    recycle_pool* pool_;
};

}  // namespace Processing::QEL::Plugins::Lib::memory
