/*
 * Checks the controller that turns the sizes of coded frames into a suggested quality. Init takes
 * a starting quality and a callback that supplies a bit rate; each reported frame may set a new
 * target size from that rate and then moves the suggestion, which the quality query returns
 * snapped. The callbacks here are stubs with fixed rates, so the expected targets follow by simple
 * arithmetic. Frames are reported by one thread while another may query.
 */
#include "codecs/zephrin/rate_control.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Processing::QEL::Codecs;

namespace {

// Packs the first character into the lowest byte. The array reference of size 5 accepts just four
// characters and the terminator, so a tag of another length does not compile.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// The callback has no context argument, so the frame rate it received is passed out through this
// global. The start value of -1 shows up if it was never called.
int32_t seen_fps = -1;
int32_t fixed_rate(int32_t, int32_t, int32_t fps, uint32_t) {
    seen_fps = fps;
    return 120000000;
}
int32_t no_rate(int32_t, int32_t, int32_t, uint32_t) { return 0; }

// 120 Mbit/s at 30 frames/s with factor 1: 500000 bytes per frame.
constexpr int32_t target = 500000;

}  // namespace

TEST(ZephrinRateControl, FirstFrameTargetsFromTheBitRate) {
    zephrin_rate_control c;
    zephrin_rate_control_init(&c, 98, fixed_rate);
    EXPECT_EQ(zephrin_rate_control_quality(&c), 98);
    zephrin_rate_control_frame(&c, fourcc("ZPN2"), 1920, 1080, 30000, 1001, true, 98, 1.0f, target);
    // 30000 / 1001 is about 29.97, so the rate is rounded; cutting it off would give 29.
    EXPECT_EQ(seen_fps, 30);
    EXPECT_EQ(c.target_size, target);
    // Repeats the float product and the cut to an integer, so the comparison can be exact.
    EXPECT_EQ(c.up_thresholds[0], static_cast<int32_t>(static_cast<float>(target) * 1.1f));
    EXPECT_EQ(zephrin_rate_control_quality(&c), 98);
    EXPECT_EQ(zephrin_rate_control_last_quality(&c), 98);
    // Two fields: the ladder is per field.
    zephrin_rate_control_frame(&c, fourcc("ZPN2"), 1920, 1080, 30000, 1001, false, 98, 1.0f, target / 2);
    EXPECT_EQ(c.target_size, target / 2);
}

TEST(ZephrinRateControl, AdviceExamples) {
    struct advice_case {
        // The step starts from the quality the frame was coded with, not from the suggestion of 98
        // given at init.
        int32_t quality_used;
        int32_t size;
        int32_t advised;
    };
    const advice_case cases[] = {
        {90, target * 4, 84},     // minus 5 gives 85, which the query snaps to 84
        {95, target / 10, 97},    // steps of 5, 4 and 3 would pass 97
        {90, target - 1000, 92},  // middle band below the target: 91 is stepped on to 92
        {90, target, 98},         // at the target: the suggestion stays
    };
    for (const auto& k : cases) {
        // A new controller per case keeps the sizes of earlier cases out of the decision.
        zephrin_rate_control c;
        zephrin_rate_control_init(&c, 98, fixed_rate);
        zephrin_rate_control_frame(&c, fourcc("ZPN2"), 1920, 1080, 30, 1, true, k.quality_used, 1.0f, k.size);
        EXPECT_EQ(zephrin_rate_control_quality(&c), k.advised) << k.quality_used << " " << k.size;
    }
}

TEST(ZephrinRateControl, NoTargetKeepsTheSuggestion) {
    zephrin_rate_control a;
    zephrin_rate_control_init(&a, 98, no_rate);
    zephrin_rate_control b;
    zephrin_rate_control_init(&b, 98, fixed_rate);
    for (int32_t size : {1, 1000000, 100000000}) {
        zephrin_rate_control_frame(&a, fourcc("ZPN2"), 1920, 1080, 30, 1, true, 70, 1.0f, size);
        // The zero is the denominator of the frame rate: it must lead to no target and not to a
        // division.
        zephrin_rate_control_frame(&b, fourcc("ZPN2"), 1920, 1080, 30, 0, true, 70, 1.0f, size);  // frame rate 0
    }
    EXPECT_EQ(zephrin_rate_control_quality(&a), 98);
    EXPECT_EQ(zephrin_rate_control_quality(&b), 98);
}

TEST(ZephrinRateControl, NewFactorAloneDoesNotReTarget) {
    zephrin_rate_control c;
    zephrin_rate_control_init(&c, 98, fixed_rate);
    zephrin_rate_control_frame(&c, fourcc("ZPN2"), 1920, 1080, 30, 1, true, 98, 1.0f, target);
    zephrin_rate_control_frame(&c, fourcc("ZPN2"), 1920, 1080, 30, 1, true, 98, 0.5f, target);
    // The halved factor is not used until something else, here the picture size, causes a new
    // target.
    EXPECT_EQ(c.target_size, target);
    EXPECT_EQ(c.sizes_counted, 2);
    zephrin_rate_control_frame(&c, fourcc("ZPN2"), 1280, 720, 30, 1, true, 98, 0.5f, target);
    EXPECT_EQ(c.target_size, target / 2);
    // A new target starts the size count again, so only the frame just reported is in it.
    EXPECT_EQ(c.sizes_counted, 1);
}

TEST(ZephrinRateControlConcurrency, QueriesWhileFramesArrive) {
    zephrin_rate_control c;
    zephrin_rate_control_init(&c, 98, fixed_rate);
    std::thread sender([&] {
        // The height grows by one every 500 frames, so the target is recomputed while the other
        // thread queries. The sizes, 0 to 1200000, lie on both sides of the target and push the
        // quality both ways.
        for (int i = 0; i < 2000; ++i)
            zephrin_rate_control_frame(&c, fourcc("ZPN2"), 1920, 1080 + (i / 500), 30, 1, true, 60 + i % 38, 1.0f,
                                       (i % 7) * 200000);
    });
    for (int i = 0; i < 2000; ++i) {
        const int32_t q = zephrin_rate_control_quality(&c);
        // 52 and 99 are the ends of the snapped range, so a half-updated or unsnapped value
        // outside it would show.
        ASSERT_GE(q, 52);
        ASSERT_LE(q, 99);
    }
    sender.join();
}
