#include "lib/recycle_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Lets the other hyper-thread run while we wait for a slot; nothing here
// needs a fence, since the slot sequences carry the ordering.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

inline int32_t distance(uint32_t a, uint32_t b) noexcept { return static_cast<int32_t>(a - b); }

inline void free_raw(void* raw) noexcept { ::operator delete(raw); }

}  // namespace

recycle_pool::recycle_pool() { init(0); }

recycle_pool::recycle_pool(uint32_t start_position, uint32_t start_release_count) {
    release_count_.store(start_release_count, std::memory_order_relaxed);
    init(start_position);
}

void recycle_pool::init(uint32_t start_position) {
    slots_ = static_cast<slot*>(std::malloc(sizeof(slot) * slot_count));
    if (!slots_) throw std::bad_alloc();
    // Position p lives in slot p % 256 and is free for a push while the
    // slot's sequence equals p.
    for (uint32_t i = 0; i < slot_count; ++i) {
        uint32_t position = start_position + i;
        slot* s = &slots_[position & (slot_count - 1)];
        new (&s->sequence) std::atomic<uint32_t>(position);
        s->block = nullptr;
    }
    push_position_.store(start_position, std::memory_order_relaxed);
    pop_position_.store(start_position, std::memory_order_relaxed);
}

recycle_pool::~recycle_pool() {
    drain();
    std::free(slots_);
}

void recycle_pool::push(void* raw) noexcept {
    uint32_t p = push_position_.load(std::memory_order_acquire);
    for (;;) {
        slot* s = &slots_[p & (slot_count - 1)];
        int32_t d = distance(s->sequence.load(std::memory_order_acquire), p);
        if (d == 0) {
            if (push_position_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
                s->block = raw;
                s->sequence.store(p + 1, std::memory_order_release);
                return;
            }
            spin_pause();  // p now holds the position another thread left
        } else if (d < 0) {
            // Still occupied from 256 positions ago: the ring is full.
            free_raw(raw);
            return;
        } else {
            spin_pause();
            p = push_position_.load(std::memory_order_relaxed);
        }
    }
}

void* recycle_pool::pop() noexcept {
    uint32_t p = pop_position_.load(std::memory_order_acquire);
    for (;;) {
        slot* s = &slots_[p & (slot_count - 1)];
        int32_t d = distance(s->sequence.load(std::memory_order_acquire), p + 1);
        if (d == 0) {
            if (pop_position_.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
                void* raw = s->block;
                s->sequence.store(p + slot_count, std::memory_order_release);
                return raw;
            }
            spin_pause();
        } else if (d < 0) {
            return nullptr;  // empty
        } else {
            spin_pause();
            p = pop_position_.load(std::memory_order_relaxed);
        }
    }
}

void* recycle_pool::acquire(uint64_t size, uint64_t alignment) {
    // A size this close to the top of the range would wrap the block size
    // below the request; no heap can satisfy it anyway.
    if (size > std::numeric_limits<uint64_t>::max() - alignment - 20) throw std::bad_alloc();
    const uint64_t need = block_need(size, alignment);
    void* raw;
    for (;;) {
        raw = pop();
        if (!raw) {
            raw = ::operator new(need);
            std::memcpy(raw, &need, sizeof need);
            break;
        }
        uint64_t capacity;
        std::memcpy(&capacity, raw, sizeof capacity);
        if (capacity >= need) break;
        // Too small for today's demand: drop it so the cache follows the sizes in use.
        free_raw(raw);
    }
    auto base = reinterpret_cast<uintptr_t>(raw);
    uintptr_t user = (base + 16 + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    std::memcpy(reinterpret_cast<void*>(user - sizeof(void*)), &raw, sizeof raw);
    return reinterpret_cast<void*>(user);
}

void recycle_pool::release(void* p) noexcept {
    if (!p) return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof raw);
    uint32_t count = release_count_.load(std::memory_order_relaxed) + 1;
    release_count_.store(count, std::memory_order_relaxed);
    // Every 256th release frees its block even with room to spare, so that
    // what a pool keeps follows the current block sizes.
    if (count % slot_count == 0) {
        free_raw(raw);
        return;
    }
    push(raw);
}

void recycle_pool::drain() noexcept {
    while (void* raw = pop()) free_raw(raw);
}
