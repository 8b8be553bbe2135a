// An Asio io context with its own worker threads, one per network object.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace QEL_multicast::details::device {

// Every transport object holds one of these as its first member and builds its
// sockets, acceptors and timers on `io_context()`, so that its completion
// handlers run on these workers and nowhere else. Owners call `stop()` first in
// their destructors, before they free what the handlers use.
//
// A handler that throws does not end its worker: the exception is logged once
// at error level, `on_handler_failure` (when given) runs on that worker, and
// the worker goes back to serving the other handlers until `stop()`. What the
// failed handler was doing is lost (a read it would have re-armed stays
// unarmed), so an owner whose work hangs on one long-lived handler passes a
// callback that takes its own failure path. The callback must not call
// `stop()` (it runs on a worker) and must not throw.
class instance {
  public:
    // Starts `threads` workers named "qel:io" at `priority` (-100 to 100).
    // Throws the standard system error when a worker cannot be started; the
    // workers already running are stopped and joined first.
    instance(unsigned threads, int priority, std::function<void()> on_handler_failure = {});
    ~instance();

    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    asio::io_context& io_context() { return *context_; }

    // Stops the event loop and joins the workers; returns at once when the loop
    // is already stopped. Never call it from one of this instance's workers.
    void stop();

  private:
    void serve(int priority);

    using work_type = asio::executor_work_guard<asio::io_context::executor_type>;

    std::unique_ptr<asio::io_context> context_;
    std::shared_ptr<work_type> work_;
    std::vector<std::thread> workers_;
    std::function<void()> on_handler_failure_;
};

}  // namespace QEL_multicast::details::device
