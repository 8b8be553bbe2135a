/*
 * Turns readings of the monotonic clock into figures on the spacing of calls: against a nominal
 * interval, as mean and spread, or as a periodic trace line. In the first two, add() gathers
 * totals and returns true when a report is due; the caller then calls report(), which converts
 * them to milliseconds and clears them. The third does both in tick(). What is known of the
 * previous call outlives a reset, so an interval that spans two reports counts in the later one.
 */
#include "lib/arrival_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lib/clock.h"
#include "lib/trace.h"

jitter_stats::jitter_stats(int32_t report_interval_ms)
    : ms_per_tick_(0.000001), report_interval_ns_(int64_t{report_interval_ms} * 1'000'000) {}

bool jitter_stats::add(int32_t count, int32_t rate) {
    // Nominal interval in ns, rounded to nearest: 1601 units at 48000 per second give 33354167. A
    // rate of 0 gives no step, so the whole time since the previous arrival then counts as late.
    const int64_t step = rate == 0 ? 0 : (int64_t{count} * 1'000'000'000 + rate / 2) / rate;
    const int64_t now = monotonic_now_ns();
    // 0 marks that nothing has arrived yet: the first arrival has no interval to judge and only
    // starts the clocks.
    if (expected_arrival_ns_ == 0) {
        last_report_ns_ = now;
        expected_arrival_ns_ = now + step;
        ++arrivals_;
        return false;
    }
    // Positive: this interval was shorter than nominal; negative: longer.
    const int64_t d = expected_arrival_ns_ - now;
    if (d < 0) {
        total_deviation_ns_ += -d;
        max_late_ns_ = std::max(max_late_ns_, -d);
    } else if (d > 0) {
        total_deviation_ns_ += d;
        max_early_ns_ = std::max(max_early_ns_, d);
    }
    // With a nominal 40 ms, intervals of 50 and 35 ms add -10 and +5: the offset ends at -5 and
    // its lowest value is -10, reported as a backlog of 10 ms.
    running_offset_ns_ += d;
    ++arrivals_;
    lowest_running_offset_ns_ = std::min(lowest_running_offset_ns_, running_offset_ns_);
    // Counted from the actual arrival, not the expected one, so one late arrival is not charged
    // again to the next.
    expected_arrival_ns_ = now + step;
    if (now - last_report_ns_ > report_interval_ns_) {
        last_report_ns_ = now;
        return true;
    }
    return false;
}

void jitter_stats::report(double& max_backlog, double& running_offset, double& mean_deviation) {
    double late = 0;
    double early = 0;
    report(max_backlog, running_offset, mean_deviation, late, early);
}

void jitter_stats::report(double& max_backlog, double& running_offset, double& mean_deviation, double& max_late,
                          double& max_early) {
    max_backlog = static_cast<double>(-lowest_running_offset_ns_) * ms_per_tick_;
    running_offset = static_cast<double>(running_offset_ns_) * ms_per_tick_;
    // Divides by the arrivals since the last reset, so add() must have run at least once in
    // between.
    mean_deviation = static_cast<double>(total_deviation_ns_) / arrivals_ * ms_per_tick_;
    max_late = static_cast<double>(max_late_ns_) * ms_per_tick_;
    max_early = static_cast<double>(max_early_ns_) * ms_per_tick_;
    reset();
}

void jitter_stats::reset() {
    total_deviation_ns_ = 0;
    max_late_ns_ = 0;
    max_early_ns_ = 0;
    arrivals_ = 0;
    lowest_running_offset_ns_ = 0;
    // A deficit is forgotten, while a positive offset carries over into the next period.
    if (running_offset_ns_ < 0) running_offset_ns_ = 0;
}

interval_stats::interval_stats(int32_t report_count)
    : ms_per_tick_(0.000001), report_count_(report_count), shortest_(std::numeric_limits<double>::max()) {}

bool interval_stats::add() {
    const int64_t now = monotonic_now_ns();
    if (last_call_ns_ != 0) {
        const double f = static_cast<double>(now - last_call_ns_) * ms_per_tick_;
        shortest_ = std::min(shortest_, f);
        longest_ = std::max(longest_, f);
        sum_of_squares_ += f * f;
        sum_ += f;
    }
    ++calls_;
    last_call_ns_ = now;
    // Stays true on further calls until report() or reset() clears the count.
    return calls_ > report_count_;
}

void interval_stats::report(double& mean, double& standard_deviation, double& shortest, double& longest) {
    mean = sum_ / calls_;
    // Mean of the squares less the square of the mean, from running sums: two counted intervals of
    // 2 and 4 ms give sqrt((20 - 3 * 6) / 2) = 1.
    standard_deviation = std::sqrt((sum_of_squares_ - mean * sum_) / calls_);
    shortest = shortest_;
    longest = longest_;
    reset();
}

void interval_stats::reset() {
    calls_ = 0;
    shortest_ = std::numeric_limits<double>::max();
    longest_ = 0;
    sum_ = 0;
    sum_of_squares_ = 0;
}

profile_timer::profile_timer(std::string name, int32_t report_interval_ms)
    : name_(std::move(name)),
      report_interval_ns_(int64_t{report_interval_ms} * 1'000'000),
      last_report_ns_(monotonic_now_ns()) {}

void profile_timer::tick() {
    const int64_t now = monotonic_now_ns();
    if (last_call_ns_ != 0) {
        const int64_t interval = now - last_call_ns_;
        // The extremes restart at 0, so the first interval of a period must replace them whatever
        // its size.
        if (intervals_ == 0 || interval < shortest_ns_) shortest_ns_ = interval;
        if (intervals_ == 0 || interval > longest_ns_) longest_ns_ = interval;
        sum_ns_ += interval;
        ++intervals_;
    }
    last_call_ns_ = now;
    if (now - last_report_ns_ < report_interval_ns_) return;
    // A period without intervals traces nothing, which also avoids dividing by zero, but a new
    // period still starts below.
    if (intervals_ > 0) {
        constexpr double ns_per_ms = 1'000'000.0;
        trace("Profile", "%s N=%d Avg=%1.1fms Min=%1.1fms Max=%1.1fms", name_.c_str(), intervals_,
              static_cast<double>(sum_ns_) / intervals_ / ns_per_ms, static_cast<double>(shortest_ns_) / ns_per_ms,
              static_cast<double>(longest_ns_) / ns_per_ms);
    }
    last_report_ns_ = now;
    sum_ns_ = 0;
    shortest_ns_ = 0;
    longest_ns_ = 0;
    intervals_ = 0;
}
