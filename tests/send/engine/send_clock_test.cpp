/*
 * Checks how the send clock makes timecodes, in units of 100 ns, for video, audio and metadata. A
 * hand-driven clock source stands in for the system's, so that each result can be worked out
 * exactly. Most behaviour is covered by a table of short step lists, run in order against a fresh
 * clock, with a small model of the current time kept beside it. Separate tests cover frame
 * durations, the reset to the wall clock, arithmetic near the 64-bit limits and the real system
 * clock.
 */
#include "send/engine/send_clock.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qel::reference::send {
namespace {

// The tests move time by writing the two public members. A send_clock is given a pointer to this
// object, so the source is declared first and outlives it.
class manual_clock final : public clock_source {
  public:
    std::int64_t mono_100ns() const override { return mono; }
    std::int64_t utc_100ns() const override { return utc; }
    std::int64_t mono = 5000;
    std::int64_t utc = 0;
};

// 10000000 * 1001 / 60000 is 166833.33, cut to a whole number of units.
constexpr std::int64_t A = 166833;  // 60000/1001
constexpr std::int64_t F = 83416;   // one field at 60000/1001
// Seven units past a grid point, so the first timecode must round up to 1001 * A. A start exactly
// on the grid would not show the rounding.
constexpr std::int64_t U = 1000 * A + 7;

TEST(SendClock, FrameDuration) {
    EXPECT_EQ(frame_duration_100ns(1001, 60000), A);
    EXPECT_EQ(frame_duration_100ns(1001, 60000) / 2, F);
    EXPECT_EQ(frame_duration_100ns(1024, 48000), 213333);
    // A rate of zero gives a duration of zero instead of a division by zero.
    EXPECT_EQ(frame_duration_100ns(1001, 0), 0);
    // The product is far beyond 32 bits, so the calculation has to be done in 64.
    EXPECT_EQ(frame_duration_100ns(std::numeric_limits<std::int32_t>::max(), 1), 21474836470000000);
}

enum class op { advance, anchor, video, audio, metadata };
enum class expect { nothing, first_on_grid, delta, clock, value };

struct step {
    op what;
    std::int64_t arg;  // advance: 100 ns units; anchor: the timecode; video, audio: the duration
    expect check = expect::nothing;
    std::int64_t expected = 0;  // delta from the previous result, or the value itself
};

struct clock_case {
    const char* name;
    std::vector<step> steps;
};

TEST(SendClock, GridAndMetadataTable) {
    // A worked row: after the stall the clock stands at 1003 * A + 83423, which rounds up to 1004
    // * A, three durations after the first result of 1001 * A. In the rows with small numbers,
    // anchor 1290 is 90 from the video timecode 1200 and 110 from the audio timecode 1400, so
    // metadata takes 1200; at 1300 both are 100 away and audio wins.
    const clock_case cases[] = {
        {"nominal spacing",
         {{op::video, A, expect::first_on_grid}, {op::advance, A}, {op::video, A, expect::delta, A}}},
        {"back to back frames come 15/16 of a duration apart",
         {{op::video, A, expect::first_on_grid},
          {op::video, A, expect::delta, 156405},
          {op::video, A, expect::delta, 156405},
          {op::video, A, expect::delta, 156405}}},
        {"after a stall the first grid point at or after the clock",
         {{op::video, A, expect::first_on_grid}, {op::advance, 3 * A + A / 2}, {op::video, A, expect::delta, 3 * A}}},
        {"a field advances by half a frame",
         {{op::video, F, expect::first_on_grid}, {op::advance, F}, {op::video, F, expect::delta, F}}},
        {"re-anchoring keeps the grid's phase",
         {{op::video, A, expect::first_on_grid},
          {op::anchor, 1001 * A + 10 * A + 5},
          {op::video, A, expect::delta, 11 * A}}},
        {"duration 0 returns the early value",
         {{op::video, A, expect::first_on_grid},
          {op::video, 0, expect::delta, 156405},
          {op::video, 0, expect::delta, 0}}},
        {"audio has a grid of its own",
         {{op::video, A, expect::first_on_grid}, {op::audio, 213333, expect::first_on_grid}}},
        {"metadata before any frame takes the clock", {{op::advance, 42}, {op::metadata, 0, expect::clock}}},
        {"metadata 0.1 s after a frame borrows its timecode",
         {{op::video, A, expect::first_on_grid}, {op::advance, 1000000}, {op::metadata, 0, expect::delta, 0}}},
        {"metadata 0.3 s after a frame takes the clock",
         {{op::video, A, expect::first_on_grid}, {op::advance, 3000000}, {op::metadata, 0, expect::clock}}},
        {"the nearer of video and audio",
         {{op::anchor, 1000},
          {op::video, 600, expect::value, 1200},
          {op::audio, 700, expect::value, 1400},
          {op::anchor, 1290},
          {op::metadata, 0, expect::value, 1200}}},
        {"a tie goes to audio",
         {{op::anchor, 1000},
          {op::video, 600, expect::value, 1200},
          {op::audio, 700, expect::value, 1400},
          {op::anchor, 1300},
          {op::metadata, 0, expect::value, 1400}}},
    };
    for (const auto& c : cases) {
        manual_clock source;
        source.utc = U;
        send_clock clock(&source);
        // The model of the clock is base plus elapsed. The source's wall clock stays at U for the
        // whole case, so progress comes from the monotonic clock alone.
        std::int64_t elapsed = 0, base = U, previous = 0;
        int index = 0;
        for (const auto& s : c.steps) {
            std::int64_t result = 0;
            switch (s.what) {
                case op::advance:
                    source.mono += s.arg;
                    elapsed += s.arg;
                    break;
                case op::anchor:
                    // An anchor ties its timecode to the present moment, so the model restarts
                    // from it with nothing elapsed.
                    clock.set_anchor(s.arg);
                    base = s.arg;
                    elapsed = 0;
                    break;
                case op::video:
                    result = clock.next_video_timecode(s.arg);
                    break;
                case op::audio:
                    result = clock.next_audio_timecode(s.arg);
                    break;
                case op::metadata:
                    result = clock.metadata_timecode();
                    break;
            }
            const std::int64_t now = base + elapsed;
            switch (s.check) {
                case expect::nothing:
                    break;
                case expect::first_on_grid:
                    // Rounds the current time up to a multiple of the duration: 1000 * A + 7
                    // becomes 1001 * A.
                    EXPECT_EQ(result, (now + s.arg - 1) / s.arg * s.arg) << c.name << " step " << index;
                    break;
                case expect::delta:
                    EXPECT_EQ(result - previous, s.expected) << c.name << " step " << index;
                    break;
                case expect::clock:
                    EXPECT_EQ(result, now) << c.name << " step " << index;
                    break;
                case expect::value:
                    EXPECT_EQ(result, s.expected) << c.name << " step " << index;
                    break;
            }
            // Steps without a check make no timecode, so a delta is measured across any advance or
            // anchor back to the last real result.
            if (s.check != expect::nothing) previous = result;
            ++index;
        }
    }
}

TEST(SendClock, ResetFollowsTheWallClockAndKeepsTheGrid) {
    manual_clock source;
    source.utc = U;
    send_clock clock(&source);
    const std::int64_t first = clock.next_video_timecode(A);
    // The wall clock now reads 1010 * A + 7, so the next grid point is 1011 * A, which is first +
    // 10 * A.
    source.utc = U + 10 * A;
    source.mono += 7;  // the monotonic clock barely moved; the wall clock jumped
    clock.reset();
    EXPECT_EQ(clock.next_video_timecode(A), first + 10 * A);
    // The same moment gives the same timecode again because the grid was cleared. Had it been
    // kept, the second frame would come 15/16 of a duration later.
    clock.init();
    EXPECT_EQ(clock.next_video_timecode(A), first + 10 * A) << "init clears the grids and resets to the wall clock";
}

// Timecodes the application chose near the limits wrap instead of overflowing
// (UBSan checks that no signed overflow happens).
TEST(SendClock, ApplicationTimecodesNearTheLimitsWrap) {
    manual_clock source;
    send_clock clock(&source);
    clock.set_anchor(std::numeric_limits<std::int64_t>::max() - 10);
    source.mono += 100;
    // The anchor plus 100 is 90 past the maximum. The first step past it wraps to the minimum,
    // which leaves 89 more.
    const std::int64_t expected_now = std::numeric_limits<std::int64_t>::min() + 89;
    EXPECT_EQ(clock.metadata_timecode(), expected_now);
    clock.next_video_timecode(A);
    clock.next_audio_timecode(std::numeric_limits<std::int64_t>::max());
    // The second call starts from the first one's timecode and huge duration. These results are
    // not compared; the calls are here to run the arithmetic.
    clock.next_audio_timecode(std::numeric_limits<std::int64_t>::max());
    clock.set_anchor(std::numeric_limits<std::int64_t>::min());
    clock.next_video_timecode(A);
    clock.next_video_timecode(-5);
    (void)clock.metadata_timecode();
}

TEST(SendClock, SystemClockRuns) {
    send_clock clock;
    const std::int64_t a = clock.metadata_timecode();
    EXPECT_GT(a, 0);
    EXPECT_GE(clock_100ns(), 0);
}

}  // namespace
}  // namespace qel::reference::send
