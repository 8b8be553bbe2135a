// A mutex that knows which thread holds it, so that "the caller holds the
// mutex" is an assertion rather than a comment. Keeping the owner costs one
// relaxed store on each lock and unlock.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace qel::lib {

class owned_mutex {
  public:
    void lock() {
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!m_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        m_.unlock();
    }
    // Only the holder itself can see its own id here; any other thread sees
    // another or none, so the answer is exact for the calling thread.
    bool held() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace qel::lib
