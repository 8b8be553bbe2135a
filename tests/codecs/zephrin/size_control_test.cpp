#include <gtest/gtest.h>

#include <vector>

#include "codecs/zephrin/encoder.h"

using namespace Processing::QEL::Codecs;

namespace {

// A record with its quality set, as init leaves it, without buffers or workers.
zephrin_encoder control(int quality, bool progressive = true) {
    zephrin_encoder e{};
    e.progressive = progressive;
    e.forced_intra_countdown = -1;
    zephrin_encoder_set_quality(&e, quality);
    return e;
}

}  // namespace

TEST(ZephrinSizeControl, SnapQuality) {
    const std::pair<int, int> cases[] = {{95, 95},  {91, 90}, {53, 52}, {50, 52}, {0, 52},  {99, 99},
                                         {100, 99}, {93, 93}, {97, 97}, {89, 88}, {98, 98}, {1000, 99}};
    for (auto [in, out] : cases) EXPECT_EQ(zephrin_snap_quality(in), out) << in;
    zephrin_encoder e = control(95);
    EXPECT_EQ(zephrin_encoder_get_quality(&e), 95);
    zephrin_encoder_set_quality(&e, 91);
    EXPECT_EQ(e.quality, 90);
    zephrin_encoder_set_quality(&e, 50);  // outside 51..99: ignored
    EXPECT_EQ(e.quality, 90);
    zephrin_encoder_set_quality(&e, 100);
    EXPECT_EQ(e.quality, 90);
    zephrin_encoder_set_quality(&e, 53);
    EXPECT_EQ(e.quality, 52);
}

TEST(ZephrinSizeControl, FactorTablesFollowTheQuality) {
    zephrin_encoder e = control(98);  // scale 2
    EXPECT_EQ(e.q15_factors[0], 32767);
    EXPECT_EQ(e.q15_factors[1], 16384);  // 32 / (2 * 2 * 16) = 0.5
    EXPECT_EQ(e.q16_factors[1], 32768);
    EXPECT_FLOAT_EQ(e.factors[63], static_cast<float>(32.0 / (4.0 * 83)));
    zephrin_encoder_set_quality(&e, 99);  // scale 1: the factor 1.0 is capped
    EXPECT_EQ(e.q15_factors[1], 32767);
}

TEST(ZephrinSizeControl, InitialQualityIsSnapped) {
    zephrin_init_tables_once();
    for (auto [asked, got] : {std::pair{50, 52}, {0, 52}, {100, 99}, {91, 90}}) {
        zephrin_encoder e{};
        ASSERT_TRUE(zephrin_encoder_init(&e, 2, 16, 16, asked, false, true, false));
        EXPECT_EQ(e.quality, got) << asked;
        EXPECT_EQ(e.q15_factors[0], 32767);
        zephrin_encoder_destroy(&e);
    }
}

TEST(ZephrinSizeControl, TargetLadder) {
    zephrin_encoder e = control(98);
    zephrin_encoder_set_target_size(&e, 100000);
    EXPECT_EQ(e.target_size, 100000);
    const int32_t up[5] = {110000, 132000, 158400, 190080, 228096};
    const int32_t down[5] = {90000, 72000, 57600, 46080, 36864};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(e.up_thresholds[k], up[k]) << k;
        EXPECT_EQ(e.down_thresholds[k], down[k]) << k;
    }
    zephrin_encoder two = control(98, false);
    zephrin_encoder_set_target_size(&two, 100000);
    EXPECT_EQ(two.target_size, 50000);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(two.up_thresholds[k], up[k] / 2) << k;
        EXPECT_EQ(two.down_thresholds[k], down[k] / 2) << k;
    }
}

TEST(ZephrinSizeControl, RateUpdateSetsThePendingQuality) {
    struct step_case {
        int quality;
        int32_t size;
        int pending;  // raw pending quality after the update
        int applied;  // quality once the next picture applies it
    };
    const step_case cases[] = {
        {98, 1000000, 93, 93},  // far above up 4: minus 5
        {90, 1000000, 85, 84},  // 85 is snapped to 84 when applied
        {95, 1000, 97, 97},     // far below down 4: +5, +4, +3 would pass 97
        {90, 95000, 92, 92},    // middle band, below the target: 91 is stepped on to 92
        {90, 105000, 89, 88},   // middle band, above: 89 stays, the snap takes it to 88
        {90, 100000, 0, 90},    // at the target: nothing
        {96, 140000, 94, 94},   // between up 1 and up 2: minus 2
    };
    for (const auto& c : cases) {
        zephrin_encoder e = control(c.quality);
        zephrin_encoder_set_target_size(&e, 100000);
        zephrin_encoder_update_rate(&e, c.size);
        EXPECT_EQ(e.pending_quality, c.pending) << c.quality << " " << c.size;
        if (e.pending_quality != 0) zephrin_encoder_set_quality(&e, e.pending_quality);
        EXPECT_EQ(e.quality, c.applied) << c.quality << " " << c.size;
    }
}

TEST(ZephrinSizeControl, MiddleBandUsesTheMeanOfFourSizes) {
    zephrin_encoder e = control(90);
    zephrin_encoder_set_target_size(&e, 100000);
    for (int32_t s : {60000, 60000, 60000}) zephrin_encoder_update_rate(&e, s);
    e.pending_quality = 0;
    // Fourth size just above the target, but the mean of four is below it: no decision.
    zephrin_encoder_update_rate(&e, 105000);
    EXPECT_EQ(e.pending_quality, 0);
    EXPECT_EQ(e.largest_size, 105000);
    EXPECT_EQ(e.forced_intra_countdown, 5);
}

TEST(ZephrinSizeControl, NoTargetNoDecision) {
    zephrin_encoder e = control(98);
    for (int32_t s : {1, 100, 10000000}) zephrin_encoder_update_rate(&e, s);
    EXPECT_EQ(e.pending_quality, 0);
    EXPECT_EQ(e.quality, 98);
}

TEST(ZephrinSizeControl, SizeLimitLowersAndRecodes) {
    zephrin_encoder e = control(90);
    e.size_limit = 40000;
    EXPECT_FALSE(zephrin_encoder_lower_quality_for_size(&e, 40000));
    EXPECT_TRUE(zephrin_encoder_lower_quality_for_size(&e, 60000));
    EXPECT_EQ(e.quality, 86);
    // A limit under 8 bytes still steps, and stops at 52.
    zephrin_encoder tiny = control(98);
    tiny.size_limit = 3;
    EXPECT_TRUE(zephrin_encoder_lower_quality_for_size(&tiny, 1000000));
    EXPECT_EQ(tiny.quality, 52);
    EXPECT_TRUE(zephrin_encoder_lower_quality_for_size(&tiny, 1000000));
    EXPECT_EQ(tiny.quality, 52);
}

TEST(ZephrinSizeControl, SizeLimitMovesTheLadder) {
    zephrin_encoder e = control(98);
    zephrin_encoder_set_target_size(&e, 100000);
    zephrin_encoder_set_size_limit(&e, 100000);  // below up 1 (132000): target 2 x 75000
    EXPECT_EQ(e.size_limit, 100000);
    EXPECT_EQ(e.target_size, 150000);
    // The target lies above the limit: the ladder centres on limit - limit / 6.
    EXPECT_EQ(e.up_thresholds[0], static_cast<int32_t>((100000 - 100000 / 6) * 1.1));
}

TEST(ZephrinSizeControl, EncoderAppliesThePendingQualityAndReCodesOverTheLimit) {
    zephrin_init_tables_once();
    const int w = 64, h = 64;
    std::vector<uint8_t> uyvy(size_t(2) * w * h);
    for (size_t i = 0; i < uyvy.size(); ++i) uyvy[i] = static_cast<uint8_t>((i * 7919) % 251);
    zephrin_encoder e{};
    ASSERT_TRUE(zephrin_encoder_init(&e, 2, w, h, 98, false, true, false));
    std::vector<uint8_t> out(100000);
    const size_t first = zephrin_encode_progressive(&e, out.data(), out.size(), uyvy.data(), nullptr, 2 * w);
    ASSERT_GT(first, 0u);
    // A target far below the picture: the next picture goes 5 lower.
    zephrin_encoder_set_target_size(&e, static_cast<int32_t>(first / 10));
    zephrin_encode_progressive(&e, out.data(), out.size(), uyvy.data(), nullptr, 2 * w);
    EXPECT_EQ(e.pending_quality, 93);
    zephrin_encode_progressive(&e, out.data(), out.size(), uyvy.data(), nullptr, 2 * w);
    EXPECT_EQ(out[0], 93);
    // A hard limit below the picture: coded again at once, lower.
    zephrin_encoder_set_target_size(&e, 0);
    e.pending_quality = 0;
    zephrin_encoder_set_quality(&e, 98);
    e.size_limit = static_cast<int32_t>(first / 2);
    const size_t limited = zephrin_encode_progressive(&e, out.data(), out.size(), uyvy.data(), nullptr, 2 * w);
    EXPECT_LT(e.quality, 98);
    EXPECT_EQ(out[0], e.quality);
    EXPECT_LT(limited, first);
    zephrin_encoder_destroy(&e);
}
