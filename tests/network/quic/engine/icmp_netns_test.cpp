// ICMP messages forged by a stranger off the path, quoting a client connection's addresses: the
// system hands them to the connected socket, whatever their source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/engine_fixture.h"
#include "network/quic/engine/loopback_relay.h"
#include "support/netns_child.h"

namespace {

using namespace qel::test::quic;
using qel::test::run_commands;
using qel::test::run_in_netns;

uint16_t internet_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
    if (length & 1) sum += uint32_t{data[length - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends, from 192.0.2.66 (an address nobody on the path has), an ICMP port-unreachable for a UDP
// datagram from 127.0.0.1:`from_port` to 127.0.0.1:`to_port`. Empty text on success.
std::string forge_port_unreachable(uint16_t from_port, uint16_t to_port) {
    std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(icmphdr) + sizeof(iphdr) + sizeof(udphdr));
    auto* outer = reinterpret_cast<iphdr*>(packet.data());
    auto* icmp = reinterpret_cast<icmphdr*>(packet.data() + sizeof(iphdr));
    auto* quoted = reinterpret_cast<iphdr*>(packet.data() + sizeof(iphdr) + sizeof(icmphdr));
    auto* quoted_udp = reinterpret_cast<udphdr*>(packet.data() + 2 * sizeof(iphdr) + sizeof(icmphdr));
    outer->version = 4;
    outer->ihl = 5;
    outer->ttl = 64;
    outer->protocol = IPPROTO_ICMP;
    outer->tot_len = htons(static_cast<uint16_t>(packet.size()));
    outer->saddr = inet_addr("192.0.2.66");
    outer->daddr = htonl(INADDR_LOOPBACK);
    icmp->type = ICMP_DEST_UNREACH;
    icmp->code = ICMP_PORT_UNREACH;
    quoted->version = 4;
    quoted->ihl = 5;
    quoted->ttl = 64;
    quoted->protocol = IPPROTO_UDP;
    quoted->tot_len = htons(1280);
    quoted->saddr = htonl(INADDR_LOOPBACK);
    quoted->daddr = htonl(INADDR_LOOPBACK);
    quoted->check = htons(internet_checksum(reinterpret_cast<uint8_t*>(quoted), sizeof(iphdr)));
    quoted_udp->source = htons(from_port);
    quoted_udp->dest = htons(to_port);
    quoted_udp->len = htons(1260);
    const size_t icmp_length = packet.size() - sizeof(iphdr);
    icmp->checksum = htons(internet_checksum(reinterpret_cast<uint8_t*>(icmp), icmp_length));

    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return "raw socket refused";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t n = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return n == static_cast<ssize_t>(packet.size()) ? "" : "forged message not sent";
}

uint16_t local_port(connection_log& c) {
    eng::address local{};
    return eng::connection_get_local_address(c.handle, &local) == 0 ? ntohs(local.port_be) : 0;
}

int status_at_end(connection_log& c) {
    std::lock_guard lock(c.m);
    return c.transport_shutdown ? c.transport_status : 0;
}

// Before the handshake completes the message is believed: the connection fails at once rather
// than after its handshake time-out (the forged source shows the message is really taken).
// After it, messages change nothing, whether they come while the connection is quiet or while
// data is outstanding: every stream goes on moving every byte.
TEST(QuicEngineNetns, ForgedPortUnreachableEndsOnlyAHandshake) {
    QEL_SKIP_WITHOUT_NETNS();
    const ::testing::AssertionResult result = run_in_netns([]() -> std::string {
        std::string failure = run_commands({"ip link set lo up"});
        if (!failure.empty()) return failure;
        engine_pair pair;
        pair.listen();

        // A peer that never answers: without the message the handshake would take its 10 s.
        const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const timeval patience{30, 0};
        setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        socklen_t len = sizeof a;
        getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
        connection_log& handshaking = pair.connect(ntohs(a.sin_port));
        // Its first datagram is there once the worker has sent it.
        char first[2048];
        if (recv(silent, first, sizeof first, 0) <= 0) return "no first datagram";
        failure = forge_port_unreachable(local_port(handshaking), ntohs(a.sin_port));
        if (!failure.empty()) return failure;
        QEL_CHILD_CHECK(handshaking.wait([&] { return handshaking.shutdown_complete; }, 30000));
        QEL_CHILD_CHECK(status_at_end(handshaking) == eng::status_connection_refused);
        close(silent);

        auto [client, server] = pair.connected();
        QEL_CHILD_CHECK(client && server);
        // Each message, then a stream that must deliver every byte.
        std::deque<stream_log> ups;
        for (size_t round = 0; round < 3; ++round) {
            failure = forge_port_unreachable(local_port(*client), pair.port());
            if (!failure.empty()) return failure;
            constexpr uint64_t bytes = 256 * 1024;
            stream_log& up = ups.emplace_back();
            eng::stream* s = engine_pair::open_stream(*client, up);
            const bool sent = send_pattern(s, up, bytes, bytes, 1);
            eng::stream_close(s);
            if (!sent) return "a stream failed after message " + std::to_string(round + 1);
            QEL_CHILD_CHECK(server->wait([&] { return server->peer_streams.size() > round; }));
            stream_log& at_server = *server->peer_streams[round];
            QEL_CHILD_CHECK(at_server.wait([&] { return at_server.received == bytes && at_server.peer_send_shutdown; }));
            QEL_CHILD_CHECK(at_server.mismatches == 0);
        }

        // Messages while data is outstanding: the peer's acknowledgements prove them wrong.
        constexpr uint64_t big = 16ull << 20;
        stream_log& up = ups.emplace_back();
        eng::stream* s = engine_pair::open_stream(*client, up);
        std::atomic<bool> done{false};
        std::atomic<int> forged{0};
        std::thread forger([&] {
            for (int i = 0; i < 100 && !done; ++i) {
                if (forge_port_unreachable(local_port(*client), pair.port()).empty()) forged++;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const bool sent = send_pattern(s, up, big, 256 * 1024, 4);
        done = true;
        forger.join();
        eng::stream_close(s);
        QEL_CHILD_CHECK(forged > 0);
        QEL_CHILD_CHECK(sent);
        QEL_CHILD_CHECK(server->wait([&] { return server->peer_streams.size() > 3; }));
        stream_log& at_server = *server->peer_streams[3];
        QEL_CHILD_CHECK(at_server.wait([&] { return at_server.received == big && at_server.peer_send_shutdown; }));
        QEL_CHILD_CHECK(at_server.mismatches == 0);
        QEL_CHILD_CHECK(status_at_end(*client) == 0);
        return "";
    });
    EXPECT_TRUE(result);
}

// An established connection whose peer has really gone: with data outstanding, a port-unreachable
// report ends it within a few probe time-outs (connection refused), long before its idle time-out
// (set to five minutes here, so the wait below can only end by the report).
TEST(QuicEngineNetns, PortUnreachableEndsAConnectionWhosePeerWentSilentWithDataOutstanding) {
    QEL_SKIP_WITHOUT_NETNS();
    const ::testing::AssertionResult result = run_in_netns([]() -> std::string {
        std::string failure = run_commands({"ip link set lo up"});
        if (!failure.empty()) return failure;
        eng::settings patient{};
        patient.idle_timeout_ms = 300000;
        engine_pair pair(patient, patient);
        pair.listen();
        loopback_relay relay(pair.port());
        connection_log& client = pair.connect(relay.port());
        QEL_CHILD_CHECK(client.wait([&] { return client.connected; }, 20000));

        relay.silence();
        stream_log up;
        eng::stream* s = engine_pair::open_stream(client, up);
        std::vector<uint8_t> bytes(256 * 1024, 0x5a);
        eng::buffer buffer{static_cast<uint32_t>(bytes.size()), bytes.data()};
        QEL_CHILD_CHECK(!eng::status_failed(eng::stream_send(s, &buffer, 1, 0, nullptr)));
        // The report comes once the bytes are on their way and unacknowledged.
        bool outstanding = false;
        for (int i = 0; i < 2000 && !outstanding; ++i) {
            eng::connection_statistics stats{};
            outstanding = eng::connection_get_statistics(client.handle, &stats) == 0 && stats.bytes_in_flight > 0;
            if (!outstanding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        QEL_CHILD_CHECK(outstanding);
        failure = forge_port_unreachable(local_port(client), relay.port());
        if (!failure.empty()) return failure;
        QEL_CHILD_CHECK(client.wait([&] { return client.shutdown_complete; }, 60000));
        QEL_CHILD_CHECK(status_at_end(client) == eng::status_connection_refused);
        // The send ended with the connection, and the sender's buffer with it.
        QEL_CHILD_CHECK(up.wait([&] { return up.completed + up.cancelled == 1; }));
        eng::stream_close(s);
        return "";
    });
    EXPECT_TRUE(result);
}

}  // namespace
