#include "lib/arrival_stats.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/clock.h"
#include "lib/trace.h"

TEST(IntervalStats, ReportIsDueAfterMoreThanTheCount) {
    interval_stats stats(600);
    for (int i = 1; i <= 600; ++i) ASSERT_FALSE(stats.add()) << i;
    EXPECT_TRUE(stats.add());

    double mean = -1, deviation = -1, shortest = -1, longest = -1;
    stats.report(mean, deviation, shortest, longest);
    EXPECT_GE(mean, 0);
    EXPECT_LE(shortest, longest);
    EXPECT_GE(longest, 0);
    // Reset, but the time of the last call stays: the next call adds an interval.
    EXPECT_FALSE(stats.add());
    stats.report(mean, deviation, shortest, longest);
    EXPECT_EQ(shortest, longest);
    EXPECT_EQ(mean, longest);
}

TEST(JitterStats, EarlyArrivals) {
    jitter_stats stats(10'000);
    const int64_t start = monotonic_now_ns();
    EXPECT_FALSE(stats.add(1, 1));  // first arrival: the next is expected 1 s later
    EXPECT_FALSE(stats.add(1, 1));  // arrives almost 1 s early
    // However long a loaded machine paused between the two.
    const double elapsed_ms = static_cast<double>(monotonic_now_ns() - start) / 1e6;
    double backlog, offset, mean, late, early;
    stats.report(backlog, offset, mean, late, early);
    EXPECT_EQ(backlog, 0);
    EXPECT_GE(offset, 1000 - elapsed_ms);
    EXPECT_LE(offset, 1000);
    EXPECT_EQ(early, offset);
    EXPECT_EQ(late, 0);
    EXPECT_DOUBLE_EQ(mean, offset / 2);  // two arrivals counted
}

TEST(JitterStats, LateArrivalsAndReset) {
    jitter_stats stats(0);
    EXPECT_FALSE(stats.add(1, 1000));  // the next is expected 1 ms later
    sleep_ns(5'000'000);
    EXPECT_TRUE(stats.add(1, 1000));  // a zero report interval has passed
    double backlog, offset, mean, late, early;
    stats.report(backlog, offset, mean, late, early);
    EXPECT_GE(late, 4.0);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(offset, -late);
    EXPECT_EQ(backlog, late);
    // The report reset the statistics and set the negative running offset to 0.
    stats.report(backlog, offset, mean);
    EXPECT_EQ(backlog, 0);
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(std::isnan(mean));  // no arrivals since
}

TEST(ProfileTimer, TracesOncePerInterval) {
    std::vector<std::string> lines;
    trace_set_handler([&lines](const char* text) { lines.emplace_back(text); });
    profile_timer timer("cam", 0);
    timer.tick();  // no interval yet: nothing to report
    timer.tick();
    trace_set_handler(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Profile] cam N=1 Avg=", 0), 0u) << lines[0];
}
