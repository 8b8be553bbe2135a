/*
 * Passes adapter lists through a queue under one lock and destroys them outside it, so that a slow
 * close holds up neither a hand-over nor the setting of the finish flag.
 */
#include "recv/adapter_closer.h"

#include <cassert>
#include <system_error>

#include "lib/threads.h"

namespace qel::reference::recv {

void adapter_closer::close_later(adapter_list adapters) {
    if (adapters.empty()) return;
    {
        std::lock_guard lock(lock_);
        assert(!finishing_ && "nothing is handed over once the receiver is closing");
        for (auto& adapter : adapters) waiting_.push_back(std::move(adapter));
        if (!thread_.joinable()) {
            try {
                // What escapes a destructor ends the thread; the adapters still waiting go at finish.
                thread_ = qel::lib::start_thread("qelr:close", [this] { run(); });
            } catch (const std::system_error&) {
                // No thread: close them here, as if there were no closer.
                adapters = std::move(waiting_);
                waiting_.clear();
            }
        }
    }
    signal_.notify_one();
    // Holds only null pointers after a normal hand-over; after a failed thread start it holds the
    // adapters again, and they close here with the lock released.
    adapters.clear();
}

void adapter_closer::finish() {
    {
        std::lock_guard lock(lock_);
        finishing_ = true;
    }
    signal_.notify_one();
    if (thread_.joinable()) thread_.join();
    // The thread drains the queue before it returns, so something is left only if it ended early.
    adapter_list left;
    {
        std::lock_guard lock(lock_);
        left.swap(waiting_);
    }
    left.clear();
}

void adapter_closer::run() {
    std::unique_lock lock(lock_);
    for (;;) {
        signal_.wait(lock, [this] { return finishing_ || !waiting_.empty(); });
        // Finishing alone does not end the loop: the thread leaves only with an empty queue.
        if (waiting_.empty()) return;
        adapter_list doomed;
        doomed.swap(waiting_);
        lock.unlock();
        doomed.clear();
        lock.lock();
    }
}

}  // namespace qel::reference::recv
