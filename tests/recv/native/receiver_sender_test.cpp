// The native receiver against the library's own sender on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/config_store.h"
#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "recv/stream_pump.h"
#include "send/sender_fixture.h"
#include "support/uyvy_frame.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::recv {
namespace {

using test::eventually;
using test::make_recv_context;
using test::settings_for;

// For each transport the receiver may take on loopback, our sender picks it,
// and the other transports of the stream are closed on the first data.
TEST(RecvReceiverSender, SenderChoosesEachTransportInTurn) {
    struct row {
        const char* what;
        const char* receiver_json;
        const char* sender_json;
        recv_transport_type kind;
    };
    const bool quic = config_key_usable("qel.rudp.recv.enable");
    const row rows[] = {
        {"control connection", "", "", recv_transport_type::single_tcp},
        {"multi-TCP", R"("qel.tcp.recv.loopback": true, "qel.rudp.recv.enable": false)", "",
         recv_transport_type::multi_tcp},
        {"UDP unicast", R"("qel.unicast.recv.loopback": true, "qel.rudp.recv.enable": false)",
         R"("qel.unicast.send.enable": true)", recv_transport_type::udp_unicast},
        {"QUIC", R"("qel.rudp.recv.loopback": true)", R"("qel.rudp.send.enable": true)", recv_transport_type::quic},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.kind == recv_transport_type::quic && !quic) {
            std::printf("QUIC skipped: no UDP segmentation offload on this kernel\n");
            continue;
        }
        test::sender_under_test t(r.sender_json);
        ASSERT_TRUE(t.engine);
        auto context = make_recv_context(r.receiver_json);
        receiver rx(settings_for("127.0.0.1:" + std::to_string(t.engine->port())), "", *context, {});
        ASSERT_TRUE(eventually([&] { return rx.is_connected(); }));
        ASSERT_TRUE(eventually([&] { return t.owner.connections.load() == 1; }));
        EXPECT_GE(test::stream(*t.engine, rx, 5, std::chrono::seconds(20)), 5);
        EXPECT_GT(rx.received_over(r.kind), 0);
        for (auto other : {recv_transport_type::single_tcp, recv_transport_type::udp_unicast,
                           recv_transport_type::multi_tcp, recv_transport_type::quic})
            if (other != r.kind) {
                EXPECT_EQ(rx.received_over(other), 0) << transport_log_name(other);
            }
    }
}

// Kill the sender and start another where the finder lists it: the receiver,
// which knows its source by name, follows.
TEST(RecvReceiverSender, FollowsARestartedSender) {
    auto first = std::make_unique<test::sender_under_test>();
    ASSERT_TRUE(first->engine);
    std::mutex lock;
    std::string listed = "127.0.0.1:" + std::to_string(first->engine->port());
    auto context = make_recv_context();
    context->find_source = [&](std::string_view, ::source_record& out) {
        std::lock_guard guard(lock);
        out.url_address = listed;
        return !listed.empty();
    };
    // The sender's own name: a receiver that looks a name up takes only the sender that gives it.
    receiver rx(settings_for("", first->engine->name()), "", *context, {});
    ASSERT_TRUE(eventually([&] { return rx.is_connected(); }));
    {
        std::lock_guard guard(lock);
        listed.clear();
    }
    first.reset();
    ASSERT_TRUE(eventually([&] { return !rx.is_connected(); }));

    test::sender_under_test second;
    ASSERT_TRUE(second.engine);
    {
        std::lock_guard guard(lock);
        listed = "127.0.0.1:" + std::to_string(second.engine->port());
    }
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return rx.is_connected(); }));
    RecordProperty(
        "reconnect_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()));
    EXPECT_GE(test::stream(*second.engine, rx, 3, std::chrono::seconds(20)), 3);
    EXPECT_EQ(rx.address_text(), listed);
}

}  // namespace
}  // namespace qel::reference::recv
