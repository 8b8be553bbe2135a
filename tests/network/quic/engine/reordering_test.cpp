// A path that delivers a datagram behind hundreds of later ones, as a router with several queues
// or a relay under load does: the connection lives on and every byte arrives once, in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/engine_fixture.h"

namespace {

using namespace qel::test::quic;

int loopback_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A UDP relay on 127.0.0.1 between one client and a server. The client's datagrams go on to the
// server from the relay's own socket and the server's come back. From the client's side, after
// every `gap` short-header datagrams one is held until `behind` later ones have passed it.
class reordering_relay {
  public:
    reordering_relay(uint16_t server_port, unsigned gap, unsigned behind)
        : front_(loopback_socket()), back_(loopback_socket()), gap_(gap), behind_(behind) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(server_port);
        connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        thread_ = std::thread([this] { run(); });
    }
    ~reordering_relay() {
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }
    uint16_t port() const { return port_of(front_); }
    unsigned delivered_late() const { return late_.load(); }

  private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        std::vector<uint8_t> held;
        sockaddr_in client{};
        socklen_t client_len = 0;
        unsigned since = 0;  // short-header datagrams passed since the last one held or released
        // Bounded by the owner: the loop ends within one poll after stop.
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                const ssize_t n =
                    recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n > 0) {
                    client = from;
                    client_len = from_len;
                    const bool short_header = (buffer[0] & 0x80) == 0;
                    if (short_header && held.empty() && ++since >= gap_) {
                        held.assign(buffer.begin(), buffer.begin() + n);
                        since = 0;
                    } else {
                        send(back_, buffer.data(), static_cast<size_t>(n), 0);
                        if (short_header && !held.empty() && ++since >= behind_) {
                            send(back_, held.data(), held.size(), 0);
                            held.clear();
                            since = 0;
                            late_++;
                        }
                    }
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = recv(back_, buffer.data(), buffer.size(), 0);
                if (n > 0 && client_len)
                    sendto(front_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                           client_len);
            }
        }
    }

    int front_;
    int back_;
    unsigned gap_;
    unsigned behind_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> late_{0};
    std::thread thread_;
};

// Small sends, each waited for, keep few packets unacknowledged, so a sender may truncate packet
// numbers to one byte; each late datagram then arrives behind 200 later ones, more than half of
// such a window.
TEST(QuicEngine, DatagramsFarBehindTheirSuccessorsKeepTheConnection) {
    engine_pair pair;
    pair.listen();
    reordering_relay relay(pair.port(), 100, 200);
    connection_log& client = pair.connect(relay.port());
    ASSERT_TRUE(client.wait([&] { return client.connected; }));
    connection_log* server = pair.wait_accepted();
    ASSERT_TRUE(server);

    constexpr uint64_t total = 4ull << 20;
    stream_log up;
    eng::stream* s = engine_pair::open_stream(client, up);
    const bool sent = send_pattern(s, up, total, 16 * 1024, 1);
    bool arrived = false;
    if (sent && server->wait([&] { return !server->peer_streams.empty(); })) {
        stream_log& at_server = *server->peer_streams.front();
        arrived = at_server.wait([&] { return at_server.received == total && at_server.peer_send_shutdown; }, 20000);
        EXPECT_EQ(at_server.mismatches, 0u);
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(arrived);
    {
        std::lock_guard lock(client.m);
        EXPECT_FALSE(client.transport_shutdown) << "status " << client.transport_status;
    }
    {
        std::lock_guard lock(server->m);
        EXPECT_FALSE(server->transport_shutdown) << "status " << server->transport_status;
    }
    // The path did what it is here for.
    EXPECT_GE(relay.delivered_late(), 5u);
    eng::stream_close(s);
}

}  // namespace
