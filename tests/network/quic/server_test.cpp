/*
 * Checks how the server picks its UDP port: it searches upwards from 5960 and passes over a port
 * that another process or a foreign socket holds. Each test forks into a network namespace of its
 * own, so the fixed numbers 5960 and 5961 can be expected exactly. Failures travel back as text,
 * where empty means success, and the first one found is kept.
 */
#include "network/quic/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "network/quic/quic_test_support.h"

namespace {

using namespace std::chrono_literals;
using Processing::QEL::Plugins::Lib::strings::unique_name;
using QEL_quic::details::server_impl_type;

TEST(QuicServerNetns, TwoProcessesTakeTheFirstTwoPorts) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        std::string failure;
        qel::test::channel ports, done;
        {
            // The first process takes 5960 and keeps it until told to end.
            qel::test::child_process first([&] {
                auto server = server_impl_type::get();
                const uint16_t port = server->failed() ? 0 : server->port();
                // A failed server reports port 0, so the parent reads a record at once instead of
                // waiting out its 10 s.
                ports.put(port);
                char end = 0;
                done.get(end, 20s);
                return 0;
            });
            // Waiting for the port before making the second server fixes the order: 5960 is taken
            // by then, so this process must get 5961.
            uint16_t first_port = 0;
            if (!ports.get(first_port, 10s)) failure = "the first process reported no port";
            if (failure.empty() && first_port != 5960) failure = "first port " + std::to_string(first_port);
            if (failure.empty()) {
                auto server = server_impl_type::get();
                if (server->failed()) failure = "the second server failed";
                else if (server->port() != 5961) failure = "second port " + std::to_string(server->port());
            }
            // Sent even after a failure, and before the wait: the child would otherwise hold on
            // for up to 20 s, longer than the 10 s allowed here.
            done.put(char{1});
            if (first.wait(10s) != 0 && failure.empty()) failure = "the first process failed";
        }
        return failure;
    }));
}

TEST(QuicServerNetns, APortHeldOutsideTheSystemIsSkippedAndItsClaimReleased) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        std::string failure;
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        // The address stays zero, which is the wildcard, so the socket occupies 5960 on every
        // local IPv4 address.
        any.sin_family = AF_INET;
        any.sin_port = htons(5960);
        if (::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) failure = "cannot hold 5960";
        if (failure.empty()) {
            auto server = server_impl_type::get();
            if (server->failed()) failure = "the server failed";
            else if (server->port() != 5961) failure = "port " + std::to_string(server->port());
            // The claim of 5960 was given back.
            if (failure.empty() && !unique_name::acquire_key("ZUB_QEL_QUIC_SERVER_V5_5960").is_claimed())
                failure = "the claim of 5960 is still held";
            if (failure.empty() && unique_name::acquire_key("ZUB_QEL_QUIC_SERVER_V5_5961").is_claimed())
                failure = "the server's own claim is not held";
            // Every later caller shares the same server.
            if (failure.empty() && server_impl_type::get() != server) failure = "a second server was made";
        }
        ::close(holder);
        return failure;
    }));
}

}  // namespace
