// Conversions between the address texts that travel in configuration,
// discovery documents and multicast announcements, and socket addresses.
// Every function is stateless; none throws or logs. Parsers report failure
// through their result (false, the any socket address, 0.0.0.0, a skipped item).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "lib/net_interfaces.h"

// Prefix of a source address given as a native URL.
inline constexpr std::string_view native_url_prefix = "qel://";
// Stream types of the announced multicast groups.
inline constexpr std::string_view multicast_type_video_low = "vmclq";
inline constexpr std::string_view multicast_type_video_high = "vmchq";
inline constexpr std::string_view multicast_type_audio = "amc";

// A sockaddr_in or a sockaddr_in6 in the 28 bytes of the larger one. The
// value-initialised block is the any socket address: IPv4 0.0.0.0, port 0.
union socket_address {
    sockaddr generic;
    sockaddr_in v4;
    sockaddr_in6 v6;
};
static_assert(sizeof(socket_address) == 28);

// The any socket address (family AF_INET, everything else zero).
socket_address any_socket_address();

// One multicast stream as a sender announces it.
struct multicast_stream_info {
    asio::ip::address address;
    std::int32_t port = 0;
    std::uint32_t id = 0;
    // endpoint_to_string(address, port), rebuilt from the parsed values.
    std::string address_text;
    // id in unsigned decimal.
    std::string id_text;
};

// The plain socket call: a descriptor, or -1 with errno set.
int open_socket(int family, int type, int protocol);

// Loopback (127/8, ::1) or the address of one of the records. Unlike
// interfaces_contain_address, an unspecified record address matches only itself.
bool address_is_local(const asio::ip::address& address, const std::vector<interface_record>& interfaces);
// address_is_local of an IPv4 address in network byte order.
bool ipv4_is_local(std::uint32_t address, const std::vector<interface_record>& interfaces);

// How parse_ipv4_port reads a host that is no dotted address: resolved (IPv4 only; may block),
// or refused, for a text a peer wrote.
enum class host_lookup : std::uint8_t { resolve, numeric_only };

// "host:port" into an IPv4 address (network byte order) and a port: the one reader of an
// endpoint text. The port (parse_port, 0 refused) is written even when the host then fails, and
// is 0 when it does not read.
bool parse_ipv4_port(std::string_view text, std::uint32_t& address, std::uint16_t& port,
                     host_lookup lookup = host_lookup::resolve);

// As parse_host_port_text, except that the empty text gives the any socket
// address with port 0 rather than the default port.
socket_address parse_host_port(std::string_view text, std::uint16_t default_port);

// "host", "host:port", "a.b.c.d:port" or "v6%scope:port" (no brackets; the
// port follows the last colon). A port that parse_port refuses, or 0, gives the
// any socket address; "host:" the default port. A host that is no literal
// address is resolved (IPv4 only) and may block; failure gives the any address.
socket_address parse_host_port_text(std::string_view text, std::uint16_t default_port);

// "a.b.c.d:port" or "[v6%scope]:port"; the scope is the interface name for
// link-local addresses whose interface exists, else the number.
std::string endpoint_to_string(const asio::ip::address& address, int port);
// endpoint_to_string of a socket address (port in network byte order).
std::string sockaddr_to_string(const socket_address& address);

// Comma-separated prefix-notation subnets; items that do not parse are skipped.
std::vector<subnet_entry> parse_subnet_list(std::string_view text);
// The entries whose address is on one of this machine's up interfaces.
std::vector<subnet_entry> filter_local_addresses(const std::vector<subnet_entry>& subnets);

// "group:port" (or an IPv6 group with an optional scope) and the stream id.
// A text that holds no address gives 0.0.0.0; one without a port, port 0; one
// whose port parse_port refuses, 0.0.0.0 and port 0.
multicast_stream_info parse_multicast_stream_info(const char* text, std::size_t length, std::uint32_t id);
multicast_stream_info parse_multicast_stream_info_string(std::string_view text, std::uint32_t id);
