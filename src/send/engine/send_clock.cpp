/*
 * Produces timecodes in 100 ns units from a base time plus the monotonic time elapsed since an
 * anchor. Video and audio each step along their own grid of frame durations, while metadata
 * borrows the nearer of their last timecodes or takes the clock itself. One mutex guards the base,
 * the anchor and both grids.
 */
#include "send/engine/send_clock.h"

#include <cassert>

#include "lib/clock.h"
#include "lib/muldiv.h"

namespace qel::reference::send {

namespace {

// How near a frame's timecode must be for metadata to borrow it.
constexpr std::uint64_t metadata_borrow_limit = 2500000;  // 0.25 s

const clock_source system_source;

// Two's-complement arithmetic without signed overflow.
std::int64_t add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    const std::int64_t d = sub(a, b);
    // Negated as unsigned, so even the most negative difference has a defined magnitude.
    return d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
}

}  // namespace

std::int64_t clock_100ns() { return muldiv_round(monotonic_now_ns(), 10000000, ticks_per_second()); }

// Rounds to nearest by adding half the divisor: 1001/30000 s gives 333667. A zero divisor gives 0,
// for which next_on_grid computes no grid step.
std::int64_t frame_duration_100ns(std::int32_t d, std::int32_t n) {
    if (n == 0) return 0;
    return (static_cast<std::int64_t>(d) * 10000000 + n / 2) / n;
}

std::int64_t clock_source::mono_100ns() const { return clock_100ns(); }
std::int64_t clock_source::utc_100ns() const { return utc_now_100ns(); }

// Only the pointer is kept, so a source passed in must outlive the clock.
send_clock::send_clock(const clock_source* source) : source_(source != nullptr ? source : &system_source) { init(); }

void send_clock::init() {
    {
        std::lock_guard lock(mutex_);
        base_ = 0;
        anchor_ = 0;
    }
    // Called outside the locked block because reset() takes the mutex itself.
    reset();
    std::lock_guard lock(mutex_);
    video_ = {};
    audio_ = {};
}

// Ties the clock to UTC again but leaves both grids where they were; only init() clears them.
void send_clock::reset() {
    std::lock_guard lock(mutex_);
    anchor_ = source_->mono_100ns();
    base_ = source_->utc_100ns();
}

void send_clock::set_anchor(std::int64_t timecode) {
    std::lock_guard lock(mutex_);
    base_ = timecode;
    anchor_ = source_->mono_100ns();
}

std::int64_t send_clock::now_locked() const {
    assert(mutex_.held() && "the base and anchor change together under the clock's mutex");
    return add(base_, sub(source_->mono_100ns(), anchor_));
}

// With last 1000, duration 100 and the clock at 1250, k is (250 + 99) / 100 = 3 and the result
// 1300; `early` becomes 1300 + 90 + 3 = 1393. If the next call comes at 1290, k is 0 and 1393 is
// returned. The mutex must be held.
std::int64_t send_clock::next_on_grid(grid& g, std::int64_t duration) {
    const std::int64_t t = now_locked();
    std::int64_t result = g.early;
    if (duration > 0) {
        // The number of steps from `last` to the first grid point at or after
        // the clock; 0 or less while the clock has not passed `last`.
        const std::int64_t k = add(sub(t, g.last), duration - 1) / duration;
        if (k > 0)
            result = static_cast<std::int64_t>(static_cast<std::uint64_t>(g.last) +
                                               static_cast<std::uint64_t>(duration) * static_cast<std::uint64_t>(k));
    }
    g.last = result;
    // A caller ahead of the clock gets 15/16 of a duration per frame until the
    // clock catches up.
    g.early = add(result, duration > 0 ? duration / 16 * 15 + duration % 16 * 15 / 16 : 0);
    return result;
}

std::int64_t send_clock::next_video_timecode(std::int64_t duration) {
    std::lock_guard lock(mutex_);
    return next_on_grid(video_, duration);
}

std::int64_t send_clock::next_audio_timecode(std::int64_t duration) {
    std::lock_guard lock(mutex_);
    return next_on_grid(audio_, duration);
}

// Reads the grids without advancing them, so metadata never shifts the next frame's timecode. On
// equal distances audio is chosen, and a distance of exactly the limit still borrows.
std::int64_t send_clock::metadata_timecode() {
    std::lock_guard lock(mutex_);
    const std::int64_t t = now_locked();
    const std::uint64_t dv = distance(t, video_.last);
    const std::uint64_t da = distance(t, audio_.last);
    if (dv < da) return dv <= metadata_borrow_limit ? video_.last : t;
    return da <= metadata_borrow_limit ? audio_.last : t;
}

}  // namespace qel::reference::send
