// The 12 bytes in front of every message on the wire.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel::reference {

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and the header is kept in wire form in memory");

// Message types carried in the header's type field.
enum message_type : std::uint16_t {
    message_video = 0,
    message_audio = 1,
    message_metadata = 2,
};

// Nothing legitimate comes near this; a peer that announces more is refused
// before anything is allocated for it.
inline constexpr std::uint64_t max_message_size = 256ull * 1024 * 1024;

// Kept exactly as it travels: u16 version (bit 15 = info header scrambled),
// u16 type, u32 info size, u32 payload size, all little-endian.
struct buffer_item_header {
    static constexpr std::uint16_t scrambled_bit = 0x8000;

    std::uint16_t version = 0;
    std::uint16_t type = 0;
    std::uint32_t info_size = 0;
    std::uint32_t payload_size = 0;

    bool scrambled() const { return (version & scrambled_bit) != 0; }
    std::uint16_t version_number() const { return version & static_cast<std::uint16_t>(~scrambled_bit); }

    // The scrambling seed: both sizes added with wrap-around.
    std::uint32_t seed() const { return info_size + payload_size; }

    // 12 + info + payload, without overflow.
    std::uint64_t total_size() const { return 12ull + info_size + payload_size; }

    static buffer_item_header from_bytes(const void* twelve_bytes) {
        buffer_item_header h;
        std::memcpy(&h, twelve_bytes, sizeof h);
        return h;
    }
    void to_bytes(void* twelve_bytes) const { std::memcpy(twelve_bytes, this, sizeof *this); }
};
static_assert(sizeof(buffer_item_header) == 12);
static_assert(offsetof(buffer_item_header, type) == 2);
static_assert(offsetof(buffer_item_header, info_size) == 4);
static_assert(offsetof(buffer_item_header, payload_size) == 8);

// Whether a header that arrived for a message of `total` bytes can be rebuilt:
// the total is within the cap and the info header fits inside it.
inline bool header_fits(const buffer_item_header& h, std::uint64_t total) {
    if (total < sizeof(buffer_item_header) || total > max_message_size) return false;
    return h.info_size <= total - sizeof(buffer_item_header);
}

}  // namespace qel::reference
