#include "discovery/mdns_advertiser.h"
#include "discovery/avahi_session.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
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
    qel::reference::mdns::avahi_session session;
    AvahiEntryGroup* group = nullptr;
    // Publishes again after a call the daemon did not answer.
    AvahiTimeout* retry = nullptr;
    // The group's service stood (was announced) since it was last published.
    bool announced = false;
    // The group holds the loopback-only copy that clear_loopback publishes, until the
    // group callback withdraws it. Written by the event thread under loopback_mutex, read
    // by the destructor.
    std::mutex loopback_mutex;
    std::condition_variable loopback_settled;
    bool clearing_loopback = false;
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

void set_clearing_loopback(mdns_advertiser_state& state, bool clearing) {
    {
        std::lock_guard lock(state.loopback_mutex);
        if (state.clearing_loopback == clearing) return;
        state.clearing_loopback = clearing;
    }
    if (!clearing) state.loopback_settled.notify_all();
}

void stop_clearing_loopback(mdns_advertiser_state& state) { set_clearing_loopback(state, false); }

bool clearing_loopback(mdns_advertiser_state& state) {
    std::lock_guard lock(state.loopback_mutex);
    return state.clearing_loopback;
}

void free_group(mdns_advertiser_state& state) {
    stop_clearing_loopback(state);
    if (state.group == nullptr) return;
    avahi_entry_group_free(state.group);
    state.group = nullptr;
}

// The advertiser announces nothing more until it is destroyed, and has nothing under
// way that the destructor would wait for.
void end_loop(mdns_advertiser_state& state) {
    free_group(state);
    state.session.quit();
}

AvahiStringList* txt_list(const mdns_advertiser_state& state) {
    AvahiStringList* list = nullptr;
    for (const std::string& entry :
         mdns_advertiser_txt(state.groups, state.discovery_port, state.routing, &state.extra_pairs))
        list = avahi_string_list_add(list, entry.c_str());
    return list;
}

int add_service(mdns_advertiser_state& state) {
    AvahiStringList* list = txt_list(state);
    const int added = avahi_entry_group_add_service_strlst(
        state.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), state.name.c_str(),
        state.service_type.c_str(), nullptr, nullptr, static_cast<std::uint16_t>(state.port), list);
    avahi_string_list_free(list);
    return added;
}

// Appends a name as records carry it (each label after its length, then a zero byte),
// from the daemon's written form (labels between dots, with escapes).
bool append_wire_name(std::string& out, const char* name) {
    char label[AVAHI_LABEL_MAX];
    while (*name != '\0') {
        if (avahi_unescape_label(&name, label, sizeof label) == nullptr) return false;
        const std::size_t size = std::strlen(label);
        if (size == 0) return false;  // "a..b": no name the daemon announced
        out.push_back(static_cast<char>(size));
        out.append(label, size);
    }
    out.push_back('\0');
    return true;
}

// The records add_service made the daemon announce (the service's SRV and TXT, and its
// entry in the list of the type), on one interface alone. Unique records that need no
// probing, so that the daemon lets them stand as soon as they are committed.
bool add_records(mdns_advertiser_state& state, AvahiIfIndex interface) {
    const char* host = avahi_client_get_host_name_fqdn(state.session.client());
    const char* domain = avahi_client_get_domain_name(state.session.client());
    if (host == nullptr || domain == nullptr) return false;
    char service[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(service, sizeof service, state.name.c_str(), state.service_type.c_str(), domain) < 0)
        return false;
    const std::string type = state.service_type + "." + domain;

    std::string pointer;
    // Priority and weight 0, then the port, as add_service publishes them.
    const auto port = static_cast<std::uint16_t>(state.port);
    std::string server{'\0', '\0', '\0', '\0', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    if (!append_wire_name(pointer, service) || !append_wire_name(server, host)) return false;
    AvahiStringList* list = txt_list(state);
    // Each entry after its length (at most 255 bytes of it), one zero byte when there is none.
    std::size_t text_size = 1;
    for (const AvahiStringList* entry = list; entry != nullptr; entry = entry->next)
        text_size += 1 + std::min<std::size_t>(entry->size, 255);
    std::vector<std::uint8_t> text(text_size);
    text.resize(avahi_string_list_serialize(list, text.data(), text.size()));
    avahi_string_list_free(list);

    const auto unique = static_cast<AvahiPublishFlags>(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_NO_PROBE);
    return avahi_entry_group_add_record(state.group, interface, AVAHI_PROTO_INET, unique, service, AVAHI_DNS_CLASS_IN,
                                        AVAHI_DNS_TYPE_SRV, AVAHI_DEFAULT_TTL_HOST_NAME, server.data(),
                                        server.size()) >= 0 &&
           avahi_entry_group_add_record(state.group, interface, AVAHI_PROTO_INET, unique, service, AVAHI_DNS_CLASS_IN,
                                        AVAHI_DNS_TYPE_TXT, AVAHI_DEFAULT_TTL, text.data(), text.size()) >= 0 &&
           avahi_entry_group_add_record(state.group, interface, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                        type.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, AVAHI_DEFAULT_TTL,
                                        pointer.data(), pointer.size()) >= 0;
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
//
// The copy must not wait for probes: while it is published, the daemon takes a goodbye
// for the same records, from any machine on any interface, for one of its own and
// answers it rather than dropping them from its caches. A copy that probed would stand
// only after a second, and a winner that stopped in that second would stay in this
// machine's lists for minutes too.
void clear_loopback(mdns_advertiser_state& state) {
    const AvahiIfIndex loopback = loopback_index();
    if (loopback <= 0) return;
    avahi_entry_group_reset(state.group);
    if (!add_records(state, loopback)) return;
    set_clearing_loopback(state, true);
    if (avahi_entry_group_commit(state.group) < 0) stop_clearing_loopback(state);
}

void publish(mdns_advertiser_state& state);

void retry_due(AvahiTimeout*, void* user_data) {
    auto& state = *static_cast<mdns_advertiser_state*>(user_data);
    AvahiClient* client = state.session.client();
    // A client that is not running publishes when it runs again.
    if (client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
    qel::reference::mdns::avahi_session::call waiting(state.session);
    if (state.group != nullptr) avahi_entry_group_reset(state.group);
    publish(state);
}

// A call of the publication that the daemon did not answer is made again later, from the
// start: the daemon may have done it after all, once it ran again.
void publish_later(mdns_advertiser_state& state) {
    state.session.after(state.retry, qel::reference::mdns::no_answer_pause, retry_due, &state);
}

void publish(mdns_advertiser_state& state) {
    AvahiClient* client = state.session.client();
    if (client == nullptr) return end_loop(state);
    if (state.group == nullptr) {
        state.group = avahi_entry_group_new(client, mdns_advertiser_group_callback, &state);
        if (state.group == nullptr) {
            if (qel::reference::mdns::avahi_session::no_answer(client)) return publish_later(state);
            return end_loop(state);
        }
    }
    state.announced = false;
    stop_clearing_loopback(state);
    const int added = add_service(state);
    if (added < 0) {
        if (qel::reference::mdns::avahi_session::no_answer(client, added)) return publish_later(state);
        warn_refused(state, added);
        return end_loop(state);
    }
    const int committed = avahi_entry_group_commit(state.group);
    if (committed < 0 && qel::reference::mdns::avahi_session::no_answer(client, committed)) publish_later(state);
}

}  // namespace

void mdns_advertiser_client_callback(AvahiClient* client, AvahiClientState client_state, void* user_data) {
    auto& state = *static_cast<mdns_advertiser_state*>(user_data);
    qel::reference::mdns::avahi_session::call waiting(state.session);
    switch (client_state) {
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon re-registers its host; the next running state publishes again.
            free_group(state);
            return;
        case AVAHI_CLIENT_S_RUNNING:
            return publish(state);
        case AVAHI_CLIENT_FAILURE:
            // No group outlives its client.
            free_group(state);
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) return state.session.reconnect();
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
    qel::reference::mdns::avahi_session::call waiting(state.session);
    state.group = group;
    if (clearing_loopback(state)) {
        // The loopback copy stands (the daemon says goodbye for it now) or could not.
        if (group_state == AVAHI_ENTRY_GROUP_ESTABLISHED || group_state == AVAHI_ENTRY_GROUP_COLLISION ||
            group_state == AVAHI_ENTRY_GROUP_FAILURE) {
            avahi_entry_group_reset(group);
            stop_clearing_loopback(state);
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

namespace {

// The loopback copy stands as soon as the daemon has it (it is not probed), and the
// group callback withdraws it then: a wait of milliseconds, longer on a busy machine.
// A daemon that is stopped or stuck holds the destructor no longer than this.
constexpr std::chrono::milliseconds loopback_goodbye_patience{500};

// The loopback copy is withdrawn, with its goodbye, before the client goes.
void wait_for_loopback_goodbye(mdns_advertiser_state& state) {
    std::unique_lock lock(state.loopback_mutex);
    state.loopback_settled.wait_for(lock, loopback_goodbye_patience, [&] { return !state.clearing_loopback; });
}

}  // namespace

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
    if (extra_pairs != nullptr) state.extra_pairs = *extra_pairs;
    state.session.start(mdns_advertiser_client_callback, &state);
}

advertiser::~advertiser() {
    mdns_advertiser_state& state = *state_;
    wait_for_loopback_goodbye(state);
    state.session.end();
    // The group goes with the client, without a call: the daemon withdraws the service when
    // it sees the client gone.
    state.group = nullptr;
}

const std::string& advertiser::name() const { return state_->name; }

}  // namespace qel::reference::mdns
