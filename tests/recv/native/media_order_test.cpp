#include "recv/native/media_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace qel::reference::recv {
namespace {

// A picture: its timestamp in ms from a wall-clock time (none: it carries none), when it arrived
// in ms, and whether it is handed on.
struct picture {
    std::optional<double> stamped_ms;
    double arrived_ms;
    bool handed_on;
};

constexpr std::int64_t wall = 17'000'000'000'000'000;  // 100 ns units since 1970

std::int64_t stamp(const picture& p) {
    return p.stamped_ms ? wall + static_cast<std::int64_t>(*p.stamped_ms * 10'000) : 0;
}

std::int64_t at(double ms) { return 1'000'000'000 + static_cast<std::int64_t>(ms * 1'000'000); }

// What brings pictures out of order, and what starts the order again, each as the pictures of
// one sender in the order they come: none is handed on older than one handed on before, and none
// is dropped for longer than the bounds allow.
TEST(MediaOrder, NoPictureOlderThanOneHandedOnAndNoneDroppedForEver) {
    struct row {
        const char* name;
        std::vector<picture> pictures;
    };
    const double hour = 3'600'000;
    const row rows[] = {
        {"in order", {{0, 0, true}, {17, 17, true}, {33, 33, true}}},
        {"each picture again by a second path (the two links of a move)",
         {{0, 0, true}, {0, 1, false}, {17, 17, true}, {17, 19, false}, {33, 33, true}}},
        {"a path whose delay fell by 1.2 s: the newer pictures overtake the held ones",
         {{0, 0, true}, {17, 17, true}, {1233, 33, true}, {33, 34, false}, {1250, 50, true}, {50, 51, false},
          {1267, 67, true}}},
        {"a new connection that brings the last pictures again, then new ones",
         {{0, 0, true}, {17, 17, true}, {33, 33, true}, {17, 600, false}, {33, 617, false}, {633, 633, true}}},
        {"a sender that paused for 30 s", {{0, 0, true}, {30000, 30000, true}, {30017, 30017, true}}},
        {"a sender started again with its clock an hour back: two pictures",
         {{0, 0, true}, {17, 17, true}, {-hour, 100, false}, {-hour + 17, 117, false}, {-hour + 33, 133, true},
          {-hour + 50, 150, true}}},
        {"a picture stamped an hour ahead by mistake costs none",
         {{0, 0, true}, {hour, 17, false}, {33, 33, true}, {50, 50, true}}},
        {"a clock set an hour forward: two pictures",
         {{0, 0, true}, {hour + 17, 17, false}, {hour + 33, 33, false}, {hour + 50, 50, true}}},
        {"a clock set 2 s back: dropped until they pass the newest",
         {{0, 0, true}, {1000, 1000, true}, {-983, 1017, false}, {17, 3017, false}, {1017, 3034, true}}},
        {"stamps that do not follow the clock: late for longer than a late picture can be",
         {{0, 0, true}, {-500, 100, false}, {-483, 4100, false}, {-467, 4117, false}, {-450, 4133, true},
          {-433, 4150, true}}},
        {"pictures stamped alike", {{5, 0, true}, {5, 17, false}, {5, 33, true}, {5, 50, true}, {22, 67, true}}},
        {"pictures without a timestamp pass and leave the order",
         {{0, 0, true}, {std::nullopt, 17, true}, {33, 33, true}, {std::nullopt, 50, true}, {17, 51, false}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        media_order order;
        for (std::size_t i = 0; i < r.pictures.size(); ++i) {
            const picture& p = r.pictures[i];
            EXPECT_EQ(order.admit(stamp(p), at(p.arrived_ms)), p.handed_on) << "picture " << i;
        }
    }

    // Another sender: its first picture is handed on, whatever its clock says.
    media_order order;
    EXPECT_TRUE(order.admit(stamp({0, 0, true}), at(0)));
    order.reset();
    EXPECT_TRUE(order.admit(stamp({-hour, 1, true}), at(1)));
    EXPECT_FALSE(order.admit(stamp({-hour - 17, 2, false}), at(2)));
}

// Timestamps as a hostile or broken sender may write them, among a stream's own: late ones, far
// ones either way, the extremes of the type, none. Nothing overflows (run under UBSan), and the
// order goes back only where `confirm` pictures in a row said so, after the ones before them
// were dropped.
TEST(MediaOrder, RandomTimestampsGoBackOnlyAfterAConfirmedRun) {
    std::mt19937_64 random(20270202);
    for (int round = 0; round < 50; ++round) {
        media_order order;
        std::int64_t stream = wall + static_cast<std::int64_t>(random() % 1'000'000'000);
        std::int64_t now = 1'000'000'000;
        std::int64_t newest = 0;
        int dropped_in_a_row = 0;
        for (int i = 0; i < 2000; ++i) {
            now += static_cast<std::int64_t>(random() % 40'000'000);
            stream += 166'667;
            std::int64_t stamp = stream;
            switch (random() % 10) {
                case 0:
                    stamp = stream - static_cast<std::int64_t>(random() % 50'000'000);  // late
                    break;
                case 1:
                    stamp = static_cast<std::int64_t>(random());  // anything
                    break;
                case 2:
                    stamp = random() % 2 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
                    break;
                case 3:
                    stamp = 0;
                    break;
                default:
                    break;
            }
            const bool handed_on = order.admit(stamp, now);
            if (!handed_on) {
                ++dropped_in_a_row;
                continue;
            }
            // One without a timestamp passes and leaves the order (and a run on probation) as it was.
            if (stamp <= 0) continue;
            if (newest != 0 && stamp < newest) {
                EXPECT_GE(dropped_in_a_row, media_order::confirm - 1) << "round " << round << " picture " << i;
            }
            newest = stamp;
            dropped_in_a_row = 0;
        }
    }
}

}  // namespace
}  // namespace qel::reference::recv
