// Destroys the transport adapters of a control connection that ended, on a
// thread of its own ("qelr:close"), so that the reconnect thread goes on at
// once. Closing an adapter may wait on its peer: a QUIC stream ends gracefully
// and, when the sender vanished without a word, is cut only after the
// wrapper's close limit (seconds). A receiver that waited for that before its
// next pass would fail over, or reconnect, only that much later.
//
// It also keeps the adapters of a stream the receiver turned off (or asked for
// anew) open a while before it destroys them: the sender may still be sending on
// them until it has read the request, and a transport that fails under a send
// costs the whole connection at the sender.
//
// Threads: close_later is called by "qelr:reconn" and by whoever changes the
// stream choices, under the receiver's locks (it only queues, and never
// destroys on the caller: a transport's thread may wait for those locks); finish by the
// receiver's destructor once "qelr:reconn" has ended. The thread is started at
// the first hand-over and runs until finish.
// It also ends the control connections of a receiver's links that it gave up while their sender
// still sends (a trial, an old main link): their writing side is shut, and their reader takes
// what is still on its way until the sender closes its side, so that neither end resets the
// connection under the other's writes; a sender that does not close in the linger is cut.
//
// Ownership: the closer owns the adapters and connections handed to it until they are gone.
// The adapters are muted when handed over: they deliver nothing more into their
// receiver (finish still runs before the receiver tears down their owner).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recv/native/tcp_udp_stream.h"

namespace qel::reference::recv {

class connection;

class adapter_closer {
  public:
    using adapter_list = std::vector<std::unique_ptr<tcp_udp_stream>>;

    adapter_closer() = default;
    ~adapter_closer() { finish(); }
    adapter_closer(const adapter_closer&) = delete;
    adapter_closer& operator=(const adapter_closer&) = delete;

    // Mutes the adapters, takes them and destroys them in the background once
    // `linger` has passed. When no thread can be started they are left muted in
    // `adapters`, for the caller to destroy once it holds no lock.
    void close_later(adapter_list& adapters, std::chrono::milliseconds linger = std::chrono::milliseconds(0));
    // Shuts the connection's writing side and destroys it once `linger` has passed. Without a
    // thread it is closed at once, on the caller.
    void close_later(std::unique_ptr<connection>& control, std::chrono::milliseconds linger);
    // Returns once every adapter handed over is destroyed, lingering or not; the thread ends.
    void finish();

  private:
    struct waiting_adapter {
        std::chrono::steady_clock::time_point due;
        std::unique_ptr<tcp_udp_stream> adapter;
        std::shared_ptr<connection> control;
    };
    // Starts the thread once (under lock_); false when it cannot be started.
    bool running_locked();
    void run();

    std::mutex lock_;
    std::condition_variable signal_;
    std::vector<waiting_adapter> waiting_;
    bool finishing_ = false;
    std::thread thread_;
};

}  // namespace qel::reference::recv
