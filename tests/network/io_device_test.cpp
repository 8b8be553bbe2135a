/*
 * Checks that a device runs the handlers posted to its io_context on its own named workers, and
 * how it acts when stopped twice, left without workers, stopped with work pending or hit by a
 * throwing handler. Most handlers use the test's locals by reference, so a test stops its device
 * before it asserts and lets those locals go.
 */
#include "network/io_device.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "support/thread_name.h"

using qel::test::current_thread_name;
using QEL_multicast::details::device::instance;

TEST(IoDeviceConcurrency, HandlersRunOnNamedWorkers) {
    instance device(2, 0);
    std::set<std::thread::id> seen;
    std::mutex lock;
    std::promise<void> all_done;
    std::atomic<int> left{16};
    std::atomic<bool> names_ok{true};
    for (int i = 0; i < 16; ++i) {
        asio::post(device.io_context(), [&] {
            if (current_thread_name() != "qel:io") names_ok = false;
            {
                std::lock_guard g(lock);
                seen.insert(std::this_thread::get_id());
            }
            // The decrement is atomic, so one handler alone sees 0; a second set_value would
            // throw.
            if (--left == 0) all_done.set_value();
        });
    }
    // The outcome is kept and asserted after stop(), because a failed assert leaves the test and
    // would destroy locals that the handlers still use.
    const bool done = all_done.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    device.stop();
    ASSERT_TRUE(done);
    EXPECT_TRUE(names_ok);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(seen.size(), 2u);
}

TEST(IoDevice, StopTwiceAndZeroWorkers) {
    instance device(1, -50);
    device.stop();
    EXPECT_TRUE(device.io_context().stopped());
    device.stop();  // returns at once

    // Without workers the posted handler cannot start, and stop() must neither wait for it nor run
    // it.
    instance idle(0, 0);
    std::atomic<bool> ran{false};
    asio::post(idle.io_context(), [&] { ran = true; });
    idle.stop();
    EXPECT_FALSE(ran);
}

TEST(IoDevice, PendingReadIsDroppedUnrun) {
    // The handler shares ownership of the flag and the buffer, so both stay valid however late it
    // is destroyed.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        instance device(2, 0);
        asio::ip::udp::socket socket(device.io_context(),
                                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto buffer = std::make_shared<std::array<char, 64>>();
        socket.async_receive(asio::buffer(*buffer),
                             [ran, buffer](const asio::error_code&, std::size_t) { *ran = true; });
        // Owners stop their device first; the socket then closes as it goes.
        device.stop();
    }
    EXPECT_FALSE(*ran);
}

// One worker, so the handler after the throw runs only if that worker went
// back to serving.
TEST(IoDevice, AThrowingHandlerIsReportedAndTheWorkerServesOn) {
    std::atomic<int> failures{0};
    instance device(1, 0, [&] { ++failures; });
    asio::post(device.io_context(), [] { throw std::runtime_error("handler failed"); });
    std::promise<std::string> next;
    asio::post(device.io_context(), [&] { next.set_value(current_thread_name()); });
    auto name = next.get_future();
    const bool served = name.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    device.stop();
    ASSERT_TRUE(served);
    EXPECT_EQ(name.get(), "qel:io");
    EXPECT_EQ(failures.load(), 1);
}
