#include "network/buffer_item_header.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

using qel::reference::buffer_item_header;
using qel::reference::header_fits;
using qel::reference::max_message_size;

TEST(BufferItemHeader, WireLayoutIsLittleEndianTwelveBytes) {
    buffer_item_header h;
    h.version = 0x8005;
    h.type = 2;
    h.info_size = 0x01020304;
    h.payload_size = 0xA0B0C0D0;
    std::array<std::uint8_t, 12> bytes{};
    h.to_bytes(bytes.data());
    const std::array<std::uint8_t, 12> expected = {0x05, 0x80, 0x02, 0x00, 0x04, 0x03,
                                                   0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(bytes, expected);
    // The header is kept in wire form in memory too.
    EXPECT_EQ(std::memcmp(&h, expected.data(), 12), 0);

    const auto back = buffer_item_header::from_bytes(bytes.data());
    EXPECT_TRUE(back.scrambled());
    EXPECT_EQ(back.version_number(), 5);
    EXPECT_EQ(back.type, 2);
    EXPECT_EQ(back.info_size, 0x01020304u);
    EXPECT_EQ(back.payload_size, 0xA0B0C0D0u);
    EXPECT_EQ(back.seed(), 0x01020304u + 0xA0B0C0D0u);
}

TEST(BufferItemHeader, SeedWrapsAndTotalDoesNot) {
    buffer_item_header h;
    h.info_size = 0xFFFFFFF0;
    h.payload_size = 0x20;
    EXPECT_EQ(h.seed(), 0x10u);
    EXPECT_EQ(h.total_size(), 12ull + 0xFFFFFFF0ull + 0x20ull);
}

TEST(BufferItemHeader, FitsOnlyWhatTheTotalCanHold) {
    struct row {
        std::uint32_t info;
        std::uint64_t total;
        bool fits;
    } rows[] = {
        {0, 12, true},
        {57, 69, true},
        {57, 68, false},  // info header runs past the message
        {0, 11, false},   // shorter than a header
        {8, max_message_size, true},
        {8, max_message_size + 1, false},  // above the cap
        {0xFFFFFFFF, 0xFFFFFFFFull + 12, false},
    };
    for (const auto& r : rows) {
        buffer_item_header h;
        h.info_size = r.info;
        h.payload_size = 0xFFFFFFFF;  // the payload size is not trusted either way
        EXPECT_EQ(header_fits(h, r.total), r.fits) << "info " << r.info << " total " << r.total;
    }
}
