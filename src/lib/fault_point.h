// Fault seams for tests: a named point in library code that throws when a test
// has armed it. Unarmed, a point costs one relaxed atomic load.
//
// Points are named "<subsystem>.<place>", e.g. "send.connection",
// "network.io_handler", "recv.input_queue", "recv.decode",
// "discovery.worker". Any thread may pass a point; arming and disarming are
// safe from any thread.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string_view>

namespace qel::lib {

// What an armed point throws, so tests can tell it from a real failure.
struct injected_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {
extern std::atomic<int> armed_fault_points;
void fault_point_slow(std::string_view name);
}  // namespace detail

// Throws injected_fault when `name` is armed and has throws left.
inline void fault_point(std::string_view name) {
    if (detail::armed_fault_points.load(std::memory_order_relaxed) != 0) detail::fault_point_slow(name);
}

// Arms `name` to throw the next `times` times it is passed.
void arm_fault_point(std::string_view name, int times = 1);
// Disarms every point.
void disarm_fault_points();
// How many times an armed point has thrown since it was armed.
int fault_point_hits(std::string_view name);

}  // namespace qel::lib
