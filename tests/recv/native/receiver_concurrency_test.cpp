// Native receivers made and destroyed while a sender floods them: every
// thread of a receiver (reconnection, connection reader, transports, input)
// must end cleanly whatever it was doing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "send/sender_fixture.h"
#include "support/uyvy_frame.h"

namespace qel::reference::recv {
namespace {

using test::make_recv_context;
using test::settings_for;

#if defined(__SANITIZE_THREAD__)
// The thread checker slows each cycle's thread starts and joins several times over.
constexpr int cycles = 60;
#else
constexpr int cycles = 200;
#endif

TEST(RecvReceiverConcurrency, CreateAndDestroyWhileASenderFloods) {
    test::sender_under_test t;
    ASSERT_TRUE(t.engine);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const int width = 64, height = 36;
        std::vector<std::uint8_t> picture(2 * width * height, 0x80);
        for (std::int64_t n = 0; !stop.load(); ++n) {
            const auto f = test::uyvy_frame(picture, width, height, n);
            t.engine->send_video(f, colorspace_type::uyvy, "<frame/>");
            t.engine->send_metadata("<flood/>", n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Transports on loopback too, so adapters are made, retired and destroyed.
    auto context = make_recv_context(R"("qel.tcp.recv.loopback": true, "qel.unicast.recv.loopback": true)");
    const std::string address = "127.0.0.1:" + std::to_string(t.engine->port());
    std::mt19937 random(200);
    int connected = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto r = std::make_unique<receiver>(settings_for(address), "", *context, stream_choices{});
        std::atomic<bool> done{false};
        std::thread capture([&] {
            while (!done.load()) {
                QELlib_video_frame_v2_t video{};
                metadata_frame metadata{};
                const auto type = r->capture_v3(&video, nullptr, &metadata, 2);
                if (type == recv_frame_type_video) r->free_video(&video);
                if (type == recv_frame_type_metadata) r->free_metadata(&metadata);
            }
        });
        const int wait_ms = std::uniform_int_distribution<int>(0, 12)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        if (cycle % 3 == 0) r->set_enabled_streams({cycle % 2 == 0, true, true});
        connected += r->is_connected() ? 1 : 0;
        done.store(true);
        capture.join();
        r.reset();
    }
    stop.store(true);
    flood.join();
    EXPECT_GT(connected, 0);
    EXPECT_EQ(context->video_allocator.outstanding(), 0u);
    EXPECT_EQ(context->audio_allocator.outstanding(), 0u);
}

// The sender goes away while its media arrive over multi-TCP: the transports of
// the lost connection close on the receiver's closer thread while they may still
// deliver, and the receiver is destroyed with that close done or still going.
TEST(RecvReceiverConcurrency, SenderLostWhileItsTransportsDeliver) {
#if defined(__SANITIZE_THREAD__)
    constexpr int losses = 8;
#else
    constexpr int losses = 24;
#endif
    auto context = make_recv_context(R"("qel.tcp.recv.loopback": true)");
    int received = 0;
    for (int loss = 0; loss < losses; ++loss) {
        auto t = std::make_unique<test::sender_under_test>();
        ASSERT_TRUE(t->engine);
        receiver r(settings_for("127.0.0.1:" + std::to_string(t->engine->port())), "", *context, {});
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            const int width = 64, height = 36;
            std::vector<std::uint8_t> picture(2 * width * height, 0x80);
            for (std::int64_t n = 0; !stop.load(); ++n) {
                t->engine->send_video(test::uyvy_frame(picture, width, height, n), colorspace_type::uyvy, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const bool flowing = test::eventually([&] { return r.received_over(recv_transport_type::multi_tcp) > 0; });
        received += flowing ? 1 : 0;
        stop.store(true);
        flood.join();
        t.reset();
        // Every other time the receiver goes before it has noticed.
        if (loss % 2 == 0) {
            EXPECT_TRUE(test::eventually([&] { return !r.is_connected(); }));
        }
    }
    EXPECT_GT(received, 0);
    EXPECT_EQ(context->video_allocator.outstanding(), 0u);
}

// Captures, stream choices, tally and metadata from application threads while
// the receiver is connected and being fed.
TEST(RecvReceiverConcurrency, ApplicationCallsWhileReceiving) {
    test::sender_under_test t;
    ASSERT_TRUE(t.engine);
    auto context = make_recv_context();
    receiver r(settings_for("127.0.0.1:" + std::to_string(t.engine->port())), "", *context, {});
    ASSERT_TRUE(test::eventually([&] { return r.is_connected(); }));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            t.engine->send_metadata("<m/>", n);
            if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            metadata_frame metadata{};
            if (r.capture_v3(nullptr, nullptr, &metadata, 5) == recv_frame_type_metadata) r.free_metadata(&metadata);
        }
    });
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            r.set_enabled_streams({n % 2 == 0, true, true});
            r.set_tally(n % 3 == 0, n % 5 == 0);
            r.send_metadata("<app/>", 0, true, false);
            r.get_no_connections();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.store(true);
    for (auto& thread : threads) thread.join();
    // A send that stalls for half a second under the flood ends the
    // connection; the receiver then makes a new one.
    EXPECT_TRUE(test::eventually([&] { return r.is_connected(); }));
}

// A receiver by name whose first listings point at a sender of another name, while the
// application changes its tally, texts and stream choices and sends texts from other threads:
// that sender never gets more than the receiver's version element, and the right one is taken.
TEST(RecvReceiverConcurrency, NothingOfTheApplicationsReachesASenderOfAnotherName) {
    test::scripted_sender wrong;
    test::scripted_sender right;
    auto context = make_recv_context();
    std::atomic<int> lookups{0};
    context->find_sources = [&](std::string_view name) {
        std::vector<::source_record> found(1);
        found[0].name = std::string(name);
        found[0].url_address = ++lookups <= 2 ? wrong.address() : right.address();
        return found;
    };
    receiver r(settings_for("", "HOST (CAM)"), "VIEWER", *context, {});
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            r.set_tally(n % 2 == 0, n % 3 == 0);
            r.add_connection_metadata("<stored/>");
            if (n % 8 == 0) r.clear_connection_metadata();
            r.set_enabled_streams({n % 2 == 0, true, true});
            r.send_metadata("<app/>", 0, true, false);
            r.get_no_connections();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::string> told;
    for (int connection = 0; connection < 2; ++connection) {
        auto peer = wrong.accept(20000);
        ASSERT_TRUE(peer);
        // What came before it greeted, then after it named itself otherwise, until it is closed.
        for (const std::string& text : test::read_texts(*peer, 1)) told.push_back(text);
        ASSERT_TRUE(peer->send_text(test::scripted_sender::sender_version_text, 1));
        ASSERT_TRUE(peer->send_text("<qel_identify name=\"HOST (OTHER)\"/>", 1));
        for (const std::string& text : test::read_texts(*peer, 100, 5000)) told.push_back(text);
    }
    auto good = right.accept_and_greet(20000, "HOST (CAM)");
    ASSERT_TRUE(good);
    EXPECT_TRUE(test::eventually([&] { return r.get_no_connections() == 1; }));
    EXPECT_FALSE(test::read_text_starting(*good, "<qel_enabled_streams ").empty());
    stop.store(true);
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(told.size(), 2u);
    for (const std::string& text : told) EXPECT_TRUE(text.starts_with("<qel_version ")) << text;
}

}  // namespace
}  // namespace qel::reference::recv
