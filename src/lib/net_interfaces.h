// The machine's local IPv4 interfaces as the transports and discovery see them,
// and the filters the transports apply when choosing interfaces for a destination.
//
// Nothing here caches: every enumeration asks the kernel again, so a transport
// created later sees interfaces that came up in the meantime.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

// One local interface. The rates and kind are constants in every record this
// library builds; interfaces_filter_by_rate still honours them so that richer
// records narrow the same way.
struct interface_record {
    asio::ip::address address;
    asio::ip::address netmask;
    // Six bytes for an Ethernet interface, else empty.
    std::vector<std::uint8_t> hardware_address;
    std::uint64_t rate_a = 125000000;
    std::uint64_t rate_b = 125000000;
    std::uint32_t kind = 2;
    // The kernel's interface index; 0 when unknown.
    std::uint32_t index = 0;
};

// An allowed subnet: both IPv4.
struct subnet_entry {
    asio::ip::address address;
    asio::ip::address netmask;
};

// A record for every IPv4 address of the up interfaces, 127.0.0.1 excluded, in
// the kernel's order, duplicate addresses removed: an interface with a second
// address gives a second record, with that address's netmask and the
// interface's hardware address and index. include_loopback adds
// interface_loopback_record(). Never fails; a machine whose interfaces cannot
// be read yields no records.
std::vector<interface_record> get_local_interfaces(bool include_loopback);

// Every IPv4 address (network byte order) of the up interfaces, without
// duplicates. With include_loopback 127.0.0.1 is always present, without it
// never.
std::vector<std::uint32_t> local_ipv4_addresses(bool include_loopback);

// 127.0.0.1/255.0.0.0, no hardware address, index 0.
interface_record interface_loopback_record();

// Whether address lies in the record's subnet. Throws asio::ip::bad_address_cast
// when the address, then the netmask, then the record's address is not IPv4.
bool interface_subnet_contains(const interface_record& record, const asio::ip::address& address);

// Whether some record after the first (loopback addresses aside) repeats the
// hardware address of an earlier one. Two empty hardware addresses are equal,
// so two tunnels count as duplicates, and so do two addresses of one interface.
bool interfaces_have_duplicate(const std::vector<interface_record>& interfaces);

// Whether some record has this address, or the unspecified address (which
// stands for "any interface").
bool interfaces_contain_address(const asio::ip::address& address, const std::vector<interface_record>& interfaces);

// The interfaces lying in at least one of the subnets, in interface order.
// Throws asio::ip::bad_address_cast on a non-IPv4 interface or subnet value.
std::vector<interface_record> interfaces_for_destination(const std::vector<interface_record>& interfaces,
                                                         const std::vector<subnet_entry>& subnets);

// Narrows the list to its balanced, non-kind-1, fastest records, each stage
// applied only when something survives it. Never empties a non-empty list.
std::vector<interface_record> interfaces_filter_by_rate(const std::vector<interface_record>& interfaces);

// "a.b.c.d" or "a.b.c.d/n" into address and netmask, both in network byte
// order and written only on success (the address also when just the prefix
// is bad). The address is not masked.
bool parse_ipv4_cidr(std::string_view text, std::uint32_t& address, std::uint32_t& netmask);
