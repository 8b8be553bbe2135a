// QELlib_find_get_current_sources over 2,000 sources (goal: 10 ms), the sources pushed
// by a loopback discovery server; beside it, the copy and sort of the same records that
// any fresh listing needs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "QELlib.h"
#include "discovery/discovery_server.h"
#include "discovery/find_exports.h"

namespace {

using qel::reference::mdns::discovery_server;

constexpr int source_count = 2000;

// Builds the setup both benchmarks share: a loopback server announcing source_count sources, and a
// finder polled until it lists them.
struct fixture {
    fixture() : server(loopback()) {
        // Spreads the sources over 37 machine names, each source with its own port: i = 40 becomes
        // "MACHINE3 (Camera 40)" on port 7040.
        for (int i = 0; i < source_count; ++i)
            server.add_service("MACHINE" + std::to_string(i % 37) + " (Camera " + std::to_string(i) + ")",
                               static_cast<std::uint16_t>(7000 + i), {"public"}, false, false);
        // The finder must be given the port the server actually got, which is known only once it
        // is bound.
        const std::string json = R"({"qel.networks.ips": "127.0.0.1:)" + std::to_string(server.bound_port()) + "\"}";
        handle = QELlib_find_create_v3(nullptr, json.c_str());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::uint32_t count = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            QELlib_find_get_current_sources(handle, &count);
            // The count is checked before waiting, so a full list ends the loop at once; otherwise
            // the finder gets up to 100 ms between looks until the 30 s deadline.
            if (count >= source_count) break;
            QELlib_find_wait_for_sources(handle, 100);
        }
        ready = count >= source_count;
    }
    // The finder goes first: members are destroyed after this body, so the server outlives it.
    ~fixture() { QELlib_find_destroy(handle); }

    static discovery_server::options loopback() {
        discovery_server::options options;
        // Port 0 lets the system pick a free one.
        options.port = 0;
        return options;
    }

    discovery_server server;
    QELlib_find_instance_t handle = nullptr;
    bool ready = false;
};

void find_get_current_sources(benchmark::State& state) {
    fixture f;
    if (!f.ready) {
        state.SkipWithError("the sources did not arrive");
        return;
    }
    std::uint32_t count = 0;
    for (auto _ : state) benchmark::DoNotOptimize(QELlib_find_get_current_sources(f.handle, &count));
    state.counters["sources"] = count;
}
BENCHMARK(find_get_current_sources)->Unit(benchmark::kMillisecond);

// The reference: copying the finder's records and sorting them.
void copy_and_sort_records(benchmark::State& state) {
    fixture f;
    if (!f.ready) {
        state.SkipWithError("the sources did not arrive");
        return;
    }
    const auto records = f.handle->finder.current_sources();
    for (auto _ : state) {
        // Each pass sorts a fresh copy, since sorting in place would hand later passes input
        // already in order.
        auto copy = records;
        std::sort(copy.begin(), copy.end(), source_order);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(copy_and_sort_records)->Unit(benchmark::kMillisecond);

}  // namespace
