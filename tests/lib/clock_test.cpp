#include "lib/clock.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <gtest/gtest.h>

namespace {

int64_t gettimeofday_100ns() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t{tv.tv_sec} * 10'000'000 + int64_t{tv.tv_usec} * 10;
}

int64_t g_shift_ns = 0;
int64_t shifted_realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec + g_shift_ns;
}

// Elapsed monotonic nanoseconds of a call.
template <typename F>
int64_t elapsed_ns(F&& f) {
    const int64_t start = monotonic_now_ns();
    f();
    return monotonic_now_ns() - start;
}

// Times the calling thread gave up the processor to wait during a call. A
// sleep counts; a yield or a plain return does not, however long a loaded
// machine keeps the thread from running.
template <typename F>
long waits_during(F&& f) {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    f();
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_nvcsw - before.ru_nvcsw;
}

}  // namespace

TEST(Clock, UtcFollowsTheWallClock) {
    const int64_t before = gettimeofday_100ns();
    const int64_t now = utc_now_100ns();
    const int64_t after = gettimeofday_100ns();
    // The base was read at load with microsecond resolution and a moment
    // before the real-time clock's reading, so it may trail by a little.
    EXPECT_GE(now, before - 10'000);
    EXPECT_LE(now, after + 10);
}

TEST(Clock, UtcGoesBackWhenTheWallClockIsSetBack) {
    const int64_t real = utc_now_100ns();
    g_shift_ns = -10'000'000'000;  // ten seconds back
    qel::lib::set_realtime_source_for_testing(&shifted_realtime_ns);
    const int64_t shifted = utc_now_100ns();
    qel::lib::set_realtime_source_for_testing(nullptr);
    const int64_t restored = utc_now_100ns();
    // Ten seconds back, less the moment between the two readings (seconds
    // on a loaded machine, never more than ten).
    EXPECT_LE(real - shifted, 100'000'000 + 10'000);
    EXPECT_GT(real - shifted, 0);
    EXPECT_GE(restored, real);
}

TEST(Clock, MonotonicUnits) {
    EXPECT_EQ(ticks_per_second(), 1'000'000'000);
    const int64_t a = monotonic_now_ns();
    const int64_t b = monotonic_now_ns();
    EXPECT_GE(b, a);
}

// A hundred calls that merely yield or return wait nowhere; a hundred sleeps
// would wait a hundred times. Elapsed time proves nothing here: on a loaded
// machine a hundred yields can take longer than a hundred sleeps.
TEST(Clock, ShortAndNegativeSleepsDoNotSleep) {
    constexpr int calls = 100;
    constexpr long few = 10;  // room for a page fault or two
    EXPECT_LT(waits_during([] {
                  for (int i = 0; i < calls; ++i) sleep_ns(400'000);
              }),
              few);
    EXPECT_LT(waits_during([] {
                  for (int i = 0; i < calls; ++i) sleep_ns(-5'000'000);
              }),
              few);
    EXPECT_LT(waits_during([] {
                  for (int i = 0; i < calls; ++i) sleep_for_ns(-1);
              }),
              few);
    EXPECT_LT(waits_during([] {
                  for (int i = 0; i < calls; ++i) sleep_until_ns(monotonic_now_ns() - 1'000'000'000);
              }),
              few);
    // The measure does see sleeps.
    EXPECT_GE(waits_during([] {
                  for (int i = 0; i < calls; ++i) sleep_ns(1'000'000);
              }),
              calls / 2);
}

TEST(Clock, SleepsRoundToWholeMilliseconds) {
    EXPECT_GE(elapsed_ns([] { sleep_ns(600'000); }), 1'000'000);  // rounds up to 1 ms
    EXPECT_GE(elapsed_ns([] { sleep_for_ns(2'000'000); }), 2'000'000);
    const int64_t deadline = monotonic_now_ns() + 3'000'000;
    sleep_until_ns(deadline);
    EXPECT_GE(monotonic_now_ns(), deadline - 500'000);  // under half a millisecond left may yield
}
