#include "lib/field_mode.h"

#include <gtest/gtest.h>

namespace qel::reference {
namespace {

// The exported record and the engine number the same four pictures
// differently; a frame sent and received keeps its format only when both
// directions agree with this table.
TEST(FieldMode, ExportedNumbersMapBothWays) {
    const struct {
        std::int32_t exported;
        video_field_mode engine;
    } rows[] = {
        {0, video_field_mode::interleaved},
        {1, video_field_mode::progressive},
        {2, video_field_mode::field_0},
        {3, video_field_mode::field_1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exported);
        const std::optional<video_field_mode> in = field_mode_from_exported(row.exported);
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(*in, row.engine);
        EXPECT_EQ(exported_frame_format(row.engine), row.exported);
    }
}

TEST(FieldMode, NumbersNoModeHas) {
    for (const std::int32_t exported : {-1, 4, INT32_MIN, INT32_MAX})
        EXPECT_FALSE(field_mode_from_exported(exported).has_value()) << exported;
    // What a plug-in or a peer may give: reported as progressive, never as a field.
    for (const std::int32_t engine : {-1, 4, INT32_MAX}) {
        const auto mode = static_cast<video_field_mode>(engine);
        EXPECT_FALSE(is_known(mode)) << engine;
        EXPECT_FALSE(is_single_field(mode)) << engine;
        EXPECT_EQ(exported_frame_format(mode), QELlib_frame_format_progressive) << engine;
    }
}

}  // namespace
}  // namespace qel::reference
