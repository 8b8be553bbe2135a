/*
 * Reads the wall clock and the monotonic clock and builds the sleeps on them. Wall time is a base
 * taken once plus the advance of the real-time clock since then. The sleeps narrow down step by
 * step: a deadline becomes a duration, the duration whole milliseconds, and those a nanosleep.
 */
#include "lib/clock.h"

#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>

#include "lib/muldiv.h"

namespace {

constexpr int64_t ns_per_second = 1'000'000'000;

// Relaxed order is enough, as no other data is published through this pointer.
std::atomic<qel::lib::realtime_source> g_realtime_source{nullptr};

int64_t realtime_now_ns() {
    if (auto source = g_realtime_source.load(std::memory_order_relaxed)) return source();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * ns_per_second + ts.tv_nsec;
}

struct time_base {
    int64_t base_100ns;       // wall clock at load, 100 ns units
    int64_t base_reading_ns;  // real-time clock read right after it
};

// Reads the system clocks directly, so a source set for testing never shifts the base; it must
// therefore return times on the same epoch scale.
time_base read_time_base() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_base tb{};
    tb.base_100ns = int64_t{tv.tv_sec} * 10'000'000 + int64_t{tv.tv_usec} * 10;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tb.base_reading_ns = int64_t{ts.tv_sec} * ns_per_second + ts.tv_nsec;
    return tb;
}

// Read on first use so that code running from other static initialisers sees a
// valid base; the reference below makes that happen at load in any case.
const time_base& base() {
    static const time_base tb = read_time_base();
    return tb;
}
[[maybe_unused]] const time_base& g_base_at_load = base();

void sleep_ms(int64_t ms) {
    timespec ts{};
    // Split because tv_nsec must stay below one second: 2500 ms is 2 s and 500,000,000 ns.
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    nanosleep(&ts, nullptr);
}

}  // namespace

int64_t utc_now_100ns() {
    const time_base& tb = base();
    // The advance is negative once the clock is set back behind the base.
    return tb.base_100ns + (realtime_now_ns() - tb.base_reading_ns) / 100;
}

int64_t monotonic_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * ns_per_second + ts.tv_nsec;
}

int32_t ticks_per_second() { return static_cast<int32_t>(ns_per_second); }

void sleep_ns(int64_t duration_ns) {
    const int64_t ms = muldiv_round(duration_ns, 1000, ticks_per_second());
    if (ms < 0) return;
    if (ms == 0) {
        sched_yield();
        return;
    }
    sleep_ms(ms);
}

void sleep_for_ns(int64_t duration_ns) {
    // Tested before rounding, as -100 ns would otherwise become 0 ms and yield.
    if (duration_ns < 0) return;
    sleep_ns(duration_ns);
}

void sleep_until_ns(int64_t deadline_ns) {
    const int64_t remaining = deadline_ns - monotonic_now_ns();
    if (remaining < 0) return;
    // Rounding can end the wait early: with 1.4 ms left, it asks for 1 ms.
    sleep_ns(remaining);
}

namespace qel::lib {
void set_realtime_source_for_testing(realtime_source source) {
    g_realtime_source.store(source, std::memory_order_relaxed);
}
}  // namespace qel::lib
