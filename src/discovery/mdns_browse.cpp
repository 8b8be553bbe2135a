#include "discovery/mdns_browse.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include "lib/groups.h"
#include "lib/net_interfaces.h"

namespace {

// avahi_service_name_join needs room for an escaped name (63 bytes, each up to 4),
// the type and the domain.
constexpr std::size_t full_name_size = 1014;
constexpr std::size_t address_text_size = 40;

using record_ptr = std::unique_ptr<mdns_service_record>;

bool visible(const mdns_browse_state& state, const mdns_service_record& record) {
    return record.accepted && (record.is_local ? state.show_local : state.show_remote);
}

bool listed(const mdns_browse_state& state, const mdns_service_record& record) {
    return !record.source.address.empty() && visible(state, record);
}

// Only the event thread adds, changes or removes records, so it may look them up
// without the record mutex; it takes the mutex to write.
mdns_service_record* find_record(const mdns_browse_state& state, const char* full_name) {
    for (const record_ptr& record : state.records)
        if (record->source.full_name == full_name) return record.get();
    return nullptr;
}

using qel::reference::mdns::avahi_session;

void end_loop(mdns_browse_state& state) { state.session.quit(); }

AvahiServiceResolver* new_resolver(mdns_browse_state& state, mdns_service_record::interface_key where,
                                   const source_record& source, const char* domain) {
    return state.resolver_calls.make(state.session.client(), where.first, where.second, source.name.c_str(),
                                     source.service_type.c_str(), domain, AVAHI_PROTO_INET,
                                     static_cast<AvahiLookupFlags>(0), mdns_finder_resolve_callback, &state);
}

void browse(mdns_browse_state& state);
void retry_later(mdns_browse_state& state);

// The browser, or the resolvers, that the daemon did not answer for.
void retry_due(AvahiTimeout*, void* user_data) {
    auto& state = *static_cast<mdns_browse_state*>(user_data);
    AvahiClient* client = state.session.client();
    // A client that is not running browses afresh when it runs again.
    if (state.stop || client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
    avahi_session::call waiting(state.session);
    if (state.browser == nullptr) return browse(state);
    for (const record_ptr& record : state.records) {
        if (record->resolver != nullptr || state.stop) continue;
        // The browser looks in the default domain alone, which a null domain names.
        AvahiServiceResolver* resolver = new_resolver(state, record->resolver_interface, record->source, nullptr);
        if (resolver == nullptr) {
            if (avahi_session::no_answer(client)) retry_later(state);
            return;
        }
        std::lock_guard lock(state.owner.record_mutex());
        record->resolver = resolver;
        record->resolver_host.clear();
    }
}

void retry_later(mdns_browse_state& state) {
    state.session.after(state.retry, qel::reference::mdns::no_answer_pause, retry_due, &state);
}

void browse(mdns_browse_state& state) {
    AvahiClient* client = state.session.client();
    state.browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, state.service_type.c_str(), nullptr,
                                  static_cast<AvahiLookupFlags>(0), mdns_finder_browse_callback, &state);
    if (state.browser != nullptr) return;
    if (avahi_session::no_answer(client)) return retry_later(state);
    end_loop(state);
}

void browse_new(mdns_browse_state& state, mdns_service_record::interface_key where, const char* name, const char* type,
                const char* domain, const char* full_name) {
    if (mdns_service_record* record = find_record(state, full_name)) {
        if (std::find(record->interfaces.begin(), record->interfaces.end(), where) != record->interfaces.end()) return;
        std::lock_guard lock(state.owner.record_mutex());
        record->interfaces.push_back(where);
        return;
    }
    auto record = std::make_unique<mdns_service_record>();
    record->source.name = name;
    record->source.service_type = type;
    record->source.full_name = full_name;
    record->resolver_interface = where;
    record->interfaces.push_back(where);
    record->free_resolver = state.resolver_calls.free;
    record->resolver = new_resolver(state, where, record->source, domain);
    if (record->resolver == nullptr) {
        // Refused: the service is not followed. Unanswered: it is, once the daemon answers.
        if (!avahi_session::no_answer(state.session.client())) return;
        retry_later(state);
    }
    std::lock_guard lock(state.owner.record_mutex());
    state.records.push_back(std::move(record));
}

// True when a visible record left.
bool browse_remove(mdns_browse_state& state, mdns_service_record::interface_key where, const char* domain,
                   const char* full_name) {
    mdns_service_record* record = find_record(state, full_name);
    if (record == nullptr) return false;
    auto& interfaces = record->interfaces;
    const auto at = std::find(interfaces.begin(), interfaces.end(), where);
    if (at == interfaces.end()) return false;
    if (interfaces.size() > 1) {
        {
            std::lock_guard lock(state.owner.record_mutex());
            interfaces.erase(at);
        }
        if (record->resolver_interface != where) return false;
        // The resolver's interface is gone: resolve through one that still reports the
        // service. The record keeps its last resolution meanwhile.
        AvahiServiceResolver* resolver = new_resolver(state, interfaces.front(), record->source, domain);
        AvahiServiceResolver* old = record->resolver;
        {
            std::lock_guard lock(state.owner.record_mutex());
            record->resolver = resolver;
            record->resolver_interface = interfaces.front();
            record->resolver_host.clear();
        }
        if (old != nullptr) record->free_resolver(old);
        return false;
    }
    record_ptr gone;
    bool was_visible = false;
    {
        std::lock_guard lock(state.owner.record_mutex());
        const auto it = std::find_if(state.records.begin(), state.records.end(),
                                     [&](const record_ptr& r) { return r.get() == record; });
        was_visible = listed(state, **it);
        gone = std::move(*it);
        state.records.erase(it);
    }
    return was_visible;
}

// A resolver that had resolved the service on one host and now names another pairs the
// new host's port with the address the daemon still holds for the old one. A new
// resolver looks both up afresh; the record keeps its last resolution meanwhile. False
// when the daemon makes no new resolver.
bool resolve_afresh(mdns_browse_state& state, mdns_service_record& record, const char* domain) {
    AvahiServiceResolver* fresh = new_resolver(state, record.resolver_interface, record.source, domain);
    if (fresh == nullptr) return false;
    AvahiServiceResolver* old = record.resolver;
    {
        std::lock_guard lock(state.owner.record_mutex());
        record.resolver = fresh;
        record.resolver_host.clear();
    }
    if (old != nullptr) record.free_resolver(old);
    return true;
}

// Drops every record; true when there were any.
bool drop_records(mdns_browse_state& state) {
    std::vector<record_ptr> gone;
    {
        std::lock_guard lock(state.owner.record_mutex());
        gone.swap(state.records);
    }
    return !gone.empty();
}

}  // namespace

mdns_service_record::~mdns_service_record() {
    if (resolver != nullptr) free_resolver(resolver);
}

mdns_txt_fields mdns_read_txt(AvahiStringList* txt) {
    mdns_txt_fields fields;
    if (AvahiStringList* entry = avahi_string_list_find(txt, "groups")) {
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(entry, nullptr, &value, &size) == 0 && value != nullptr) {
            fields.groups = split_groups_range(value, size, "");
            avahi_free(value);
        }
    }
    fields.routing = avahi_string_list_find(txt, "routing") != nullptr;
    fields.routing_server = avahi_string_list_find(txt, "routing_server") != nullptr;
    return fields;
}

mdns_browse_state::mdns_browse_state(mdns_browse_owner& owner, std::string service_type,
                                     std::vector<std::string> groups, bool group_filter, bool show_local,
                                     bool show_remote)
    : owner(owner),
      service_type(std::move(service_type)),
      groups(std::move(groups)),
      group_filter(group_filter),
      show_local(show_local),
      show_remote(show_remote),
      local_addresses(local_ipv4_addresses(true)) {}

bool mdns_browse_state::start() { return session.start(mdns_finder_client_callback, this); }

mdns_browse_state::~mdns_browse_state() {
    stop = true;
    session.end();
    // The browser and the resolvers belong to the client, which frees them without a call
    // when the session ends; those of a test's stand-in are freed with their records.
    browser = nullptr;
    if (session.client() != nullptr)
        for (const record_ptr& record : records) record->resolver = nullptr;
    records.clear();
}

void mdns_finder_client_callback(AvahiClient* client, AvahiClientState client_state, void* user_data) {
    auto& state = *static_cast<mdns_browse_state*>(user_data);
    avahi_session::call waiting(state.session);
    switch (client_state) {
        case AVAHI_CLIENT_S_REGISTERING:
            if (state.browser != nullptr) avahi_service_browser_free(state.browser);
            state.browser = nullptr;
            return;
        case AVAHI_CLIENT_S_RUNNING:
            if (state.browser == nullptr) browse(state);
            return;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) != AVAHI_ERR_DISCONNECTED) return end_loop(state);
            // The daemon went away: what it told us is void. Browsing starts over once a
            // new client reaches the running state.
            if (drop_records(state)) state.owner.changed();
            if (state.browser != nullptr) avahi_service_browser_free(state.browser);
            state.browser = nullptr;
            return state.session.reconnect();
        default:
            return;
    }
}

void mdns_finder_browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                 AvahiLookupResultFlags, void* user_data) {
    auto& state = *static_cast<mdns_browse_state*>(user_data);
    avahi_session::call waiting(state.session);
    state.browser = browser;
    if (state.stop || (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)) return;
    if (name == nullptr || type == nullptr || domain == nullptr) return;
    char full_name[full_name_size];
    if (avahi_service_name_join(full_name, sizeof full_name, name, type, domain) < 0) return;
    const mdns_service_record::interface_key where{interface, protocol};
    if (event == AVAHI_BROWSER_NEW) return browse_new(state, where, name, type, domain, full_name);
    if (browse_remove(state, where, domain, full_name)) state.owner.changed();
}

void mdns_finder_resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                  const char* name, const char* type, const char* domain, const char* host_name,
                                  const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                  AvahiLookupResultFlags, void* user_data) {
    auto& state = *static_cast<mdns_browse_state*>(user_data);
    avahi_session::call waiting(state.session);
    if (state.stop || event != AVAHI_RESOLVER_FOUND) return;
    if (address == nullptr || address->proto != AVAHI_PROTO_INET) return;
    if (name == nullptr || type == nullptr || domain == nullptr) return;
    char full_name[full_name_size];
    if (avahi_service_name_join(full_name, sizeof full_name, name, type, domain) < 0) return;
    char address_text[address_text_size];
    if (avahi_address_snprint(address_text, sizeof address_text, address) == nullptr) return;
    mdns_txt_fields fields = mdns_read_txt(txt);
    mdns_service_record* record = find_record(state, full_name);
    if (record == nullptr) return;
    const std::string host = host_name != nullptr ? host_name : "";
    if (!record->resolver_host.empty() && host != record->resolver_host) {
        if (resolve_afresh(state, *record, domain)) return;
        // Still not taken; this resolver's next report, for the host it now names, is.
        std::lock_guard lock(state.owner.record_mutex());
        record->resolver_host = host;
        return;
    }
    const std::uint32_t ipv4 = address->data.ipv4.address;
    bool signal = false;
    {
        std::lock_guard lock(state.owner.record_mutex());
        // A listed source that drops out of the list has left it: the owner is told
        // then too, not only when it appears or changes.
        const bool was_listed = listed(state, *record);
        source_record& source = record->source;
        source.ipv4 = ipv4;
        source.port = port;
        source.address = std::string(address_text) + ":" + std::to_string(port);
        record->resolver = resolver;
        record->resolver_host = host;
        record->is_local =
            std::find(state.local_addresses.begin(), state.local_addresses.end(), ipv4) != state.local_addresses.end();
        source.groups = std::move(fields.groups);
        record->accepted = !state.group_filter || groups_intersect(state.groups, source.groups);
        source.routing = fields.routing;
        source.routing_server = fields.routing_server;
        signal = was_listed || visible(state, *record);
    }
    if (signal) state.owner.changed();
}

void mdns_finder_get_sources(const mdns_browse_state& state, std::vector<source_record>& out) {
    assert(state.owner.record_mutex().held() && "the event thread changes the records under the record mutex");
    for (const record_ptr& record : state.records) {
        if (!listed(state, *record)) continue;
        out.push_back(record->source);
        out.back().url_address = source_record_address_text(record->source);
    }
}

std::size_t mdns_source_count(const mdns_browse_state& state) {
    assert(state.owner.record_mutex().held() && "the event thread adds and drops records under the record mutex");
    return state.records.size();
}
