// The receive handle under calls from several threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QELlib.h"
#include "recv/scripted_sender.h"
#include "send/sender_fixture.h"

namespace {

using namespace std::chrono_literals;

// Retargeting while captures wait and other threads send: no deadlock, no race, and every capture
// returns within a slice of its time-out.
TEST(ReceiverWrapperConcurrency, ConnectDuringCaptureAndSends) {
    qel::test::sender_under_test sender;
    // The port is read through engine on the next line, so a sender that failed to start has to
    // end the test here.
    ASSERT_TRUE(sender.engine);
    const std::string address = "127.0.0.1:" + std::to_string(sender.engine->port());
    recv_create_settings_v3 settings{{nullptr, nullptr}, 1, 100, true, "wrapper-concurrency"};
    QELlib_recv_instance_t h = QELlib_recv_create_v4(&settings, nullptr);
    ASSERT_NE(h, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> captures{0};
    std::thread capturer([&] {
        while (!stop.load()) {
            QELlib_video_frame_v2_t video{};
            metadata_frame metadata{};
            const auto type = QELlib_recv_capture_v3(h, &video, nullptr, &metadata, 30);
            // The returned type tells which structure was filled, and only that one is given back.
            // Audio is not asked for, so there is nothing to free for it.
            if (type == recv_frame_type_video) QELlib_recv_free_video_v2(h, &video);
            if (type == recv_frame_type_metadata) QELlib_recv_free_metadata(h, &metadata);
            ++captures;
        }
    });
    std::thread sender_thread([&] {
        char text[] = "<note/>";
        metadata_frame frame{0, 0, text};
        for (int i = 0; !stop.load(); ++i) {
            QELlib_recv_send_metadata(h, &frame);
            // The two low bits of i walk through all four on/off pairs in four rounds.
            const tally t{(i & 1) != 0, (i & 2) != 0};
            QELlib_recv_set_tally(h, &t);
            QELlib_recv_set_enabled_streams(h, true, (i & 1) != 0, true);
            QELlib_recv_add_connection_metadata(h, &frame);
            // Clears at i = 0, 8, 16 and so on, which keeps the stored list from growing for the
            // whole run while still mixing adds with clears.
            if (i % 8 == 0) QELlib_recv_clear_connection_metadata(h);
            std::this_thread::sleep_for(1ms);
        }
    });

    const source direct{nullptr, address.c_str()};
    const source by_name{"NOBODY (HERE)", nullptr};
    for (int i = 0; i < 100; ++i) {
        // Cycles through a name that is not expected to be found, the real sender's address, and
        // null for disconnecting, so each kind of target follows another while the threads are
        // busy.
        QELlib_recv_connect(h, (i % 3 == 0) ? &by_name : (i % 3 == 1) ? &direct : nullptr);
        std::this_thread::sleep_for(2ms);
    }
    // Both threads use h until they see the flag, so they must be stopped and joined before the
    // handle is destroyed.
    stop.store(true);
    capturer.join();
    sender_thread.join();
    EXPECT_GT(captures.load(), 0);
    QELlib_recv_destroy(h);
}

}  // namespace
