/*
 * Checks thread naming, the mapping of priority levels and the refusal to change a priority that
 * has no range. Name and priority belong to the calling thread, so those tests work in a
 * short-lived thread and leave the runner's own alone. A trace handler collects the lines written
 * meanwhile; they are read after the join, once the handler is removed.
 */
#include "lib/threads.h"

#include <pthread.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/trace.h"
#include "support/thread_name.h"

using qel::test::current_thread_name;

TEST(ThreadName, LongestAcceptedNameIsFifteenBytes) {
    std::vector<std::string> lines;
    // The handler holds a reference to `lines`, so it must be removed before this function
    // returns.
    trace_set_handler([&lines](const char* text) { lines.emplace_back(text); });
    std::thread([] {
        EXPECT_TRUE(set_thread_name("qel:fifteen-ch1"));
        EXPECT_EQ(current_thread_name(), "qel:fifteen-ch1");
        EXPECT_FALSE(set_thread_name("qel:sixteen-chr1"));
        EXPECT_EQ(current_thread_name(), "qel:fifteen-ch1");  // keeps its old name
        EXPECT_FALSE(set_thread_name(nullptr));
    }).join();
    trace_set_handler(nullptr);
    // The refused name of 16 bytes is still traced, but the null name leaves no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[THREAD] Name=qel:fifteen-ch1\n");
    EXPECT_EQ(lines[1], "[THREAD] Name=qel:sixteen-chr1\n");
}

// Levels from -100 to 100 spread evenly over the range, and halves go up: level 50 in 1..99 is 1 +
// 150 * 98 / 200 = 74.5, so 75, and level 0 in -20..19 is -0.5, so 0.
TEST(ThreadPriority, MapsLevelsOntoTheRange) {
    constexpr int32_t i32_max = std::numeric_limits<int32_t>::max();
    constexpr int32_t i32_min = std::numeric_limits<int32_t>::min();
    struct row {
        int32_t level, lowest, highest, expected;
    };
    const row rows[] = {
        {-100, 1, 99, 1},     {100, 1, 99, 99},    {0, 1, 99, 50},
        {50, 1, 99, 75},      {200, 1, 99, 99},    {-300, 1, 99, 1},  // clamped
        {i32_max, 1, 99, 99}, {i32_min, 1, 99, 1},                    // no overflow on the way
        {0, -20, 19, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(qel::lib::map_priority(r.level, r.lowest, r.highest), r.expected)
            << r.level << " in " << r.lowest << ".." << r.highest;
}

TEST(ThreadPriority, TimeSharingPolicyLeavesPriorityUnchanged) {
    std::vector<std::string> lines;
    trace_set_handler([&lines](const char* text) { lines.emplace_back(text); });
    std::thread([] {
        int policy_before = -1;
        sched_param before{};
        pthread_getschedparam(pthread_self(), &policy_before, &before);
        // Asks for the top level, so a change of priority would be as large as it can be.
        set_thread_priority(100);
        int policy_after = -1;
        sched_param after{};
        pthread_getschedparam(pthread_self(), &policy_after, &after);
        EXPECT_EQ(policy_after, policy_before);
        EXPECT_EQ(after.sched_priority, before.sched_priority);
    }).join();
    trace_set_handler(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[THREAD] Can't change thread priority because there is no priority range.\n");
}
