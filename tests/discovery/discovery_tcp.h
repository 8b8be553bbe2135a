// Plain-socket ends for the discovery server and client tests: a listener that plays
// the server for a client under test, and a reader that plays a client for the server.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

inline int tcp_listen(std::uint16_t port, const char* address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// The accepted descriptor, or -1 when nobody came within the time.
inline int tcp_accept(int listener, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline int tcp_connect(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads NUL-ended documents from a connection to a discovery server.
class document_reader {
  public:
    explicit document_reader(int fd) : fd_(fd) {}
    ~document_reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    document_reader(const document_reader&) = delete;
    document_reader& operator=(const document_reader&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The next document with its NUL; empty when none came within the time or the
    // server closed the connection (closed() then tells).
    std::string next(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto end = pending_.find('\0');
            if (end != std::string::npos) {
                std::string document = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                return document;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (closed_ || left.count() <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Whether the server ends the connection within the time (documents before the end
    // are skipped).
    bool closes_within(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) {
            pending_.clear();
            next(std::chrono::milliseconds(100));
        }
        return closed_;
    }
    bool closed() const { return closed_; }

  private:
    int fd_;
    std::string pending_;
    bool closed_ = false;
};

}  // namespace qel::test
