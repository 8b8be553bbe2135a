#include "discovery/source_record.h"

#include "lib/natural_compare.h"

namespace {

// The address with its fourth octet as the most significant byte. Since ipv4 holds the
// first octet in its lowest-addressed byte, this is the value read little-endian.
std::uint32_t fourth_octet_major(std::uint32_t ipv4) {
    const auto* octets = reinterpret_cast<const unsigned char*>(&ipv4);
    return std::uint32_t{octets[0]} | std::uint32_t{octets[1]} << 8 | std::uint32_t{octets[2]} << 16 |
           std::uint32_t{octets[3]} << 24;
}

}  // namespace

bool source_record::equals(const source_record& a, const source_record& b) {
    return a.name == b.name && a.service_type == b.service_type && a.ipv4 == b.ipv4 && a.port == b.port &&
           a.groups == b.groups && a.routing == b.routing && a.routing_server == b.routing_server;
}

bool source_order(const source_record& a, const source_record& b) {
    const int names = natural_compare_nocase(a.name.c_str(), b.name.c_str());
    if (names != 0) return names < 0;
    const std::uint32_t a_ip = fourth_octet_major(a.ipv4);
    const std::uint32_t b_ip = fourth_octet_major(b.ipv4);
    if (a_ip != b_ip) return a_ip < b_ip;
    return a.port < b.port;
}

std::string source_record_address_text(const source_record& record) { return record.address; }
