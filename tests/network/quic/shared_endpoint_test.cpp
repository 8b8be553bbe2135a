/*
 * Checks the port search under contention and against a foreign socket. Two forked processes are
 * released together and must end up with 5960 and 5961 in either order; a plain socket on 5960
 * must push the server to 5961 without leaving a claim on 5960 behind. Pipes made before the forks
 * carry the start signal, the chosen ports and the signal to end.
 */
#include "network/quic/shared_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "network/quic/quic_test_support.h"

namespace {

using namespace std::chrono_literals;
using Processing::QEL::Plugins::Lib::strings::unique_name;
using QEL_quic::details::server_impl_type;

TEST(QuicServerNetns, TwoProcessesStartingTogetherTakeTheFirstTwoPorts) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        std::string failure;
        qel::test::channel go, ports, done;
        {
            // Both processes search from 5960 at the same moment and keep their port until told
            // to end.
            auto serve = [&] {
                char start = 0;
                if (!go.get(start, 30s)) return 1;
                auto server = server_impl_type::get();
                ports.put(server->failed() ? uint16_t{0} : server->port());
                char end = 0;
                done.get(end, 20s);
                return 0;
            };
            // Both children are forked before this process makes a server of its own, and both
            // block on go until the bytes below arrive.
            qel::test::child_process first(serve), second(serve);
            // One byte for each child: a read takes a byte out of the shared pipe, so a single one
            // would release only one of them.
            go.put(char{1});
            go.put(char{1});
            uint16_t a = 0, b = 0;
            if (!ports.get(a, 30s) || !ports.get(b, 30s)) failure = "a process reported no port";
            // Either child may win, so 5961 then 5960 passes too; a failed server's 0 becomes the
            // minimum and fails the check.
            if (failure.empty() && (std::min(a, b) != 5960 || std::max(a, b) != 5961))
                failure = "ports " + std::to_string(a) + " and " + std::to_string(b);
            done.put(char{1});
            done.put(char{1});
            // If the first wait fails the second is skipped; the destructors still kill and reap
            // what is left.
            if ((first.wait(30s) != 0 || second.wait(30s) != 0) && failure.empty()) failure = "a process failed";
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
        any.sin_family = AF_INET;
        any.sin_port = htons(5960);
        // Bound before the server is made, and without taking a claim, so only the bind itself can
        // tell the server that 5960 is in use.
        if (::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) failure = "cannot hold 5960";
        if (failure.empty()) {
            auto server = server_impl_type::get();
            if (server->failed())
                failure = "the server failed";
            else if (server->port() != 5961)
                failure = "port " + std::to_string(server->port());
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
