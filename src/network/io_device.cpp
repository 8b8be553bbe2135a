#include "network/io_device.h"

#include <system_error>
#include <utility>

#include "lib/threads.h"

namespace QEL_multicast::details::device {

namespace {
constexpr const char* worker_name = "qel:io";
}  // namespace

instance::instance(unsigned threads, int priority, std::function<void()> on_handler_failure)
    : context_(std::make_unique<asio::io_context>()),
      work_(std::make_shared<work_type>(context_->get_executor())),
      on_handler_failure_(std::move(on_handler_failure)) {
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            workers_.push_back(qel::lib::start_thread(worker_name, [this, priority] { serve(priority); }));
    } catch (...) {
        stop();
        throw;
    }
}

// A throw from a handler leaves run() on this worker only; asio allows run()
// to be called again without a restart, and the work guard keeps it from
// returning until stop(). The other workers serve on meanwhile.
void instance::serve(int priority) {
    set_thread_priority(priority);
    while (!qel::lib::run_guarded(
        worker_name, [this] { context_->run(); }, on_handler_failure_)) {
        if (context_->stopped()) return;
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
