#include "network/io_device.h"

#include <system_error>

#include "lib/threads.h"

namespace QEL_multicast::details::device {

instance::instance(unsigned threads, int priority)
    : context_(std::make_unique<asio::io_context>()), work_(std::make_shared<work_type>(context_->get_executor())) {
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this, priority] {
                set_thread_priority(priority);
                set_thread_name("qel:io");
                // An error of the loop itself leaves as the standard system error.
                context_->run();
            });
        }
    } catch (...) {
        stop();
        throw;
    }
}

instance::~instance() {
    stop();
    // Destroying the context shuts its services down: sockets and acceptors
    // still open on it close, and pending handlers are destroyed unrun.
    context_.reset();
}

void instance::stop() {
    if (context_->stopped()) return;
    context_->stop();
    work_.reset();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

}  // namespace QEL_multicast::details::device
