// A throw on one of the receive side's own threads, against the library's own
// sender on loopback: the process lives, the receiver drops its connection and
// makes it again (which opens fresh transports), and frames flow afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/fault_point.h"
#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "recv/stream_pump.h"
#include "send/sender_fixture.h"
#include "support/uyvy_frame.h"

namespace qel::reference::recv {
namespace {

using test::eventually;
using test::make_recv_context;
using test::settings_for;
using test::stream;

constexpr const char* probe_text = "<thread_fault_probe/>";

// Every connection of the receiver carries its connection metadata to the
// sender once: the count of probes the sender saw is the count of connections.
int connections_seen(test::sender_under_test& t) {
    const auto texts = t.owner.copy_metadata();
    return static_cast<int>(std::count(texts.begin(), texts.end(), std::string(probe_text)));
}

TEST(RecvThreadFaults, AThrowOnAReceiveThreadEndsInAReconnectAndFramesFlowAgain) {
    struct row {
        const char* seam;  // where the throw happens
        const char* receiver_json;
        const char* sender_json;
        recv_transport_type kind;
    };
    const row rows[] = {
        // The UDP receive loop, run by an io device worker.
        {"network.io_handler", R"("qel.unicast.recv.loopback": true, "qel.rudp.recv.enable": false)",
         R"("qel.unicast.send.enable": true)", recv_transport_type::udp_unicast},
        // The input queue's video thread, around one message.
        {"recv.input_queue", "", "", recv_transport_type::single_tcp},
        // The video decode stage on that thread.
        {"recv.decode", "", "", recv_transport_type::single_tcp},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seam);
        test::sender_under_test t(r.sender_json);
        ASSERT_TRUE(t.engine);
        auto context = make_recv_context(r.receiver_json);
        receiver rx(settings_for("127.0.0.1:" + std::to_string(t.engine->port())), "", *context, {});
        rx.add_connection_metadata(probe_text);
        ASSERT_TRUE(eventually([&] { return rx.is_connected(); }));
        ASSERT_GE(stream(*t.engine, rx, 3, std::chrono::seconds(20)), 3);
        ASSERT_TRUE(eventually([&] { return connections_seen(t) == 1; }));
        const std::int64_t before = rx.received_over(r.kind);
        EXPECT_GT(before, 0);

        qel::lib::arm_fault_point(r.seam, 1);
        stream(*t.engine, rx, 0, std::chrono::seconds(20), [&] { return qel::lib::fault_point_hits(r.seam) == 1; });
        EXPECT_EQ(qel::lib::fault_point_hits(r.seam), 1);
        qel::lib::disarm_fault_points();

        // The failure reached the receiver: it connected a second time.
        EXPECT_TRUE(eventually([&] { return connections_seen(t) == 2; }, std::chrono::seconds(20)));
        ASSERT_TRUE(eventually([&] { return rx.is_connected(); }));
        EXPECT_GE(stream(*t.engine, rx, 3, std::chrono::seconds(20)), 3);
        EXPECT_GT(rx.received_over(r.kind), before);
    }
}

}  // namespace
}  // namespace qel::reference::recv
