/*
 * Runs four threads against one server: two fan out video and metadata, one changes stored
 * messages, tally and modes, and one connects and drops receivers. What the receivers read is not
 * checked; the test rests on getting through the overlap and on the counts afterwards. The threads
 * use locals by reference, so they are joined before the server goes out of scope, and the counts
 * are read only after that.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixtures.h"

namespace qel::reference::send {
namespace {

using namespace server_fixtures;

// Fan-outs of every kind from several threads while receivers come and go and
// the stored messages change; the end state must be clean: no connection, no
// item left out of the pool.
TEST(SendServerConcurrency, FanOutWhileReceiversComeAndGo) {
    recording_owner owner;
    const std::int64_t items_before = outstanding_send_items();
    {
        auto s = make_server(owner);
        // Must come before any thread starts: a failed ASSERT returns, and destroying a joinable
        // std::thread terminates the process.
        ASSERT_TRUE(s->is_listening());
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                buffer_pack pack(message_video);
                // Slots alternate by round: i = 3 fills 1 and 3, i = 4 fills 0 and 2.
                pack.items[i % 2] = video_message(1, 'H');
                pack.items[2 + i % 2] = video_message(0, 'L');
                s->send(pack, nullptr);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                buffer_pack pack(message_metadata);
                pack.items[0] = test::make_text_message("<m/>").release();
                s->send(pack, nullptr);
                // The remaining 74 metadata sends run after this call.
                if (i == 75) s->stop_resend();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                s->set_failover("F", "10.0.0.1");
                s->add_connection_metadata("<c/>", i, false, true);
                s->set_q_change_slow(i % 2 == 0);
                s->add_tally(1, 0, true);
                s->send_tally_echo(nullptr, true);
                s->add_tally(-1, 0, true);
                if (i == 20) s->start_placeholder_mode();
                if (i % 10 == 9) s->clear_connection_metadata(true);
            }
        });
        threads.emplace_back([&] {
            // The flag is looked at only between receivers, so one already connected finishes its
            // reads first.
            for (int i = 0; i < 12 && !done; ++i) {
                auto r = connect_to(s->port());
                if (!r) continue;
                r->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\"/>");
                r->send_text(i % 2 == 0 ? "<qel_video quality=\"low\"/>" : "<qel_video quality=\"high\"/>");
                r->send_text("<qel_enabled_streams video=\"true\" audio=\"true\"/>");
                r->send_text("<qel_tally on_program=\"true\"/>");
                for (int k = 0; k < 5; ++k) r->read_message(200);
                r->close();
            }
        });
        // Joins by position: the receiver thread must stay last in the vector.
        for (int i = 0; i < 3; ++i) threads[static_cast<std::size_t>(i)].join();
        done = true;
        threads.back().join();
    }
    EXPECT_EQ(owner.connections, 0);
    // Compared with the count taken before the server existed, and polled because items may return
    // late.
    EXPECT_TRUE(eventually([&] { return outstanding_send_items() == items_before; }));
}

}  // namespace
}  // namespace qel::reference::send
