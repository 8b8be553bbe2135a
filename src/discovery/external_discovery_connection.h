// One TCP connection to an external discovery server that keeps itself up.
//
// After every connect the connection sends its one text with its NUL, then hands every
// NUL-terminated text the server sends to its handler. A lost connection is retried
// after a pause, without end and without telling anyone: a listing client simply keeps
// the last list it had while the server is away.
//
// Threading: everything after construction runs on the connection's own "qel:io"
// thread, one handler at a time, so the fields need no lock. The text handler runs
// there too; it must not destroy the connection. A handler step that throws is logged
// and costs the connection (retried as after a loss), not the thread.
#pragma once

// Standard headers first: the address library decides how it allocates from what they
// define, and every unit must decide alike.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "network/io_device.h"
#include "network/tcp/nul_framer.h"

namespace QEL_tdns {

// How long a connection waits before it connects again. The defaults are what servers
// expect; tests shorten them.
struct retry_delays {
    std::chrono::milliseconds after_loss{30000};
    std::chrono::milliseconds after_failed_connect{60000};
};

class connection {
  public:
    // Receives one text without its NUL; text[length] is the NUL. Runs on the
    // connection's thread; what it throws is dropped with the text.
    using text_handler = std::function<void(const char* text, std::size_t length)>;

    // Bytes of one text the connection holds while waiting for its NUL. A server that
    // sends more has lost its way: the connection is dropped and retried like a loss.
    static constexpr std::size_t max_text_bytes = std::size_t{4} << 20;

    // Returns at once; the first connect is already under way. Throws the standard
    // system error when the connection's thread cannot be started.
    connection(const asio::ip::tcp::endpoint& server, std::string text, text_handler handler, retry_delays delays = {});
    // Joins the thread first, so no handler runs once this returns. Never call it from
    // the text handler.
    ~connection();

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    const asio::ip::tcp::endpoint& endpoint() const { return server_; }
    // True while the constructor runs, false once the first connect is under way.
    bool state_flag() const { return busy_.load(std::memory_order_acquire); }

  private:
    // Each read asks for this much.
    static constexpr std::size_t read_size = 1024;

    void connect();
    void on_connect(std::uint64_t generation, const std::error_code& error);
    void start_read(std::uint64_t generation);
    void on_read(std::uint64_t generation, const std::error_code& error, std::size_t received);
    void retry_after(std::chrono::milliseconds delay);
    void drop_socket();
    // Runs one handler's step; a throw is logged and taken as a lost connection.
    template <typename Step>
    void run_step(Step&& step);

    QEL_multicast::details::device::instance device_;
    std::atomic<bool> busy_{true};
    asio::ip::tcp::socket socket_;
    asio::steady_timer retry_timer_;
    const asio::ip::tcp::endpoint server_;
    // Bytes received and not yet delivered.
    qel::reference::nul_framer framer_{max_text_bytes};
    // The text with its NUL.
    const std::string text_;
    const text_handler handler_;
    const retry_delays delays_;
    // Bumped for every socket, so completions of an earlier socket are ignored.
    std::uint64_t generation_ = 0;
};

}  // namespace QEL_tdns
