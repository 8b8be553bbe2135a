// Lets a sender hand over units (frames, samples) no faster than real time.
// Not synchronised: the owner serialises the calls.
#pragma once

#include <cstdint>

class pacer {
  public:
    // Where the pacer reads the time and how it sleeps: the monotonic clock and sleep_ns unless
    // a test gives its own, whose schedule it can then check to the nanosecond.
    struct clock_source {
        int64_t (*now_ns)();
        void (*sleep_ns)(int64_t duration_ns);
    };
    pacer();
    explicit pacer(clock_source clock) : clock_(clock) {}

    // Clears the deadline (the next wait_next starts the schedule) and sets the speed.
    void reset(double speed);

    // speed is an offset in thousandths: 1 paces 0.1 % faster, -1 0.1 % slower.
    void set_speed(double speed);
    double speed() const { return speed_; }

    // Waits until count units at rate units per second may go. Returns true
    // when it was on schedule (it slept, or was due just now), false when the
    // caller was late or the pacer new, which restarts the schedule from now.
    // The deadline advances from its own previous value, so short delays of
    // the caller are absorbed; one call advances by at most one period. A
    // trace name, when given, traces each sleep and restart.
    bool wait_next(int32_t count, int32_t rate, const char* trace_name = nullptr);

    // The same advance as wait_next without sleeping: a passed deadline first
    // moves to now. advance returns the deadline before the advance,
    // advance_time_left the nanoseconds that were left before it (0 when late).
    int64_t advance(int32_t count, int32_t rate);
    int64_t advance_time_left(int32_t count, int32_t rate);

    // Time left until the deadline (0 when passed), in units of rate per second.
    int64_t time_left(int32_t rate) const;

    void clear() { deadline_ = 0; }

    int32_t period() const { return period_; }
    int64_t deadline() const { return deadline_; }

  private:
    int64_t step(int32_t count, int32_t rate) const;

    clock_source clock_;

    int32_t period_ = 1'000'000'000;  // ns of real time per second of media time
    int64_t deadline_ = 0;            // monotonic ns at which the next unit may go; 0 unset
    double speed_ = 0;
};
