// A flag with a condition: raised by any thread, consumed by the first waiter that sees
// it (a change consumed by one waiter is not seen by another).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qel::reference::mdns {

class change_signal {
  public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            changed_ = true;
        }
        condition_.notify_all();
    }

    // True when the flag was raised (it is consumed); INT64_MAX waits forever. A
    // finite wait keeps the deadline taken at entry, whatever the wake-ups.
    bool wait(std::int64_t ms) {
        std::unique_lock lock(mutex_);
        const auto raised = [this] { return changed_; };
        if (ms == INT64_MAX) {
            condition_.wait(lock, raised);
        } else {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
            if (!condition_.wait_until(lock, deadline, raised)) return false;
        }
        changed_ = false;
        return true;
    }

    // Held by readers that must see the origins and the flag at one moment.
    std::mutex& mutex() { return mutex_; }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool changed_ = false;
};

}  // namespace qel::reference::mdns
