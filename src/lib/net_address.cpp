/*
 * Turns address text into socket addresses and back, and tests addresses against the machine's own
 * interfaces. Host text is tried as a numeric literal first, and a name is looked up only where
 * that fails and the caller's parser allows it. Plain 32-bit IPv4 values are kept in network byte
 * order while asio's IPv4 addresses are built from host order, hence the ntohl or htonl at each
 * crossing. The functions share no state, but a name lookup blocks the calling thread.
 */
#include "lib/net_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "lib/config_store.h"
#include "lib/port_text.h"

namespace {

// Interface names are meaningful as scopes only for link-local unicast
// (fe80::/10) and link-local multicast (ffx2::/16) addresses.
bool scope_is_link(const asio::ip::address_v6::bytes_type& b) {
    // The masks keep only the prefix bits: fe80 through febf match the first test, and ff02 and
    // ff12 both match the second because the flag nibble is dropped.
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

// An address literal, IPv6 with an optional "%scope" or dotted IPv4.
std::optional<asio::ip::address> parse_scoped_address(const std::string& text) {
    // A NUL would hide the rest of the text from the C parsers below.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    // Without a '%', percent is npos and substr returns the whole text.
    const std::size_t percent = text.find('%');
    const std::string part = text.substr(0, percent);
    if (part.size() < 64) {
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, part.c_str(), &parsed) == 1) {
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), parsed.s6_addr, bytes.size());
            unsigned long scope = 0;
            if (percent != std::string::npos) {
                const std::string zone = text.substr(percent + 1);
                unsigned int named = scope_is_link(bytes) ? ::if_nametoindex(zone.c_str()) : 0;
                // A zone that names no interface is read as a decimal index, so "fe80::1%3" gets
                // scope 3 unless an interface is itself called "3". For addresses that are not
                // link-local the name lookup is skipped and only a number counts; text without
                // leading digits gives 0, which means no scope.
                scope = named != 0 ? named : static_cast<std::uint32_t>(std::strtol(zone.c_str(), nullptr, 10));
            }
            return asio::ip::address(asio::ip::address_v6(bytes, scope));
        }
    }
    in_addr v4{};
    // The whole text is parsed here, not the part before '%', so an IPv4 literal with a scope is
    // refused.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return asio::ip::address(asio::ip::address_v4(ntohl(v4.s_addr)));
    return std::nullopt;
}

// The address family decides which member is filled. IPv6 bytes are already in network order and
// are copied unchanged, and the scope id stays in host order; ports and the IPv4 value need
// converting.
socket_address to_socket_address(const asio::ip::address& address, std::uint16_t port) {
    socket_address out{};
    if (address.is_v6()) {
        const asio::ip::address_v6 v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        out.v6.sin6_family = AF_INET6;
        out.v6.sin6_port = htons(port);
        out.v6.sin6_flowinfo = 0;
        std::memcpy(out.v6.sin6_addr.s6_addr, bytes.data(), bytes.size());
        out.v6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
        return out;
    }
    out.v4.sin_family = AF_INET;
    out.v4.sin_port = htons(port);
    out.v4.sin_addr.s_addr = htonl(address.to_v4().to_uint());
    return out;
}

// First IPv4 address of host, in network byte order. Blocks for the lookup.
std::optional<std::uint32_t> resolve_ipv4(const std::string& host) {
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
    addrinfo hints{};
    // Restricts the lookup to IPv4, so a host name never yields an IPv6 address; those come only
    // from literals.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::optional<std::uint32_t> result;
    if (found->ai_family == AF_INET && found->ai_addr != nullptr && found->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, found->ai_addr, sizeof(in));
        // The value is copied out before the result list is freed, so nothing returned points into
        // it.
        result = in.sin_addr.s_addr;
    }
    ::freeaddrinfo(found);
    return result;
}

}  // namespace

socket_address any_socket_address() {
    socket_address out{};
    out.v4.sin_family = AF_INET;
    return out;
}

int open_socket(int family, int type, int protocol) { return ::socket(family, type, protocol); }

bool address_is_local(const asio::ip::address& address, const std::vector<interface_record>& interfaces) {
    if (address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127 : address.to_v6().is_loopback()) return true;
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [&](const interface_record& r) { return r.address == address; });
}

bool ipv4_is_local(std::uint32_t address, const std::vector<interface_record>& interfaces) {
    return address_is_local(asio::ip::address_v4(ntohl(address)), interfaces);
}

// On success address is in network byte order and port in host order. On failure address is
// untouched, but port may already have been overwritten.
bool parse_ipv4_port(std::string_view text, std::uint32_t& address, std::uint16_t& port, host_lookup lookup) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    port = parse_port(text.substr(colon + 1)).value_or(0);
    if (port == 0) return false;

    const std::string host(text.substr(0, colon));
    if (host.find('\0') != std::string::npos) return false;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        address = v4.s_addr;
        return true;
    }
    // Callers that must not block pass numeric_only, which stops here before the resolver is
    // reached.
    if (lookup == host_lookup::numeric_only) return false;
    const std::optional<std::uint32_t> resolved = resolve_ipv4(host);
    if (!resolved) return false;
    address = *resolved;
    return true;
}

socket_address parse_host_port(std::string_view text, std::uint16_t default_port) {
    if (text.empty()) return any_socket_address();
    return parse_host_port_text(text, default_port);
}

socket_address parse_host_port_text(std::string_view text, std::uint16_t default_port) {
    std::uint16_t port = default_port;
    std::string host(text);
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        // "host:" names no port, and the default stands.
        if (const std::string_view port_text = text.substr(colon + 1); !port_text.empty()) {
            const std::optional<std::uint16_t> read = parse_port(port_text);
            // An explicit port that is unreadable or 0 fails the whole text rather than falling
            // back to the default.
            if (!read || *read == 0) return any_socket_address();
            port = *read;
        }
        host = std::string(text.substr(0, colon));
    }
    // Literals come before the lookup, so numeric hosts never wait for the resolver.
    if (const std::optional<asio::ip::address> literal = parse_scoped_address(host))
        return to_socket_address(*literal, port);
    if (host.empty()) return any_socket_address();
    const std::optional<std::uint32_t> resolved = resolve_ipv4(host);
    if (!resolved) return any_socket_address();
    return to_socket_address(asio::ip::address_v4(ntohl(*resolved)), port);
}

std::string endpoint_to_string(const asio::ip::address& address, int port) {
    const std::string port_text = std::to_string(port);
    if (address.is_v4()) return address.to_v4().to_string() + ":" + port_text;

    const asio::ip::address_v6 v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
    std::string out = "[";
    out += text;
    if (const unsigned long scope = v6.scope_id(); scope != 0) {
        char name[IF_NAMESIZE] = {};
        out += '%';
        // The range check comes before the cast, since a truncated scope could name a different
        // interface. An index with no current interface is printed as a number.
        if (scope_is_link(bytes) && scope <= UINT_MAX &&
            ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr)
            out += name;
        else
            out += std::to_string(scope);
    }
    out += "]:";
    out += port_text;
    return out;
}

// Any family other than AF_INET is read as IPv6, so the caller must pass one of the two.
std::string sockaddr_to_string(const socket_address& address) {
    if (address.generic.sa_family == AF_INET)
        return endpoint_to_string(asio::ip::address_v4(ntohl(address.v4.sin_addr.s_addr)), ntohs(address.v4.sin_port));
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), address.v6.sin6_addr.s6_addr, bytes.size());
    return endpoint_to_string(asio::ip::address_v6(bytes, address.v6.sin6_scope_id), ntohs(address.v6.sin6_port));
}

std::vector<subnet_entry> parse_subnet_list(std::string_view text) {
    std::vector<subnet_entry> result;
    for (const std::string& item : split_on_char(text, ',')) {
        std::uint32_t address = 0;
        std::uint32_t netmask = 0;
        // An entry that does not parse is skipped, and the rest of the list still counts.
        if (!parse_ipv4_cidr(item, address, netmask)) continue;
        result.push_back({asio::ip::address_v4(ntohl(address)), asio::ip::address_v4(ntohl(netmask))});
    }
    return result;
}

// The interfaces are fetched once per call, and the surviving subnets keep their order.
std::vector<subnet_entry> filter_local_addresses(const std::vector<subnet_entry>& subnets) {
    const std::vector<interface_record> interfaces = get_local_interfaces(false);
    std::vector<subnet_entry> result;
    std::copy_if(subnets.begin(), subnets.end(), std::back_inserter(result),
                 [&](const subnet_entry& s) { return interfaces_contain_address(s.address, interfaces); });
    return result;
}

// The text needs no terminator, as length bounds it, and null counts as empty. Unusable text still
// yields a filled record, with address 0.0.0.0.
multicast_stream_info parse_multicast_stream_info(const char* text, std::size_t length, std::uint32_t id) {
    const std::string copy = text != nullptr ? std::string(text, length) : std::string();
    std::string address_text = copy;
    std::int32_t port = 0;
    // Text without a colon counts as read, with port 0. A port that reads as 0 is accepted too,
    // unlike in parse_host_port_text.
    bool port_read = true;
    if (const std::size_t colon = copy.rfind(':'); colon != std::string::npos) {
        const std::optional<std::uint16_t> read = parse_port(std::string_view(copy).substr(colon + 1));
        port_read = read.has_value();
        port = read.value_or(0);
        address_text = copy.substr(0, colon);
    }
    std::optional<asio::ip::address> address = parse_scoped_address(address_text);
    // A port that does not read makes the whole text unusable: the receiver
    // would otherwise join the group on some other port.
    if (!port_read) address.reset();
    multicast_stream_info info;
    info.address = address ? *address : asio::ip::address(asio::ip::address_v4::any());
    info.port = static_cast<std::int32_t>(port);
    info.id = id;
    info.address_text = endpoint_to_string(info.address, info.port);
    info.id_text = std::to_string(id);
    return info;
}

multicast_stream_info parse_multicast_stream_info_string(std::string_view text, std::uint32_t id) {
    return parse_multicast_stream_info(text.data(), text.size(), id);
}
