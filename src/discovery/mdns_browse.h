// The mDNS part of a finder: browses for one service type through the Avahi daemon,
// resolves every service it sees and keeps one record per service.
//
// Ownership and threading: the finder owns one browse state. The state owns an Avahi
// session (avahi_session.h) whose one event thread makes the client and runs every
// callback: nothing the daemon does holds start() or the destructor. A browser or a
// resolver the daemon did not answer for in D-Bus's time is asked for again a second
// later. Callbacks touch the records only under the owner's record mutex and signal
// the owner only after releasing it, so that mutex and the owner's change mutex are
// never held together here. Readers (mdns_finder_get_sources, mdns_source_count) run
// on the owner's threads with the record mutex held by the caller.
//
// A service is announced per network interface; every local service, for one, is
// seen on loopback and on each other interface. The record keeps the set of
// interfaces that reported the service and ends only when the last one removes it.
//
// A record's address and port come from one resolution. Where two machines announce
// one name and one gives way, the name stays browsed, and the daemon's resolver reports
// the remaining host's port with the address it held for the host that gave way; a
// resolver that names another host than before is therefore replaced by a new one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "discovery/avahi_session.h"
#include "discovery/source_record.h"
#include "lib/owned_mutex.h"

// What browsing needs of the finder that owns it.
class mdns_browse_owner {
  public:
    // Guards the records and every field of them.
    virtual qel::lib::owned_mutex& record_mutex() = 0;
    // The visible set grew, or a visible source changed or left. Never called with the
    // record mutex held.
    virtual void changed() = 0;

  protected:
    ~mdns_browse_owner() = default;
};

// What a service's TXT record says to a reader: "groups" split as a list (none when
// the entry is absent or has no value); "routing" and "routing_server" are flags set by
// the key alone.
struct mdns_txt_fields {
    std::vector<std::string> groups;
    bool routing = false;
    bool routing_server = false;
};
mdns_txt_fields mdns_read_txt(AvahiStringList* txt);

// How a browse state makes and frees its service resolvers: through the Avahi client,
// unless a test stands in for the daemon.
struct mdns_resolver_calls {
    decltype(&avahi_service_resolver_new) make = avahi_service_resolver_new;
    decltype(&avahi_service_resolver_free) free = avahi_service_resolver_free;
};

struct mdns_service_record {
    using interface_key = std::pair<AvahiIfIndex, AvahiProtocol>;

    mdns_service_record() = default;
    mdns_service_record(const mdns_service_record&) = delete;
    mdns_service_record& operator=(const mdns_service_record&) = delete;
    // Frees the resolver.
    ~mdns_service_record();

    // address stays empty until the service has been resolved.
    source_record source;
    // Kept while it reports for the host it first named, each of its resolutions updating
    // the record; replaced when its interface goes or it names another host. Null while
    // the daemon has not answered for one (it is asked again).
    AvahiServiceResolver* resolver = nullptr;
    decltype(&avahi_service_resolver_free) free_resolver = avahi_service_resolver_free;
    interface_key resolver_interface{AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC};
    // The host the resolver named in its last resolution; empty until a new resolver
    // reports.
    std::string resolver_host;
    // The interfaces on which the service is currently browsed.
    std::vector<interface_key> interfaces;
    bool is_local = false;
    bool accepted = false;
};

struct mdns_browse_state {
    // Takes this machine's IPv4 addresses (loopback included) once.
    mdns_browse_state(mdns_browse_owner& owner, std::string service_type, std::vector<std::string> groups,
                      bool group_filter, bool show_local, bool show_remote);
    // Ends the session (without a call to the daemon), then frees the records and the
    // client with the browser and the resolvers. The owner is not touched.
    ~mdns_browse_state();
    mdns_browse_state(const mdns_browse_state&) = delete;
    mdns_browse_state& operator=(const mdns_browse_state&) = delete;

    // Starts the event thread, which makes the client; browsing begins when the client
    // reaches the running state. Without a D-Bus system bus no client is made: this
    // state then never lists anything and does not retry. False when no thread could
    // be started.
    bool start();
    // Once set, every callback ignores its event; the owner sets it first when it ends.
    void request_stop() { stop = true; }

    mdns_browse_owner& owner;
    const std::string service_type;
    const std::vector<std::string> groups;
    const bool group_filter;
    const bool show_local;
    const bool show_remote;
    // In the order in which services were first browsed.
    std::vector<std::unique_ptr<mdns_service_record>> records;
    const std::vector<std::uint32_t> local_addresses;
    qel::reference::mdns::avahi_session session;
    AvahiServiceBrowser* browser = nullptr;
    // Asks again for the browser, or for the resolvers, that the daemon did not answer for.
    AvahiTimeout* retry = nullptr;
    std::atomic<bool> stop{false};
    // Set before the state starts, if at all.
    mdns_resolver_calls resolver_calls;
};

void mdns_finder_client_callback(AvahiClient* client, AvahiClientState state, void* user_data);
void mdns_finder_browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                 AvahiLookupResultFlags flags, void* user_data);
void mdns_finder_resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                  AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                  const char* host_name, const AvahiAddress* address, std::uint16_t port,
                                  AvahiStringList* txt, AvahiLookupResultFlags flags, void* user_data);

// Appends a copy of every resolved, visible record in record order, its url_address
// set to its address.
void mdns_finder_get_sources(const mdns_browse_state& state, std::vector<source_record>& out);
// Every record, resolved or not.
std::size_t mdns_source_count(const mdns_browse_state& state);
