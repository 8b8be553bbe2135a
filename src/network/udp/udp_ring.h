// Lock-free hand-over between threads of the UDP transport: a bounded ring for
// many producers and one consumer, and a counting wake-up that touches its
// semaphore only when a side actually has to sleep.
#pragma once

#include <semaphore.h>
#include <time.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace QEL_multicast::details {

class counting_wakeup {
  public:
    explicit counting_wakeup(std::int64_t initial = 0) : count_(initial) { ::sem_init(&semaphore_, 0, 0); }
    ~counting_wakeup() { ::sem_destroy(&semaphore_); }
    counting_wakeup(const counting_wakeup&) = delete;
    counting_wakeup& operator=(const counting_wakeup&) = delete;

    void post() {
        if (count_.fetch_add(1, std::memory_order_acq_rel) < 0) ::sem_post(&semaphore_);
    }

    void wait() {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) > 0) return;
        acquire();
    }

    // False when nothing was posted within the time.
    bool wait_for(std::chrono::nanoseconds timeout) {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        const auto ns = deadline.tv_nsec + timeout.count();
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000);
        for (;;) {
            if (::sem_timedwait(&semaphore_, &deadline) == 0) return true;
            if (errno != EINTR) break;
        }
        // Withdraw the claim, unless a post already counted it: its release of
        // the semaphore is then on its way and must be consumed here.
        std::int64_t old = count_.load(std::memory_order_acquire);
        while (old < 0) {
            if (count_.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel)) return false;
        }
        acquire();
        return true;
    }

  private:
    void acquire() {
        while (::sem_wait(&semaphore_) != 0) {}
    }

    std::atomic<std::int64_t> count_;
    sem_t semaphore_;
};

// Vyukov's bounded queue, single consumer. N is a power of two.
template <class T, std::size_t N>
class mpsc_ring {
    static_assert((N & (N - 1)) == 0, "ring size must be a power of two");

  public:
    mpsc_ring() {
        for (std::size_t i = 0; i < N; ++i)
            cells_[i].sequence.store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
    }

    // Moves from value only when it was queued.
    bool try_push(T& value) {
        std::uint32_t position = head_.load(std::memory_order_relaxed);
        for (;;) {
            cell& c = cells_[position & (N - 1)];
            const std::uint32_t sequence = c.sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::int32_t>(sequence - position);
            if (difference == 0) {
                if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    c.value = std::move(value);
                    c.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (difference < 0) {
                return false;  // full
            } else {
                position = head_.load(std::memory_order_relaxed);
            }
        }
    }

    bool try_pop(T& out) {
        cell& c = cells_[tail_ & (N - 1)];
        const std::uint32_t sequence = c.sequence.load(std::memory_order_acquire);
        if (static_cast<std::int32_t>(sequence - (tail_ + 1)) < 0) return false;
        out = std::move(c.value);
        c.sequence.store(tail_ + static_cast<std::uint32_t>(N), std::memory_order_release);
        ++tail_;
        return true;
    }

    // After a wake-up for a finished push: an earlier position may still be
    // being written by another producer, which takes only moments.
    T pop_posted() {
        T out{};
        while (!try_pop(out)) std::this_thread::yield();
        return out;
    }

  private:
    struct cell {
        std::atomic<std::uint32_t> sequence;
        T value{};
    };

    cell cells_[N];
    alignas(64) std::atomic<std::uint32_t> head_{0};
    alignas(64) std::uint32_t tail_ = 0;
};

}  // namespace QEL_multicast::details
