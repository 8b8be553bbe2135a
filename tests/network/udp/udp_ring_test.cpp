/*
 * Checks a bounded ring and the counting wakeup that goes with it, first each alone on one thread,
 * then together with four producers and one consumer. In the joint run a producer pushes and only
 * then posts, and the consumer pops once for each wait that succeeds, so a count taken stands for
 * an entry already pushed.
 */
#include "network/udp/udp_ring.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QEL_multicast::details::counting_wakeup;
using QEL_multicast::details::mpsc_ring;

TEST(UdpRing, RefusesThePushBeyondItsSizeAndKeepsOrder) {
    mpsc_ring<int, 8> ring;
    for (int i = 0; i < 8; ++i) {
        int v = i;
        ASSERT_TRUE(ring.try_push(v));
    }
    int extra = 99;
    EXPECT_FALSE(ring.try_push(extra));
    EXPECT_EQ(extra, 99);  // not moved from
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ring.pop_posted(), i);
    int out = 0;
    EXPECT_FALSE(ring.try_pop(out));
}

TEST(UdpRing, WakeupTimesOutAndStillCountsLaterPosts) {
    counting_wakeup wakeup;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(wakeup.wait_for(std::chrono::milliseconds(30)));
    // The bound is 5 ms under the wait asked for, so a slightly early return still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(25));
    wakeup.post();
    wakeup.post();
    // Posts made while nobody waits add up: these two waits take one each, and the third finds
    // none.
    EXPECT_TRUE(wakeup.wait_for(std::chrono::milliseconds(0)));
    EXPECT_TRUE(wakeup.wait_for(std::chrono::milliseconds(1000)));
    EXPECT_FALSE(wakeup.wait_for(std::chrono::milliseconds(1)));
}

TEST(UdpRingConcurrency, EveryPushFromSeveralProducersIsTakenOnce) {
    constexpr int producers = 4, per_producer = 20000;
    mpsc_ring<std::uint32_t, 1024> ring;
    counting_wakeup entries;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                // Values are unique across producers: entry 5 of producer 2 is 40005, which the
                // consumer splits back into 2 and 5.
                std::uint32_t v = static_cast<std::uint32_t>(p * per_producer + i);
                while (!ring.try_push(v)) std::this_thread::yield();
                entries.post();
            }
        });
    }
    // Starts at -1 so that a producer's entry 0 counts as in order.
    std::vector<int> last(producers, -1);
    std::vector<char> seen(producers * per_producer, 0);
    bool ordered = true;
    for (int k = 0; k < producers * per_producer; ++k) {
        ASSERT_TRUE(entries.wait_for(std::chrono::seconds(10)));
        const std::uint32_t v = ring.pop_posted();
        ASSERT_LT(v, seen.size());
        ASSERT_EQ(seen[v], 0);
        seen[v] = 1;
        const int p = static_cast<int>(v / per_producer), i = static_cast<int>(v % per_producer);
        ordered = ordered && i > last[p];
        last[p] = i;
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ordered) << "each producer's entries come out in its order";
    // As many counts were taken as posted, so none may be left.
    EXPECT_FALSE(entries.wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
