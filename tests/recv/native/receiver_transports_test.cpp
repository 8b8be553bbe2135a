// What a move of the picture to a second connection carries: the sender keeps a receiver's tally
// and connection texts per connection, and drops them with the connection the receiver leaves,
// so the connection that takes the picture must hold them as they are when it does, whatever the
// application changed while it was a trial.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/recv_test_messages.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

using qel::test::make_recv_context;
using qel::test::scripted_sender;
using qel::test::settings_for;

// Reads the receiver's texts on `peer` until one holds `part`; false when none came in time.
bool reads_text_holding(qel::test::raw_receiver& peer, const std::string& part, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto m = peer.read_message(100);
        if (m && m->message->header().type == message_metadata &&
            qel::test::text_of(*m->message).find(part) != std::string::npos)
            return true;
    }
    return false;
}

// The sender takes UDP unicast and nothing comes by it: the receiver asks a second connection for
// the control connection alone. While it is a trial, the application puts the source on program
// and adds a connection text; the first connection, which still carries the request, gets both.
// Then the trial brings the pictures and takes over: the sender must read the tally and the text
// on it too, or it would go on as if this receiver were off program.
TEST(RecvMove, TheTallyAndTextsSetDuringATrialReachTheConnectionThatTakesThePicture) {
    scripted_sender sender;
    auto context = make_recv_context(
        R"("qel.unicast.recv.loopback": true, "qel.rudp.recv.enable": false, "qel.tcp.recv.enable": false)");
    receiver r(settings_for(sender.address()), "", *context, {});
    auto first = sender.accept_and_greet(20000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(reads_text_holding(*first, "video_unicast_port_v2=\"", std::chrono::seconds(20)));
    // Nothing comes by UDP unicast: within its allowance the receiver makes a second connection.
    auto second = sender.accept_and_greet(20000);
    ASSERT_TRUE(second) << "no second connection";
    ASSERT_TRUE(reads_text_holding(*second, "<qel_enabled_streams ", std::chrono::seconds(20)));

    r.set_tally(true, false);
    r.add_connection_metadata("<studio_desk position=\"3\"/>");
    ASSERT_TRUE(reads_text_holding(*first, "on_program=\"true\"", std::chrono::seconds(20)));
    ASSERT_TRUE(reads_text_holding(*first, "<studio_desk position=\"3\"/>", std::chrono::seconds(20)));

    // The second connection brings pictures newer than any the first did: it takes the picture.
    std::int64_t timestamp = 1'000'000;
    const auto picture = [&] {
        test::video_fields v;
        v.timestamp = timestamp;
        timestamp += 166'666;
        auto m = test::video_message(v, std::vector<std::uint8_t>(64, 0x20));
        m->finalize_header();
        return qel::test::wire_bytes(*m);
    };
    const auto moved = [&] { return r.received_over(recv_transport_type::single_tcp) > 0; };
    for (int i = 0; i < 2000 && !moved(); ++i) {
        ASSERT_TRUE(second->send_bytes(picture()));
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    ASSERT_TRUE(moved()) << "the second connection never took the picture";
    EXPECT_TRUE(reads_text_holding(*second, "on_program=\"true\"", std::chrono::seconds(20)));
    EXPECT_TRUE(reads_text_holding(*second, "<studio_desk position=\"3\"/>", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qel::reference::recv
