// A read-write lock that lets a waiting writer in before new readers, so that
// a stream of overlapping shared holders (captures waiting in slices, senders
// of frames) cannot keep an exclusive user out for ever. Not recursive: a
// thread must not take it shared twice.
//
// The lock knows its exclusive holder, so "the caller holds it exclusively"
// can be asserted; builds with assertions also keep, per thread, the locks it
// holds shared, so "the caller holds it" (either way) can be asserted too and
// a second shared or exclusive take by the same thread stops at once instead of
// deadlocking later behind a waiting writer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

namespace qel::reference {

class writer_preferring_lock {
  public:
    writer_preferring_lock();
    ~writer_preferring_lock();
    writer_preferring_lock(const writer_preferring_lock&) = delete;
    writer_preferring_lock& operator=(const writer_preferring_lock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    // True only on the thread that holds the lock exclusively.
    bool held_exclusively() const {
        return writer_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
#ifndef NDEBUG
    // True on a thread that holds the lock, shared or exclusively.
    bool held() const { return held_exclusively() || held_shared(); }
    bool held_shared() const;
#endif

  private:
    pthread_rwlock_t lock_;
    std::atomic<std::thread::id> writer_{};
};

}  // namespace qel::reference
