#include "lib/muldiv.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

TEST(MuldivRound, SignedTable) {
    constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
    constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();
    constexpr int32_t i32_max = std::numeric_limits<int32_t>::max();
    struct row {
        int64_t a;
        int32_t b, c;
        int64_t expected;
    };
    const row rows[] = {
        {1500, 1, 1000, 2},  // halves round up
        {1499, 1, 1000, 1},
        {5'000'000'000, 1000, 1'000'000'000, 5000},  // above 2^31: the split path
        {3'000'000'000, 3, 7, 1'285'714'286},        // split path with a remainder
        {i64_max, 1000, 1'000'000'000, 9'223'372'036'855},
        {7, 3, 0, 0},       // no divisor
        {-140, 1, 100, 0},  // a negative product: half added, then truncation toward zero
        {-150, 1, 100, -1},
        {-5'000'000'000, 1000, 1'000'000'000, -4999},
        {5, 1, -1, -5},  // negative divisor: its half is 0
        // Products far outside 64 bits must not overflow.
        {i64_min / 2, 1000, 1'000'000'000, -4'611'686'018'426},
        {i64_min, i32_max, i32_max, i64_min + 1},
        {i64_max, -1000, 1'000'000'000, -9'223'372'036'854},
        {-151, 1, 100, -1},
        {12, 5, -1, -60},
        {5'000'000'000, 3, -1, -15'000'000'000},
        {i32_max, i32_max, 1, int64_t{i32_max} * i32_max},
        // Nanoseconds of about 292 years at 100 ns units: the split path keeps it exact.
        {i64_max / 2, 10'000'000, 1'000'000'000, (i64_max / 2) / 100},
        {-4'000'000'000'000'000'000, 3, 2, -5'999'999'999'999'999'999},
        {i64_min, 1, 1, i64_min},
        {30000, 1001, 30000, 1001},
        {1'000'000'000, 1001, 30000, 33'366'667},
    };
    for (const auto& r : rows)
        EXPECT_EQ(muldiv_round(r.a, r.b, r.c), r.expected) << r.a << " * " << r.b << " / " << r.c;
}

TEST(MuldivRound, UnsignedTable) {
    constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();
    struct row {
        uint64_t a;
        uint32_t b, c;
        uint64_t expected;
    };
    const row rows[] = {
        {1500, 1, 1000, 2},
        {1499, 1, 1000, 1},
        {7, 3, 0, 0},
        {uint64_t{1} << 40, 1000, 1'000'000'000, 1'099'512},  // 1,099,511.6 rounds up
        {u64_max, 1, 1, u64_max},
        {u64_max, 4'000'000'000u, 4'000'000'000u, u64_max},  // the product would wrap without the split
        {0xffffffff, 0xffffffffu, 1u, uint64_t{0xffffffff} * 0xffffffffu},
        // Above 2^32 the product is split: 10^19 * 3 / 7 does not fit in 64 bits on the way.
        {10'000'000'000'000'000'000u, 3u, 7u, 4'285'714'285'714'285'714u},
    };
    for (const auto& r : rows)
        EXPECT_EQ(muldiv_round(r.a, r.b, r.c), r.expected) << r.a << " * " << r.b << " / " << r.c;
}
