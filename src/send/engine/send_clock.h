// The clock that stamps frames whose timecode the application left to the
// sender.
//
// A send clock runs at the rate of the monotonic clock from the wall-clock
// time at which it was reset, and places video and audio timecodes on a grid
// of frame durations, so a sender at its nominal rate produces evenly spaced
// timecodes and one that falls behind skips to the next grid point without
// losing the grid's phase. Metadata borrows the timecode of the frame it goes
// with. All values are signed counts of 100 ns; the arithmetic on them wraps
// (it is done unsigned), so a timecode the application chose near the limits
// cannot overflow.
//
// Threading: every operation takes the clock's own mutex, which is innermost
// (nothing is locked while it is held). The clock source is called under it.
#pragma once

#include <cstdint>
#include <mutex>

#include "lib/owned_mutex.h"

namespace qel::reference::send {

// The monotonic clock in 100 ns units.
std::int64_t clock_100ns();

// One frame of d/n seconds in 100 ns units, (d * 10^7 + n / 2) / n with
// truncating division; 0 when n is 0. Video passes (frame_rate_den,
// frame_rate_num), audio (sample_count, sample_rate).
std::int64_t frame_duration_100ns(std::int32_t d, std::int32_t n);

// Where a send clock reads the time; tests substitute their own.
class clock_source {
  public:
    virtual ~clock_source() = default;
    virtual std::int64_t mono_100ns() const;
    virtual std::int64_t utc_100ns() const;
};

class send_clock {
  public:
    // The source must outlive the clock; null means the system clocks.
    explicit send_clock(const clock_source* source = nullptr);
    send_clock(const send_clock&) = delete;
    send_clock& operator=(const send_clock&) = delete;

    // Both grids cleared, then reset().
    void init();
    // The clock shows the wall-clock time from now on; the grids stay.
    void reset();
    // The clock shows `timecode` now (the application gave one); the grids
    // stay, so a later synthesised timecode continues on them.
    void set_anchor(std::int64_t timecode);

    // The next timecode on the video or audio grid at spacing `duration`. A
    // duration of 0 (or below, which no frame rate gives) returns the value
    // held for a caller ahead of the clock.
    std::int64_t next_video_timecode(std::int64_t duration);
    std::int64_t next_audio_timecode(std::int64_t duration);

    // The last video or audio timecode, whichever is nearer to the clock (audio
    // on a tie), when it lies within a quarter second of it; else the clock.
    std::int64_t metadata_timecode();

  private:
    struct grid {
        std::int64_t last = 0;
        // What to return next while the clock has not passed `last`.
        std::int64_t early = 0;
    };

    std::int64_t now_locked() const;
    std::int64_t next_on_grid(grid& g, std::int64_t duration);

    const clock_source* source_;
    qel::lib::owned_mutex mutex_;
    std::int64_t base_ = 0;
    std::int64_t anchor_ = 0;
    grid video_;
    grid audio_;
};

}  // namespace qel::reference::send
