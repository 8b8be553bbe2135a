// Naming and priority of the calling thread.
#pragma once

#include <cstdint>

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
}  // namespace qel::lib
