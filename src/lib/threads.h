// Naming and priority of the calling thread, and the one way the library
// starts a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <type_traits>

// Traces the name, then names the calling thread. False when the system
// refuses (names longer than 15 bytes), in which case the old name stays.
bool set_thread_name(const char* name);

// Maps a level from -100 (lowest) to 100 (highest) onto the priority range of
// the default scheduling policy. Under the usual time-sharing policy that range
// is empty and nothing changes. Failures are only traced.
void set_thread_priority(int32_t level);

namespace qel::lib {
// The priority that set_thread_priority picks within [lowest, highest].
int32_t map_priority(int32_t level, int32_t lowest, int32_t highest);

// Starts a thread that names itself `name` (at most 15 bytes) and runs `body`.
// Nothing thrown by `body` leaves the thread: the exception is caught, logged
// once at error level (logger "qel", and the trace hook) and then `on_failure`
// runs on the same thread, so that the owner learns of it through its own
// failure path (a connection ends, a transport reports failed). A throw from
// `on_failure` is caught and logged too. A host application never sees
// std::terminate because of a library thread.
//
// Throws std::system_error like std::thread when the system refuses a thread;
// callers on the export side are inside the export guard.
std::thread start_thread(const char* name, std::function<void()> body, std::function<void()> on_failure = {});

namespace detail {
// Logs the exception being handled; call only from inside a catch block.
void report_thread_exception(const char* name) noexcept;
void report_failure_handler_threw(const char* name) noexcept;

template <class F>
bool callable_present(const F& f) {
    if constexpr (std::is_constructible_v<bool, const F&>)
        return static_cast<bool>(f);  // an empty std::function
    else
        return true;
}
}  // namespace detail

// Runs `body` under the same policy on the calling thread (for loops that run
// on a thread someone else started, such as an io context's workers, and for
// each job of a worker); true when it returned normally. A template, so that a
// guarded job on a hot path allocates nothing.
template <class Body, class OnFailure>
bool run_guarded(const char* name, Body&& body, OnFailure&& on_failure) {
    try {
        body();
        return true;
    } catch (...) {
        detail::report_thread_exception(name);
    }
    if (detail::callable_present(on_failure)) {
        // Reporting must not be what ends the process either.
        try {
            on_failure();
        } catch (...) {
            detail::report_failure_handler_threw(name);
        }
    }
    return false;
}

template <class Body>
bool run_guarded(const char* name, Body&& body) {
    try {
        body();
        return true;
    } catch (...) {
        detail::report_thread_exception(name);
        return false;
    }
}
}  // namespace qel::lib
