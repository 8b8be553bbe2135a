// A stand-in for an external discovery server on 127.0.0.1 at a port the system picks.
//
// It records every NUL-terminated text its clients send and writes what the test
// queues. As a relay it also does what a real server does: a connection that sends
// "<query/>" becomes a listener and gets the complete list; a source document from any
// other connection is announced to the listeners with "add_source" (an address of
// 0.0.0.0 becomes the announcer's own), and withdrawn with "remove_source" when that
// connection closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "discovery/external_discovery_source.h"

namespace qel::test {

// One source as a server writes it.
inline std::string source_xml(const std::string& name, const std::string& address, int port,
                              const std::vector<std::string>& groups = {}) {
    QEL_tdns::source_description s;
    s.name = name;
    s.address = asio::ip::make_address(address);
    s.port = static_cast<std::uint16_t>(port);
    s.groups = groups;
    return QEL_tdns::source_to_xml(s);
}

class fake_discovery_server {
  public:
    struct received_text {
        // Counts accepted connections from 1.
        int connection;
        std::string text;
    };

    explicit fake_discovery_server(bool relay = false) : relay_(relay) {
        listen_on(0);
        worker_ = std::thread([this] { run(); });
    }
    ~fake_discovery_server() {
        stopping_ = true;
        worker_.join();
        std::lock_guard<std::mutex> guard(mutex_);
        close_all();
    }

    std::uint16_t port() const { return port_; }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

    // Waits until the state satisfies the test (called under the lock after every
    // event) or the time is up.
    template <class Predicate>
    bool wait(Predicate satisfied, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return satisfied(*this); });
    }

    // For wait predicates only (the lock is held there).
    int accepted() const { return accepted_; }
    int open_connections() const { return static_cast<int>(connections_.size()); }
    const std::vector<received_text>& texts() const { return texts_; }

    // Copies taken under the lock, for the test thread.
    std::vector<received_text> received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return texts_;
    }
    int accepted_count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return accepted_;
    }

    // Queues raw bytes to every open connection (or to listeners only).
    void send_to_all(const std::string& bytes, bool listeners_only = false) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (peer& p : connections_)
            if (!listeners_only || p.listener) p.out += bytes;
    }

    // Closes the listening socket and every connection, as a server that exits.
    void stop() {
        std::lock_guard<std::mutex> guard(mutex_);
        close_all();
    }
    // Listens again on the same port; false when the port is taken meanwhile.
    bool restart() {
        // A poll still running on the old socket keeps it listening for a moment.
        for (int attempt = 0; attempt < 200; ++attempt) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (listen_on(port_)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    struct peer {
        int fd = -1;
        int number = 0;
        std::uint32_t address = 0;  // network byte order
        std::string in;
        std::string out;
        bool listener = false;
        std::string announced;  // the source document as relayed, or empty
    };

    bool listen_on(std::uint16_t port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return false;
        }
        socklen_t length = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        return true;
    }

    void close_all() {
        if (listen_fd_ >= 0) {
            ::shutdown(listen_fd_, SHUT_RDWR);
            ::close(listen_fd_);
        }
        listen_fd_ = -1;
        for (peer& p : connections_) ::close(p.fd);
        connections_.clear();
        changed_.notify_all();
    }

    void run() {
        while (!stopping_) {
            std::vector<pollfd> waits;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (listen_fd_ >= 0) waits.push_back({listen_fd_, POLLIN, 0});
                for (const peer& p : connections_)
                    waits.push_back({p.fd, static_cast<short>(POLLIN | (p.out.empty() ? 0 : POLLOUT)), 0});
            }
            ::poll(waits.data(), waits.size(), 10);
            std::lock_guard<std::mutex> guard(mutex_);
            // Descriptors may have been closed by stop() meanwhile; act on what is open now.
            accept_new();
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (service(*it)) {
                    ++it;
                    continue;
                }
                ::close(it->fd);
                const std::string withdrawn = it->announced;
                it = connections_.erase(it);
                if (!withdrawn.empty()) to_listeners("<remove_source>" + withdrawn + "</remove_source>");
            }
            changed_.notify_all();
        }
    }

    void accept_new() {
        if (listen_fd_ < 0) return;
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK);
            if (fd < 0) return;
            peer p;
            p.fd = fd;
            p.number = ++accepted_;
            p.address = from.sin_addr.s_addr;
            connections_.push_back(std::move(p));
        }
    }

    // Reads and writes what is ready; false when the connection ended.
    bool service(peer& p) {
        char chunk[65536];
        bool ended = false;
        while (!ended) {
            const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            ended = n <= 0;
            if (n > 0) p.in.append(chunk, static_cast<std::size_t>(n));
        }
        for (std::size_t nul; (nul = p.in.find('\0')) != std::string::npos;) {
            const std::string text = p.in.substr(0, nul);
            p.in.erase(0, nul + 1);
            texts_.push_back({p.number, text});
            if (relay_) relay(p, text);
        }
        if (ended) return false;
        while (!p.out.empty()) {
            const ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            p.out.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }

    void relay(peer& p, const std::string& text) {
        if (text == "<query/>") {
            p.listener = true;
            std::string list = "<sources>";
            for (const peer& other : connections_) list += other.announced;
            p.out += list + "</sources>" + std::string(1, '\0');
            return;
        }
        QEL_tdns::source_description source = QEL_tdns::parse_source_text(text);
        if (source.name_empty()) return;
        if (source.address.is_unspecified()) source.address = asio::ip::address_v4(ntohl(p.address));
        p.announced = QEL_tdns::source_to_xml(source);
        to_listeners("<add_source>" + p.announced + "</add_source>");
    }

    void to_listeners(const std::string& message) {
        for (peer& other : connections_)
            if (other.listener) other.out += message + std::string(1, '\0');
    }

    const bool relay_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    int accepted_ = 0;
    std::list<peer> connections_;
    std::vector<received_text> texts_;
    std::thread worker_;
};

}  // namespace qel::test
