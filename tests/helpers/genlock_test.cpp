#include "helpers/genlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "helpers/fake_receiver.h"

namespace {

// A clock the test moves; sleeping moves it by exactly the time slept.
struct test_clock {
    static inline std::atomic<int64_t> now{1'000'000'000'000};
    static inline std::vector<int64_t> slept;
    static int64_t read() { return now.load(); }
    static void sleep(int64_t ns) {
        slept.push_back(ns);
        now += ns;
    }
    static const qel_genlock_type::clock& clock() {
        static constexpr qel_genlock_type::clock c{read, sleep};
        return c;
    }
};

QELlib_video_frame_v2_t frame(int num, int den, int format = 1) {
    QELlib_video_frame_v2_t f{};
    f.frame_rate_num = num;
    f.frame_rate_den = den;
    f.frame_format = format;
    return f;
}

struct Genlock : ::testing::Test {
    fake_receiver recv;
    void SetUp() override {
        test_clock::slept.clear();
        fake_receiver::created = nullptr;
    }
};

TEST_F(Genlock, WithoutAReceiverPacesOnTheLocalClock) {
    qel_genlock_type g(nullptr, nullptr, fake_receiver::calls(), test_clock::clock());
    const auto f = frame(30000, 1001);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(g.wait_video(f));
    EXPECT_EQ(test_clock::slept, (std::vector<int64_t>{33366667, 33366667, 33366667}));
    EXPECT_FALSE(g.is_active());
    g.connect(nullptr);  // nothing to connect
}

TEST_F(Genlock, OwnReceiverTakesVideoOnlyAndIsDestroyed) {
    fake_receiver::created = &recv;
    const source s{"HOST (reference)", nullptr};
    {
        qel_genlock_type g(&s, "{}", fake_receiver::calls(), test_clock::clock());
        g.connect(nullptr);
    }
    EXPECT_TRUE(recv.enabled_video);
    EXPECT_FALSE(recv.enabled_audio);
    EXPECT_EQ(recv.connected, (std::vector<std::string>{"HOST (reference)", ""}));
    EXPECT_EQ(recv.destroyed, 1);
}

TEST_F(Genlock, ActiveForTwoHundredFiftyMillisecondsAfterAFrame) {
    qel_genlock_type g(nullptr, nullptr, fake_receiver::calls(), test_clock::clock());
    EXPECT_FALSE(g.is_active());
    g.on_reference_frame(frame(25, 1));
    EXPECT_EQ(g.source_clock(), 40000000);
    test_clock::now += 250000000;
    EXPECT_TRUE(g.is_active());
    test_clock::now += 1;
    EXPECT_FALSE(g.is_active());
}

TEST_F(Genlock, StepsFollowTheFramesAndBlocks) {
    qel_genlock_type g(nullptr, nullptr, fake_receiver::calls(), test_clock::clock());
    // The reference is 25 fps of fields: 20 ms each; it keeps arriving while the streams wait.
    for (int i = 0; i < 3; ++i) g.on_reference_frame(frame(25, 1, 2));
    EXPECT_EQ(g.source_clock(), 60000000);
    EXPECT_TRUE(g.wait_video(frame(25, 1, 3)));
    g.on_reference_frame(frame(25, 1, 2));
    EXPECT_TRUE(g.wait_video(frame(25, 1, 3)));
    EXPECT_EQ(test_clock::slept, (std::vector<int64_t>{19000000})) << "0.95 of a 20 ms step";

    test_clock::slept.clear();
    EXPECT_TRUE(g.wait_audio(48000, 1600));
    g.on_reference_frame(frame(25, 1, 2));
    EXPECT_TRUE(g.wait_audio(48000, 1600));
    EXPECT_EQ(test_clock::slept, (std::vector<int64_t>{31666667}));
}

TEST_F(Genlock, FarFromTheSourceClockSnapsToIt) {
    qel_genlock_type g(nullptr, nullptr, fake_receiver::calls(), test_clock::clock());
    for (int i = 0; i < 25; ++i) g.on_reference_frame(frame(25, 1));
    // The stream is at 0, the source clock at 1 s: the stream jumps to it without waiting.
    EXPECT_TRUE(g.wait_video(frame(25, 1)));
    // A silent reference makes the next wait local, and resets the stream.
    test_clock::now += 300000000;
    EXPECT_FALSE(g.wait_video(frame(25, 1)));
    g.on_reference_frame(frame(25, 1));
    EXPECT_TRUE(g.wait_video(frame(25, 1)));
}

// A stream ahead of the reference is held until the next reference frame.
TEST(GenlockConcurrency, StreamAheadWaitsForTheReference) {
    fake_receiver::created = nullptr;
    qel_genlock_type g(nullptr, nullptr, fake_receiver::calls());
    g.on_reference_frame(frame(25, 1));
    // First wait: position 0 -> 40 ms (source clock 40 ms). Second wait: position 40 ms equals
    // the source clock, so it passes; the third is ahead and needs another reference frame.
    EXPECT_TRUE(g.wait_video(frame(25, 1)));
    EXPECT_TRUE(g.wait_video(frame(25, 1)));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_TRUE(g.wait_video(frame(25, 1)));
        returned = true;
    });
    g.on_reference_frame(frame(25, 1));
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(g.source_clock(), 80000000);
}

}  // namespace
