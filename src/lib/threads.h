// Naming and priority of the calling thread, and the one way the library
// starts a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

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

// Runs `body` under the same policy on the calling thread (for loops that run
// on a thread someone else started, such as an io context's workers); true
// when it returned normally.
bool run_guarded(const char* name, const std::function<void()>& body, const std::function<void()>& on_failure = {});
}  // namespace qel::lib
