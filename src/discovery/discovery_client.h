// The reader of another machine's discovery server (TCP 5960): one connection per
// configured server, holding the sources of the last document it received.
//
// Threading and ownership: every client of the process runs on one shared io context
// with two worker threads ("qel:disc"); it is created by the first client and ends with
// the last. A completion that throws costs its client the connection (dropped and
// reconnected as after a loss), never a worker or the process. A client has at most
// one asynchronous operation in flight (connect, read or reconnection wait), so its
// completions never overlap; each runs under the client's state mutex. The owner's threads call sources() (source mutex only) and stop(). The
// listener's update() is called from a completion, with the state mutex held but never
// the source mutex, and never after stop() has returned. The client never writes to
// the server.
//
// Loss handling: a failed connect, a closed or broken connection, or one message
// larger than max_message empties the list at once (telling the listener) and
// reconnects after 500, 500, 1000, 5000 ms, then every 10000 ms until a connect
// succeeds; while the machine refuses the connection (it is there, and its sending
// process stopped), every 1000 ms after the first two.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "discovery/source_record.h"
#include "lib/net_address.h"
#include "lib/owned_mutex.h"
#include "network/tcp/nul_framer.h"

class config_store;

namespace qel::reference::mdns {

// Counts a client's asynchronous operations in flight so that stopping can wait until
// every completion already queued has run to its end.
class pending_latch {
  public:
    void add();
    void done();
    // 0: wait until the count is 0 and answer true. Otherwise wait until it is 0 or ms
    // have passed (one deadline on the steady clock); true when it is 0.
    bool wait(std::int64_t ms);

    // Calls done() when it ends.
    class guard {
      public:
        explicit guard(pending_latch& latch) : latch_(latch) {}
        ~guard() { latch_.done(); }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

      private:
        pending_latch& latch_;
    };

  private:
    int count_ = 0;
    std::mutex mutex_;
    std::condition_variable zero_;
};

// The document stream's framing: messages each ended by one NUL byte.
using discovery_message_framer = qel::reference::nul_framer;

// The sources of one document from the server at server_ipv4 (network byte order):
// every usable service, filtered by the groups when group_filter is on, in source
// order, each at the server's address. Nullopt when the text is not a document (the
// last good list then stays).
std::optional<std::vector<source_record>> discovery_client_records(const char* text, std::size_t length,
                                                                   std::uint32_t server_ipv4, bool group_filter,
                                                                   const std::vector<std::string>& groups);

class discovery_client {
  public:
    using delay = std::chrono::milliseconds;
    // Waits before reconnection attempt n (counted since the last successful connect),
    // the last repeated for every further attempt.
    static constexpr std::array<delay, 5> reconnect_delays{delay(500), delay(500), delay(1000), delay(5000),
                                                           delay(10000)};
    // The last attempt count a refused connect reaches: a machine that refuses is there,
    // and the sending process it lost (one killed and started again, above all) may be
    // back at any moment, when the receivers that look its sources up by name wait on
    // this list. A try costs a packet each way. A machine that does not answer at all
    // is asked less and less often.
    static constexpr unsigned refused_attempts_limit = 2;
    static delay reconnect_delay(unsigned attempts);
    // A message (the bytes before one NUL) longer than this counts as a lost connection.
    static constexpr std::size_t max_message = 4u << 20;
    static constexpr std::uint16_t default_port = 5960;

    // Maps an attempt count to the wait before it; reconnect_delay unless a test
    // shortens the waits.
    using delay_policy = std::function<delay(unsigned attempts)>;

    // One client per server named in text (or, when it is empty, in the store's
    // "qel.networks.ips"): comma-separated "host[:port]" pieces, blanks trimmed, empty
    // pieces skipped; a piece that does not give a specified address and a port is
    // skipped. Host names are resolved here, on the calling thread. Text order.
    static std::vector<std::unique_ptr<discovery_client>> create_all(i_discovery_update* listener,
                                                                     const config_store* store, std::string_view text,
                                                                     bool group_filter,
                                                                     const std::vector<std::string>& groups);
    // Stops and frees every client, in order, and empties the list.
    static void destroy_all(std::vector<std::unique_ptr<discovery_client>>& clients);

    // Starts connecting at once. listener may be null.
    discovery_client(i_discovery_update* listener, const socket_address& server, bool group_filter,
                     std::vector<std::string> groups, delay_policy delays = {});
    discovery_client(i_discovery_update* listener, const asio::ip::address& address, std::uint16_t port,
                     bool group_filter, std::vector<std::string> groups, delay_policy delays = {});
    // stop().
    ~discovery_client();
    discovery_client(const discovery_client&) = delete;
    discovery_client& operator=(const discovery_client&) = delete;

    // Appends copies of the records of the last document, in source order.
    void sources(std::vector<source_record>& out) const;
    // Closes the connection and waits for every queued completion; no update() after it
    // returns. Idempotent. Never call it from the listener's update().
    void stop();

    const asio::ip::tcp::endpoint& server() const { return server_; }

  private:
    class io_service;
    static std::shared_ptr<io_service> shared_io_service();

    void connect();
    void on_connect(const std::error_code& error);
    void start_read();
    void on_read(const std::error_code& error, std::size_t count);
    void parse_message(const char* text, std::size_t length);
    void connection_closed();
    // Runs one completion step; a throw is logged and taken as a lost connection.
    template <typename Step>
    void run_step(Step&& step);
    void step_failed();
    void schedule_reconnection();
    void on_timer(const std::error_code& error);

    const std::shared_ptr<io_service> io_;
    i_discovery_update* const listener_;
    const asio::ip::tcp::endpoint server_;
    const std::vector<std::string> groups_;
    const bool group_filter_;
    const delay_policy delays_;
    pending_latch pending_;

    qel::lib::owned_mutex state_mutex_;
    bool stop_ = false;
    std::optional<asio::ip::tcp::socket> socket_;
    unsigned attempts_ = 0;
    asio::steady_timer timer_;
    bool timer_pending_ = false;
    discovery_message_framer framer_{max_message};

    mutable std::mutex source_mutex_;
    std::vector<source_record> sources_;
};

}  // namespace qel::reference::mdns
