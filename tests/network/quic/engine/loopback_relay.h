// A UDP relay on 127.0.0.1 between one client and a server, for tests that need a path which
// holds back, reorders or swallows datagrams. The client's datagrams go on to the server from the
// relay's own socket and the server's come back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::test::quic {

class loopback_relay {
  public:
    // Sends one datagram on to the server.
    using forward_fn = std::function<void(const std::uint8_t* data, std::size_t size)>;
    // Decides, on the relay's thread, what becomes of each datagram from the client; without
    // one every datagram is forwarded as it came.
    using client_hook = std::function<void(const std::uint8_t* data, std::size_t size, const forward_fn& forward)>;

    explicit loopback_relay(std::uint16_t server_port, client_hook hook = {})
        : front_(bound_socket()), back_(bound_socket()), hook_(std::move(hook)) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(server_port);
        ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        thread_ = std::thread([this] { run(); });
    }
    ~loopback_relay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    loopback_relay(const loopback_relay&) = delete;
    loopback_relay& operator=(const loopback_relay&) = delete;

    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // From now on nothing passes either way, as on a path to a peer that is gone, while the
    // sockets stay open (so that the system sends no port-unreachable of its own).
    void silence() { silent_ = true; }
    // Everything passes again, as when a link that went down comes back.
    void lift_silence() { silent_ = false; }
    // When each datagram of the client's that a silence swallowed came.
    std::vector<std::chrono::steady_clock::time_point> swallowed() {
        std::lock_guard lock(swallowed_mutex_);
        return swallowed_;
    }

  private:
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }

    void run() {
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in client{};
        socklen_t client_len = 0;
        const forward_fn forward = [this](const std::uint8_t* data, std::size_t size) {
            ::send(back_, data, size, 0);
        };
        // Bounded by the owner: the loop ends within one poll after stop.
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                const ssize_t n =
                    ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n > 0 && silent_) {
                    std::lock_guard lock(swallowed_mutex_);
                    swallowed_.push_back(std::chrono::steady_clock::now());
                } else if (n > 0) {
                    client = from;
                    client_len = from_len;
                    if (hook_)
                        hook_(buffer.data(), static_cast<std::size_t>(n), forward);
                    else
                        forward(buffer.data(), static_cast<std::size_t>(n));
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
                if (n > 0 && client_len && !silent_)
                    ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&client), client_len);
            }
        }
    }

    int front_;
    int back_;
    client_hook hook_;
    std::atomic<bool> silent_{false};
    std::mutex swallowed_mutex_;
    std::vector<std::chrono::steady_clock::time_point> swallowed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qel::test::quic
