/*
 * Puts off the destruction of adapters and control connections by a linger time, on one background
 * thread started when first needed. Both close_later forms queue items with a due time under
 * lock_, and run destroys what is due with the lock released. finish makes everything due at once,
 * joins the thread and drops any leftovers. Without a thread, adapters stay with the caller and a
 * control connection is closed on the spot.
 */
#include "recv/native/adapter_closer.h"

#include <algorithm>
#include <cassert>
#include <system_error>

#include "lib/threads.h"
#include "recv/native/connection.h"

namespace qel::reference::recv {

void adapter_closer::close_later(adapter_list& adapters, std::chrono::milliseconds linger) {
    if (adapters.empty()) return;
    for (auto& adapter : adapters)
        if (adapter) adapter->mute();
    const auto due = std::chrono::steady_clock::now() + linger;
    {
        std::lock_guard lock(lock_);
        assert(!finishing_ && "nothing is handed over once the receiver is closing");
        // No thread: the caller destroys them, as if there were no closer, once it holds no lock a
        // transport thread may wait for.
        if (!running_locked()) return;
        for (auto& adapter : adapters)
            if (adapter) waiting_.push_back({due, std::move(adapter), nullptr});
    }
    // An empty list tells the caller that the adapters were taken over.
    adapters.clear();
    signal_.notify_one();
}

void adapter_closer::close_later(std::unique_ptr<connection>& control, std::chrono::milliseconds linger) {
    if (!control) return;
    control->finish_writing();
    const auto due = std::chrono::steady_clock::now() + linger;
    {
        std::lock_guard lock(lock_);
        if (!finishing_ && running_locked()) {
            waiting_.push_back({due, nullptr, std::shared_ptr<connection>(std::move(control))});
            signal_.notify_one();
            return;
        }
    }
    // Reached with the lock released, so closing cannot hold up the thread.
    control->close();
    control.reset();
}

// Needs lock_ held. After a failed start thread_ stays unjoinable, so the next call tries again.
bool adapter_closer::running_locked() {
    if (thread_.joinable()) return true;
    try {
        // What escapes a destructor ends the thread; what is still waiting goes at finish.
        thread_ = qel::lib::start_thread("qelr:close", [this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void adapter_closer::finish() {
    {
        std::lock_guard lock(lock_);
        finishing_ = true;
    }
    signal_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::vector<waiting_adapter> left;
    {
        std::lock_guard lock(lock_);
        left.swap(waiting_);
    }
    left.clear();
}

void adapter_closer::run() {
    std::unique_lock lock(lock_);
    for (;;) {
        if (finishing_ && waiting_.empty()) return;
        if (waiting_.empty()) {
            signal_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<waiting_adapter> doomed;
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            // Once the receiver is closing, nothing lingers.
            if (finishing_ || it->due <= now) {
                doomed.push_back(std::move(*it));
                it = waiting_.erase(it);
            } else {
                // With items due in 40 and 90 ms, the thread sleeps for 40.
                next = std::min(next, it->due);
                ++it;
            }
        }
        if (!doomed.empty()) {
            // Destructors may take long, so they run unlocked; the list is then scanned afresh, as
            // it may have changed.
            lock.unlock();
            doomed.clear();
            lock.lock();
            continue;
        }
        signal_.wait_until(lock, next);
    }
}

}  // namespace qel::reference::recv
