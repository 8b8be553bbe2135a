#include "lib/stream_ids.h"

#include <set>

#include "lib/fnv.h"

namespace {

// How many distinct values prefix | r takes for r in [0, limit]: exactly the
// y <= limit that share no bit with prefix, counted bit by bit from the top
// while y follows limit.
std::uint64_t distinct_or_values(std::uint32_t limit, std::uint32_t prefix) {
    std::uint64_t count = 0;
    for (int bit = 31; bit >= 0; --bit) {
        const std::uint32_t mask = std::uint32_t{1} << bit;
        if ((limit & mask) == 0) continue;
        // y has 0 here while limit has 1: every lower bit outside prefix is free.
        const std::uint32_t lower_free = ~prefix & (mask - 1);
        count += std::uint64_t{1} << __builtin_popcount(lower_free);
        // y may follow limit's 1 only where prefix leaves the bit clear.
        if ((prefix & mask) != 0) return count;
    }
    return count + 1;  // y == limit itself
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

minstd_generator make_seeded_generator() {
    std::random_device device("default");
    std::uint32_t seed = static_cast<std::uint32_t>(device()) % 2147483647u;
    return minstd_generator(seed == 0 ? 1 : seed);
}

std::vector<asio::ip::address> random_unique_values(minstd_generator& generator, std::size_t n,
                                                    const asio::ip::address& prefix, const asio::ip::address& netmask) {
    const std::uint32_t limit = ~netmask.to_v4().to_uint();
    const std::uint32_t base = prefix.to_v4().to_uint();
    std::vector<asio::ip::address> result;
    if (n == 0 || n > distinct_or_values(limit, base)) return result;

    std::uniform_int_distribution<std::uint32_t> draw(0, limit);
    std::set<std::uint32_t> chosen;
    while (chosen.size() < n) chosen.insert(base | draw(generator));
    result.reserve(n);
    for (std::uint32_t value : chosen) result.emplace_back(asio::ip::address_v4(value));
    return result;
}

std::vector<std::uint16_t> random_unique_ports(minstd_generator& generator, std::size_t n) {
    constexpr std::uint16_t lowest = 1025;
    constexpr std::uint16_t highest = 65535;
    std::vector<std::uint16_t> result;
    if (n == 0 || n > std::size_t{highest - lowest + 1}) return result;

    std::uniform_int_distribution<std::uint32_t> draw(lowest, highest);
    std::set<std::uint16_t> chosen;
    while (chosen.size() < n) chosen.insert(static_cast<std::uint16_t>(draw(generator)));
    return {chosen.begin(), chosen.end()};
}

std::uint32_t make_stream_id(minstd_generator& generator, std::string_view first, std::string_view second,
                             std::uint16_t kind, std::uint32_t index, const void* extra, std::size_t extra_length) {
    const std::uint32_t random = std::uniform_int_distribution<std::uint32_t>(0, 0xffffffffu)(generator);

    std::vector<std::uint8_t> bytes;
    bytes.reserve(12 + first.size() + second.size() + extra_length + 3);
    // The kind takes four bytes: two little-endian and two zero.
    append_le32(bytes, kind);
    append_le32(bytes, index);
    append_le32(bytes, random);
    bytes.insert(bytes.end(), first.begin(), first.end());
    bytes.insert(bytes.end(), second.begin(), second.end());
    if (extra != nullptr && extra_length != 0) {
        const auto* e = static_cast<const std::uint8_t*>(extra);
        bytes.insert(bytes.end(), e, e + extra_length);
    }
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return fnv1a_32_buffer(bytes.data(), bytes.size(), fnv1a_32_offset_basis);
}
