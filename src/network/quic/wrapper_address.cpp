/*
 * Converts between address text, host names and the engine's address record, and compares and
 * copies such records. The text parsers write to the caller's record only once the whole text has
 * been accepted, so a failed parse leaves it as it was. Inside the record the port stays in
 * network order and is swapped where a number or text enters or leaves. A port already in the
 * record survives parsing and resolving unless the text brings its own.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/port_text.h"
#include "network/quic/wrapper.h"

namespace zub_quic {

namespace {

// Starting again from an empty record drops what an earlier IPv6 address left behind, which
// address_equal would otherwise see. The port is saved first because that reset clears it.
bool parse_ipv4(const std::string& text, address& a) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
    const uint16_t port = a.port_be;
    a = address{};
    a.family = engine::address_family_inet;
    a.port_be = port;
    a.ipv4_be_or_flowinfo = v4.s_addr;
    return true;
}

bool parse_ipv6(const std::string& text, address& a) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    const uint16_t port = a.port_be;
    a = address{};
    a.family = engine::address_family_inet6;
    a.port_be = port;
    std::memcpy(a.ipv6, &v6, 16);
    return true;
}

// Empty for the unspecified family, so a record made from "*" prints as nothing even when it has a
// port.
std::string print_host(const address& a) {
    char text[64] = {};
    if (a.family == engine::address_family_inet) {
        in_addr v4{};
        v4.s_addr = a.ipv4_be_or_flowinfo;
        if (!inet_ntop(AF_INET, &v4, text, sizeof text)) return {};
    } else if (a.family == engine::address_family_inet6) {
        in6_addr v6{};
        std::memcpy(&v6, a.ipv6, 16);
        if (!inet_ntop(AF_INET6, &v6, text, sizeof text)) return {};
    } else {
        return {};
    }
    return text;
}

}  // namespace

bool address_from_string(address& a, std::string_view view) {
    const std::string text(view);
    if (text == "*") {
        const uint16_t port = a.port_be;
        a = address{};
        a.port_be = port;
        return true;
    }
    if (text.empty()) return false;
    if (text[0] != '[') {
        const auto colon = text.find(':');
        if (colon == std::string::npos) return parse_ipv4(text, a);
        // One colon with at most 15 characters before it may be IPv4 with a port: four groups of
        // three digits and three dots make 15. Text with more colons goes to the IPv6 parser; so
        // does a bad port, which fails there because IPv6 text needs at least two colons.
        if (text.find(':', colon + 1) == std::string::npos && colon <= 15) {
            address parsed = a;
            const std::optional<uint16_t> port = parse_port(std::string_view(text).substr(colon + 1));
            if (port && parse_ipv4(text.substr(0, colon), parsed)) {
                parsed.port_be = htons(*port);
                a = parsed;
                return true;
            }
        }
        return parse_ipv6(text, a);
    }
    // For "[::1]:443" `close` is 4, so the host is the 3 characters from index 1 and the port text
    // starts at index 6. Brackets without a port are refused.
    const auto close = text.find(']');
    if (close == std::string::npos || close - 1 > 63) return false;
    if (close + 1 >= text.size() || text[close + 1] != ':') return false;
    address parsed = a;
    const std::optional<uint16_t> port = parse_port(std::string_view(text).substr(close + 2));
    if (!port || !parse_ipv6(text.substr(1, close - 1), parsed)) return false;
    parsed.port_be = htons(*port);
    a = parsed;
    return true;
}

bool address_from_host(address& a, const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
    // The lookup names no service, so the result carries no useful port and the record's own is
    // put back. The list owns ai_addr and is freed only after the conversion has read it.
    const uint16_t port = a.port_be;
    address_from_sockaddr(a, result->ai_addr, result->ai_addrlen);
    a.port_be = port;
    freeaddrinfo(result);
    return true;
}

uint16_t address_port(const address& a) { return ntohs(a.port_be); }

void address_set_port(address& a, uint16_t port) { a.port_be = htons(port); }

std::string address_to_string(const address& a) {
    std::string host = print_host(a);
    if (host.empty() || a.port_be == 0) return host;
    char port[16];
    std::snprintf(port, sizeof port, ":%hu", address_port(a));
    if (a.family == engine::address_family_inet6) return "[" + host + "]" + port;
    return host + port;
}

std::string address_host_string(const address& a) { return print_host(a); }

// The port does not count: a wildcard with a port is still unspecified, a case
// connection_type::start handles separately.
bool address_is_unspecified(const address& a) {
    if (a.family == engine::address_family_unspecified) return true;
    if (a.family == engine::address_family_inet) return a.ipv4_be_or_flowinfo == 0;
    static const uint8_t zero[16] = {};
    return std::memcmp(a.ipv6, zero, 16) == 0;
}

bool address_is_ipv4(const address& a) { return a.family == engine::address_family_inet; }
bool address_is_ipv6(const address& a) { return a.family == engine::address_family_inet6; }

bool address_family_valid(const address& a) {
    return a.family == engine::address_family_unspecified || a.family == engine::address_family_inet ||
           a.family == engine::address_family_inet6;
}

// Compares the record byte by byte, so the port counts, and so do the IPv6 fields even between two
// IPv4 addresses.
bool address_equal(const address& a, const address& b) { return std::memcmp(&a, &b, sizeof(address)) == 0; }
bool address_not_equal(const address& a, const address& b) { return !address_equal(a, b); }

bool address_equal_ignoring_port(const address& a, const address& b) {
    address x = a;
    address y = b;
    x.port_be = 0;
    y.port_be = 0;
    return x.family == y.family && address_equal(x, y);
}

void address_copy(address& to, const address& from) { to = from; }

void address_copy_keep_port(address& to, const address& from) {
    const uint16_t port = to.port_be;
    to = from;
    to.port_be = port;
}

void address_copy_with_port(address& to, const address& from, uint16_t port) {
    to = from;
    address_set_port(to, port);
}

std::vector<std::string> make_alpn_list(const std::string& alpn) { return {alpn}; }

}  // namespace zub_quic
