/*
 * Names and prioritises the calling thread, and starts threads whose exceptions end in a report
 * instead of std::terminate. A started thread names itself, then hands its body to run_guarded,
 * which comes back to the detail functions here when the body or the failure handler throws. Both
 * reach report, which writes to the trace hook first and the "qel" logger second.
 */
#include "lib/threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "lib/logger.h"
#include "lib/trace.h"

bool set_thread_name(const char* name) {
    if (!name) return false;
    trace("THREAD", "Name=%s", name);
    return pthread_setname_np(pthread_self(), name) == 0;
}

namespace qel::lib {
int32_t map_priority(int32_t level, int32_t lowest, int32_t highest) {
    // 64-bit intermediates: a level far outside -100..100 must clamp, not overflow.
    const int64_t span = int64_t{highest} - lowest;
    // Adding 100, half the divisor, rounds to the nearest step. For 1..99, level 0 gives 1 + (98 *
    // 100 + 100) / 200 = 50, and levels -100 and 100 give exactly 1 and 99.
    const int64_t priority = lowest + (span * (int64_t{level} + 100) + 100) / 200;
    return static_cast<int32_t>(std::clamp<int64_t>(priority, lowest, highest));
}
}  // namespace qel::lib

void set_thread_priority(int32_t level) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        trace("THREAD", "Can't create thread attributes");
        return;
    }
    int policy = 0;
    // The policy is the one in freshly initialised attributes, not the thread's current one, and
    // is applied along with the priority below.
    if (pthread_attr_getschedpolicy(&attr, &policy) == 0) {
        const int highest = sched_get_priority_max(policy);
        const int lowest = sched_get_priority_min(policy);
        if (highest <= 0 || highest <= lowest) {
            trace("THREAD", "Can't change thread priority because there is no priority range.");
        } else {
            sched_param param{};
            param.sched_priority = qel::lib::map_priority(level, lowest, highest);
            if (pthread_setschedparam(pthread_self(), policy, &param) != 0)
                trace("THREAD", "Failure to set the thread priority level");
        }
    }
    pthread_attr_destroy(&attr);
}

namespace qel::lib {
namespace {
constexpr log_level error_level = log_level::error;

// Runs while a failure is being handled, so anything thrown by the trace handler or the logger is
// dropped; leaving a noexcept function would end the process.
void report(const char* name, const char* what) noexcept {
    try {
        trace("THREAD", "%s ended by an exception: %s", name ? name : "?", what);
        log_printf(get_logger("qel"), error_level, "thread %s ended by an exception: %s", name ? name : "?", what);
    } catch (...) {}
}

}  // namespace

void detail::report_thread_exception(const char* name) noexcept {
    try {
        // Rethrows the exception in flight to learn its type; with none in flight this would call
        // std::terminate.
        throw;
    } catch (const std::exception& e) {
        report(name, e.what());
    } catch (...) {
        report(name, "unknown exception");
    }
}

void detail::report_failure_handler_threw(const char* name) noexcept { report(name, "failure handler threw"); }

std::thread start_thread(const char* name, std::function<void()> body, std::function<void()> on_failure) {
    // The closure owns a copy of the name, since the caller's text may be gone before the thread
    // runs. Null becomes empty, which skips the naming.
    return std::thread([name = std::string(name ? name : ""), body = std::move(body),
                        on_failure = std::move(on_failure)] {
        // A throw while naming the thread must not keep the body from running.
        try {
            if (!name.empty()) set_thread_name(name.c_str());
        } catch (...) {}
        run_guarded(name.c_str(), body, on_failure);
    });
}
}  // namespace qel::lib
