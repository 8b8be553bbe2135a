// Every Avahi client of the process connects to the bus through here.
#pragma once

#include <avahi-client/client.h>

#include <mutex>

namespace qel::reference::mdns {

// libdbus races on its own state when two threads connect to the bus at once (advertisers,
// browsers and their reconnections run on different threads). Connecting is rare, so clients
// connect one at a time. The lock is recursive because a client's first callbacks run inside
// avahi_client_new and may connect again after a failure.
inline AvahiClient* avahi_client_connect(const AvahiPoll* poll, AvahiClientCallback callback, void* user_data) {
    static std::recursive_mutex connect_mutex;
    std::lock_guard lock(connect_mutex);
    return avahi_client_new(poll, AVAHI_CLIENT_NO_FAIL, callback, user_data, nullptr);
}

}  // namespace qel::reference::mdns
