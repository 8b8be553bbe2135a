// What a log call costs its caller when logging is off ("qel.log.enable" is
// false, the default): the engines log per frame, so this must stay a compare.
#include <benchmark/benchmark.h>

#include "lib/logger.h"

namespace {

void BM_LogDisabled(benchmark::State& state) {
    auto log = get_logger("qels|bench");
    if (log->is_enabled(log_level::error)) {
        state.SkipWithError("logging is enabled in this environment");
        return;
    }
    int frame = 0;
    for (auto _ : state) {
        log_printf(log, log_level::info, "frame %d sent to %s", frame++, "receiver");
        benchmark::ClobberMemory();
    }
}

void BM_IsEnabledDisabled(benchmark::State& state) {
    auto log = get_logger("qels|bench");
    for (auto _ : state) benchmark::DoNotOptimize(log->is_enabled(log_level::info));
}

}  // namespace

BENCHMARK(BM_LogDisabled)->ThreadRange(1, 8);
BENCHMARK(BM_IsEnabledDisabled);
