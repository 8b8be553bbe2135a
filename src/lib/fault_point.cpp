/*
 * Keeps, under one mutex, a map from point name to throws left and throws made. Arming raises an
 * atomic flag that sends passing threads to the map; it stays up once the throws are used, until
 * disarming clears it.
 */
#include "lib/fault_point.h"

#include <map>
#include <mutex>
#include <string>

namespace qel::lib {
namespace detail {
std::atomic<int> armed_fault_points{0};
}

namespace {
struct armed {
    int left = 0;
    int hits = 0;
};

std::mutex& points_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, armed, std::less<>>& points() {
    static auto* p = new std::map<std::string, armed, std::less<>>;  // outlives every thread
    return *p;
}
}  // namespace

void detail::fault_point_slow(std::string_view name) {
    {
        std::lock_guard<std::mutex> lock(points_mutex());
        auto it = points().find(name);
        // The flag is shared by all points, so an unarmed name also gets here while another is
        // armed.
        if (it == points().end() || it->second.left <= 0) return;
        --it->second.left;
        ++it->second.hits;
    }
    throw injected_fault("injected fault at " + std::string(name));
}

void arm_fault_point(std::string_view name, int times) {
    std::lock_guard<std::mutex> lock(points_mutex());
    points()[std::string(name)] = armed{times, 0};
    detail::armed_fault_points.store(1, std::memory_order_relaxed);
}

void disarm_fault_points() {
    std::lock_guard<std::mutex> lock(points_mutex());
    // Entries stay in the map, so hit counts can still be read after disarming.
    for (auto& [name, point] : points()) point.left = 0;
    detail::armed_fault_points.store(0, std::memory_order_relaxed);
}

int fault_point_hits(std::string_view name) {
    std::lock_guard<std::mutex> lock(points_mutex());
    auto it = points().find(name);
    return it == points().end() ? 0 : it->second.hits;
}

}  // namespace qel::lib
