#include "network/quic/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "network/quic/quic_test_support.h"

namespace {

using namespace std::chrono_literals;
using qel::test::eventually;
using QEL_quic::details::receiver_impl_type;

// A raw stream to the process's own server that sends the given pieces, each as one send.
struct raw_sender {
    zub_quic::stream_type stream;
    std::atomic<bool> closed{false};

    raw_sender(uint16_t port, std::initializer_list<std::vector<uint8_t>> pieces) : store(pieces) {
        auto device = QEL_quic::details::device();
        zub_quic::connection_config_type connection;
        zub_quic::address_from_string(connection.remote_address(), "127.0.0.1");
        zub_quic::address_set_port(connection.remote_address(), port);
        zub_quic::address_from_string(connection.local_address(), "0.0.0.0");
        connection.set_encrypted(0);
        device->manager.get_connection(stream, connection);
        stream.open([this] { closed = true; }, [](const unsigned char*, unsigned n) { return n; });
        for (const auto& piece : store) {
            const void* buffers[1] = {piece.data()};
            const uint32_t lengths[1] = {static_cast<uint32_t>(piece.size())};
            stream.send(1, buffers, lengths, [](bool) {});
            std::this_thread::sleep_for(5ms);  // separate receive events where the network allows
        }
    }
    std::vector<std::vector<uint8_t>> store;
};

// A route that takes its stream and counts the bytes after the key.
struct route {
    zub_quic::stream_type stream;
    std::atomic<int> taken{0};
    std::atomic<std::size_t> bytes{0};
    receiver_impl_type::route_handler_type handler() {
        return [this](zub_quic::stream_type& s) {
            ++taken;
            stream = std::move(s);
            stream.open([] {},
                        [this](const unsigned char*, unsigned n) {
                            bytes += n;
                            return n;
                        });
        };
    }
};

std::vector<uint8_t> key_bytes(uint32_t id, std::size_t from, std::size_t to) {
    const auto key = make_quic_stream_key(id);
    return std::vector<uint8_t>(key.begin() + from, key.begin() + to);
}

TEST(QuicRouterNetns, RoutesEachKeyOnceToItsFirstRegistration) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        auto server = QEL_quic::details::server_impl_type::get();
        auto router = receiver_impl_type::get();
        if (server->failed() || router->failed()) return "no server or router";
        route first, second;
        router->register_key(make_quic_stream_key(7), first.handler());
        router->register_key(make_quic_stream_key(7), second.handler());  // the first stays

        // The key split over two sends, then ten message bytes.
        raw_sender a(server->port(), {key_bytes(7, 0, 9), key_bytes(7, 9, 16), std::vector<uint8_t>(10, 1)});
        if (!eventually([&] { return first.bytes == 10; }))
            return "the first route got " + std::to_string(first.bytes) + " bytes";
        if (second.taken != 0) return "the second registration took a stream";

        // The route was used up: a second stream with the same key is shut down.
        raw_sender b(server->port(), {key_bytes(7, 0, 16), std::vector<uint8_t>(10, 2)});
        if (!eventually([&] { return router->pending_count() == 0; })) return "the second stream stays pending";
        if (first.taken != 1 || second.taken != 0) return "the second stream was routed";

        // A stream that ends before its key is complete leaves the pending list.
        {
            raw_sender c(server->port(), {key_bytes(7, 0, 5)});
            if (!eventually([&] { return router->pending_count() == 1; })) return "the short stream never arrived";
        }
        if (!eventually([&] { return router->pending_count() == 0; })) return "the short stream stays pending";
        return {};
    }));
}

}  // namespace
