// Widening a sealed short-header packet's number to four bytes under a header protection mask
// that is not all zeros: the mask depends on the sample, which moves when the number grows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/internal.h"

namespace {

namespace eng = zub_quic::engine;

constexpr size_t cid_length = 16;
constexpr size_t number_offset = 1 + cid_length;

// A mask that changes with every byte of the sample.
void sample_mask(const uint8_t* sample, uint8_t mask[16]) {
    for (size_t i = 0; i < 16; ++i) mask[i] = static_cast<uint8_t>(sample[i] * 31 + 0x9d + 17 * i);
}

void toggle_protection(std::vector<uint8_t>& packet, size_t number_length) {
    // A packet too short for a whole sample is never widened; its mask here reads no further.
    uint8_t sample[16] = {};
    const size_t start = number_offset + 4;
    if (packet.size() > start) std::memcpy(sample, packet.data() + start, std::min<size_t>(16, packet.size() - start));
    uint8_t mask[16];
    sample_mask(sample, mask);
    packet[0] ^= mask[0] & 0x1f;
    for (size_t i = 0; i < number_length; ++i) packet[number_offset + i] ^= mask[1 + i];
}

struct sealed {
    std::vector<uint8_t> datagram;  // protected, as ngtcp2 leaves it
    std::vector<uint8_t> plain;     // the same before header protection
};

// A short-header packet with `number` truncated to `number_length` bytes and `payload` bytes after
// the header (tag included), recorded as the packet just sealed under the nonce of `sealed_number`.
sealed seal(uint8_t first_bits, size_t number_length, uint64_t number, uint64_t sealed_number, size_t payload) {
    std::vector<uint8_t> p(number_offset + number_length + payload);
    p[0] = static_cast<uint8_t>(0x40 | first_bits | (number_length - 1));
    for (size_t i = 0; i < cid_length; ++i) p[1 + i] = static_cast<uint8_t>(0xc0 + i);
    for (size_t i = 0; i < number_length; ++i)
        p[number_offset + i] = static_cast<uint8_t>(number >> (8 * (number_length - 1 - i)));
    for (size_t i = number_offset + number_length; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 13 + 7);
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<uint8_t>(sealed_number >> (8 * i));
    sealed s{p, p};
    s.datagram.reserve(s.datagram.size() + 8);
    // The datagram is widened in place: the record must point into it.
    eng::note_sealed_packet(s.datagram.data(), number_offset + number_length, nonce, sizeof nonce,
                            s.datagram.data() + number_offset + number_length);
    toggle_protection(s.datagram, number_length);
    return s;
}

TEST(QuicPacketNumber, WidenedUnderANonZeroHeaderMask) {
    struct widened_case {
        const char* name;
        uint8_t first_bits;  // key phase and reserved bits, kept as they were
        size_t number_length;
        uint64_t number;
    };
    const widened_case cases[] = {
        {"one byte", 0x00, 1, 0x12345678},
        {"one byte, key phase", 0x04, 1, 0x2a},
        {"two bytes", 0x00, 2, 0xab12},
        {"three bytes, reserved bits", 0x18, 3, 0x01abcdef},
        {"number above four bytes", 0x04, 2, 0x1'0000'beefULL},
    };
    for (const widened_case& c : cases) {
        SCOPED_TRACE(c.name);
        sealed s = seal(c.first_bits, c.number_length, c.number, c.number, 40);
        const size_t length = s.datagram.size();
        const size_t extra = 4 - c.number_length;
        s.datagram.resize(length + extra);
        ASSERT_EQ(eng::widen_packet_number(s.datagram.data(), length, length + extra, sample_mask), length + extra);
        toggle_protection(s.datagram, 4);
        EXPECT_EQ(s.datagram[0], (s.plain[0] & ~0x03) | 0x03);
        EXPECT_TRUE(std::equal(s.plain.begin() + 1, s.plain.begin() + number_offset, s.datagram.begin() + 1));
        uint64_t number = 0;
        for (size_t i = 0; i < 4; ++i) number = (number << 8) | s.datagram[number_offset + i];
        EXPECT_EQ(number, c.number & 0xffffffffu);
        EXPECT_TRUE(std::equal(s.plain.begin() + number_offset + c.number_length, s.plain.end(),
                               s.datagram.begin() + number_offset + 4));
    }
}

// What is not the packet just sealed, or has no room, leaves byte for byte as it came.
TEST(QuicPacketNumber, LeftAsWrittenUnderANonZeroHeaderMask) {
    struct kept_case {
        const char* name;
        size_t number_length;
        uint64_t number;
        uint64_t sealed_number;
        size_t payload;
        size_t room;  // capacity beyond the datagram
    };
    const kept_case cases[] = {
        {"already four bytes", 4, 0x01020304, 0x01020304, 40, 8},
        {"sealed under another number", 1, 0x77, 0x78, 40, 8},
        {"no room to grow", 2, 0x1234, 0x1234, 40, 1},
        {"too short for a sample", 1, 0x10, 0x10, 18, 8},
    };
    for (const kept_case& c : cases) {
        SCOPED_TRACE(c.name);
        sealed s = seal(0, c.number_length, c.number, c.sealed_number, c.payload);
        const std::vector<uint8_t> before = s.datagram;
        const size_t length = s.datagram.size();
        s.datagram.resize(length + c.room);
        EXPECT_EQ(eng::widen_packet_number(s.datagram.data(), length, length + c.room, sample_mask), length);
        s.datagram.resize(length);
        EXPECT_EQ(s.datagram, before);
    }
    // A datagram other than the one recorded.
    sealed s = seal(0, 1, 5, 5, 40);
    std::vector<uint8_t> other = s.datagram;
    const std::vector<uint8_t> before = other;
    other.resize(other.size() + 3);
    EXPECT_EQ(eng::widen_packet_number(other.data(), before.size(), other.size(), sample_mask), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), other.begin()));
}

// Widening after sealing is sound only while the provider's tag covers neither the number (in
// the nonce) nor the header; the engine asserts the same where it starts.
TEST(QuicPacketNumber, TheProvidersTagIgnoresNonceAndHeader) { EXPECT_TRUE(eng::tag_ignores_nonce_and_header()); }

}  // namespace
