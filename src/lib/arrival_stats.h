// Statistics of arrival timing, for diagnostics of received streams.
// Not synchronised: the owner serialises the calls.
#pragma once

#include <cstdint>
#include <string>

// How far each arrival came before (positive) or after (negative) the nominal
// interval since the previous one, and the running sum of those offsets.
class jitter_stats {
  public:
    explicit jitter_stats(int32_t report_interval_ms);

    // Records an arrival of count units at rate per second. True when a report
    // is due (the report interval has passed since the last one).
    bool add(int32_t count, int32_t rate);

    // In ms: the largest backlog (-lowest running offset), the running offset
    // and the mean absolute deviation; the five-output form adds the largest
    // lateness and earliness. Both then reset.
    void report(double& max_backlog, double& running_offset, double& mean_deviation);
    void report(double& max_backlog, double& running_offset, double& mean_deviation, double& max_late,
                double& max_early);

    void reset();

  private:
    double ms_per_tick_ = 1000.0 / 1'000'000'000.0;
    int64_t report_interval_ns_;
    int64_t last_report_ns_ = 0;
    int64_t expected_arrival_ns_ = 0;
    int64_t total_deviation_ns_ = 0;
    int64_t max_late_ns_ = 0;
    int64_t max_early_ns_ = 0;
    int32_t arrivals_ = 0;
    int64_t lowest_running_offset_ns_ = 0;
    int64_t running_offset_ns_ = 0;
};

// Mean, spread and extremes of the intervals between calls.
class interval_stats {
  public:
    explicit interval_stats(int32_t report_count);

    // Records a call. True when more than report_count calls were counted.
    bool add();

    // In ms; then resets. The time of the last call is kept.
    void report(double& mean, double& standard_deviation, double& shortest, double& longest);
    void reset();

  private:
    double ms_per_tick_ = 1000.0 / 1'000'000'000.0;
    int32_t report_count_;
    int64_t last_call_ns_ = 0;
    double sum_of_squares_ = 0;
    double sum_ = 0;
    double shortest_;
    double longest_ = 0;
    int32_t calls_ = 0;
};

// Measures the intervals between its calls and traces their count, mean and
// extremes under "Profile" once per report interval.
class profile_timer {
  public:
    profile_timer(std::string name, int32_t report_interval_ms);

    void tick();

  private:
    std::string name_;
    int64_t report_interval_ns_;
    int64_t last_report_ns_;
    int64_t last_call_ns_ = 0;
    int64_t sum_ns_ = 0;
    int64_t shortest_ns_ = 0;
    int64_t longest_ns_ = 0;
    int32_t intervals_ = 0;
};
