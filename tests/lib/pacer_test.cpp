#include "lib/pacer.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/clock.h"
#include "lib/trace.h"

TEST(Pacer, SpeedSetsThePeriod) {
    struct row {
        double speed;
        int32_t period;
    };
    for (const row r : {row{0, 1'000'000'000}, row{1, 999'000'000}, row{-1, 1'001'000'000}, row{0.5, 999'500'000},
                        row{0.0004, 1'000'000'000}}) {
        pacer p;
        p.reset(r.speed);
        EXPECT_EQ(p.period(), r.period) << r.speed;
        EXPECT_EQ(p.speed(), r.speed);
    }
}

// The first call (or the first after a reset) does not wait and sets the
// deadline one step after the time of the call.
TEST(Pacer, FirstCallStartsTheScheduleWithoutSleeping) {
    struct row {
        int32_t count, rate;
        int64_t step;
    };
    for (const row r : {row{1001, 30000, 33'366'667}, row{1, 0, 1'000'000'000}}) {  // rate 0 counts as 1
        pacer p;
        p.reset(0);
        const int64_t before = monotonic_now_ns();
        EXPECT_FALSE(p.wait_next(r.count, r.rate));
        const int64_t after = monotonic_now_ns();
        EXPECT_GE(p.deadline(), before + r.step) << r.count << "/" << r.rate;
        EXPECT_LE(p.deadline(), after + r.step) << r.count << "/" << r.rate;
    }
}

TEST(Pacer, NextCallSleepsUntilTheDeadline) {
    pacer p;
    p.reset(0);
    EXPECT_FALSE(p.wait_next(1, 10));  // arms: the next unit may go 100 ms later
    const int64_t first_deadline = p.deadline();
    EXPECT_TRUE(p.wait_next(1, 10));
    // Sleeps are whole milliseconds, so up to half a millisecond early.
    EXPECT_GE(monotonic_now_ns(), first_deadline - 500'000);
    // The deadline advances from itself, not from the time of the call.
    EXPECT_EQ(p.deadline(), first_deadline + 100'000'000);
}

TEST(Pacer, LateCallerRestartsFromNow) {
    pacer p;
    p.reset(0);
    EXPECT_FALSE(p.wait_next(1, 1000));
    sleep_ns(5'000'000);  // well past the 1 ms step
    const int64_t before = monotonic_now_ns();
    EXPECT_FALSE(p.wait_next(1, 1000));
    EXPECT_GE(p.deadline(), before + 1'000'000);
    EXPECT_LE(p.deadline(), monotonic_now_ns() + 1'000'000);
}

TEST(Pacer, OneCallAdvancesAtMostOnePeriod) {
    struct row {
        double speed;
        int32_t count, rate;
        int64_t step;
    };
    const row rows[] = {
        {0, 48000, 48000, 1'000'000'000}, {0, 96000, 48000, 1'000'000'000},
        {0, -5, 48000, 1'000'000'000},  // a negative count compares as huge
        {0, 1, 0, 1'000'000'000},         {0, 1001, 30000, 33'366'667},
        {0, 1920, 48000, 40'000'000},     {1, 48000, 48000, 999'000'000},
    };
    for (const auto& r : rows) {
        pacer p;
        p.reset(r.speed);
        p.advance(1, 1);  // a deadline one period ahead, so the next advance does not restart
        const int64_t armed = p.deadline();
        EXPECT_EQ(p.advance(r.count, r.rate), armed);
        EXPECT_EQ(p.deadline() - armed, r.step) << r.count << "/" << r.rate << " speed " << r.speed;
    }
}

TEST(Pacer, AdvanceWithoutSleeping) {
    pacer p;
    p.reset(0);
    EXPECT_EQ(p.time_left(1000), 0);
    EXPECT_EQ(p.advance_time_left(1, 1), 0);  // new: nothing was left
    // What is left is judged against readings around each call, so that a
    // loaded machine's pauses between the calls change nothing.
    const int64_t armed = p.deadline();
    int64_t before = monotonic_now_ns();
    const int64_t left = p.advance_time_left(1, 1);
    int64_t after = monotonic_now_ns();
    if (left > 0)
        EXPECT_EQ(p.deadline(), armed + 1'000'000'000);
    else  // a pause of a second between the calls: the schedule restarted from the call
        EXPECT_LE(p.deadline(), after + 1'000'000'000);
    EXPECT_LE(left, armed - before);
    EXPECT_GE(left, armed - after);
    before = monotonic_now_ns();
    const int64_t ms_left = p.time_left(1000);
    after = monotonic_now_ns();
    EXPECT_LE(ms_left, (p.deadline() - before) / 1'000'000 + 1);
    EXPECT_GE(ms_left, (p.deadline() - after) / 1'000'000 - 1);

    pacer copy = p;
    EXPECT_EQ(copy.deadline(), p.deadline());
    p.clear();
    EXPECT_EQ(p.deadline(), 0);
    EXPECT_FALSE(p.wait_next(1, 1000));  // cleared: the next call restarts
}

// The time as the pacer sees it, moved by the test and by the pacer's own sleeps, so that what
// it does can be checked to the nanosecond on a machine of any speed.
struct fake_clock {
    static inline int64_t now = 0;
    static inline std::vector<int64_t> sleeps;
    static int64_t read() { return now; }
    static void sleep(int64_t duration_ns) {
        sleeps.push_back(duration_ns);
        now += duration_ns;
    }
    static pacer make() {
        now = 1'000'000'000'000;
        sleeps.clear();
        return pacer({read, sleep});
    }
};

// On schedule, a call sleeps what is left of the period in whole milliseconds, traces that, and
// moves the deadline on from itself; a late call sleeps nothing and starts the schedule again.
TEST(Pacer, OnScheduleItSleepsWhatIsLeftOfThePeriod) {
    struct row {
        int64_t caller_took;  // ns from the first call to the second, of the 100 ms period
        bool on_schedule;
        int64_t slept;       // ns; -1 for no sleep at all
        const char* traced;  // the second call's trace line
    };
    const row rows[] = {
        {0, true, 100'000'000, "[video] Sleep 100\n"},
        {30'000'000, true, 70'000'000, "[video] Sleep 70\n"},
        {99'400'000, true, 1'000'000, "[video] Sleep 1\n"},  // 0.6 ms left rounds to a whole one
        {99'600'000, true, -1, "[video] Sleep 0\n"},         // 0.4 ms left: due just now
        {150'000'000, false, -1, "[video] Reset 50\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> lines;
        trace_set_handler([&lines](const char* text) { lines.emplace_back(text); });
        pacer p = fake_clock::make();
        p.reset(0);
        const int64_t start = fake_clock::now;
        EXPECT_FALSE(p.wait_next(1, 10, "video"));
        EXPECT_TRUE(fake_clock::sleeps.empty());
        fake_clock::now += r.caller_took;
        const int64_t called = fake_clock::now;
        EXPECT_EQ(p.wait_next(1, 10, "video"), r.on_schedule) << r.caller_took;
        trace_set_handler(nullptr);
        if (r.slept < 0) {
            EXPECT_TRUE(fake_clock::sleeps.empty()) << r.caller_took;
        } else {
            ASSERT_EQ(fake_clock::sleeps.size(), 1u) << r.caller_took;
            EXPECT_EQ(fake_clock::sleeps[0], r.slept) << r.caller_took;
        }
        EXPECT_EQ(p.deadline(), (r.on_schedule ? start + 100'000'000 : called) + 100'000'000) << r.caller_took;
        ASSERT_EQ(lines.size(), 2u) << r.caller_took;
        EXPECT_EQ(lines[0].rfind("[video] Reset ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], r.traced) << r.caller_took;
    }
}

// Callers whose work between frames varies, always within the period, hand each frame over within
// half a millisecond of its place in the schedule, however long the stream: nothing drifts.
TEST(Pacer, AStreamOfFramesKeepsToItsSchedule) {
    pacer p = fake_clock::make();
    p.reset(0);
    constexpr int32_t count = 1001, rate = 60000;  // 59.94 frames/s
    constexpr int64_t step = 16'683'333;           // one frame, rounded to the nanosecond
    EXPECT_FALSE(p.wait_next(count, rate));
    const int64_t start = fake_clock::now;
    std::minstd_rand random(5);
    for (int64_t frame = 1; frame <= 3600; ++frame) {
        fake_clock::now += static_cast<int64_t>(random() % 16'000'000);  // the caller's own work
        ASSERT_TRUE(p.wait_next(count, rate)) << "frame " << frame;
        const int64_t due = start + frame * step;
        ASSERT_LE(std::abs(fake_clock::now - due), 500'000) << "frame " << frame;
        ASSERT_EQ(p.deadline(), due + step) << "frame " << frame;
    }
}
