// Destroys the transport adapters of a control connection that ended, on a
// thread of its own ("qelr:close"), so that the reconnect thread goes on at
// once. Closing an adapter may wait on its peer: a QUIC stream ends gracefully
// and, when the sender vanished without a word, is cut only after the
// wrapper's close limit (seconds). A receiver that waited for that before its
// next pass would fail over, or reconnect, only that much later.
//
// Threads: close_later is called by "qelr:reconn" only; finish by the
// receiver's destructor once "qelr:reconn" has ended. The thread is started at
// the first hand-over and runs until finish.
// Ownership: the closer owns the adapters handed to it until they are gone.
// The adapters still deliver into their receiver while they close, so the
// receiver calls finish before it tears down what they deliver into.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recv/stream_adapter.h"

namespace qel::reference::recv {

class adapter_closer {
  public:
    using adapter_list = std::vector<std::unique_ptr<tcp_udp_stream>>;

    adapter_closer() = default;
    ~adapter_closer() { finish(); }
    adapter_closer(const adapter_closer&) = delete;
    adapter_closer& operator=(const adapter_closer&) = delete;

    // Takes the adapters and destroys them in the background, in order. When
    // no thread can be started they are destroyed on the caller's thread.
    void close_later(adapter_list adapters);
    // Returns once every adapter handed over is destroyed; the thread ends.
    void finish();

  private:
    void run();

    std::mutex lock_;
    std::condition_variable signal_;
    adapter_list waiting_;
    bool finishing_ = false;
    std::thread thread_;
};

}  // namespace qel::reference::recv
