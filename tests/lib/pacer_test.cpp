#include "lib/pacer.h"

#include <cstdio>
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

// The second call sleeps what is left of the 10 ms step, which is all of it unless the
// machine held this thread up in between; held up past the deadline, the call restarts the
// schedule instead, and says so.
TEST(Pacer, TracesSleepsAndRestarts) {
    std::vector<std::string> lines;
    trace_set_handler([&lines](const char* text) { lines.emplace_back(text); });
    pacer p;
    p.reset(0);
    p.wait_next(1, 100, "video");
    const int64_t armed = p.deadline();
    p.wait_next(1, 100, "video");
    const int64_t after = monotonic_now_ns();
    p.wait_next(1, 100);  // no name: no trace
    trace_set_handler(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[video] Reset ", 0), 0u) << lines[0];
    int ms = -1;
    char end = 0;
    if (std::sscanf(lines[1].c_str(), "[video] Sleep %d%c", &ms, &end) == 2) {
        EXPECT_EQ(end, '\n') << lines[1];
        EXPECT_GE(ms, 0) << lines[1];
        EXPECT_LE(ms, 10) << lines[1];
    } else {
        EXPECT_EQ(lines[1].rfind("[video] Reset ", 0), 0u) << lines[1];
        EXPECT_GE(after, armed) << "restarted before the deadline: " << lines[1];
    }
}
