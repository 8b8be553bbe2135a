// Raw-socket stand-ins for the far end of a multi-TCP transport.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qel::test::tcp {

// A plain blocking socket, closed with the object.
class raw_socket {
  public:
    raw_socket() = default;
    // Takes ownership of the descriptor. A negative one, as from a failed socket or accept call,
    // makes an invalid object.
    explicit raw_socket(int fd) : fd_(fd) {}
    // Leaves -1 behind so that one object alone closes the descriptor. Declaring the moves also
    // rules out copies.
    raw_socket(raw_socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Closes the descriptor held so far before taking the other. Without the self check, a
    // self-move would close the socket it is meant to keep.
    raw_socket& operator=(raw_socket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~raw_socket() { close(); }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Can be called repeatedly: the descriptor becomes -1, so the destructor does not close a
    // number the system may have reused.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool write_all(const void* bytes, std::size_t n) const {
        auto* p = static_cast<const std::uint8_t*>(bytes);
        while (n > 0) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error return instead of a SIGPIPE that would end the
            // test program.
            const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    bool write_all(const std::vector<std::uint8_t>& bytes) const { return write_all(bytes.data(), bytes.size()); }

    // Exactly n bytes within the time; false on end of stream, error or time-out.
    bool read_exact(void* bytes, std::size_t n, int timeout_ms = 5000) const {
        auto* p = static_cast<std::uint8_t*>(bytes);
        while (n > 0) {
            pollfd waiter{fd_, POLLIN, 0};
            // The time-out starts anew for each wait, so data that arrives in pieces can take
            // longer than timeout_ms in total.
            if (::poll(&waiter, 1, timeout_ms) <= 0) return false;
            const ssize_t k = ::recv(fd_, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }

    // True when the peer closed the connection (or reset it) within the time.
    bool closed_by_peer(int timeout_ms = 5000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::uint8_t scratch[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiter{fd_, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is checked regularly. poll ignores a
            // negative descriptor, so an invalid socket gives false once the time is up.
            if (::poll(&waiter, 1, 50) <= 0) continue;
            // Reads and discards pending data, since the end of the stream shows only after it.
            // Chunks a test still wants must be read before this call.
            const ssize_t k = ::recv(fd_, scratch, sizeof scratch, 0);
            if (k <= 0) return true;
        }
        return false;
    }

  private:
    int fd_ = -1;
};

// Port 0 asks the system to pick one when the address is used with bind.
inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns an invalid socket on failure. Success means that the kernel finished the handshake,
// which can be before the listening program accepts, so callers wait for the sender's connection
// count separately.
inline raw_socket connect_to(std::uint16_t port) {
    raw_socket s(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = loopback_address(port);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) s.close();
    return s;
}

// A listener on 127.0.0.1 at a port the system picks.
class raw_listener {
  public:
    raw_listener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in a = loopback_address(0);
        ::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::listen(socket_.fd(), 16);
        // The bind used port 0, so the port actually given has to be read back.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // Gives an invalid socket on time-out or error, so callers check valid().
    raw_socket accept(int timeout_ms = 5000) const {
        pollfd waiter{socket_.fd(), POLLIN, 0};
        if (::poll(&waiter, 1, timeout_ms) <= 0) return raw_socket();
        return raw_socket(::accept(socket_.fd(), nullptr, nullptr));
    }

  private:
    raw_socket socket_;
    std::uint16_t port_ = 0;
};

// The port at the remote end, or 0 if the socket is not connected, as the address then stays
// zeroed.
inline std::uint16_t peer_port(const raw_socket& s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// One chunk as the sender writes it.
inline std::vector<std::uint8_t> make_chunk(std::uint16_t sequence, std::uint8_t flags, const std::string& data,
                                            int length_override = -1) {
    // The override changes only the length field, not the bytes that follow, so a test can send a
    // header that disagrees with its data. Any value from 0 up counts; with the default, "abc"
    // gives 9.
    const std::size_t length = length_override >= 0 ? static_cast<std::size_t>(length_override) : data.size() + 6;
    std::vector<std::uint8_t> chunk(6 + data.size());
    // Low byte first, the layout that the length and sequence fields share: 16384 becomes 0x00
    // 0x40.
    chunk[0] = static_cast<std::uint8_t>(length & 0xff);
    chunk[1] = static_cast<std::uint8_t>(length >> 8);
    chunk[2] = static_cast<std::uint8_t>(sequence & 0xff);
    chunk[3] = static_cast<std::uint8_t>(sequence >> 8);
    chunk[4] = 0;
    chunk[5] = flags;
    if (!data.empty()) std::memcpy(chunk.data() + 6, data.data(), data.size());
    return chunk;
}

}  // namespace qel::test::tcp
