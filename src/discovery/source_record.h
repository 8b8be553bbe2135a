// One discovered source, whatever found it (mDNS, a discovery server, an external
// discovery server, a plug-in or a configured application), and the one order in
// which every source list of discovery is sorted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct source_record {
    // As listed and as matched by name lookups; senders announce "MACHINE (source)".
    std::string name;
    // "_qel._tcp" for mDNS and discovery-server sources, else empty.
    std::string service_type;
    std::string full_name;
    // Dotted IPv4 address, ':' and the port; a plug-in's URL text for plug-in sources.
    std::string address;
    // What a receiver connects to and what the finder publishes.
    std::string url_address;
    // Only external discovery servers announce it.
    std::string metadata;
    // Network byte order (first octet in the lowest-addressed byte); 0 when unknown.
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    std::vector<std::string> groups;
    bool routing = false;
    bool routing_server = false;

    // Whether two records describe the same announcement: the name, service type,
    // address value, port, groups (byte-equal, in order) and both flags. The texts
    // derived from them (full name, address text, URL) and the metadata are left out,
    // so a discovery client tells its owner only about changes that matter.
    static bool equals(const source_record& a, const source_record& b);
};

// The less-than of the listing order: names in natural order ignoring case, then the
// IPv4 address read with its fourth octet most significant, then the port. Records
// equal in all three keys have no particular order.
bool source_order(const source_record& a, const source_record& b);

std::string source_record_address_text(const source_record& record);

namespace qel::reference::mdns {

class discovery_client;

// How a discovery client tells its owner that its list of sources changed (also when a
// lost connection empties it). Owners are never destroyed through this interface.
class i_discovery_update {
  public:
    virtual void update(discovery_client* client) = 0;

  protected:
    ~i_discovery_update() = default;
};

}  // namespace qel::reference::mdns
