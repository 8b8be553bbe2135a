#include "discovery/mdns_advertiser.h"
#include "discovery/avahi_connect.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "lib/log_lines.h"
#include "lib/logger.h"

struct mdns_advertiser_state {
    int port = 0;
    int discovery_port = 0;
    bool routing = false;
    std::string name;
    std::string service_type;
    std::string groups;
    std::map<std::string, std::string> extra_pairs;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // The group's service stood (was announced) since it was last published.
    bool announced = false;
    // The group holds the loopback-only copy that clear_loopback publishes.
    bool clearing_loopback = false;
    std::atomic<bool> running{false};
};

void mdns_advertiser_client_callback(AvahiClient* client, AvahiClientState state, void* user_data);
void mdns_advertiser_group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user_data);

std::vector<std::string> mdns_advertiser_txt(const std::string& groups, int discovery_port, bool routing,
                                             const std::map<std::string, std::string>* extra_pairs) {
    std::vector<std::string> entries;
    entries.push_back("groups=" + (groups.empty() ? std::string("public") : groups));
    if (discovery_port != 0) entries.push_back("discovery=" + std::to_string(discovery_port));
    if (routing) entries.emplace_back("routing");
    if (extra_pairs != nullptr) {
        for (const auto& [key, value] : *extra_pairs) {
            if (key.empty()) continue;
            entries.push_back(value.empty() ? key : key + "=" + value);
        }
    }
    return entries;
}

namespace {

// An mDNS service name is one DNS label.
constexpr std::size_t max_service_name_bytes = 63;

// The sender goes on without its announcement; whoever runs it learns why from the log.
void warn_unannounced(const mdns_advertiser_state& state, const char* reason) {
    log_printf(get_logger("qel"), log_level::warning, QEL_LINE_NOT_ANNOUNCED, state.name.c_str(), reason);
}

constexpr char collision_reason[] = QEL_CAUSE_NAME_CLASH;

// Why the daemon refused to take the service.
void warn_refused(const mdns_advertiser_state& state, int error) {
    if (state.name.size() > max_service_name_bytes) {
        const std::string reason = "its name is " + std::to_string(state.name.size()) + " bytes, more than the " +
                                   std::to_string(max_service_name_bytes) + " an mDNS name may have";
        return warn_unannounced(state, reason.c_str());
    }
    if (error == AVAHI_ERR_COLLISION) return warn_unannounced(state, collision_reason);
    warn_unannounced(state, avahi_strerror(error));
}

// The advertiser announces nothing more until it is destroyed. Only the event thread may
// quit the loop, and before it runs no callback comes from it.
void end_loop(mdns_advertiser_state& state) {
    if (state.running) avahi_threaded_poll_quit(state.poll);
}

void free_group(mdns_advertiser_state& state) {
    if (state.group == nullptr) return;
    avahi_entry_group_free(state.group);
    state.group = nullptr;
}

AvahiStringList* txt_list(const mdns_advertiser_state& state) {
    AvahiStringList* list = nullptr;
    for (const std::string& entry :
         mdns_advertiser_txt(state.groups, state.discovery_port, state.routing, &state.extra_pairs))
        list = avahi_string_list_add(list, entry.c_str());
    return list;
}

int add_service(mdns_advertiser_state& state, AvahiIfIndex interface) {
    AvahiStringList* list = txt_list(state);
    const int added = avahi_entry_group_add_service_strlst(
        state.group, interface, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), state.name.c_str(),
        state.service_type.c_str(), nullptr, nullptr, static_cast<std::uint16_t>(state.port), list);
    avahi_string_list_free(list);
    return added;
}

// The index of the machine's IPv4 loopback interface; 0 when there is none.
AvahiIfIndex loopback_index() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    AvahiIfIndex index = 0;
    for (const ifaddrs* entry = list; entry != nullptr && index == 0; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) == 0) continue;
        index = static_cast<AvahiIfIndex>(::if_nametoindex(entry->ifa_name));
    }
    ::freeifaddrs(list);
    return index;
}

// A service that meets a clash after it was announced is withdrawn by the daemon without
// a goodbye: copies of it stay in the caches that heard it. Those of other machines hear
// the winner's announcement, which replaces ours there; but the daemon's cache for this
// machine's loopback hears no one else, so this machine's finders (and through its
// discovery servers, those of other machines) would go on listing the sender at
// 127.0.0.1 for as long as the records live, minutes after it stopped. Publishing the
// same records on loopback alone, where nothing clashes, and withdrawing them as soon as
// they stand makes the daemon send that goodbye. The sender stays unannounced.
void clear_loopback(mdns_advertiser_state& state) {
    const AvahiIfIndex loopback = loopback_index();
    if (loopback <= 0) return;
    avahi_entry_group_reset(state.group);
    if (add_service(state, loopback) < 0) return;
    state.clearing_loopback = true;
    if (avahi_entry_group_commit(state.group) < 0) state.clearing_loopback = false;
}

void publish(mdns_advertiser_state& state) {
    if (state.client == nullptr) return end_loop(state);
    if (state.group == nullptr) {
        state.group = avahi_entry_group_new(state.client, mdns_advertiser_group_callback, &state);
        if (state.group == nullptr) return end_loop(state);
    }
    state.announced = false;
    state.clearing_loopback = false;
    const int added = add_service(state, AVAHI_IF_UNSPEC);
    if (added < 0) {
        warn_refused(state, added);
        free_group(state);
        return end_loop(state);
    }
    avahi_entry_group_commit(state.group);
}

}  // namespace

void mdns_advertiser_client_callback(AvahiClient* client, AvahiClientState client_state, void* user_data) {
    auto& state = *static_cast<mdns_advertiser_state*>(user_data);
    // The first callbacks come from inside avahi_client_new, before it has returned the handle.
    state.client = client;
    switch (client_state) {
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon re-registers its host; the next running state publishes again.
            free_group(state);
            return;
        case AVAHI_CLIENT_S_RUNNING:
            return publish(state);
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                free_group(state);
                avahi_client_free(client);
                state.client = nullptr;
                state.client = qel::reference::mdns::avahi_client_connect(avahi_threaded_poll_get(state.poll),
                                                                          mdns_advertiser_client_callback, &state);
                if (state.client != nullptr) return;
            }
            return end_loop(state);
        default:
            return;
    }
}

// A service that meets a collision or fails stays unannounced (it is not renamed or
// tried again): the next registration of the client (a daemon restart, a new host
// name) tries once more. A collision after the announcement first clears the loopback
// copy (clear_loopback).
void mdns_advertiser_group_callback(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* user_data) {
    auto& state = *static_cast<mdns_advertiser_state*>(user_data);
    state.group = group;
    if (state.clearing_loopback) {
        // The loopback copy stands (the daemon says goodbye for it now) or could not.
        if (group_state == AVAHI_ENTRY_GROUP_ESTABLISHED || group_state == AVAHI_ENTRY_GROUP_COLLISION ||
            group_state == AVAHI_ENTRY_GROUP_FAILURE) {
            state.clearing_loopback = false;
            avahi_entry_group_reset(group);
        }
        return;
    }
    if (group_state == AVAHI_ENTRY_GROUP_ESTABLISHED) state.announced = true;
    if (group_state == AVAHI_ENTRY_GROUP_COLLISION) {
        warn_unannounced(state, collision_reason);
        if (state.announced) clear_loopback(state);
        return;
    }
    if (group_state == AVAHI_ENTRY_GROUP_FAILURE)
        warn_unannounced(state, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
}

namespace qel::reference::mdns {

advertiser::advertiser(const std::string& name, const std::string& service_type, int port, int discovery_port,
                       const std::string& groups, bool routing, const std::map<std::string, std::string>* extra_pairs)
    : state_(std::make_unique<mdns_advertiser_state>()) {
    mdns_advertiser_state& state = *state_;
    state.name = name;
    state.service_type = service_type;
    state.groups = groups;
    state.port = port;
    state.discovery_port = discovery_port;
    state.routing = routing;
    state.poll = avahi_threaded_poll_new();
    if (extra_pairs != nullptr) state.extra_pairs = *extra_pairs;
    if (state.poll == nullptr) return;
    state.client = qel::reference::mdns::avahi_client_connect(avahi_threaded_poll_get(state.poll),
                                                              mdns_advertiser_client_callback, &state);
    if (state.client == nullptr) return;
    state.running = true;
    if (avahi_threaded_poll_start(state.poll) < 0) state.running = false;
}

advertiser::~advertiser() {
    mdns_advertiser_state& state = *state_;
    if (state.poll != nullptr && state.running) avahi_threaded_poll_stop(state.poll);
    free_group(state);
    if (state.client != nullptr) avahi_client_free(state.client);
    if (state.poll != nullptr) avahi_threaded_poll_free(state.poll);
}

const std::string& advertiser::name() const { return state_->name; }

}  // namespace qel::reference::mdns
