// The two clients of an external discovery server: one announces a local source, the
// other keeps the server's current list of sources.
//
// Both live on a connection that reconnects by itself and says its piece again after
// every connect, so a server that restarts learns of an announced source again and
// sends a listing client its list again.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/ip/tcp.hpp>

#include "discovery/external_discovery_connection.h"
#include "discovery/external_discovery_source.h"
#include "lib/owned_mutex.h"

namespace QEL_tdns::client {

// Announces one source for as long as it lives; the server learns of the end only by
// the closed connection. Whatever the server answers is read and dropped.
class advertise {
  public:
    // Returns at once; connecting and sending happen on the connection's thread. When
    // that thread cannot be started there is no connection and nothing is announced.
    advertise(const asio::ip::tcp::endpoint& server, const source_description& source, retry_delays delays = {});
    ~advertise();

    advertise(const advertise&) = delete;
    advertise& operator=(const advertise&) = delete;

    // The connection's busy flag; true when there is no connection.
    bool state_flag() const;
    const source_description& source() const { return source_; }
    // IPv4 0.0.0.0 port 0 when there is no connection.
    asio::ip::tcp::endpoint endpoint() const;

  private:
    std::unique_ptr<connection> connection_;
    source_description source_;
};

// The list of sources one server holds, as its messages built it. The list survives
// reconnects and is replaced only by the server's next complete list.
//
// Lock order: a caller may hold its own locks while it takes this one (lock() or
// get_sources); the connection's thread never holds this one while it runs the change
// callback, so the callback may take the caller's locks.
class query {
  public:
    // Runs on the connection's thread after every applied message, outside the lock.
    using change_callback = std::function<void()>;
    // wait() without a time limit.
    static constexpr std::uint32_t wait_forever = 0xFFFFFFFFu;

    // Returns at once; the list starts empty. Without a connection thread the list
    // stays empty.
    query(const asio::ip::tcp::endpoint& server, change_callback on_change, retry_delays delays = {});
    // Closes the connection first, so no message is applied once this returns.
    ~query();

    query(const query&) = delete;
    query& operator=(const query&) = delete;

    // The connection's handler: applies one message of the server. A message that is
    // no document, or holds an unreadable source, changes nothing and tells nobody; any
    // other message (an unknown root included) counts as one change.
    void on_message(const char* text, std::size_t length);

    // While the lock is held the list may be read through sources(). The pair makes a
    // query usable with std::lock_guard.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    const source_list& sources() const {
        assert(mutex_.held() && "messages replace the list under the lock");
        return sources_;
    }

    // A copy of the list, and the change count read with it.
    std::uint64_t get_sources(source_list& out);
    // Waits until the change count exceeds counter or the time is up, and returns the
    // count. The time is measured once from the call, on the steady clock, so wake-ups
    // that bring nothing do not extend it.
    std::uint64_t wait(std::uint64_t counter, std::uint32_t timeout_ms);

    // The connection's busy flag; true when there is no connection.
    bool state_flag() const;
    // IPv4 0.0.0.0 port 0 when there is no connection.
    asio::ip::tcp::endpoint endpoint() const;

  private:
    qel::lib::owned_mutex mutex_;
    // Only wait() waits on it, an application's call that blocks anyway: the general form
    // the owned mutex needs costs nothing that matters there.
    std::condition_variable_any changed_;
    // Grows by one for every applied message; never goes back.
    std::uint64_t counter_ = 0;
    source_list sources_;
    const change_callback on_change_;
    // Made last and closed first: its thread calls on_message.
    std::unique_ptr<connection> connection_;
};

}  // namespace QEL_tdns::client
