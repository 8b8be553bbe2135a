// Random multicast groups and ports for a sender, and the 32-bit ids that tag
// each stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

// The minimal standard generator (16807, 2^31 - 1). Each sender or receiver
// owns one and uses it from one thread at a time.
using minstd_generator = std::minstd_rand0;

// A generator seeded from the system's random device.
minstd_generator make_seeded_generator();

// n distinct IPv4 addresses prefix | r with r drawn from [0, ~netmask],
// ascending. Throws asio::ip::bad_address_cast when the netmask, then the
// prefix, is not IPv4. When the range holds fewer than n distinct addresses
// the result is empty, so that the caller falls back to its defaults.
std::vector<asio::ip::address> random_unique_values(minstd_generator& generator, std::size_t n,
                                                    const asio::ip::address& prefix, const asio::ip::address& netmask);

// n distinct ports from 1025 to 65535, ascending; empty when n exceeds the
// 64511 ports there are.
std::vector<std::uint16_t> random_unique_ports(minstd_generator& generator, std::size_t n);

// FNV-1a of kind, index, a random value, both texts and the extra bytes,
// padded with zeros to a multiple of four bytes. The random value makes two
// senders with the same names, or two calls, give different ids.
std::uint32_t make_stream_id(minstd_generator& generator, std::string_view first, std::string_view second,
                             std::uint16_t kind, std::uint32_t index, const void* extra, std::size_t extra_length);
