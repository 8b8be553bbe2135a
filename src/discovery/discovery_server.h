// The discovery server of a sending process (TCP 5960): pushes the list of the sources
// sending from this machine to every client that connects, again after every change,
// so that receivers on other machines find them without mDNS.
//
// Threading and ownership: one server per process (get()), shared by every sender and
// ended with the last. It runs an accept thread ("disc:accept"), a find thread
// ("disc:find") that builds one document per change, and two threads per connection
// ("disc:send", "disc:recv"). Finished connections are joined and freed by the accept
// thread and by the destructor, never detached. A document is printed once and shared,
// unchanged, by every connection's queue; a slow client delays only itself.
//
// Locks: the registry mutex is never held while calling the finder. The document and
// connection mutexes are taken together; a connection's queue mutex inside them; its
// socket mutex alone.
//
// Bounds against a hostile network: at most max_connections clients at once (extra
// ones are closed at accept), and at most max_queued unsent documents per connection
// (the oldest are dropped: each document is the whole list, so nothing is lost).
// Bytes sent by a client are read and thrown away.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/source_record.h"
#include "lib/context.h"
#include "lib/owned_mutex.h"
#include "network/tcp/accept_loop.h"

namespace qel::reference::mdns {

// What the server needs of the finder that tells it about the other senders of this
// machine: its change signal and its local sources.
class discovery_server_finder {
  public:
    virtual ~discovery_server_finder() = default;
    virtual void changed() = 0;
    // True when a change was signalled (the signal is consumed); INT64_MAX waits forever.
    virtual bool wait_for_change(std::int64_t ms) = 0;
    virtual std::vector<source_record> current_sources() = 0;
};

class discovery_server {
  public:
    static constexpr std::uint16_t default_port = 5960;

    struct options {
        // 0 takes a port from the system (tests); see bound_port().
        std::uint16_t port = default_port;
        // Null: the server's own change signal and no local sources beyond the registry.
        std::function<std::unique_ptr<discovery_server_finder>()> make_finder;
        std::size_t max_connections = 256;
        std::size_t max_queued = 64;
        // The accept call (accept4's form); tests inject failures through it.
        std::function<int(int, sockaddr*, socklen_t*, int)> accept;
    };

    // The live server of the process, or a new one on port 5960. Never null.
    static std::shared_ptr<discovery_server> get();

    explicit discovery_server(options settings);
    // Stops accepting, closes every connection and joins every thread.
    ~discovery_server();
    discovery_server(const discovery_server&) = delete;
    discovery_server& operator=(const discovery_server&) = delete;

    // The port announced to receivers: the configured one, also when nothing could be
    // bound (or the system's choice when configured as 0).
    int port() const;
    // The port actually listened on; 0 when the server could not listen.
    std::uint16_t bound_port() const { return bound_port_; }

    // Ids 0, 1, 2, ... for the server's life, never reused.
    int add_service(const std::string& name, std::uint16_t port, std::vector<std::string> groups, bool routing,
                    bool routing_server);
    void remove_service(int id);

    // Connections whose threads still run (diagnostics and tests).
    std::size_t connection_count() const;

  private:
    class connection;
    using shared_text = std::shared_ptr<const std::string>;

    // Takes one accepted client, on the accept thread.
    void accept(int fd);
    void find_loop();
    std::string build_document();
    void set_client_options(int fd);
    // Joins and frees the connections whose threads have both ended.
    void reap_finished();

    const qellib_init init_;
    const options settings_;
    std::atomic<bool> stop_{false};
    std::uint16_t bound_port_ = 0;

    // Owns the listening socket.
    tcp::accept_loop acceptor_;

    mutable qel::lib::owned_mutex connection_mutex_;
    // Waited on only by the destructor, so the general form the owned mutex needs costs nothing.
    std::condition_variable_any connection_condition_;
    std::list<std::unique_ptr<connection>> connections_;

    std::mutex registry_mutex_;
    std::map<int, source_record> registry_;
    int next_id_ = 0;

    std::unique_ptr<discovery_server_finder> finder_;
    std::thread find_thread_;

    std::mutex document_mutex_;
    shared_text document_;
};

}  // namespace qel::reference::mdns
