/*
 * Pins the layout of the 16-byte stream key by comparing it with the key of id 0.
 */
#include "network/quic/stream_key.h"

#include <gtest/gtest.h>

namespace {

TEST(QuicStreamKey, IdBytesAreMaskedLittleEndianAndTheRestIsFixed) {
    const auto zero = make_quic_stream_key(0);
    for (uint32_t id : {1u, 0x12345678u, 0xFFFFFFFFu, 0x80000000u}) {
        const auto key = make_quic_stream_key(id);
        // XOR with the key of id 0 cancels the mask: 0x12345678 must leave 0x78 in byte 0 and 0x12
        // in byte 3.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(key[i] ^ zero[i], (id >> (8 * i)) & 0xFF) << "id " << id << " byte " << i;
        for (int i = 4; i < 16; ++i) EXPECT_EQ(key[i], zero[i]) << "id " << id << " byte " << i;
    }
    EXPECT_NE(make_quic_stream_key(1), make_quic_stream_key(256));
}

}  // namespace
