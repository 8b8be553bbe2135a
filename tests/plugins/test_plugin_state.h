// What a test plug-in records, reachable through get_interface(test_state_id).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qel_plugin.hpp"

namespace qel::test {

constexpr uint64_t test_state_id = 0x7e57;

struct test_plugin_state {
    std::mutex lock;
    // Sources listed by the find interface: pairs of name and URL.
    std::vector<std::pair<std::string, std::string>> sources;
    std::atomic<int> get_sources_calls{0};
    std::atomic<int> release_calls{0};
    std::atomic<bool> throw_in_get_sources{false};
    std::vector<QEL_plugin_interface_v2::find_interface::find_changed_interface*> listeners;
    // Receive side: URLs whose scheme equals this are accepted.
    std::string accept_scheme;
    std::vector<uint64_t> live_receivers;
    std::atomic<int> receivers_destroyed{0};
    // Send side.
    bool accept_send = true;
    std::vector<QEL_plugin_interface_v2::send_interface::send_data_callbacks_type*> senders;
    std::atomic<int> frames{0};
    std::atomic<int> metadata{0};
    std::atomic<int> others{0};
    // Completions held back until the test releases them (when hold_completions is set).
    bool hold_completions = false;
    std::vector<QEL_send_async_completion*> held;
};

}  // namespace qel::test
