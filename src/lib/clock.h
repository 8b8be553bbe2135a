// Clocks and sleeps. Frame timestamps and timecodes are signed counts of
// 100 ns since the Unix epoch taken from the wall clock; deadlines, intervals
// and sleeps use the monotonic clock in nanoseconds.
#pragma once

#include <cstdint>

// Wall-clock time in 100 ns units since the Unix epoch: the time read at load
// plus the real-time clock's advance since then (so it follows the wall clock
// when that is set back or forward).
int64_t utc_now_100ns();

// The monotonic clock in nanoseconds.
int64_t monotonic_now_ns();

// The unit of monotonic_now_ns: 1,000,000,000. Convert with muldiv_round.
int32_t ticks_per_second();

// Sleeps for the duration rounded to whole milliseconds. A duration that
// rounds to 0 ms yields the processor once; a negative one returns at once.
// A sleep cut short by a signal is not resumed.
void sleep_ns(int64_t duration_ns);

// Nothing for a negative duration, else sleep_ns.
void sleep_for_ns(int64_t duration_ns);

// Sleeps until a monotonic deadline; returns at once when it has passed.
void sleep_until_ns(int64_t deadline_ns);

namespace qel::lib {
// Testing aid: replaces the real-time clock reading (ns since the epoch) behind
// utc_now_100ns, so tests can move the wall clock without touching the
// system's. Null restores the real clock.
using realtime_source = int64_t (*)();
void set_realtime_source_for_testing(realtime_source source);
}  // namespace qel::lib
