/*
 * Paces a sender by keeping one deadline on a monotonic clock and moving it on by the duration of
 * the units handed over. wait_next sleeps until the deadline, while the two advance methods do the
 * same bookkeeping without sleeping. All three take the duration from step, which scales it by the
 * period that set_speed derives.
 */
#include "lib/pacer.h"

#include <cmath>

#include "lib/clock.h"
#include "lib/muldiv.h"
#include "lib/trace.h"

pacer::pacer() : clock_{monotonic_now_ns, sleep_ns} {}

void pacer::reset(double speed) {
    // The clock is not behind 0, so the next wait_next takes its restart branch.
    deadline_ = 0;
    set_speed(speed);
}

void pacer::set_speed(double speed) {
    speed_ = speed;
    // r is the period in millionths of a second: speed 1 gives 999000, hence a period of 999000000
    // ns.
    const auto r = static_cast<int32_t>(std::llround(1'000'000.0 - 1000.0 * speed));
    period_ = static_cast<int32_t>(muldiv_round(int64_t{1'000'000'000}, r, 1'000'000));
}

// Duration of count units at rate per second, at most one period. A negative
// count compares as a huge unsigned number and so also gives one period.
int64_t pacer::step(int32_t count, int32_t rate) const {
    // Avoids a division by zero below. At the default period, one unit at rate 25 lasts 40000000
    // ns.
    if (rate == 0) rate = 1;
    const int32_t k = static_cast<uint32_t>(count) <= static_cast<uint32_t>(rate) ? count : rate;
    return muldiv_round(int64_t{k}, period_, rate);
}

bool pacer::wait_next(int32_t count, int32_t rate, const char* trace_name) {
    const int64_t now = clock_.now_ns();
    bool on_schedule;
    if (now < deadline_) {
        const int64_t ms = muldiv_round(deadline_ - now, 1000, ticks_per_second());
        if (trace_name) trace(trace_name, "Sleep %d", static_cast<int>(ms));
        // Whole milliseconds only: under half a millisecond ahead means no sleep.
        if (ms > 0) clock_.sleep_ns(ms * 1'000'000);
        on_schedule = true;
    } else {
        if (trace_name)
            trace(trace_name, "Reset %d", static_cast<int>(muldiv_round(now - deadline_, 1000, ticks_per_second())));
        // Starting again from now drops the backlog, so a late caller does not send a burst to
        // catch up.
        deadline_ = now;
        on_schedule = false;
    }
    deadline_ += step(count, rate);
    return on_schedule;
}

int64_t pacer::advance(int32_t count, int32_t rate) {
    const int64_t now = clock_.now_ns();
    if (deadline_ < now) deadline_ = now;
    const int64_t before = deadline_;
    deadline_ += step(count, rate);
    return before;
}

int64_t pacer::advance_time_left(int32_t count, int32_t rate) {
    const int64_t now = clock_.now_ns();
    // Taken before the deadline is raised to now, which would hide that the caller was late.
    const int64_t left = deadline_ > now ? deadline_ - now : 0;
    if (deadline_ < now) deadline_ = now;
    deadline_ += step(count, rate);
    return left;
}

int64_t pacer::time_left(int32_t rate) const {
    const int64_t left = deadline_ - clock_.now_ns();
    if (left <= 0) return 0;
    return muldiv_round(left, rate, ticks_per_second());
}
